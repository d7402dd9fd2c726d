/*
 * Keeps the route table as a trie over path segments and carries each request through the
 * middleware chain to its handler. Registration walks or grows the trie until a pattern ends in an
 * Endpoint, which owns the routes of its methods. match() finds the endpoint, fills in the
 * request's route and parameters and settles how the body may be read. dispatch() takes that
 * Match, names the owner of the work and starts run(), which steps through the middlewares by
 * index, orders sign-in check and body reading by the route's access, and turns exceptions into
 * responses. Match and Next hold plain pointers into the table, so it must stay in place while
 * requests run.
 */
#include "http/router.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "core/address_key.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/query.hpp"
#include "core/utf8.hpp"
#include "core/work_owner.hpp"
#include "error.hpp"
#include "http/body_source.hpp"
#include "http/temp_file.hpp"

namespace pagelark::http {

struct Endpoint;

struct Route {
    Handler handler;
    Access access = Access::signed_in;
    RouteOptions options;
    const Endpoint* endpoint = nullptr;  // nullptr for the fallback
    bool takes_body = true;              // GET and HEAD routes take none
};

// What is registered at one place of the trie. Patterns that lead to the same place share it, and
// `pattern` is the text of the first of them.
struct Endpoint {
    std::string pattern;
    std::vector<std::string> param_names;  // in path order, the catch-all last
    std::vector<std::pair<std::string, std::unique_ptr<Route>>> methods;  // registration order
    std::unique_ptr<Route> any;
    std::string allow;  // Allow header for 405

    // Exact, case-sensitive comparison only. Serving HEAD from GET and falling back to `any` is
    // left to match().
    const Route* find(std::string_view method) const {
        for (const auto& [m, r] : methods) {
            if (m == method) return r.get();
        }
        return nullptr;
    }
    // Lists methods in registration order and adds HEAD behind GET unless HEAD has a handler of
    // its own: GET then POST gives "GET,HEAD,POST". The `any` route needs no entry, because an
    // endpoint that has one never answers 405.
    void rebuild_allow() {
        allow.clear();
        bool has_head = find("HEAD") != nullptr;
        for (const auto& [m, r] : methods) {
            if (!allow.empty()) allow += ',';
            allow += m;
            if (m == "GET" && !has_head) allow += ",HEAD";
        }
    }
};

namespace {

// One step of the trie. Children are held by pointer, so a node keeps its address when `literals`
// grows or shifts; endpoint_for() and the pointers kept to endpoints rely on that.
struct Node {
    std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;  // sorted by segment
    std::unique_ptr<Node> param;
    std::unique_ptr<Endpoint> catch_all;  // "{*rest}" ends the pattern here
    std::unique_ptr<Endpoint> endpoint;   // a pattern ends at this node

    Node* literal(std::string_view seg) const {
        // The binary search holds only while `literals` stays sorted by the same comparison;
        // add_literal() keeps it so by inserting at the position its own search found.
        auto it = std::lower_bound(literals.begin(), literals.end(), seg,
                                   [](const auto& e, std::string_view s) { return std::string_view(e.first) < s; });
        if (it != literals.end() && it->first == seg) return it->second.get();
        return nullptr;
    }
    Node& add_literal(std::string_view seg) {
        auto it = std::lower_bound(literals.begin(), literals.end(), seg,
                                   [](const auto& e, std::string_view s) { return std::string_view(e.first) < s; });
        if (it != literals.end() && it->first == seg) return *it->second;
        it = literals.emplace(it, std::string(seg), std::make_unique<Node>());
        return *it->second;
    }
};


// Splits "/a/b/" into "a", "b", "" (a trailing slash is a final empty segment).
std::vector<std::string_view> split_path(std::string_view path) {
    // Only one slash goes, in step with walk(), which match() starts at offset 1: "//a" keeps its
    // empty first segment on both sides.
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return utf8::split(path, '/');
}

// Parameter values found so far, still percent-encoded. There is room for 16; once they are used
// up, walk() enters no further parameter or catch-all branch.
struct Captures {
    // Offsets into the path: begin and length of each parameter value.
    std::pair<std::size_t, std::size_t> values[16];
    std::size_t count = 0;
};

// Walks the trie without allocating; backtracks so the most specific
// pattern wins. `rest` is the unmatched part of the path after a '/'.
const Endpoint* walk(const Node& node, std::string_view path, std::size_t pos, Captures& caps) {
    // pos points just after a '/'.
    std::size_t end = path.find('/', pos);
    std::size_t seg_end = end == std::string_view::npos ? path.size() : end;
    std::string_view seg = path.substr(pos, seg_end - pos);
    bool last = end == std::string_view::npos;

    // A literal that leads nowhere falls through to the parameter. With "/a/b" and "/{x}/c"
    // registered, "/a/c" first enters the literal "a", finds no "c" below it, then comes back and
    // matches with x = "a".
    if (const Node* lit = node.literal(seg)) {
        if (last) {
            if (lit->endpoint) return lit->endpoint.get();
        } else if (const Endpoint* e = walk(*lit, path, seg_end + 1, caps)) {
            return e;
        }
    }
    // An empty segment never fills a parameter, so "/notes/" does not match "/notes/{id}".
    if (node.param && !seg.empty() && caps.count < std::size(caps.values)) {
        std::size_t saved = caps.count;
        caps.values[caps.count++] = {pos, seg.size()};
        if (last) {
            if (node.param->endpoint) return node.param->endpoint.get();
        } else if (const Endpoint* e = walk(*node.param, path, seg_end + 1, caps)) {
            return e;
        }
        // Drops the value of the failed branch. A walk that returns nullptr thus leaves `count` as
        // it found it, which is why the literal branch above needs no restoring.
        caps.count = saved;
    }
    // Tried last at each level, so on the way back the deepest catch-all wins. It takes the rest
    // with its slashes: for "/files/{*rest}" and "/files/a/b", pos is 7 and the value is the 3
    // characters "a/b". The test on pos keeps the value from being empty.
    if (node.catch_all && pos < path.size() && caps.count < std::size(caps.values)) {
        caps.values[caps.count++] = {pos, path.size() - pos};
        return node.catch_all.get();
    }
    return nullptr;
}

Task<Response> not_found_handler() { co_return Response::empty(404); }

// The Allow list of a 405, carried from dispatch() to the end of the chain.
struct AllowList {
    std::string value;
};

// Turns a full answer into the answer to HEAD: the length is noted first, then the body is
// dropped. A BodyStream has no known size and gets no content-length from here, nor does a status
// that carries no body (1xx, 204, 304). A length the handler set itself is kept.
void finish_head(Response& r) {
    bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
    std::optional<std::uint64_t> size;
    if (auto* s = std::get_if<std::string>(&r.body)) {
        size = s->size();
    } else if (auto* f = std::get_if<FileBody>(&r.body)) {
        size = f->length;
    }
    if (size && !no_body && !r.headers.contains("content-length")) {
        r.headers.set("content-length", std::to_string(*size));
    }
    r.body = std::string();
}

}  // namespace

// No lock guards these members, and running requests refer to the routes and middlewares in them,
// so registration and the setters belong before the first request.
struct Router::Impl {
    Node root;
    std::vector<std::string> patterns;
    std::vector<Middleware> middlewares;
    std::unique_ptr<Route> fallback;
    Route not_found;
    std::optional<std::uint64_t> default_limit = kDefaultBodyLimit;
    std::uint64_t memory_limit = kMemoryBodyLimit;
    SignInCheck sign_in_check;
    ClientAddress client_address;
    TokenUser token_user;
    std::filesystem::path temp_dir;

    Impl() {
        not_found.handler = [](Request&) { return not_found_handler(); };
        // Without this the route's default access, signed_in, would make run() check the sign-in
        // before an unknown path with a body got its 404.
        not_found.takes_body = false;
        std::error_code ec;
        // The overload with an error code does not throw for a missing directory, so a router can
        // still be built and falls back to "/tmp".
        temp_dir = std::filesystem::temp_directory_path(ec);
        if (ec) temp_dir = "/tmp";
    }

    // Follows the pattern down from the root and makes the nodes it lacks. A pattern refused half
    // way may leave new nodes behind; they match nothing, since no endpoint hangs on them.
    Endpoint& endpoint_for(std::string_view pattern) {
        if (pattern.empty() || pattern.front() != '/') {
            throw std::invalid_argument("malformed route pattern: " + std::string(pattern));
        }
        auto segs = split_path(pattern);
        Node* node = &root;
        std::vector<std::string> names;
        for (std::size_t i = 0; i < segs.size(); ++i) {
            std::string_view seg = segs[i];
            bool braced = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
            // "{*a}", four characters, is the shortest catch-all. "{*}" fails the size test and is
            // refused below as a parameter whose name begins with '*'.
            if (braced && seg.size() > 3 && seg[1] == '*') {
                if (i + 1 != segs.size()) {
                    throw std::invalid_argument("catch-all must be the last segment: " + std::string(pattern));
                }
                // Cuts "{*" and "}": "{*rest}" has 7 characters, so 4 are taken from offset 2.
                names.emplace_back(seg.substr(2, seg.size() - 3));
                return claim(node->catch_all, pattern, std::move(names));
            }
            if (braced) {
                auto name = seg.substr(1, seg.size() - 2);
                if (name.empty() || name.front() == '*' ||
                    name.find_first_of("{}/") != std::string_view::npos) {
                    throw std::invalid_argument("malformed route pattern: " + std::string(pattern));
                }
                names.emplace_back(name);
                // A node has a single parameter child whatever the name, so "/a/{x}/b" and
                // "/a/{y}/c" live side by side; the names belong to the endpoints.
                if (!node->param) node->param = std::make_unique<Node>();
                node = node->param.get();
                continue;
            }
            // Braces must enclose a whole segment: "v{id}" is refused rather than taken as a
            // literal that no one meant.
            if (seg.find_first_of("{}") != std::string_view::npos) {
                throw std::invalid_argument("malformed route pattern: " + std::string(pattern));
            }
            node = &node->add_literal(seg);
        }
        return claim(node->endpoint, pattern, std::move(names));
    }

    // The endpoint in `slot`, made for `pattern` when it is the first there;
    // another pattern may share it only with the same parameter names.
    static Endpoint& claim(std::unique_ptr<Endpoint>& slot, std::string_view pattern, std::vector<std::string> names) {
        // One list of names serves every method of the endpoint, so GET on "/n/{id}" and PUT on
        // "/n/{key}" cannot both be registered: match() could fill in only one of the names.
        if (!slot) {
            slot = std::make_unique<Endpoint>();
            slot->pattern = std::string(pattern);
            slot->param_names = std::move(names);
        } else if (slot->param_names != names) {
            throw std::invalid_argument("route pattern clashes with " + slot->pattern + ": " + std::string(pattern));
        }
        return *slot;
    }

    void note_pattern(const std::string& p) {
        if (std::find(patterns.begin(), patterns.end(), p) == patterns.end()) patterns.push_back(p);
    }

    // An empty method stands for `any`. Duplicates throw before anything is stored, so the handler
    // registered first stays in place.
    void add(std::string_view method, std::string_view pattern, std::unique_ptr<Route> route) {
        Endpoint& ep = endpoint_for(pattern);
        route->endpoint = &ep;
        // Decided per route, not per request: an any() route counts as taking a body even when it
        // serves a GET, unless its options say no_body.
        route->takes_body = !route->options.no_body && method != "GET" && method != "HEAD";
        if (method.empty()) {
            if (ep.any) throw std::invalid_argument("any-method handler registered twice on " + ep.pattern);
            ep.any = std::move(route);
        } else {
            if (ep.find(method)) {
                throw std::invalid_argument(std::string(method) + " registered twice on " + ep.pattern);
            }
            ep.methods.emplace_back(std::string(method), std::move(route));
            ep.rebuild_allow();
        }
        note_pattern(ep.pattern);
    }

    // Depth first: the endpoint here, the catch-all, the literals in sorted order, then the
    // parameter. The pointers stay owned by the trie.
    void collect(Node& node, std::vector<Endpoint*>& out) {
        if (node.endpoint) out.push_back(node.endpoint.get());
        if (node.catch_all) out.push_back(node.catch_all.get());
        for (auto& [_, child] : node.literals) collect(*child, out);
        if (node.param) collect(*node.param, out);
    }

    // The first rule that applies wins: the route lifts every limit, the route has its own limit,
    // the router has no default, the router's default. A body without a limit goes to a file,
    // since in memory nothing would bound it.
    BodyPolicy policy(const Route& r) const {
        BodyPolicy p;
        if (r.options.no_body_limit) {
            p.limit = std::nullopt;
            p.to_file = true;
        } else if (r.options.body_limit) {
            // Not held down to memory_limit: this is how RouteOptions::large_json() gets 132 MiB
            // in memory where other JSON routes stop at 16.
            p.limit = r.options.body_limit;
            p.to_file = r.options.body_to_file;
        } else if (!default_limit) {
            p.limit = std::nullopt;
            p.to_file = true;
        } else {
            p.to_file = r.options.body_to_file;
            // Routes that take no body keep the server-wide limit: theirs is
            // never read.
            bool in_memory = r.takes_body && !p.to_file && !r.options.stream_body;
            // With the defaults a POST whose body stays in memory gets min(16 MiB, 132 MiB) = 16
            // MiB; one that goes to a file or is streamed gets the full 132 MiB.
            p.limit = in_memory ? std::min(memory_limit, *default_limit) : *default_limit;
        }
        p.stream = r.options.stream_body;
        // Streaming beats the file, even where a lifted limit chose the file above: the handler is
        // to see the bytes as they arrive.
        if (p.stream) p.to_file = false;
        return p;
    }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it; the move assignment below needs it for the same reason.
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

namespace {

// Leaves `endpoint` and `takes_body` to the caller, since they depend on where the route is
// registered.
std::unique_ptr<Route> make_route(RouteHandler handler, RouteOptions options) {
    auto r = std::make_unique<Route>();
    r->handler = handler.handler();
    r->access = handler.access();
    r->options = std::move(options);
    return r;
}

}  // namespace

Router& Router::route(std::string_view method, std::string_view pattern, RouteHandler handler, RouteOptions options) {
    // The empty method is how add() knows an any() route, so it must not come in this way.
    if (method.empty()) throw std::invalid_argument("empty method for " + std::string(pattern));
    impl_->add(method, pattern, make_route(std::move(handler), std::move(options)));
    return *this;
}

Router& Router::any(std::string_view pattern, RouteHandler handler, RouteOptions options) {
    impl_->add("", pattern, make_route(std::move(handler), std::move(options)));
    return *this;
}

Router& Router::fallback(RouteHandler handler, RouteOptions options) {
    impl_->fallback = make_route(std::move(handler), std::move(options));
    // The fallback serves every method and bypasses add(), so only its options can say that it
    // takes no body.
    impl_->fallback->takes_body = !impl_->fallback->options.no_body;
    return *this;
}

Router& Router::merge(Router&& other) {
    std::vector<Endpoint*> eps;
    other.impl_->collect(other.impl_->root, eps);
    // Keep the other router's registration order for patterns().
    std::stable_sort(eps.begin(), eps.end(), [&](Endpoint* a, Endpoint* b) {
        auto& ps = other.impl_->patterns;
        return std::find(ps.begin(), ps.end(), a->pattern) < std::find(ps.begin(), ps.end(), b->pattern);
    });
    // Goes through add() again, which applies the clash rules and sets each route's endpoint and
    // takes_body anew for this table. A clash throws with the routes before it already moved.
    for (Endpoint* ep : eps) {
        for (auto& [m, r] : ep->methods) impl_->add(m, ep->pattern, std::move(r));
        if (ep->any) impl_->add("", ep->pattern, std::move(ep->any));
    }
    // Must come last, as `eps` points into the old trie. The endpoints there have given up their
    // routes; a fresh Impl leaves `other` an empty router that can be used again.
    other.impl_ = std::make_unique<Impl>();
    return *this;
}

Router& Router::use(Middleware middleware) {
    impl_->middlewares.push_back(std::move(middleware));
    return *this;
}

Router& Router::set_default_body_limit(std::optional<std::uint64_t> limit) {
    // policy() reads the limits at each match, so routes registered earlier follow the change too.
    impl_->default_limit = limit;
    return *this;
}

Router& Router::set_memory_body_limit(std::uint64_t limit) {
    impl_->memory_limit = limit;
    return *this;
}

Router& Router::set_client_address(ClientAddress address) {
    impl_->client_address = std::move(address);
    return *this;
}

Router& Router::set_token_user(TokenUser reader) {
    impl_->token_user = std::move(reader);
    return *this;
}

std::optional<std::int64_t> Router::token_user_of(const Request& req, const Match& match) const {
    // A route's own reader replaces the router's entirely: when it finds no user, the bearer
    // header is not tried after it.
    const TokenUser* reader = &impl_->token_user;
    if (!match.method_not_allowed && match.route && match.route->options.token_user)
        reader = &match.route->options.token_user;
    return *reader ? (*reader)(req) : std::nullopt;
}

Router& Router::set_sign_in_check(SignInCheck check) {
    impl_->sign_in_check = std::move(check);
    return *this;
}

Router& Router::set_temp_dir(std::filesystem::path dir) {
    impl_->temp_dir = std::move(dir);
    return *this;
}

const std::filesystem::path& Router::temp_dir() const { return impl_->temp_dir; }

std::vector<std::string> Router::patterns() const { return impl_->patterns; }

std::vector<RouteEntry> Router::routes() const {
    std::vector<Endpoint*> eps;
    // Gives the order of the trie, unlike patterns(), which keeps the order of registration.
    impl_->collect(impl_->root, eps);
    std::vector<RouteEntry> out;
    for (const Endpoint* ep : eps) {
        for (const auto& [m, r] : ep->methods) out.push_back({m, ep->pattern, r->access, r->options});
        if (ep->any) out.push_back({"", ep->pattern, ep->any->access, ep->any->options});
    }
    return out;
}

Match Router::match(Request& req) const {
    Match m;
    Captures caps;
    std::string_view path = req.path;
    const Endpoint* ep = nullptr;
    // A path that does not begin with '/', such as the "*" of an OPTIONS request, is never walked
    // and goes to the fallback.
    if (!path.empty() && path.front() == '/') ep = walk(impl_->root, path, 1, caps);
    if (!ep) {
        req.route.clear();
        // A path without a pattern still gets a route, so only a 405 leaves m.route null; run()
        // takes null to mean just that.
        m.route = impl_->fallback ? impl_->fallback.get() : &impl_->not_found;
        m.body = impl_->policy(*m.route);
        return m;
    }
    req.route = ep->pattern;
    req.params.clear();
    for (std::size_t i = 0; i < caps.count && i < ep->param_names.size(); ++i) {
        // Decoded only after matching, so an encoded slash does not split a segment: "/n/a%2Fb" is
        // still one value for "/n/{id}".
        req.params.emplace(ep->param_names[i], percent_decode(path.substr(caps.values[i].first, caps.values[i].second)));
    }
    const Route* r = ep->find(req.method);
    // HEAD prefers the GET handler to an any() route; dispatch() strips the body afterwards.
    if (!r && req.method == "HEAD") r = ep->find("GET");
    if (!r) r = ep->any.get();
    if (!r) {
        m.method_not_allowed = true;
        m.allow = ep->allow;
        // No route is there to ask, so the default limit applies, and without one the body goes to
        // a file, as in policy().
        m.body = BodyPolicy{impl_->default_limit, !impl_->default_limit};
        return m;
    }
    m.route = r;
    m.body = impl_->policy(*r);
    m.signs_in = r->options.signs_in;
    m.takes_no_turn = r->options.takes_no_turn;
    return m;
}

Response body_limit_response() {
    return Response::text(std::string(kBodyLimitMessage), 413, "text/plain; charset=utf-8");
}

Response body_timeout_response() {
    return Response::text("Failed to buffer the request body: request body timed out", 408);
}

Response body_memory_response(std::uint64_t retry_after) {
    return app_error_into_response(service_unavailable("服务器繁忙，请稍后重试", retry_after));
}

Response internal_error_response() { return logged_internal_response(); }

namespace {

// The route's pattern, never the path itself (paths carry share tokens).
std::string_view route_or_none(const Request& req) {
    return req.route.empty() ? std::string_view("(no route)") : std::string_view(req.route);
}

// "GET /api/notes/{note_id}, user 7": the request a line of its failure names.
std::string request_text(const Request& req) {
    // A check that failed on the database still names the token's user.
    const auto user = req.signed_in ? req.signed_in : req.token_user;
    return user ? fmt::format("{} {}, user {}", req.method, route_or_none(req), *user)
                : fmt::format("{} {}, no sign-in", req.method, route_or_none(req));
}

// Rethrows to sort the exception by type. The specific handlers must stay above std::exception,
// which would otherwise catch RejectResponse and filesystem_error first. Branches that return have
// their own answer; those that only log fall through to the generic 500.
Response response_for_exception(std::exception_ptr ep, const Request& req) {
    try {
        std::rethrow_exception(ep);
    } catch (const AppError& e) {
        return app_error_into_response(e, request_text(req));
    } catch (const RejectResponse& r) {
        return r.response;
    } catch (const QueryStringError& e) {
        return Response::text("Failed to deserialize query string: " + std::string(e.what()), 400);
    } catch (const BodyReadError&) {
        // The connection is gone; this answer is never sent.
        return Response::empty(400);
    } catch (const ClientGoneFailure&) {
        return app_error_into_response(client_gone_error());
    } catch (const OwnShareFailure& e) {
        return app_error_into_response(service_unavailable("服务器繁忙，请稍后重试", e.retry_after()));
    } catch (const DatabaseFailure& e) {
        return app_error_into_response(db_error_to_internal(e), request_text(req));
    } catch (const std::filesystem::filesystem_error& e) {
        // Its text ends with the paths it was given; the line keeps the cause only.
        std::string_view text = e.what();
        // Without a " [" the search gives npos and the whole text is kept.
        text = text.substr(0, text.find(" ["));
        log::root().error("unhandled error in {}: {}", request_text(req), text);
    } catch (const std::exception& e) {
        log::root().error("unhandled error in {}: {}", request_text(req), e.what());
    } catch (...) {
        log::root().error("unhandled error in {}: unknown exception", request_text(req));
    }
    return internal_error_response();
}

}  // namespace

// Goes on at the next index. A middleware that does not call it answers by itself, and neither the
// later middlewares nor the handler run.
Task<Response> Next::operator()(Request& req) const { return router_->run(req, index_, route_); }

// Each layer of the chain is a call of its own with its own try, so a handler's exception becomes
// a response in the innermost call, and the middlewares around it see an ordinary answer they can
// still add headers to.
Task<Response> Router::run(Request& req, std::size_t index, const Route* route) const {
    std::exception_ptr error;
    try {
        if (index < impl_->middlewares.size()) {
            co_return co_await impl_->middlewares[index](req, Next(this, index + 1, route));
        }
        if (!route) {
            // 405: the Allow list was kept on the request by dispatch().
            std::string allow;
            if (const AllowList* a = req.extension<AllowList>()) allow = a->value;
            Response res = Response::empty(405);
            res.headers.set("allow", std::move(allow));
            co_return res;
        }
        // The flag may be set before the chain starts, as handle() does; it is tested again
        // further down because loading the body can set it too.
        if (req.body_too_large && !route->options.handler_sees_oversize) co_return body_limit_response();
        // A route that takes no body skips the whole block, the router's sign-in check included; a
        // check on such a route is up to its handler.
        if (req.body_loader && route->takes_body) {
            // Cleared as it is taken, so a middleware that runs the rest of the chain twice does
            // not load the body twice.
            BodyLoader* loader = std::exchange(req.body_loader, nullptr);
            std::exception_ptr refusal;
            BodyOwner owner;
            if (impl_->sign_in_check && route->access != Access::open) {
                if (!checks_late(route->access)) {
                    // Extractors run with the body last: a request without a
                    // valid sign-in is refused before a byte of its body is read.
                    owner.user_id = co_await impl_->sign_in_check(req);
                    req.signed_in = owner.user_id;
                } else {
                    // The handler refuses a faulty body first and checks the
                    // sign-in itself; the refusal is kept for a body too
                    // large to read for a caller without one.
                    try {
                        owner.user_id = co_await impl_->sign_in_check(req);
                        req.signed_in = owner.user_id;
                    } catch (const AppError&) {
                        // Only an AppError counts as a refusal to keep. Anything else leaves
                        // through the outer catch and is answered before the body is read.
                        refusal = std::current_exception();
                    }
                }
            }
            if (refusal) {
                // Tells which limit a too large body ran into. With a route limit of 16 MiB the 64
                // KiB cap is the smaller, so a body of 100 KiB gets the sign-in refusal; with a
                // route limit of 10 KiB it is the route's own limit that was passed, and the usual
                // 413 handling below applies.
                const bool capped = !loader->limit() || kAnonymousBodyLimit < *loader->limit();
                co_await loader->load(req, owner, kAnonymousBodyLimit);
                // If the body fits, the kept refusal is dropped here and the handler comes to its
                // own check after reading the body.
                if (req.body_too_large && capped) std::rethrow_exception(refusal);
            } else {
                co_await loader->load(req, owner);
            }
            if (req.body_too_large && !route->options.handler_sees_oversize) co_return body_limit_response();
        }
        // Awaited inside the try: handing the task on unawaited would let the handler's exceptions
        // pass the catch below.
        co_return co_await route->handler(req);
    } catch (...) {
        error = std::current_exception();
    }
    co_return response_for_exception(error, req);
}

namespace {

// The owner of a request's work: the user its token names (from before the
// first read), else its client's address. The address is worked out when a
// bound asks, which most requests' work never does.
class RequestOwner final : public WorkOwner {
public:
    RequestOwner(const Request& req, const Router& router, bool signs_in)
        : req_(req), router_(router), signs_in_(signs_in) {}
    // Worked out anew at each call, so it follows signed_in once run() has set it.
    OwnerKey owner_key() const override { return router_.owner_of(req_, signs_in_); }
    DbAnswers* db_answers() const override { return &answers_; }

private:
    const Request& req_;
    const Router& router_;
    bool signs_in_;
    mutable DbAnswers answers_;
};

}  // namespace

// The checked user comes first, then the one the token names, then the address. `signs_in` matters
// only for the address, as a known user is the owner on a sign-in route too.
OwnerKey Router::owner_of(const Request& req, bool signs_in) const {
    if (req.signed_in) return OwnerKey::of_user(*req.signed_in);
    if (req.token_user) return OwnerKey::of_user(*req.token_user);
    // Requests with neither an address reader nor a peer all share the key made from "unknown".
    auto address = address_share_key(impl_->client_address ? impl_->client_address(req)
                                     : req.peer             ? req.peer->ip
                                                            : std::string("unknown"));
    return signs_in ? OwnerKey::signing_in(std::move(address)) : OwnerKey::of_address(std::move(address));
}

Task<Response> Router::dispatch(Request& req, const Match& match) const {
    // run() gets a null route for a 405 and has no Match to read, so the list travels on the
    // request.
    if (match.method_not_allowed) req.set_extension(AllowList{match.allow});
    // Named before the first read, not by the check that reads it late (or
    // never, where the handler reads a token of its own).
    if (!req.token_user && !req.token_refused) req.token_user = token_user_of(req, match);
    const RequestOwner owner(req, *this, !match.method_not_allowed && match.route && match.route->options.signs_in);
    auto served = run(req, 0, match.method_not_allowed ? nullptr : match.route);
    // `owner` lives in this coroutine's frame, which stays until the awaited chain has ended. Work
    // that outlasts it, such as a body stream, cannot use this pointer and asks owner_of()
    // instead.
    served.set_owner(&owner);
    Response res = co_await std::move(served);
    // Done after the whole chain, so the middlewares still see the body that GET would have sent.
    if (req.method == "HEAD") finish_head(res);
    co_return res;
}

Task<Response> Router::answer_instead(Request& req, Response answer) const {
    Route instead;
    instead.access = Access::open;
    instead.takes_body = false;
    // Moves the answer out, so it serves one run of the handler. The closure must outlive the
    // coroutine it starts, which `instead` ensures by staying in this frame until run() is done.
    instead.handler = [&answer](Request&) -> Task<Response> { co_return std::move(answer); };
    Response res = co_await run(req, 0, &instead);
    if (req.method == "HEAD") finish_head(res);
    co_return res;
}

Task<Response> Router::handle(Request req) const {
    Match m = match(req);
    // A request that already brings its body as a file is taken as it is, without a limit check.
    if (!req.body_file) {
        if (m.body.limit && req.body.size() > *m.body.limit) {
            req.body_too_large = true;
            // Keeps the part within the limit for handlers that see the oversize themselves: with
            // a limit of 10, a body of 12 bytes is flagged and cut to 10, while one of exactly 10
            // passes untouched.
            req.body.resize(static_cast<std::size_t>(*m.body.limit));
        }
        if (m.body.to_file && !req.body_too_large) {
            auto file = std::make_shared<TempFile>(TempFile::create(impl_->temp_dir));
            std::ofstream out(file->path(), std::ios::binary | std::ios::trunc);
            out.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
            // Closed before the test, because a write error may show only when the buffer is
            // flushed.
            out.close();
            if (!out) throw std::runtime_error("cannot write request body to " + file->path());
            req.body_file = file->path();
            // Keeps the TempFile alive for as long as the request refers to its path.
            req.body_file_owner = std::move(file);
            req.body.clear();
        }
    }
    co_return co_await dispatch(req, m);
}

}  // namespace pagelark::http
