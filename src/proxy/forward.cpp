#include "proxy/forward.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <condition_variable>
#include <coroutine>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "extractors/auth.hpp"
#include "services/http_client.hpp"
#include "services/proxy/py_supervisor.hpp"
#include "state.hpp"

namespace pagelark::proxy {

namespace {

// Bytes of an answer held between the upstream and a slow client.
constexpr std::size_t kQueueBytes = 256 * 1024;
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kReadTimeoutSecs = 300;
constexpr long kMaxRedirects = 10;
constexpr long kIdleSecs = 60;

spdlog::logger& proxy_log() { return log::get("pagelark_backend::proxy"); }

bool is_token_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool header_name_ok(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (!is_token_char(c)) return false;
    }
    return true;
}

bool header_value_ok(std::string_view value) {
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v) {
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    }
    return true;
}

bool is_followed_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string detail_json(std::string_view message) {
    boost::json::object o;
    o["detail"] = boost::json::string_view(message.data(), message.size());
    return boost::json::serialize(o);
}

// What travels between the transfer thread and the request's coroutines.
struct Exchange {
    explicit Exchange(Runtime& r) : rt(r) {}
    Runtime& rt;

    std::mutex m;
    std::condition_variable room;
    bool head_ready = false;
    bool finished = false;
    bool cancelled = false;
    std::string error;  // transport failure text
    int status = 0;
    http::Headers headers;
    std::deque<std::string> chunks;
    std::size_t queued = 0;
    std::coroutine_handle<> waiter;

    void wake_locked() {
        if (auto h = std::exchange(waiter, {})) rt.post([h] { h.resume(); });
    }
    void cancel() {
        std::lock_guard lock(m);
        cancelled = true;
        waiter = {};
        room.notify_all();
    }
};

struct ExchangeAwait {
    Exchange& ex;
    bool (*ready)(const Exchange&);
    bool await_ready() {
        std::lock_guard lock(ex.m);
        return ready(ex);
    }
    bool await_suspend(std::coroutine_handle<> h) {
        std::lock_guard lock(ex.m);
        if (ready(ex)) return false;
        ex.waiter = h;
        return true;
    }
    void await_resume() const noexcept {}
};

bool head_or_end(const Exchange& ex) { return ex.head_ready || ex.finished; }
bool chunk_or_end(const Exchange& ex) { return !ex.chunks.empty() || ex.finished; }

class ExchangeStream final : public http::BodyStream {
public:
    explicit ExchangeStream(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
    // A client that goes away ends the upstream exchange too.
    ~ExchangeStream() override { ex_->cancel(); }

    Task<std::optional<std::string>> next() override {
        co_await ExchangeAwait{*ex_, &chunk_or_end};
        std::lock_guard lock(ex_->m);
        if (!ex_->chunks.empty()) {
            std::string chunk = std::move(ex_->chunks.front());
            ex_->chunks.pop_front();
            ex_->queued -= chunk.size();
            ex_->room.notify_all();
            co_return chunk;
        }
        if (!ex_->error.empty()) throw std::runtime_error("upstream body failed: " + ex_->error);
        co_return std::nullopt;
    }

private:
    std::shared_ptr<Exchange> ex_;
};

// The request body as curl reads it: a file of the request, or bytes.
struct BodySource {
    int fd = -1;
    std::string bytes;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    std::shared_ptr<const void> file_owner;  // keeps the temporary file

    ~BodySource() {
        if (fd >= 0) ::close(fd);
    }
};

struct Transfer {
    std::shared_ptr<Exchange> ex;
    bool follow = true;
    int redirects_left = kMaxRedirects;
    int status = 0;
    http::Headers headers;
    bool announced = false;
    BodySource body;
    char errbuf[CURL_ERROR_SIZE] = {};

    void announce() {
        if (announced) return;
        announced = true;
        std::lock_guard lock(ex->m);
        ex->status = status;
        ex->headers = headers;
        ex->head_ready = true;
        ex->wake_locked();
    }
};

std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t.announced) return len;  // trailers
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        t.headers = http::Headers();
        t.status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            int v = 0;
            for (char c : line.substr(sp + 1, 3)) v = (c >= '0' && c <= '9') ? v * 10 + (c - '0') : -1000;
            t.status = v > 0 ? v : 0;
        }
        return len;
    }
    if (line.empty()) {
        if (t.status < 200) return len;
        if (t.follow && is_followed_redirect(t.status) && t.headers.contains("location") && t.redirects_left > 0) {
            --t.redirects_left;
            return len;
        }
        t.announce();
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
    t.announce();
    std::unique_lock lock(t.ex->m);
    t.ex->room.wait(lock, [&] { return t.ex->cancelled || t.ex->queued < kQueueBytes; });
    if (t.ex->cancelled) return 0;
    t.ex->chunks.emplace_back(data, len);
    t.ex->queued += len;
    t.ex->wake_locked();
    return len;
}

std::size_t read_cb(char* buffer, std::size_t size, std::size_t n, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    {
        std::lock_guard lock(t.ex->m);
        if (t.ex->cancelled) return CURL_READFUNC_ABORT;
    }
    auto& b = t.body;
    std::size_t want = size * n;
    if (b.offset >= b.size) return 0;
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, b.size - b.offset));
    if (b.fd >= 0) {
        ssize_t r;
        do {
            r = ::pread(b.fd, buffer, want, static_cast<off_t>(b.offset));
        } while (r < 0 && errno == EINTR);
        if (r <= 0) return CURL_READFUNC_ABORT;  // the file is shorter than it was
        b.offset += static_cast<std::uint64_t>(r);
        return static_cast<std::size_t>(r);
    }
    std::memcpy(buffer, b.bytes.data() + b.offset, want);
    b.offset += want;
    return want;
}

int seek_cb(void* user, curl_off_t offset, int origin) {
    auto& b = static_cast<Transfer*>(user)->body;
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > b.size) return CURL_SEEKFUNC_FAIL;
    b.offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

}  // namespace

bool is_hop_by_hop_header(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 9> names = {
        "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
        "trailers",   "transfer-encoding", "upgrade", "host"};
    for (auto n : names) {
        if (utf8::iequals_ascii(name, n)) return true;
    }
    return false;
}

std::string url_for_log(std::string_view url) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return std::string(url);
    std::string out(url.substr(0, q + 1));
    std::string_view rest = url.substr(q + 1);
    bool first = true;
    for (;;) {
        auto amp = rest.find('&');
        std::string_view part = rest.substr(0, amp);
        if (!first) out += '&';
        first = false;
        if (part.substr(0, 6) == "token=") {
            out += "token=***";
        } else {
            out += part;
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return out;
}

// ---------------------------------------------------------------- client

struct ForwardClient::Impl {
    Runtime& rt;
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mutex;
    std::vector<CURL*> idle;

    explicit Impl(Runtime& r) : rt(r) {
        services::http_client_global_init();
        share = curl_share_init();
        if (!share) throw std::runtime_error("curl_share_init failed");
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Impl() {
        for (CURL* e : idle) curl_easy_cleanup(e);
        curl_share_cleanup(share);
    }
    static void lock_cb(CURL*, curl_lock_data d, curl_lock_access, void* user) {
        static_cast<Impl*>(user)->locks[d].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data d, void* user) { static_cast<Impl*>(user)->locks[d].unlock(); }

    CURL* take() {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                CURL* e = idle.back();
                idle.pop_back();
                return e;
            }
        }
        return curl_easy_init();
    }
    void give(CURL* e) {
        curl_easy_reset(e);
        std::lock_guard lock(idle_mutex);
        if (idle.size() < 32) {
            idle.push_back(e);
            return;
        }
        curl_easy_cleanup(e);
    }
};

ForwardClient::ForwardClient(Runtime& rt) : impl_(std::make_shared<Impl>(rt)) {}
ForwardClient::~ForwardClient() = default;

namespace {

struct Outgoing {
    std::string method;
    std::string url;
    std::vector<std::string> header_lines;
    bool has_body = false;
};

// Runs on the exchange's own thread.
void run_transfer(std::shared_ptr<ForwardClient::Impl> impl, std::shared_ptr<Transfer> t, Outgoing out) {
    CURL* e = impl->take();
    if (!e) {
        std::lock_guard lock(t->ex->m);
        t->ex->error = "curl_easy_init failed";
        t->ex->finished = true;
        t->ex->wake_locked();
        return;
    }
    curl_slist* list = nullptr;
    for (const auto& line : out.header_lines) list = curl_slist_append(list, line.c_str());

    curl_easy_setopt(e, CURLOPT_URL, out.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, impl->share);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kReadTimeoutSecs);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleSecs);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Bodies pass as they are: no decoding of a compressed answer.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 1L);

    if (out.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (!out.has_body && out.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (out.has_body || out.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &read_cb);
        curl_easy_setopt(e, CURLOPT_READDATA, t.get());
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &seek_cb);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, t.get());
        // Keep the method on 301/302/303 as on 307/308.
        curl_easy_setopt(e, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    }
    if (out.method != "GET" && out.method != "HEAD" && out.method != "POST") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, out.method.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    CURLcode code = curl_easy_perform(e);
    if (code == CURLE_OK && !t->announced) {
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        if (status > 0) t->status = static_cast<int>(status);
        t->announce();
    }
    std::string error;
    if (code != CURLE_OK) {
        error = curl_easy_strerror(code);
        if (t->errbuf[0]) error += std::string(": ") + t->errbuf;
    }
    curl_slist_free_all(list);
    impl->give(e);

    std::lock_guard lock(t->ex->m);
    t->ex->error = std::move(error);
    t->ex->finished = true;
    t->ex->wake_locked();
}

}  // namespace

Task<http::Response> proxy_http_request(ForwardClient& client, http::Request& req, std::string target_url,
                                        std::string unreachable_message, std::optional<http::Headers> extra_headers) {
    auto impl = client.impl_;
    auto ex = std::make_shared<Exchange>(impl->rt);
    auto t = std::make_shared<Transfer>();
    t->ex = ex;

    // Headers, in order, without hop-by-hop ones and content-length.
    http::Headers headers;
    for (const auto& [name, value] : req.headers.entries()) {
        if (is_hop_by_hop_header(name) || utf8::iequals_ascii(name, "content-length")) continue;
        if (!header_name_ok(name) || !header_value_ok(value)) continue;
        headers.add(name, value);
    }
    if (auto peer = extractors::extract_client_ip(req)) {
        std::string forwarded = peer->ip;
        if (auto prior = headers.get("x-forwarded-for"); prior && visible_ascii(*prior)) {
            forwarded = std::string(*prior) + ", " + peer->ip;
        }
        headers.erase("x-forwarded-for");
        headers.add("x-forwarded-for", forwarded);
        if (!headers.contains("x-real-ip")) headers.add("x-real-ip", peer->ip);
    }
    if (extra_headers) {
        for (const auto& [name, value] : extra_headers->entries()) {
            if (!header_name_ok(name) || !header_value_ok(value)) continue;
            headers.set(name, value);
        }
    }

    Outgoing out;
    out.method = req.method;
    out.url = std::move(target_url);
    out.has_body = req.body_file.has_value() || !req.body.empty() || req.headers.contains("content-length") ||
                   req.headers.contains("transfer-encoding");
    for (const auto& [name, value] : headers.entries()) {
        // "name;" is libcurl's form of a header with an empty value.
        out.header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    }
    // What libcurl would add on its own does not belong to the caller's request.
    if (!headers.contains("accept")) out.header_lines.emplace_back("Accept:");
    if (!headers.contains("expect")) out.header_lines.emplace_back("Expect:");
    if (!headers.contains("content-type")) out.header_lines.emplace_back("Content-Type:");

    bool bad_request = req.method.empty() || out.url.empty() || !header_value_ok(out.url);
    for (unsigned char c : req.method) bad_request = bad_request || !is_token_char(c);
    std::string open_error;
    if (!bad_request && req.body_file) {
        t->body.fd = ::open(req.body_file->c_str(), O_RDONLY | O_CLOEXEC);
        if (t->body.fd < 0) {
            open_error = std::string("cannot open the request body: ") + std::strerror(errno);
        } else {
            off_t end = ::lseek(t->body.fd, 0, SEEK_END);
            t->body.size = end > 0 ? static_cast<std::uint64_t>(end) : 0;
            t->body.file_owner = req.body_file_owner;
        }
    } else if (!bad_request) {
        t->body.bytes = std::move(req.body);
        t->body.size = t->body.bytes.size();
    }
    if (bad_request || !open_error.empty()) {
        proxy_log().warn("proxy upstream error ({}): {}", url_for_log(out.url),
                         bad_request ? "invalid request" : open_error);
        co_return http::Response::json(detail_json(unreachable_message), 502);
    }

    const std::string logged_url = url_for_log(out.url);
    std::thread(run_transfer, impl, t, std::move(out)).detach();

    // Should this frame be dropped while waiting, the transfer stops too.
    struct Guard {
        std::shared_ptr<Exchange> ex;
        bool armed = true;
        ~Guard() {
            if (armed) ex->cancel();
        }
    } guard{ex};

    co_await ExchangeAwait{*ex, &head_or_end};
    http::Response res;
    {
        std::lock_guard lock(ex->m);
        if (!ex->head_ready) {
            std::string error = ex->error.empty() ? "no answer" : ex->error;
            proxy_log().warn("proxy upstream error ({}): {}", logged_url, error);
            co_return http::Response::json(detail_json(unreachable_message), 502);
        }
        res.status = ex->status;
        for (const auto& [name, value] : ex->headers.entries()) {
            if (!is_hop_by_hop_header(name)) res.headers.add(name, value);
        }
    }
    guard.armed = false;
    res.body = std::shared_ptr<http::BodyStream>(std::make_shared<ExchangeStream>(ex));
    res.proxied = true;
    co_return res;
}

// ---------------------------------------------------------------- Python fallback

namespace {

constexpr std::array<std::string_view, 6> kUserCachePrefixes = {"/api/auth/",  "/api/plugins/",  "/api/points",
                                                                "/api/admin/", "/api/feedback", "/api/shares/"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Task<http::Response> forward_to_python(AppState& state, ForwardClient& client, http::Request& req) {
    if (!state.config.python_fallback_url) co_return http::Response::json(R"({"detail":"Not Found"})", 404);
    const std::string& base = *state.config.python_fallback_url;

    if (state.supervisor) {
        if (auto why = co_await services::wait_for_python_ready(state.runtime, state.supervisor)) {
            proxy_log().warn("python fallback not ready ({}); forwarding anyway", services::python_not_ready_text(*why));
        }
    }

    std::string target = base;
    if (!req.target.empty() && req.target.front() == '/') {
        target += req.target;
    } else {
        target += req.path.empty() ? "/" : req.path;
        if (!req.query.empty()) target += "?" + req.query;
    }
    const std::string method = req.method;
    const std::string path = req.path;

    http::Response res = co_await proxy_http_request(client, req, std::move(target),
                                                     "Python 回退后端不可达（" + base + "）");

    if (res.status >= 200 && res.status <= 299 && method != "GET" && method != "HEAD" && method != "OPTIONS") {
        for (auto prefix : kUserCachePrefixes) {
            if (starts_with(path, prefix)) {
                state.user_cache.clear();
                break;
            }
        }
        if (starts_with(path, "/api/auth/reset-password") || starts_with(path, "/api/auth/delete-account")) {
            clear_session_cache(state);
        }
    }
    co_return res;
}

http::Handler forward_to_python_fallback(std::shared_ptr<AppState> state) {
    auto client = std::make_shared<ForwardClient>(state->runtime);
    return [state, client](http::Request& req) -> Task<http::Response> {
        co_return co_await forward_to_python(*state, *client, req);
    };
}

void add_python_fallback_routes(http::Router& router, std::shared_ptr<AppState> state) {
    auto handler = forward_to_python_fallback(std::move(state));
    router.any("/api/notes/merge", handler, http::RouteOptions::unlimited());
    router.any("/api/images/cleanup", handler, http::RouteOptions::unlimited());
    router.any("/api/{*path}", handler, http::RouteOptions::unlimited());
}

}  // namespace pagelark::proxy
