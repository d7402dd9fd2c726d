#include "http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <coroutine>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/utf8.hpp"

namespace pagelark::http {

namespace {

// Answer bytes held for a reader before the transfer pauses.
constexpr std::size_t kAnswerQueueBytes = 256 * 1024;
// Request bytes pulled ahead of what libcurl has sent.
constexpr std::size_t kUploadAheadBytes = 256 * 1024;
// Sent request bytes kept for a resend (redirect, retried connection).
constexpr std::uint64_t kReplayBytes = 1024 * 1024;

bool is_token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool has_line_break(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

void validate(const HttpRequest& req) {
    if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(), is_token_char)) {
        throw HttpError(HttpErrorKind::InvalidRequest, "invalid request method");
    }
    if (req.url.empty() || has_line_break(req.url)) throw HttpError(HttpErrorKind::InvalidRequest, "invalid URL");
    for (const auto& [name, value] : req.headers.entries()) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char) || has_line_break(value)) {
            throw HttpError(HttpErrorKind::InvalidRequest, "invalid request header");
        }
    }
}

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

long whole_seconds_at_least_one(std::chrono::milliseconds d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count();
    return static_cast<long>(std::max<std::int64_t>(1, s));
}

}  // namespace

// One exchange. The curl callbacks run on the driver thread; the fields
// under `m` are shared with the coroutines of the caller and the upload pump.
struct Transfer : std::enable_shared_from_this<Transfer> {
    Transfer(Runtime& r, std::shared_ptr<HttpClient::Driver> d) : rt(r), driver(std::move(d)) {}
    ~Transfer() {
        if (list) curl_slist_free_all(list);
        if (resolve_list) curl_slist_free_all(resolve_list);
        if (connect_list) curl_slist_free_all(connect_list);
        if (easy) curl_easy_cleanup(easy);
    }

    Runtime& rt;
    std::shared_ptr<HttpClient::Driver> driver;
    CURL* easy = nullptr;
    curl_slist* list = nullptr;
    curl_slist* resolve_list = nullptr;
    curl_slist* connect_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string url_copy;
    std::string method_copy;

    // Driver thread only.
    bool follow = false;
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
    bool collect_whole = false;  // send(): the body goes to `whole`, unbounded by the queue
    std::string whole;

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
    std::coroutine_handle<> waiter;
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
    std::coroutine_handle<> pump_waiter;

    void wake_locked() {
        if (auto h = std::exchange(waiter, {})) rt.post([h] { h.resume(); });
    }
    void wake_pump_locked() {
        if (auto h = std::exchange(pump_waiter, {})) rt.post([h] { h.resume(); });
    }
    std::uint64_t unread_locked() const { return upload_base + upload.size() - upload_pos; }

    void cancel();
    void resume_transfer();
};

struct HttpClient::Driver : std::enable_shared_from_this<HttpClient::Driver> {
    CURLM* multi = nullptr;
    std::thread thread;
    std::mutex m;
    std::vector<std::function<void()>> commands;
    bool stopping = false;
    bool stopped = false;
    // Driver thread only (the count is read under `m`).
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
    std::size_t active_count = 0;

    Driver() {
        multi = curl_multi_init();
        if (!multi) throw HttpError(HttpErrorKind::Other, "curl_multi_init failed");
    }
    ~Driver() {
        if (thread.joinable()) thread.detach();
        if (multi) curl_multi_cleanup(multi);
    }

    void start() {
        thread = std::thread([self = shared_from_this()] { self->run(); });
    }

    // Runs `fn` on the driver thread; dropped once the driver has stopped.
    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(m);
            if (stopping) return;
            commands.push_back(std::move(fn));
        }
        curl_multi_wakeup(multi);
    }

    void stop() {
        {
            std::lock_guard lock(m);
            if (stopping) return;
            stopping = true;
        }
        curl_multi_wakeup(multi);
        if (thread.joinable()) thread.join();
    }

    void add(std::shared_ptr<Transfer> t) {
        if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
            finish(*t, std::make_exception_ptr(HttpError(HttpErrorKind::Other, "curl_multi_add_handle failed")));
            return;
        }
        active.emplace(t->easy, std::move(t));
        set_count();
    }

    void remove(CURL* easy) {
        auto it = active.find(easy);
        if (it == active.end()) return;
        curl_multi_remove_handle(multi, easy);
        active.erase(it);
        set_count();
    }

    void set_count() {
        std::lock_guard lock(m);
        active_count = active.size();
    }

    static void finish(Transfer& t, std::exception_ptr error) {
        std::lock_guard lock(t.m);
        t.error = error;
        t.finished = true;
        t.wake_locked();
        t.wake_pump_locked();
    }

    void complete(CURL* easy, CURLcode code);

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
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
        // Whatever still runs is abandoned with the client.
        auto rest = std::move(active);
        active.clear();
        for (auto& [easy, t] : rest) {
            curl_multi_remove_handle(multi, easy);
            finish(*t, std::make_exception_ptr(HttpError(HttpErrorKind::Aborted, "client shut down")));
        }
        std::lock_guard lock(m);
        commands.clear();
        active_count = 0;
        stopped = true;
    }
};

void Transfer::cancel() {
    {
        std::lock_guard lock(m);
        if (cancelled) return;
        cancelled = true;
        waiter = {};
        wake_pump_locked();
        if (finished) return;
    }
    auto d = driver;
    d->post([d, weak = weak_from_this()] {
        auto t = weak.lock();
        if (!t || !d->active.contains(t->easy)) return;
        d->remove(t->easy);
        HttpClient::Driver::finish(*t, std::make_exception_ptr(HttpError(HttpErrorKind::Aborted, "transfer aborted")));
    });
}

// Lets a paused transfer go on (more upload bytes, room in the answer queue).
void Transfer::resume_transfer() {
    auto d = driver;
    d->post([d, weak = weak_from_this()] {
        auto tp = weak.lock();
        if (!tp || !d->active.contains(tp->easy)) return;
        auto& t = *tp;
        CURL* e = t.easy;
        {
            std::lock_guard lock(t.m);
            t.send_paused = false;
            t.recv_paused = false;
        }
        // The callbacks pause again whichever side still cannot go on.
        curl_easy_pause(e, CURLPAUSE_CONT);
    });
}

namespace {

HttpError error_of(CURLcode code, const Transfer& t) {
    if (t.too_large) return HttpError(HttpErrorKind::TooLarge, "response too large");
    if (t.refused) return HttpError(HttpErrorKind::Refused, "connection to this address refused");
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

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * n;
    announce_head(t);
    if (t.max_body && t.received + len > *t.max_body) {
        t.too_large = true;
        return 0;
    }
    if (t.collect_whole) {
        t.received += len;
        t.whole.append(data, len);
        return len;
    }
    std::lock_guard lock(t.m);
    if (t.cancelled) return 0;
    if (t.queued >= kAnswerQueueBytes) {
        // libcurl hands the same bytes again once resumed.
        t.recv_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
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
            return CURL_READFUNC_PAUSE;
        }
        // A body shorter than announced must not pass as complete.
        if (t.upload_length && t.upload_pos != *t.upload_length) return CURL_READFUNC_ABORT;
        return 0;
    }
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

void HttpClient::Driver::complete(CURL* easy, CURLcode code) {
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

// Pulls the request body from its source while the transfer runs, a bounded
// amount ahead of libcurl.
struct PumpAwait {
    Transfer& t;
    bool ready_locked() const { return t.cancelled || t.finished || t.unread_locked() < kUploadAheadBytes; }
    bool await_ready() {
        std::lock_guard lock(t.m);
        return ready_locked();
    }
    bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(t.m);
        if (ready_locked()) return false;
        t.pump_waiter = h;
        return true;
    }
    void await_resume() const noexcept {}
};

Task<void> pump_upload(std::shared_ptr<Transfer> t, std::shared_ptr<BodyStream> source) {
    for (;;) {
        while (!PumpAwait{*t}.await_ready()) co_await PumpAwait{*t};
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

// Waits until `ready` holds; a wake-up for something else (the head of a
// transfer awaited to its end) suspends again.
struct TransferAwait {
    Transfer& t;
    bool (*ready)(const Transfer&);
    bool await_ready() {
        std::lock_guard lock(t.m);
        return ready(t);
    }
    bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(t.m);
        if (ready(t)) return false;
        t.waiter = h;
        return true;
    }
    void await_resume() const noexcept {}
};

bool ready_now(Transfer& t, bool (*ready)(const Transfer&)) {
    std::lock_guard lock(t.m);
    return ready(t);
}

bool head_or_end(const Transfer& t) { return t.head_ready || t.finished; }
bool chunk_or_end(const Transfer& t) { return !t.chunks.empty() || t.finished; }
bool at_end(const Transfer& t) { return t.finished; }

class TransferBodyStream final : public BodyStream {
public:
    explicit TransferBodyStream(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    // A reader that goes away ends the exchange too.
    ~TransferBodyStream() override { t_->cancel(); }

    Task<std::optional<std::string>> next() override {
        while (!ready_now(*t_, &chunk_or_end)) co_await TransferAwait{*t_, &chunk_or_end};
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

private:
    std::shared_ptr<Transfer> t_;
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

HttpClient::HttpClient(Runtime& rt, HttpClientOptions options) : opts_(std::move(options)), rt_(rt) {
    http_client_global_init();
    driver_ = std::make_shared<Driver>();
    driver_->start();
}

HttpClient::~HttpClient() { driver_->stop(); }

const HttpClientOptions& HttpClient::options() const noexcept { return opts_; }

void HttpClient::abort_all() {
    auto d = driver_;
    d->post([d] {
        auto rest = d->active;
        for (auto& [easy, t] : rest) {
            d->remove(easy);
            Driver::finish(*t, std::make_exception_ptr(HttpError(HttpErrorKind::Aborted, "transfer aborted")));
        }
    });
}

std::size_t HttpClient::active_transfers() const {
    std::lock_guard lock(driver_->m);
    return driver_->active_count;
}

namespace {

std::shared_ptr<Transfer> prepare(Runtime& rt, const std::shared_ptr<HttpClient::Driver>& driver,
                                  const HttpClientOptions& opts, HttpRequest& req) {
    validate(req);
    auto t = std::make_shared<Transfer>(rt, driver);
    CURL* e = curl_easy_init();
    if (!e) throw HttpError(HttpErrorKind::Other, "curl_easy_init failed");
    t->easy = e;
    t->url_copy = req.url;
    t->method_copy = req.method;
    t->follow = req.follow_redirects.value_or(opts.follow_redirects);
    t->max_body = req.max_body_bytes;
    t->max_header = req.max_header_bytes;
    t->check = opts.address_check;

    curl_easy_setopt(e, CURLOPT_URL, t->url_copy.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
    auto total = req.total_timeout.value_or(opts.total_timeout);
    if (total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
    auto read = req.read_timeout.value_or(opts.read_timeout);
    if (read.count() > 0) {
        // A paused transfer (waiting for our reader or our upload) is not
        // speed-checked by libcurl.
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(read));
    }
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
    if (req.decode_content) {
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    } else {
        // Bodies pass as they are: no decoding of a compressed answer.
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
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
    for (const auto& [name, value] : req.headers.entries()) {
        if (iequals(name, "accept")) has_accept = true;
        if (iequals(name, "content-type")) has_content_type = true;
        if (iequals(name, "expect")) has_expect = true;
        // "name;" is libcurl's way to send a header with an empty value.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        t->list = curl_slist_append(t->list, line.c_str());
    }
    // Only the caller's headers: none made up by libcurl, no 100-continue
    // round trip.
    if (!has_accept) t->list = curl_slist_append(t->list, "Accept:");
    if (!has_expect) t->list = curl_slist_append(t->list, "Expect:");
    if (!has_content_type) t->list = curl_slist_append(t->list, "Content-Type:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->list);

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    return t;
}

void start(Runtime& rt, const std::shared_ptr<HttpClient::Driver>& driver, const std::shared_ptr<Transfer>& t,
           std::shared_ptr<BodyStream> source) {
    if (source) rt.spawn(pump_upload(t, std::move(source)));
    driver->post([driver, t] { driver->add(t); });
    std::lock_guard lock(driver->m);
    if (driver->stopping) throw HttpError(HttpErrorKind::Aborted, "client shut down");
}

}  // namespace

Task<HttpResponse> HttpClient::send(HttpRequest request) {
    auto source = request.body_stream;
    auto t = prepare(rt_, driver_, opts_, request);
    t->collect_whole = true;
    CancelGuard guard{t};
    start(rt_, driver_, t, std::move(source));
    while (!ready_now(*t, &at_end)) co_await TransferAwait{*t, &at_end};
    guard.armed = false;
    std::lock_guard lock(t->m);
    if (t->error) std::rethrow_exception(t->error);
    co_return HttpResponse{t->final_status, std::move(t->final_headers), std::move(t->whole), std::move(t->final_url)};
}

Task<HttpStreamedResponse> HttpClient::send_streamed(HttpRequest request) {
    auto source = request.body_stream;
    auto t = prepare(rt_, driver_, opts_, request);
    CancelGuard guard{t};
    start(rt_, driver_, t, std::move(source));
    while (!ready_now(*t, &head_or_end)) co_await TransferAwait{*t, &head_or_end};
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
    out.body = std::make_shared<TransferBodyStream>(t);
    co_return out;
}

}  // namespace pagelark::http
