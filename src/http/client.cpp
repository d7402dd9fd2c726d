#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/detached_work.hpp"
#include "core/event.hpp"
#include "core/utf8.hpp"
#include "http/content_decoder.hpp"

namespace pagelark::http {

namespace {

using Steady = std::chrono::steady_clock;

// Answer bytes held for a reader before the transfer pauses.
constexpr std::size_t kAnswerQueueBytes = 256 * 1024;
// Request bytes pulled ahead of what libcurl has sent.
constexpr std::size_t kUploadAheadBytes = 256 * 1024;
// Sent request bytes kept for a resend (redirect, retried connection).
constexpr std::uint64_t kReplayBytes = 1024 * 1024;
// Decoded bytes handed out at once: a coded answer is inflated no further
// ahead of its reader.
constexpr std::size_t kDecodedPiece = 64 * 1024;
// The longest the transfer thread sleeps without looking at its clocks.
constexpr std::chrono::milliseconds kLoopTick{1000};

bool has_line_break(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void validate(const HttpRequest& req) {
    if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), utf8::is_token_char)) {
        throw HttpError(HttpErrorKind::InvalidRequest, "invalid request method");
    }
    if (req.url.empty() || has_line_break(req.url)) throw HttpError(HttpErrorKind::InvalidRequest, "invalid URL");
    for (const auto& [name, value] : req.headers.entries()) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), utf8::is_token_char) || has_line_break(value)) {
            throw HttpError(HttpErrorKind::InvalidRequest, "invalid request header");
        }
    }
}

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

struct LoopCore;

// What one client keeps between its exchanges: libcurl's connection pool and
// name cache (a share of its own, so pinned names and pooled connections
// never pass from one client to another on a common transfer thread), and
// the exchanges it has running.
struct HttpClient::Core {
    Core() {
        share = curl_share_init();
        if (!share) throw HttpError(HttpErrorKind::Other, "curl_share_init failed");
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_cb);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_cb);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Core() { curl_share_cleanup(share); }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The share is touched by the transfer thread and, when an exchange's
    // handle is cleaned up, by the thread that let go of it last.
    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Core*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Core*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    CURLSH* share = nullptr;
    std::array<std::recursive_mutex, CURL_LOCK_DATA_LAST> locks;
    std::unordered_set<CURL*> running;  // transfer thread only
    std::atomic<std::size_t> active{0};
};

// One exchange. The curl callbacks run on the transfer thread; the fields
// under `m` are shared with the coroutines of the caller and the upload pump.
struct Transfer : std::enable_shared_from_this<Transfer> {
    Transfer(Runtime& r, std::shared_ptr<LoopCore> l, std::shared_ptr<HttpClient::Core> c)
        : rt(r), loop(std::move(l)), client(std::move(c)) {}
    ~Transfer() {
        // The handle goes before the client's share it is attached to.
        if (easy) curl_easy_cleanup(easy);
        if (list) curl_slist_free_all(list);
        if (resolve_list) curl_slist_free_all(resolve_list);
        if (connect_list) curl_slist_free_all(connect_list);
    }

    Runtime& rt;
    std::shared_ptr<LoopCore> loop;
    std::shared_ptr<HttpClient::Core> client;
    CURL* easy = nullptr;
    curl_slist* list = nullptr;
    curl_slist* resolve_list = nullptr;
    curl_slist* connect_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url_copy;
    std::string method_copy;

    // Transfer thread only.
    bool follow = false;
    bool decode = false;
    AddressCheck check;
    std::optional<std::uint64_t> max_body;
    std::optional<std::uint64_t> max_header;
    std::uint64_t header_bytes = 0;
    std::uint64_t received = 0;
    int status = 0;
    Headers headers;
    bool head_announced = false;
    bool too_large = false;
    bool refused = false;
    bool bad_coding = false;
    bool collect_whole = false;  // send(): the body goes to `whole`, unbounded by the queue
    std::string whole;
    std::unique_ptr<ContentDecoder> whole_decoder;
    // The read time-out: armed once the connection is ready, moved on by
    // every byte that passes, off while we pause the transfer ourselves.
    std::chrono::milliseconds read_limit{0};
    bool connected = false;
    std::optional<Steady::time_point> read_deadline;

    void touch() {
        if (read_limit.count() > 0) read_deadline = Steady::now() + read_limit;
    }

    std::mutex m;
    // Answer side.
    bool head_ready = false;
    bool finished = false;
    bool cancelled = false;
    std::exception_ptr error;
    int final_status = 0;
    Headers final_headers;
    std::string final_url;
    std::deque<std::string> chunks;
    std::size_t queued = 0;
    bool recv_paused = false;
    // The answer side moved on (head, bytes, end); the caller's coroutine
    // checks what it waits for and waits again. A waiter whose coroutine is
    // destroyed (a reader gone) leaves it.
    Event answer_moved{Event::Reset::Auto};
    // Request side: `upload` holds the bytes from absolute offset
    // `upload_base`; libcurl has read up to `upload_pos`.
    bool streamed_upload = false;
    std::string upload;
    std::uint64_t upload_base = 0;
    std::uint64_t upload_pos = 0;
    std::optional<std::uint64_t> upload_length;
    bool upload_eof = false;
    bool upload_failed = false;
    bool send_paused = false;
    // Room for more request bytes, or the exchange ended: for the pump.
    Event upload_room{Event::Reset::Auto};
    // Set once the exchange has ended, however it ended: a watch of the
    // caller's stop event ends with it.
    Event ended;

    void wake_locked() { answer_moved.set(); }
    void wake_pump_locked() { upload_room.set(); }
    std::uint64_t unread_locked() const { return upload_base + upload.size() - upload_pos; }

    void cancel();
    void resume_transfer();
};

// The transfer thread: one curl multi handle that runs the exchanges of
// every client built on it.
struct LoopCore : std::enable_shared_from_this<LoopCore> {
    CURLM* multi = nullptr;
    std::thread thread;
    std::mutex m;
    std::vector<std::function<void()>> commands;
    bool stopping = false;
    // Transfer thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;

    LoopCore() {
        multi = curl_multi_init();
        if (!multi) throw HttpError(HttpErrorKind::Other, "curl_multi_init failed");
    }
    ~LoopCore() {
        if (thread.joinable()) thread.detach();
        if (multi) curl_multi_cleanup(multi);
    }

    void start() {
        thread = std::thread([self = shared_from_this()] { self->run(); });
    }

    // Runs `fn` on the transfer thread; false (and dropped) once stopping.
    bool post(std::function<void()> fn) {
        {
            std::lock_guard lock(m);
            if (stopping) return false;
            commands.push_back(std::move(fn));
        }
        curl_multi_wakeup(multi);
        return true;
    }

    void stop() {
        {
            std::lock_guard lock(m);
            if (stopping) return;
            stopping = true;
        }
        curl_multi_wakeup(multi);
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    }

    void add(std::shared_ptr<Transfer> t) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            finish(*t, std::make_exception_ptr(HttpError(HttpErrorKind::Other, "curl_multi_add_handle failed")));
            return;
        }
        t->client->running.insert(t->easy);
        t->client->active = t->client->running.size();
        active.emplace(t->easy, std::move(t));
    }

    void remove(CURL* easy) {
        auto it = active.find(easy);
        if (it == active.end()) return;
        curl_multi_remove_handle(multi, easy);
        auto& client = *it->second->client;
        client.running.erase(easy);
        client.active = client.running.size();
        active.erase(it);
    }

    // Ends the exchanges of one client (all of them when none is named).
    void abort(const HttpClient::Core* client, const char* why) {
        std::vector<std::shared_ptr<Transfer>> ended;
        for (auto& [easy, t] : active)
            if (!client || t->client.get() == client) ended.push_back(t);
        for (auto& t : ended) {
            remove(t->easy);
            finish(*t, std::make_exception_ptr(HttpError(HttpErrorKind::Aborted, why)));
        }
    }

    static void finish(Transfer& t, std::exception_ptr error) {
        {
            std::lock_guard lock(t.m);
            t.error = error;
            t.finished = true;
            t.wake_locked();
            t.wake_pump_locked();
        }
        t.ended.set();
    }

    void complete(CURL* easy, CURLcode code);

    // Fails the exchanges that waited too long for a byte; returns the wait
    // until the next one is due.
    std::chrono::milliseconds expire_reads() {
        auto now = Steady::now();
        auto wait = kLoopTick;
        std::vector<std::shared_ptr<Transfer>> expired;
        for (auto& [easy, t] : active) {
            if (!t->read_deadline) continue;
            if (*t->read_deadline <= now) {
                expired.push_back(t);
            } else {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(*t->read_deadline - now);
                wait = std::min(wait, left);
            }
        }
        for (auto& t : expired) {
            remove(t->easy);
            finish(*t, std::make_exception_ptr(HttpError(HttpErrorKind::Timeout,
                                                         std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                                                             ": no answer bytes for " +
                                                             std::to_string(t->read_limit.count()) + " ms")));
        }
        return wait;
    }

    void run() {
        for (;;) {
            std::vector<std::function<void()>> todo;
            {
                std::lock_guard lock(m);
                if (stopping) break;
                todo.swap(commands);
            }
            for (auto& fn : todo) fn();
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
            }
            auto wait = expire_reads();
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait.count(), 0)), nullptr);
        }
        // Whatever still runs is abandoned with the loop.
        abort(nullptr, "client shut down");
        std::lock_guard lock(m);
        commands.clear();
    }
};

// The owner of a transfer thread: the thread ends when the last client built
// on it and the owner are gone.
class TransferLoop {
public:
    TransferLoop() : core(std::make_shared<LoopCore>()) { core->start(); }
    ~TransferLoop() { core->stop(); }
    TransferLoop(const TransferLoop&) = delete;
    TransferLoop& operator=(const TransferLoop&) = delete;
    std::shared_ptr<LoopCore> core;
};

std::shared_ptr<TransferLoop> make_transfer_loop() {
    http_client_global_init();
    return std::make_shared<TransferLoop>();
}

void Transfer::cancel() {
    {
        std::lock_guard lock(m);
        if (cancelled) return;
        cancelled = true;
        wake_pump_locked();
        if (finished) return;
    }
    auto l = loop;
    l->post([l, weak = weak_from_this()] {
        auto t = weak.lock();
        if (!t || !l->active.contains(t->easy)) return;
        l->remove(t->easy);
        LoopCore::finish(*t, std::make_exception_ptr(HttpError(HttpErrorKind::Aborted, "transfer aborted")));
    });
}

// Lets a paused transfer go on (more upload bytes, room in the answer queue).
void Transfer::resume_transfer() {
    auto l = loop;
    l->post([l, weak = weak_from_this()] {
        auto tp = weak.lock();
        if (!tp || !l->active.contains(tp->easy)) return;
        auto& t = *tp;
        {
            std::lock_guard lock(t.m);
            t.send_paused = false;
            t.recv_paused = false;
        }
        if (t.connected) t.touch();
        // The callbacks pause again whichever side still cannot go on.
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
    });
}

namespace {

HttpError error_of(CURLcode code, const Transfer& t) {
    if (t.too_large) return HttpError(HttpErrorKind::TooLarge, "response too large");
    if (t.refused) return HttpError(HttpErrorKind::Refused, "connection to this address refused");
    if (t.bad_coding) return HttpError(HttpErrorKind::Other, "answer body in an unusable content coding");
    std::string text = curl_easy_strerror(code);
    if (t.errbuf[0]) text += std::string(": ") + t.errbuf;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpError(HttpErrorKind::Timeout, text);
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return HttpError(HttpErrorKind::Connect, text);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return HttpError(HttpErrorKind::InvalidRequest, text);
        case CURLE_ABORTED_BY_CALLBACK:
        case CURLE_READ_ERROR:
            return HttpError(HttpErrorKind::Aborted, text);
        default:
            return HttpError(HttpErrorKind::Other, text);
    }
}

void announce_head(Transfer& t) {
    if (t.head_announced) return;
    t.head_announced = true;
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    char* url = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &url);
    std::lock_guard lock(t.m);
    t.final_status = status > 0 ? static_cast<int>(status) : t.status;
    t.final_headers = t.headers;
    if (url) t.final_url = url;
    t.head_ready = true;
    t.wake_locked();
}

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * n;
    t.touch();
    t.header_bytes += len;
    if (t.max_header && t.header_bytes > *t.max_header) {
        t.too_large = true;
        return 0;
    }
    if (t.head_announced) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new head (after 1xx or a followed redirect) replaces the last.
        t.headers = Headers();
        t.status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int v = 0;
            for (char c : line.substr(sp + 1, 3)) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : -1000;
            t.status = v > 0 ? v : 0;
        }
        return len;
    }
    if (line.empty()) {
        bool redirect = t.follow && is_followed_redirect(t.status) && t.headers.contains("location");
        if (t.status >= 200 && !redirect) announce_head(t);
        return len;
    }
    if (line.front() == ' ' || line.front() == '\t') {
        // Obsolete line folding: continue the previous value.
        if (!t.headers.empty()) {
            auto last = t.headers.entries().back();
            t.headers.erase(last.first);
            t.headers.add(last.first, last.second + " " + std::string(utf8::trim_ascii(line)));
        }
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t.headers.add(std::string(line.substr(0, colon)), std::string(utf8::trim_ascii(line.substr(colon + 1))));
    return len;
}

// send(): the coded body is inflated as it arrives, the limit counting
// decoded bytes.
std::size_t collect_decoded(Transfer& t, std::string_view bytes) {
    try {
        if (!t.whole_decoder) t.whole_decoder = std::make_unique<ContentDecoder>(t.headers.get("content-encoding").value_or(""));
        t.whole_decoder->feed(bytes);
        while (std::size_t n = t.whole_decoder->read(t.whole, kDecodedPiece)) {
            t.received += n;
            if (t.max_body && t.received > *t.max_body) {
                t.too_large = true;
                return 0;
            }
        }
    } catch (const std::exception&) {
        t.bad_coding = true;
        return 0;
    }
    return bytes.size();
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * n;
    announce_head(t);
    if (t.collect_whole) {
        t.touch();
        if (t.decode) return collect_decoded(t, std::string_view(data, len));
        if (t.max_body && t.received + len > *t.max_body) {
            t.too_large = true;
            return 0;
        }
        t.received += len;
        t.whole.append(data, len);
        return len;
    }
    // A coded answer is counted as its reader decodes it.
    if (!t.decode && t.max_body && t.received + len > *t.max_body) {
        t.too_large = true;
        return 0;
    }
    std::lock_guard lock(t.m);
    if (t.cancelled) return 0;
    if (t.queued >= kAnswerQueueBytes) {
        // libcurl hands the same bytes again once resumed; the wait is ours.
        t.recv_paused = true;
        t.read_deadline.reset();
        return CURL_WRITEFUNC_PAUSE;
    }
    t.touch();
    t.received += len;
    t.chunks.emplace_back(data, len);
    t.queued += len;
    t.wake_locked();
    return len;
}

std::size_t read_cb(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::lock_guard lock(t.m);
    if (t.cancelled || t.upload_failed) return CURL_READFUNC_ABORT;
    std::uint64_t unread = t.unread_locked();
    if (unread == 0) {
        if (!t.upload_eof) {
            t.send_paused = true;
            t.read_deadline.reset();
            return CURL_READFUNC_PAUSE;
        }
        // A body shorter than announced must not pass as complete.
        if (t.upload_length && t.upload_pos != *t.upload_length) return CURL_READFUNC_ABORT;
        return 0;
    }
    t.touch();
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size * n, unread));
    std::memcpy(buffer, t.upload.data() + (t.upload_pos - t.upload_base), take);
    t.upload_pos += take;
    if (t.streamed_upload && t.upload_pos > kReplayBytes && t.upload_pos - t.upload_base >= kUploadAheadBytes) {
        // Past the replay allowance what was sent goes, a block at a time.
        t.upload.erase(0, static_cast<std::size_t>(t.upload_pos - t.upload_base));
        t.upload_base = t.upload_pos;
    }
    if (t.streamed_upload && t.unread_locked() < kUploadAheadBytes) t.wake_pump_locked();
    return take;
}

int seek_cb(void* user, curl_off_t offset, int origin) {
    auto& t = *static_cast<Transfer*>(user);
    std::lock_guard lock(t.m);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_FAIL;
    auto off = static_cast<std::uint64_t>(offset);
    if (off < t.upload_base || off > t.upload_base + t.upload.size()) return CURL_SEEKFUNC_CANTSEEK;
    t.upload_pos = off;
    return CURL_SEEKFUNC_OK;
}

// The connection is up (or reused): from here on the read time-out counts.
int prereq_cb(void* user, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(user);
    t.connected = true;
    t.touch();
    return CURL_PREREQFUNC_OK;
}

curl_socket_t open_socket_cb(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto& t = *static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    if (t.check) {
        ConnectTarget target;
        char text[INET6_ADDRSTRLEN] = {};
        if (address->family == AF_INET) {
            const auto* a = reinterpret_cast<const sockaddr_in*>(&address->addr);
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            target.port = ntohs(a->sin_port);
        } else if (address->family == AF_INET6) {
            const auto* a = reinterpret_cast<const sockaddr_in6*>(&address->addr);
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            target.port = ntohs(a->sin6_port);
        } else {
            t.refused = true;
            return CURL_SOCKET_BAD;
        }
        target.ip = text;
        bool allowed = false;
        try {
            allowed = t.check(target);
        } catch (...) {
            allowed = false;
        }
        if (!allowed) {
            t.refused = true;
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void LoopCore::complete(CURL* easy, CURLcode code) {
    auto it = active.find(easy);
    if (it == active.end()) return;
    auto t = it->second;
    remove(easy);
    if (code == CURLE_OK) {
        announce_head(*t);
        finish(*t, nullptr);
        return;
    }
    finish(*t, std::make_exception_ptr(error_of(code, *t)));
}

void http_client_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClientOptions loopback_client_options() {
    HttpClientOptions o;
    o.proxy = ProxyMode::None;
    o.connect_timeout = std::chrono::seconds(10);
    o.read_timeout = std::chrono::seconds(300);
    o.total_timeout = std::chrono::milliseconds(0);
    o.idle_timeout = std::chrono::seconds(60);
    o.follow_redirects = true;
    o.max_redirects = 10;
    return o;
}

namespace {

bool pump_may_go_on(Transfer& t) {
    std::lock_guard lock(t.m);
    return t.cancelled || t.finished || t.unread_locked() < kUploadAheadBytes;
}

// Pulls the request body from its source while the transfer runs, a bounded
// amount ahead of libcurl.
Task<void> pump_upload(std::shared_ptr<Transfer> t, std::shared_ptr<BodyStream> source) {
    for (;;) {
        while (!pump_may_go_on(*t)) co_await t->upload_room.wait(t->rt);
        {
            std::lock_guard lock(t->m);
            if (t->cancelled || t->finished) co_return;
        }
        std::optional<std::string> chunk;
        bool failed = false;
        try {
            chunk = co_await source->next();
        } catch (const std::exception&) {
            failed = true;
        }
        bool resume = false;
        {
            std::lock_guard lock(t->m);
            if (failed) {
                t->upload_failed = true;
            } else if (!chunk) {
                t->upload_eof = true;
            } else {
                t->upload += *chunk;
            }
            resume = t->send_paused;
        }
        if (resume) t->resume_transfer();
        if (failed || !chunk) co_return;
    }
}

// What the caller waits for, checked after each move of the answer side: a
// move for something else (the head of a transfer awaited to its end) waits
// again.
bool ready_now(Transfer& t, bool (*ready)(const Transfer&)) {
    std::lock_guard lock(t.m);
    return ready(t);
}

bool head_or_end(const Transfer& t) { return t.head_ready || t.finished; }
bool chunk_or_end(const Transfer& t) { return !t.chunks.empty() || t.finished; }
bool at_end(const Transfer& t) { return t.finished; }

class TransferBodyStream final : public BodyStream {
public:
    // `coding`: the answer's content-encoding, undone when `decode` is set.
    TransferBodyStream(std::shared_ptr<Transfer> t, bool decode, std::string coding,
                       std::optional<std::uint64_t> max_body)
        : t_(std::move(t)), decode_(decode), coding_(std::move(coding)), max_body_(max_body) {}
    // A reader that goes away ends the exchange too.
    ~TransferBodyStream() override { t_->cancel(); }

    Task<std::optional<std::string>> next() override {
        if (!decode_) co_return co_await next_received();
        for (;;) {
            if (decoder_) {
                std::string out;
                std::size_t n = 0;
                try {
                    n = decoder_->read(out, kDecodedPiece);
                } catch (const std::exception&) {
                    throw HttpError(HttpErrorKind::Other, "damaged coded answer body");
                }
                if (n > 0) {
                    decoded_ += n;
                    if (max_body_ && decoded_ > *max_body_) throw HttpError(HttpErrorKind::TooLarge, "response too large");
                    co_return out;
                }
            }
            auto raw = co_await next_received();
            if (!raw) co_return std::nullopt;
            if (!decoder_) {
                try {
                    decoder_ = std::make_unique<ContentDecoder>(coding_);
                } catch (const std::invalid_argument&) {
                    throw HttpError(HttpErrorKind::Other, "answer body in an unusable content coding");
                }
            }
            decoder_->feed(*raw);
        }
    }

private:
    // The next piece as libcurl received it.
    Task<std::optional<std::string>> next_received() {
        while (!ready_now(*t_, &chunk_or_end)) co_await t_->answer_moved.wait(t_->rt);
        bool resume = false;
        std::optional<std::string> out;
        {
            std::lock_guard lock(t_->m);
            if (!t_->chunks.empty()) {
                out = std::move(t_->chunks.front());
                t_->chunks.pop_front();
                t_->queued -= out->size();
                resume = t_->recv_paused && t_->queued < kAnswerQueueBytes;
            } else if (t_->error) {
                std::rethrow_exception(t_->error);
            }
        }
        if (resume) t_->resume_transfer();
        co_return out;
    }

    std::shared_ptr<Transfer> t_;
    bool decode_;
    std::string coding_;
    std::optional<std::uint64_t> max_body_;
    std::unique_ptr<ContentDecoder> decoder_;
    std::uint64_t decoded_ = 0;
};

// Cancels the transfer should the awaiting frame be dropped.
struct CancelGuard {
    std::shared_ptr<Transfer> t;
    bool armed = true;
    ~CancelGuard() {
        if (armed) t->cancel();
    }
};

}  // namespace

HttpClient::HttpClient(Runtime& rt, HttpClientOptions options, std::shared_ptr<TransferLoop> loop)
    : opts_(std::move(options)), rt_(rt), loop_(loop ? std::move(loop) : make_transfer_loop()),
      core_(std::make_shared<Core>()) {
    http_client_global_init();
}

HttpClient::~HttpClient() {
    // A loop of its own stops with the client (loop_ goes last); on a shared
    // one only this client's exchanges end.
    auto l = loop_->core;
    l->post([l, core = core_] { l->abort(core.get(), "client shut down"); });
}

const HttpClientOptions& HttpClient::options() const noexcept { return opts_; }

void HttpClient::abort_all() {
    auto l = loop_->core;
    l->post([l, core = core_] { l->abort(core.get(), "transfer aborted"); });
}

std::size_t HttpClient::active_transfers() const { return core_->active.load(); }

namespace {

std::shared_ptr<Transfer> prepare(Runtime& rt, const std::shared_ptr<LoopCore>& loop,
                                  const std::shared_ptr<HttpClient::Core>& core, const HttpClientOptions& opts,
                                  HttpRequest& req) {
    validate(req);
    auto t = std::make_shared<Transfer>(rt, loop, core);
    CURL* e = curl_easy_init();
    if (!e) throw HttpError(HttpErrorKind::Other, "curl_easy_init failed");
    t->easy = e;
    t->url_copy = req.url;
    t->method_copy = req.method;
    t->follow = req.follow_redirects.value_or(opts.follow_redirects);
    t->decode = req.decode_content;
    t->max_body = req.max_body_bytes;
    t->max_header = req.max_header_bytes;
    t->check = opts.address_check;
    t->read_limit = req.read_timeout.value_or(opts.read_timeout);

    curl_easy_setopt(e, CURLOPT_SHARE, core->share);
    curl_easy_setopt(e, CURLOPT_URL, t->url_copy.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    auto total = req.total_timeout.value_or(opts.total_timeout);
    if (total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereq_cb);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_timeout.count()));
    if (t->follow) {
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.max_redirects);
    }
    if (req.direct || opts.proxy == ProxyMode::None) {
        curl_easy_setopt(e, CURLOPT_PROXY, "");
    } else if (opts.proxy == ProxyMode::Explicit) {
        curl_easy_setopt(e, CURLOPT_PROXY, opts.proxy_url.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }
    for (const auto& entry : req.resolve) t->resolve_list = curl_slist_append(t->resolve_list, entry.c_str());
    if (t->resolve_list) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
    for (const auto& entry : req.connect_to) t->connect_list = curl_slist_append(t->connect_list, entry.c_str());
    if (t->connect_list) curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_list);
    if (!opts.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
    // libcurl never decodes: it would inflate a whole received block however
    // far ahead of the reader, and take codings with large windows.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket_cb);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());

    const bool streamed = req.body_stream != nullptr;
    const bool has_body = streamed || !req.body.empty() || req.method == "POST" || req.method == "PUT" ||
                          req.method == "PATCH";
    if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!has_body) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (streamed) {
            t->streamed_upload = true;
            t->upload_length = req.body_length;
        } else {
            t->upload = std::move(req.body);
            t->upload_eof = true;
            t->upload_length = t->upload.size();
        }
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_off_t length = t->upload_length ? static_cast<curl_off_t>(*t->upload_length) : -1;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, length);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &read_cb);
        curl_easy_setopt(e, CURLOPT_READDATA, t.get());
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &seek_cb);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
        if (req.keep_method_on_redirect) {
            curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
        }
    }
    if (req.method != "GET" && req.method != "HEAD" && req.method != "POST") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method_copy.c_str());
    } else if (req.method == "GET" && has_body) {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method_copy.c_str());
    }

    bool has_accept = false;
    bool has_content_type = false;
    bool has_expect = false;
    bool has_accept_encoding = false;
    for (const auto& [name, value] : req.headers.entries()) {
        if (iequals(name, "accept")) has_accept = true;
        if (iequals(name, "content-type")) has_content_type = true;
        if (iequals(name, "expect")) has_expect = true;
        if (iequals(name, "accept-encoding")) has_accept_encoding = true;
        // "name;" is libcurl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->list = curl_slist_append(t->list, line.c_str());
    }
    // Only the caller's headers: none made up by libcurl, no 100-continue
    // round trip.
    if (!has_accept) t->list = curl_slist_append(t->list, "Accept:");
    if (!has_expect) t->list = curl_slist_append(t->list, "Expect:");
    if (!has_content_type) t->list = curl_slist_append(t->list, "Content-Type:");
    if (req.decode_content && !has_accept_encoding) {
        t->list = curl_slist_append(t->list, ("Accept-Encoding: " + std::string(kDecodableCodings)).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->list);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    return t;
}

// How long a watch of a stop event may wait for an exchange without a limit
// of its own to end.
constexpr auto kLongestWatch = std::chrono::hours(24);

// Cuts the exchange once `stop` is set, and ends with the exchange. Started
// on the caller's thread: the wait takes hold of `stop` before this first
// suspends, so the event need not outlive the caller's call (and is never
// looked at after).
Task<void> cut_on_stop(std::shared_ptr<Transfer> t, const Event* stop, Steady::duration limit) {
    const auto until = Steady::now() + limit;
    if (co_await t->ended.wait_for(t->rt, limit, stop)) co_return;
    // Not ended: the stop was set, unless the watch's own time ran out.
    if (Steady::now() < until) t->cancel();
}

// The upload pump ends with its transfer: the sender's own bound.
OwnBound pump_bound() { return OwnBound{"one pump a transfer's upload, ending with it"}; }

void start(const std::shared_ptr<LoopCore>& loop, const std::shared_ptr<Transfer>& t,
           std::shared_ptr<BodyStream> source, const std::optional<DetachedWork::Starter>& pump, const Event* stop,
           std::chrono::milliseconds total) {
    if (stop && stop->is_set()) throw HttpError(HttpErrorKind::Aborted, "stopped before it began");
    if (!loop->post([loop, t] { loop->add(t); })) throw HttpError(HttpErrorKind::Aborted, "client shut down");
    if (stop) {
        const Steady::duration limit =
            total.count() > 0 ? Steady::duration(total + std::chrono::seconds(1)) : Steady::duration(kLongestWatch);
        start_detached(cut_on_stop(t, stop, limit), [](std::exception_ptr) {});
    }
    if (source && pump) (*pump)(pump_upload(t, std::move(source)));
}

}  // namespace

Task<HttpResponse> HttpClient::send(HttpRequest request) {
    auto source = request.body_stream;
    std::optional<DetachedWork::Starter> pump;
    if (source) {
        auto starter = co_await rt_.detached_work().starter(pump_bound());
        pump.emplace(std::move(starter));
    }
    auto t = prepare(rt_, loop_->core, core_, opts_, request);
    t->collect_whole = true;
    CancelGuard guard{t};
    start(loop_->core, t, std::move(source), pump, request.stop, request.total_timeout.value_or(opts_.total_timeout));
    while (!ready_now(*t, &at_end)) co_await t->answer_moved.wait(t->rt);
    guard.armed = false;
    std::lock_guard lock(t->m);
    if (t->error) std::rethrow_exception(t->error);
    co_return HttpResponse{t->final_status, std::move(t->final_headers), std::move(t->whole), std::move(t->final_url)};
}

Task<HttpStreamedResponse> HttpClient::send_streamed(HttpRequest request) {
    auto source = request.body_stream;
    const bool decode = request.decode_content;
    const auto max_body = request.max_body_bytes;
    std::optional<DetachedWork::Starter> pump;
    if (source) {
        auto starter = co_await rt_.detached_work().starter(pump_bound());
        pump.emplace(std::move(starter));
    }
    auto t = prepare(rt_, loop_->core, core_, opts_, request);
    CancelGuard guard{t};
    start(loop_->core, t, std::move(source), pump, request.stop, request.total_timeout.value_or(opts_.total_timeout));
    while (!ready_now(*t, &head_or_end)) co_await t->answer_moved.wait(t->rt);
    HttpStreamedResponse out;
    {
        std::lock_guard lock(t->m);
        if (!t->head_ready) {
            if (t->error) std::rethrow_exception(t->error);
            throw HttpError(HttpErrorKind::Other, "no answer");
        }
        out.status = t->final_status;
        out.headers = t->final_headers;
        out.url = t->final_url;
    }
    guard.armed = false;
    std::string coding(out.headers.get("content-encoding").value_or(""));
    out.body = std::make_shared<TransferBodyStream>(t, decode, std::move(coding), max_body);
    co_return out;
}

}  // namespace pagelark::http
