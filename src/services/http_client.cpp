/*
 * Runs HTTP requests through libcurl on the runtime's blocking pool and hands the answers to
 * coroutines. Impl::perform takes an idle handle, sets it up from the request and the client's
 * options, and lets header_cb and write_cb fill a Transfer. send returns the Transfer's contents
 * once it has ended, while send_streamed passes head and chunks through a mutex-guarded
 * StreamChannel, read first by the coroutine and later by the body stream. Jobs hold Impl by
 * shared_ptr, so a running transfer keeps its handle and the share alive after the HttpClient is
 * gone.
 */
#include "services/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/utf8.hpp"

namespace pagelark::services {

namespace {

// Bytes a streamed answer may hold before the transfer waits for the reader.
constexpr std::size_t kStreamQueueBytes = 256 * 1024;

bool is_token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    // strchr also finds the string's own terminator, so without the second test a NUL byte would
    // count as a token character.
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// The explicit length of 3 makes NUL part of the set: libcurl gets these texts as C strings, which
// would end there, and a line break would start another header line.
bool has_line_break(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Runs twice for a streamed request: in send_streamed, so the caller gets the error before a job
// exists, and again in perform.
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

// 300 and 304 are left out: they are final answers even when redirects are followed.
bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One transfer's answer as the callbacks collect it.
struct Transfer {
    // Set while perform runs, so that on_head can ask libcurl about the answer in progress.
    CURL* easy = nullptr;
    bool follow = false;
    int status = 0;
    http::Headers headers;
    std::string body;
    std::string url;
    std::optional<std::uint64_t> max_body;
    std::uint64_t received = 0;
    // These two flags record why write_cb stopped the transfer. libcurl reports a write error in
    // both cases, so error_of looks at them before the code.
    bool too_large = false;
    bool aborted = false;
    bool head_announced = false;
    // Streaming: called once when the final head is complete, and per body
    // chunk (false aborts the transfer).
    std::function<void(Transfer&)> on_head;
    std::function<bool(const char*, std::size_t)> on_chunk;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Called at the end of the headers and again with each body chunk; the flag lets the first
    // call through.
    void announce_head() {
        if (head_announced) return;
        head_announced = true;
        if (on_head) on_head(*this);
    }
};

// Gets one header line per call, without a terminating NUL. A return value other than the full
// length would end the transfer, so a line it cannot use is passed over.
std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        // A new head (after 1xx or a followed redirect) replaces the last.
        t.headers = http::Headers();
        t.status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            auto code = line.substr(sp + 1, 3);
            int v = 0;
            // A non-digit drives v below zero and later digits cannot bring it back: "404" gives
            // 4, 40, 404, while "2x0" gives 2, -1000, -10000 and so status 0.
            for (char c : code) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : -1000;
            t.status = v > 0 ? v : 0;
        }
        return len;
    }
    if (line.empty()) {
        // A 1xx head or a redirect about to be followed is not the final head and is not
        // announced. A 302 without Location is not followed, so it counts as final.
        bool redirect = t.follow && is_followed_redirect(t.status) && t.headers.contains("location");
        if (t.status >= 200 && !redirect) t.announce_head();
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

// Returning less than len makes libcurl end the transfer. The head is announced first, so a
// streamed reader gets status and headers even if the first chunk breaks the size limit.
std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * n;
    t.announce_head();
    t.received += len;
    // With a limit of 10 and 8 bytes received, a chunk of 4 makes 12 and is dropped whole; exactly
    // 10 passes.
    if (t.max_body && t.received > *t.max_body) {
        t.too_large = true;
        return 0;
    }
    if (t.on_chunk) {
        if (!t.on_chunk(data, len)) {
            t.aborted = true;
            return 0;
        }
        return len;
    }
    t.body.append(data, len);
    return len;
}

// Failures the switch does not name, such as too many redirects, become Other.
HttpError error_of(CURLcode code, const Transfer& t) {
    if (t.too_large) return HttpError(HttpErrorKind::TooLarge, "response body too large");
    if (t.aborted) return HttpError(HttpErrorKind::Aborted, "transfer aborted");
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
        default:
            return HttpError(HttpErrorKind::Other, text);
    }
}

// Rounds up, since libcurl counts this time in whole seconds and 0 would switch the check off:
// 1500 ms gives 2, 300 ms gives 1.
long whole_seconds_at_least_one(std::chrono::milliseconds d) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(999)).count();
    return static_cast<long>(std::max<std::int64_t>(1, s));
}

}  // namespace

// call_once lets each client's constructor call this, from several threads too, while libcurl is
// set up once.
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
    o.follow_redirects = false;
    return o;
}

// Owned by the client and by its running jobs together, so the destructor runs after the last
// transfer has given its handle back.
struct HttpClient::Impl {
    Runtime& rt;
    HttpClientOptions opts;
    CURLSH* share = nullptr;
    std::mutex share_locks[CURL_LOCK_DATA_LAST];
    std::mutex idle_mutex;
    std::vector<CURL*> idle;

    Impl(Runtime& r, HttpClientOptions o) : rt(r), opts(std::move(o)) {
        http_client_global_init();
        share = curl_share_init();
        if (!share) throw HttpError(HttpErrorKind::Other, "curl_share_init failed");
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Impl() {
        // curl_easy_reset leaves a handle attached to the share, and a share still in use cannot
        // be cleaned up, so the handles go first.
        for (CURL* e : idle) curl_easy_cleanup(e);
        curl_share_cleanup(share);
    }

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->share_locks[data].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* user) {
        static_cast<Impl*>(user)->share_locks[data].unlock();
    }

    // A handle leaves the list while in use, so two transfers cannot run on the same one.
    CURL* take() {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                CURL* e = idle.back();
                idle.pop_back();
                return e;
            }
        }
        CURL* e = curl_easy_init();
        if (!e) throw HttpError(HttpErrorKind::Other, "curl_easy_init failed");
        return e;
    }
    // The reset drops the last request's options, among them pointers to its body and error
    // buffer, before another transfer can take the handle. Beyond 32 idle handles, a further one
    // is destroyed.
    void give(CURL* e) {
        curl_easy_reset(e);
        std::lock_guard lock(idle_mutex);
        if (idle.size() < 32) {
            idle.push_back(e);
            return;
        }
        curl_easy_cleanup(e);
    }

    // Runs one transfer on the calling (blocking-pool) thread.
    void perform(const HttpRequest& req, Transfer& t) {
        validate(req);
        CURL* e = take();
        // Gives the handle back on a throw too. libcurl keeps just a pointer to the header list,
        // so the list has to live until the transfer is over.
        struct Release {
            Impl* self;
            CURL* e;
            curl_slist* list = nullptr;
            ~Release() {
                if (list) curl_slist_free_all(list);
                self->give(e);
            }
        } release{this, e};

        t.easy = e;
        t.follow = req.follow_redirects.value_or(opts.follow_redirects);
        t.max_body = req.max_body_bytes;

        curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
        // Keeps libcurl from using signals for its timeouts, which does not work with several
        // threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_SHARE, share);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        // Without this, a proxy's answer to CONNECT would reach header_cb as one more head.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
        auto total = req.total_timeout.value_or(opts.total_timeout);
        // With 0 the option stays at libcurl's default of no limit, which the reset in give
        // restores between requests.
        if (total.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        auto read = req.read_timeout.value_or(opts.read_timeout);
        if (read.count() > 0) {
            // Below 1 byte per second for that long, the transfer ends as a timeout; a slow one
            // that still moves goes on.
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, whole_seconds_at_least_one(read));
        }
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(opts.idle_timeout.count()));
        if (t.follow) {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, opts.max_redirects);
        }
        // The empty string also overrules proxies named in the environment, which libcurl would
        // read if the option stayed unset.
        if (opts.proxy == ProxyMode::None) curl_easy_setopt(e, CURLOPT_PROXY, "");
        if (!opts.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());

        // A GET with a body takes the last branch: it is set up like a POST and renamed by
        // CUSTOMREQUEST. A DELETE without a body just gets its name. A body given with HEAD is not
        // sent.
        if (req.method == "GET" && req.body.empty()) {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (req.method == "HEAD") {
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            if (req.method == "POST" || !req.body.empty()) {
                curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
                // libcurl does not copy these bytes; the job owns req and so keeps them until the
                // transfer ends. The size set above lets NUL bytes through.
                curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
            }
            if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }

        bool has_content_type = false;
        for (const auto& [name, value] : req.headers.entries()) {
            if (http::iequals(name, "content-type")) has_content_type = true;
            // "name;" is libcurl's way to send a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            release.list = curl_slist_append(release.list, line.c_str());
        }
        // No 100-continue round trip, and no form content type made up by libcurl.
        release.list = curl_slist_append(release.list, "Expect:");
        if (!has_content_type) release.list = curl_slist_append(release.list, "Content-Type:");
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, release.list);

        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

        CURLcode code = curl_easy_perform(e);
        if (code != CURLE_OK) throw error_of(code, t);
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        if (status > 0) t.status = static_cast<int>(status);
        char* url = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &url);
        // The text belongs to the handle, so it is copied before Release resets that.
        if (url) t.url = url;
        t.easy = nullptr;
    }
};

namespace {

// Hands the chunks of a streamed transfer from the blocking thread to the
// reading coroutine. One reader at a time.
struct StreamChannel {
    explicit StreamChannel(Runtime& r) : rt(r) {}
    Runtime& rt;
    std::mutex m;
    std::condition_variable room;
    std::deque<std::string> chunks;
    // Sum of the sizes in chunks, kept in step with them under m.
    std::size_t queued = 0;
    bool head_ready = false;
    bool finished = false;
    bool cancelled = false;
    std::exception_ptr error;
    int status = 0;
    http::Headers headers;
    std::string url;
    // The suspended reader, or empty. There is one slot, hence the single reader.
    std::coroutine_handle<> waiter;

    // The parameter makes the caller show that it holds m. The exchange lets one suspension be
    // resumed once, and post moves the resume from the blocking thread to the runtime.
    void wake(std::unique_lock<std::mutex>&) {
        if (auto h = std::exchange(waiter, {})) rt.post([h] { h.resume(); });
    }
    // Without a waiter, wake cannot resume a frame that is going away. notify_all frees a transfer
    // thread waiting for room, whose on_chunk then returns false and ends the transfer.
    void cancel() {
        std::lock_guard lock(m);
        cancelled = true;
        waiter = {};
        room.notify_all();
    }
};

// Suspends until ready holds. await_suspend tests again under the lock that stores the handle: a
// chunk arriving after await_ready would otherwise find no waiter, and the reader would sleep on.
struct ChannelAwait {
    StreamChannel& ch;
    bool (*ready)(const StreamChannel&);
    bool await_ready() {
        std::lock_guard lock(ch.m);
        return ready(ch);
    }
    bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(ch.m);
        if (ready(ch)) return false;
        ch.waiter = h;
        return true;
    }
    void await_resume() const noexcept {}
};

bool head_or_end(const StreamChannel& ch) { return ch.head_ready || ch.finished; }
bool chunk_or_end(const StreamChannel& ch) { return !ch.chunks.empty() || ch.finished; }

class ChannelBodyStream final : public http::BodyStream {
public:
    explicit ChannelBodyStream(std::shared_ptr<StreamChannel> ch) : ch_(std::move(ch)) {}
    ~ChannelBodyStream() override { ch_->cancel(); }

    Task<std::optional<std::string>> next() override {
        co_await ChannelAwait{*ch_, &chunk_or_end};
        std::lock_guard lock(ch_->m);
        // Queued chunks go out before the error or the end is looked at, so a transfer that fails
        // midway still delivers what had arrived.
        if (!ch_->chunks.empty()) {
            std::string chunk = std::move(ch_->chunks.front());
            ch_->chunks.pop_front();
            ch_->queued -= chunk.size();
            ch_->room.notify_all();
            co_return chunk;
        }
        if (ch_->error) std::rethrow_exception(ch_->error);
        co_return std::nullopt;
    }

private:
    std::shared_ptr<StreamChannel> ch_;
};

}  // namespace

HttpClient::HttpClient(Runtime& rt, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(rt, std::move(options))) {}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->opts; }

Task<HttpResponse> HttpClient::send(HttpRequest request) {
    // A copy in the frame, since the client may be destroyed while this coroutine waits.
    auto impl = impl_;
    auto job = [impl, req = std::move(request)]() {
        Transfer t;
        impl->perform(req, t);
        return HttpResponse{t.status, std::move(t.headers), std::move(t.body), std::move(t.url)};
    };
    co_return co_await impl->rt.blocking(std::move(job));
}

// An error before the head is thrown here; a later one waits in the channel until next() has
// handed out the queued chunks.
Task<HttpStreamedResponse> HttpClient::send_streamed(HttpRequest request) {
    validate(request);
    auto impl = impl_;
    auto ch = std::make_shared<StreamChannel>(impl->rt);
    impl->rt.post_blocking([impl, ch, req = std::move(request)]() {
        Transfer t;
        t.on_head = [ch](Transfer& tr) {
            long status = 0;
            if (tr.easy) curl_easy_getinfo(tr.easy, CURLINFO_RESPONSE_CODE, &status);
            char* url = nullptr;
            if (tr.easy) curl_easy_getinfo(tr.easy, CURLINFO_EFFECTIVE_URL, &url);
            std::unique_lock lock(ch->m);
            ch->status = status > 0 ? static_cast<int>(status) : tr.status;
            ch->headers = tr.headers;
            if (url) ch->url = url;
            ch->head_ready = true;
            ch->wake(lock);
        };
        t.on_chunk = [ch](const char* data, std::size_t n) {
            std::unique_lock lock(ch->m);
            // The limit is tested before the chunk is added, so the queue may pass it by one
            // chunk: with 262143 bytes queued, 16384 more are accepted, and the next call waits
            // for the reader.
            ch->room.wait(lock, [&] { return ch->cancelled || ch->queued < kStreamQueueBytes; });
            if (ch->cancelled) return false;
            ch->chunks.emplace_back(data, n);
            ch->queued += n;
            ch->wake(lock);
            return true;
        };
        std::exception_ptr error;
        try {
            impl->perform(req, t);
        } catch (...) {
            error = std::current_exception();
        }
        std::unique_lock lock(ch->m);
        // A transfer that ended well without announcing a head must still release the caller, so
        // the head is filled in from t.
        if (!error && !ch->head_ready) {
            ch->status = t.status;
            ch->headers = t.headers;
            ch->url = t.url;
            ch->head_ready = true;
        }
        ch->error = error;
        ch->finished = true;
        ch->wake(lock);
    });

    // Should this frame be dropped while waiting, the transfer must neither
    // resume it nor run on.
    struct Guard {
        std::shared_ptr<StreamChannel> ch;
        bool armed = true;
        ~Guard() {
            if (armed) ch->cancel();
        }
    } guard{ch};

    co_await ChannelAwait{*ch, &head_or_end};
    HttpStreamedResponse out;
    {
        std::lock_guard lock(ch->m);
        // The job fills in the head whenever it has no error, so a channel that finished without
        // one has error set.
        if (!ch->head_ready) std::rethrow_exception(ch->error);
        out.status = ch->status;
        out.headers = ch->headers;
        out.url = ch->url;
    }
    // From here on the body stream's destructor does the cancelling.
    guard.armed = false;
    out.body = std::make_shared<ChannelBodyStream>(ch);
    co_return out;
}

}  // namespace pagelark::services
