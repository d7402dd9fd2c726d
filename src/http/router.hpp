#pragma once
// The route table and the middleware chain. Light header: no Asio or Beast.
//
// Matching: literal segments beat "{param}" segments, which beat a trailing
// "{*rest}" (never empty); the most specific pattern wins whatever the order
// of registration. Middlewares run after routing, so they see Request::route.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/task.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace pagelark::routers::detail {
class RouteBinder;
}

namespace pagelark::http {

// 132 MiB: the server-wide limit on request bodies. Bodies that stream to
// disk and the few routes whose JSON carries whole libraries keep it.
inline constexpr std::uint64_t kDefaultBodyLimit = 138'412'032;
// Bodies held in memory for a handler without a limit of its own: several
// times the largest single record a JSON route takes (a note of 300,000
// characters, a diagram of 4,000,000).
inline constexpr std::uint64_t kMemoryBodyLimit = 16ull << 20;
// What a route that decodes its body before the sign-in reads of a caller
// without one.
inline constexpr std::uint64_t kAnonymousBodyLimit = 64 * 1024;
inline constexpr std::string_view kBodyLimitMessage = "Failed to buffer the request body: length limit exceeded";

using Handler = std::function<Task<Response>(Request&)>;

class Router;
struct Endpoint;
struct Route;

// The rest of the chain as a middleware sees it.
class Next {
public:
    Task<Response> operator()(Request& req) const;

private:
    friend class Router;
    Next(const Router* router, std::size_t index, const Route* route) noexcept
        : router_(router), index_(index), route_(route) {}
    const Router* router_;
    std::size_t index_;
    const Route* route_;
};

using Middleware = std::function<Task<Response>(Request&, Next)>;

// The user a request's token names by its signature and expiry alone, read
// before anything of the request is: the owner of its work from its first
// read on (core/work_owner.hpp), and signed in for the turns of callers
// without one once the connection has checked it.
using TokenUser = std::function<std::optional<std::int64_t>(const Request&)>;

struct RouteOptions {
    // Replaces the router's default body limit for this route.
    std::optional<std::uint64_t> body_limit;
    // Lifts every limit; such a body always goes to a temporary file.
    bool no_body_limit = false;
    // Hand the body over as Request::body_file instead of Request::body.
    bool body_to_file = false;
    // The handler sees Request::body_too_large itself (readers that word
    // their own refusal) instead of the standard 413.
    bool handler_sees_oversize = false;
    // The handler reads the body itself as it arrives (Request::body_stream,
    // through RequestBody) instead of getting it whole; it starts before the
    // body has arrived. A body past the limit ends there, with too_large().
    bool stream_body = false;
    // The handler never reads the body: it answers without waiting for one.
    bool no_body = false;
    // A sign-in: its callers, who have none yet, are owners of a kind of
    // their own (OwnerKey::signing_in), kept apart from other callers
    // without a sign-in in the shared bounds.
    bool signs_in = false;
    // How a request of this route names its user where it carries its
    // token elsewhere than in a bearer header (a query's token, a download
    // pass), in place of the router's default (Router::set_token_user).
    TokenUser token_user{};
    // Answered at once, never held for a turn of callers without a sign-in:
    // a cheap answer that a load balancer's check must get beside any flood.
    bool takes_no_turn = false;

    static RouteOptions limit(std::uint64_t bytes) {
        RouteOptions o;
        o.body_limit = bytes;
        return o;
    }
    static RouteOptions unlimited() {
        RouteOptions o;
        o.no_body_limit = true;
        return o;
    }
    // A JSON body that may be as large as the server-wide limit.
    static RouteOptions large_json() { return limit(kDefaultBodyLimit); }
};

// Who may call a route, as the wrapper around its handler says
// (routers/route_kit.hpp). The router orders its sign-in check and the
// reading of the body by it; nothing else about the route repeats it.
enum class Access : std::uint8_t {
    // Anyone: the handler reads its body without a sign-in (sign-in itself,
    // reports, relays, links that carry a token of their own).
    open,
    // A signed-in user, or the administrator: a request without a valid
    // sign-in is refused before a byte of its body is read.
    signed_in,
    admin,
    // The wrapper checks the sign-in, or the administrator, once the route
    // has refused what comes first (a malformed body, a rate limit). For a
    // caller without a valid sign-in the router reads the body only up to
    // kAnonymousBodyLimit, and past that answers the sign-in refusal.
    late_sign_in,
    late_admin,
};

constexpr bool checks_late(Access a) noexcept { return a == Access::late_sign_in || a == Access::late_admin; }

class RouteHandler;
// Anyone may call it: the handler answers for itself. The HTTP layer's own
// pages, files and relays bind with it.
RouteHandler open_handler(Handler h);

// A handler with the access it was bound with. Only the route kit's wrappers
// (routers/route_kit.hpp), which run the check that each access names, and
// open_handler make one: a hand-made {Access::admin, h} would get the
// router's sign-in check alone, and no one's administrator check.
class RouteHandler {
public:
    Access access() const noexcept { return access_; }
    const Handler& handler() const noexcept { return handler_; }

private:
    RouteHandler(Access a, Handler h) : access_(a), handler_(std::move(h)) {}
    friend RouteHandler open_handler(Handler h);
    friend class routers::detail::RouteBinder;

    Access access_;
    Handler handler_;
};

inline RouteHandler open_handler(Handler h) { return {Access::open, std::move(h)}; }

// Runs before the body of a route is read, unless the route is open;
// throws the refusal (AppError) when the request carries no valid sign-in,
// and gives the user's id otherwise (the body is charged to that user). It
// may leave its outcome on the request for the route's own check.
using SignInCheck = std::function<Task<std::int64_t>(Request&)>;
// The client's address after the forwarded-for rule, as handlers see it.
using ClientAddress = std::function<std::string(const Request&)>;

// One registered route, for diagnostics and tests.
struct RouteEntry {
    std::string method;  // empty: any method
    std::string pattern;
    Access access = Access::signed_in;
    RouteOptions options;
};

// What the connection needs to know to read the body of a routed request.
struct BodyPolicy {
    std::optional<std::uint64_t> limit;  // nullopt: no limit
    bool to_file = false;
    bool stream = false;  // left to the handler (RouteOptions::stream_body)
};

// The outcome of routing one request: which handler runs (or the 405 /
// fallback answer). Valid as long as the router lives.
struct Match {
    const Route* route = nullptr;  // nullptr: 405 or no handler at all
    bool method_not_allowed = false;
    std::string allow;  // Allow header for 405
    BodyPolicy body;
    bool signs_in = false;  // RouteOptions::signs_in of the route
    bool takes_no_turn = false;  // RouteOptions::takes_no_turn of the route
};

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Registers `handler` for one method ("GET", "POST", ...) on `pattern`.
    // Throws std::invalid_argument for a malformed pattern, a method
    // registered twice, or a parameter name clash with another pattern.
    Router& route(std::string_view method, std::string_view pattern, RouteHandler handler, RouteOptions options = {});
    Router& get(std::string_view pattern, RouteHandler h, RouteOptions o = {}) { return route("GET", pattern, std::move(h), std::move(o)); }
    Router& post(std::string_view pattern, RouteHandler h, RouteOptions o = {}) { return route("POST", pattern, std::move(h), std::move(o)); }
    Router& put(std::string_view pattern, RouteHandler h, RouteOptions o = {}) { return route("PUT", pattern, std::move(h), std::move(o)); }
    Router& patch(std::string_view pattern, RouteHandler h, RouteOptions o = {}) { return route("PATCH", pattern, std::move(h), std::move(o)); }
    Router& del(std::string_view pattern, RouteHandler h, RouteOptions o = {}) { return route("DELETE", pattern, std::move(h), std::move(o)); }
    // Takes every method that has no handler of its own on the pattern.
    Router& any(std::string_view pattern, RouteHandler handler, RouteOptions options = {});
    // For paths that match no pattern, whatever the method.
    Router& fallback(RouteHandler handler, RouteOptions options = {});
    // Moves every route of `other` into this router (its middlewares and
    // fallback are not taken; the same clash rules as route()).
    Router& merge(Router&& other);
    // Appends a middleware; the first one added is the outermost.
    Router& use(Middleware middleware);

    // Limit for routes without their own (default kDefaultBodyLimit);
    // nullopt means none.
    Router& set_default_body_limit(std::optional<std::uint64_t> limit);
    // Limit for bodies held in memory on routes without their own (default
    // kMemoryBodyLimit, never above the default limit).
    Router& set_memory_body_limit(std::uint64_t limit);
    Router& set_sign_in_check(SignInCheck check);
    // Whose share a request's work is charged to without a sign-in (by
    // default the peer's address): the owner every task of the request
    // reads (core/work_owner.hpp), where its token names no user.
    Router& set_client_address(ClientAddress address);
    // The user a request's bearer header names, for routes without a
    // reader of their own (RouteOptions::token_user).
    Router& set_token_user(TokenUser reader);
    // The user the matched request's token names (route's reader, else the
    // router's), none without one. The router sets Request::token_user from
    // it before anything runs; the connection asks it for the turns.
    std::optional<std::int64_t> token_user_of(const Request& req, const Match& match) const;
    // That owner as it stands now, for work that goes on after the handler
    // (the answer's stream, a WebSocket's session): the user the request's
    // token names, else its address. `signs_in`: the request is to a sign-in
    // route.
    OwnerKey owner_of(const Request& req, bool signs_in = false) const;
    // Where bodies taken as files are written (default: the system's
    // temporary directory).
    Router& set_temp_dir(std::filesystem::path dir);
    const std::filesystem::path& temp_dir() const;

    // Chooses the handler for req.method and req.path; fills req.route and
    // req.params.
    Match match(Request& req) const;
    // Runs the middlewares and the matched handler. Never throws: errors
    // become responses. A HEAD answer comes back without its body but with
    // its content-length.
    Task<Response> dispatch(Request& req, const Match& match) const;
    // `answer` in place of the route's, through the middlewares (so that it
    // carries what they give every answer: CORS and the rest); no body read.
    Task<Response> answer_instead(Request& req, Response answer) const;
    // match + dispatch, for in-process callers (tests): also enforces the
    // body policy on req.body as a connection would.
    Task<Response> handle(Request req) const;

    // Patterns in registration order (diagnostics, tests).
    std::vector<std::string> patterns() const;
    // Every route with its method, in pattern order.
    std::vector<RouteEntry> routes() const;

private:
    friend class Next;
    struct Impl;
    Task<Response> run(Request& req, std::size_t index, const Route* route) const;
    std::unique_ptr<Impl> impl_;
};

// The 413 answer of the buffering body readers.
Response body_limit_response();
// A body that did not keep the minimum rate.
Response body_timeout_response();
// No room for one more body in the memory that bodies may hold at once.
Response body_memory_response(std::uint64_t retry_after = 5);
// The generic 500 for a failure the caller has already logged.
Response internal_error_response();

}  // namespace pagelark::http
