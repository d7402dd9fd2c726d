/*
 * Relays a request to another HTTP server through the process's loopback client and hands the
 * answer back while its body is still streaming. The shared relay copies the headers that may
 * travel on, wraps the connection's body as an upload source, and turns a failed exchange into a
 * 502 with a JSON detail. The Python fallback builds on it: it waits for the back end, chooses the
 * target URL, and after a successful write drops the cached users or sessions that the write may
 * have made stale. An upload can outlast the relay's return, so its source stays shared until the
 * connection has detached it.
 */
#include "proxy/forward.hpp"

#include <algorithm>
#include <array>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <mutex>

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "extractors/auth.hpp"
#include "http/body_source.hpp"
#include "http/client.hpp"
#include "services/accounts/access_session.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/proxy/py_supervisor.hpp"
#include "services/proxy/python_settings.hpp"
#include "state.hpp"

namespace pagelark::proxy {

namespace {

spdlog::logger& proxy_log() { return log::get("pagelark_backend::proxy"); }

bool header_name_ok(std::string_view name) {
    // all_of is true for an empty range, so the empty name needs its own test.
    if (name.empty()) return false;
    return std::all_of(name.begin(), name.end(), utf8::is_token_char);
}

// CR, LF or NUL would break the header line apart; other bytes pass, non-ASCII ones included.
bool header_value_ok(std::string_view value) {
    for (unsigned char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

std::string detail_json(std::string_view message) {
    boost::json::object o;
    o["detail"] = boost::json::string_view(message.data(), message.size());
    return boost::json::serialize(o);
}

// The announced length of a request body; none when it is chunked or the
// header is unusable.
std::optional<std::uint64_t> declared_length(const http::Request& req) {
    auto v = req.headers.get("content-length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole value must be digits that fit 64 bits: "120" gives 120, while "120, 120" stops at
    // the comma and counts as no length.
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
    return n;
}

// The connection's body as the client's upload source. The connection
// owns it until the answer has been sent, then detaches it: a read in flight
// is waited for, later reads fail.
class ConnectionBody final : public http::BodyStream {
public:
    ConnectionBody(Runtime& rt, http::BodySource* source) : rt_(rt), source_(source) { idle_.set(); }

    Task<std::optional<std::string>> next() override {
        http::BodySource* source = nullptr;
        {
            std::lock_guard lock(m_);
            if (!source_) throw std::runtime_error("request body no longer readable");
            source = source_;
            // Reset under the same lock that detach() takes to clear the source: a read either got
            // in first and is waited for, or finds null and throws.
            idle_.reset();
        }
        std::string chunk(64 * 1024, '\0');
        std::size_t n = 0;
        std::exception_ptr error;
        try {
            n = co_await source->read(chunk.data(), chunk.size());
        } catch (...) {
            error = std::current_exception();
        }
        // Set after a failed read too, before the rethrow; otherwise detach() would wait forever.
        idle_.set();
        if (error) std::rethrow_exception(error);
        // Zero bytes mean the end of the body. A short read is no end: 1000 bytes read give a
        // chunk of 1000.
        if (n == 0) co_return std::nullopt;
        chunk.resize(n);
        co_return chunk;
    }

    // After this no read touches the connection's body.
    Event::Awaiter detach() {
        {
            std::lock_guard lock(m_);
            source_ = nullptr;
        }
        return idle_.wait(rt_);
    }

private:
    Runtime& rt_;
    std::mutex m_;
    http::BodySource* source_;
    Event idle_;  // no read in progress
};

// Takes the pointer by value, so the coroutine's frame keeps the object and its event alive until
// the wait is over.
Task<void> let_go(std::shared_ptr<ConnectionBody> upload) { co_await upload->detach(); }

}  // namespace

http::RouteOptions relay_route_options() {
    auto o = http::RouteOptions::unlimited();
    o.stream_body = true;
    return o;
}

// Used for requests and answers alike. "host" is in the list so that the caller's Host, which
// names this server, is not sent upstream.
bool is_hop_by_hop_header(std::string_view name) noexcept {
    static constexpr std::array<std::string_view, 9> names = {
        "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "te",
        "trailers",   "transfer-encoding", "upgrade", "host"};
    for (auto n : names) {
        if (utf8::iequals_ascii(name, n)) return true;
    }
    return false;
}

// Hides the values of token parameters and keeps the rest in order: "/ws?a=1&token=abc&b=2"
// becomes "/ws?a=1&token=***&b=2".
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

Task<http::Response> proxy_http_request(Process& state, http::Request& req, std::string target_url,
                                        std::string unreachable_message, std::optional<http::Headers> extra_headers) {
    // Headers, in order, without hop-by-hop ones and content-length.
    http::HttpRequest out;
    for (const auto& [name, value] : req.headers.entries()) {
        if (is_hop_by_hop_header(name) || utf8::iequals_ascii(name, "content-length")) continue;
        if (!header_name_ok(name) || !header_value_ok(value)) continue;
        out.headers.add(name, value);
    }
    if (auto peer = extractors::extract_client_ip(req)) {
        std::string forwarded = peer->ip;
        // The peer goes after the hops already named: "A" with peer B becomes "A, B". The text is
        // built before the erase because prior points into these headers.
        if (auto prior = out.headers.get("x-forwarded-for"); prior && utf8::is_visible_ascii(*prior)) {
            forwarded = std::string(*prior) + ", " + peer->ip;
        }
        out.headers.erase("x-forwarded-for");
        out.headers.add("x-forwarded-for", forwarded);
        if (!out.headers.contains("x-real-ip")) out.headers.add("x-real-ip", peer->ip);
    }
    // Applied after the caller's headers, so a value given here replaces the caller's of the same
    // name.
    if (extra_headers) {
        for (const auto& [name, value] : extra_headers->entries()) {
            if (!header_name_ok(name) || !header_value_ok(value)) continue;
            out.headers.set(name, value);
        }
    }
    out.method = req.method;
    out.url = std::move(target_url);
    out.keep_method_on_redirect = true;
    std::shared_ptr<ConnectionBody> upload;
    if (req.body_stream) {
        upload = std::make_shared<ConnectionBody>(state.runtime, req.body_stream);
        // The upstream may answer before it has read the whole upload and go
        // on reading it while it answers.
        req.stop_body_reads = [upload] { return let_go(upload); };
        // The outgoing request and the connection's stop hook share this object, so whichever
        // finishes last frees it.
        out.body_stream = upload;
        out.body_length = declared_length(req);
    } else {
        out.body = std::move(req.body);
    }

    // Taken now because out is moved into the send below.
    const std::string logged_url = url_for_log(out.url);
    std::string failure;
    http::HttpStreamedResponse up;
    try {
        up = co_await state.loopback_client->send_streamed(std::move(out));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A missing body marks failure, whether the send threw or not. The upload is detached first,
    // so no read of the connection is in flight when the 502 is returned.
    if (!up.body) {
        if (upload) co_await upload->detach();
        proxy_log().warn("proxy upstream error ({}): {}", logged_url, failure.empty() ? "no answer" : failure);
        co_return http::Response::json(detail_json(unreachable_message), 502);
    }
    http::Response res;
    res.status = up.status;
    // Unlike on the way up, content-length is kept here.
    for (const auto& [name, value] : up.headers.entries()) {
        if (!is_hop_by_hop_header(name)) res.headers.add(name, value);
    }
    res.body = std::move(up.body);
    res.proxied = true;
    co_return res;
}

// ---------------------------------------------------------------- Python fallback

namespace {

// Matched as plain prefixes: "/api/points" also covers "/api/points/x".
constexpr std::array<std::string_view, 6> kUserCachePrefixes = {"/api/auth/",  "/api/plugins/",  "/api/points",
                                                                "/api/admin/", "/api/feedback", "/api/shares/"};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Task<http::Response> forward_to_python(Process& state, http::Request& req) {
    if (!state.config.python->python_fallback_url) co_return http::Response::json(R"({"detail":"Not Found"})", 404);
    const std::string& base = *state.config.python->python_fallback_url;

    // A back end that is not ready is just logged; if it cannot be reached, the relay answers 502.
    if (state.supervisor) {
        if (auto why = co_await services::wait_for_python_ready(state.runtime, state.supervisor)) {
            proxy_log().warn("python fallback not ready ({}); forwarding anyway", services::python_not_ready_text(*why));
        }
    }

    std::string target = base;
    // The raw target keeps the caller's own escaping and query. Another form, such as an absolute
    // URL, falls back to path and query.
    if (!req.target.empty() && req.target.front() == '/') {
        target += req.target;
    } else {
        target += req.path.empty() ? "/" : req.path;
        if (!req.query.empty()) target += "?" + req.query;
    }
    const std::string method = req.method;
    const std::string path = req.path;

    http::Response res = co_await proxy_http_request(state, req, std::move(target),
                                                     "Python 回退后端不可达（" + base + "）");

    // Reads and failed writes leave the caches alone: a POST answered 200 under "/api/auth/"
    // clears the users, one answered 403 does not.
    if (res.status >= 200 && res.status <= 299 && method != "GET" && method != "HEAD" && method != "OPTIONS") {
        for (auto prefix : kUserCachePrefixes) {
            if (starts_with(path, prefix)) {
                state.accounts->user_cache.clear();
                break;
            }
        }
        // Both paths also match "/api/auth/" above, so here users and sessions are dropped
        // together.
        if (starts_with(path, "/api/auth/reset-password") || starts_with(path, "/api/auth/delete-account")) {
            services::clear_session_cache(state);
        }
    }
    co_return res;
}

http::RouteHandler forward_to_python_fallback(std::shared_ptr<AppState> state) {
    return http::open_handler(
        [state](http::Request& req) -> Task<http::Response> { co_return co_await forward_to_python(*state, req); });
}

void add_python_fallback_routes(http::Router& router, std::shared_ptr<AppState> state) {
    auto handler = forward_to_python_fallback(std::move(state));
    router.any("/api/notes/merge", handler, relay_route_options());
    router.any("/api/images/cleanup", handler, relay_route_options());
    router.any("/api/{*path}", handler, relay_route_options());
}

}  // namespace pagelark::proxy
