/*
 * Carries out the non-template half of route binding: access wrappers, path and query parsing, the
 * early body read, JSON answers and the per-user rate limit. A wrapper packs the state, the
 * handler and a check into one closure; on a request the check runs first and its caller is passed
 * on to the handler. Input readers refuse by throwing a ready response, so code after them can
 * count on a valid value. The integer parsers pair std::from_chars with their own sign rules,
 * because it takes no leading "+".
 */
#include "routers/route_kit.hpp"

#include <charconv>
#include <limits>
#include <type_traits>

#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/py_json.hpp"
#include "core/query.hpp"
#include "process.hpp"
#include "services/accounts/rate_limit.hpp"

namespace pagelark::routers {

// ---- access levels ----------------------------------------------------------------

namespace {

// The handler's first argument: the state, or its shared pointer for the
// handlers that keep it beyond the request.
template <class Fn, class... Args>
Task<Response> run(const Fn& fn, const StatePtr& state, Request& req, Args&... args) {
    // The choice is made at compile time from the handler's signature, so both function types
    // share the wrappers below.
    if constexpr (std::is_invocable_v<const Fn&, AppState&, Request&, Args&...>)
        return fn(*state, req, args...);
    else
        return fn(state, req, args...);
}

}  // namespace

namespace detail {
// Stands in detail under this exact name because RouteBinder's bind is private and befriends it;
// in the unnamed namespace it would be another type without access.
struct KitBinding {
    // The check first; the handler only when it passes.
    template <class Fn, class Check>
    static http::RouteHandler checked(http::Access access, StatePtr state, Fn fn, Check check) {
        // The captures live in the closure and not in the coroutine's frame, so the stored handler
        // has to outlive every request still running through it.
        return RouteBinder::bind(
            access, [state = std::move(state), fn = std::move(fn), check](Request& req) -> Task<Response> {
                // The check can only yield a caller or throw, so the handler below is never
                // reached without one. The result stays in this frame while the handler is
                // awaited, which keeps the reference handed to it valid.
                auto who = co_await check(*state, req);
                co_return co_await run(fn, state, req, who);
            });
    }
};
}  // namespace detail

namespace {

template <class Fn, class Check>
http::RouteHandler checked(http::Access access, StatePtr state, Fn fn, Check check) {
    return detail::KitBinding::checked(access, std::move(state), std::move(fn), check);
}

// No coroutine of its own: the handler's task is returned as it is, and the route is registered as
// open.
template <class Fn>
http::RouteHandler unchecked(StatePtr state, Fn fn) {
    return http::open_handler([state = std::move(state), fn = std::move(fn)](Request& req) { return run(fn, state, req); });
}

Task<AuthUser> signed_in_check(AppState& s, const Request& req) {
    return extractors::extract_auth_user(process_of(s), req);
}
Task<AdminUser> admin_check(AppState& s, const Request& req) { return extractors::extract_admin_user(s, req); }
Task<AuthUser> admin_account_check(AppState& s, const Request& req) {
    return extractors::require_admin_account(process_of(s), req);
}

}  // namespace

using http::Access;

http::RouteHandler open(StatePtr state, OpenFn fn) { return unchecked(std::move(state), std::move(fn)); }
http::RouteHandler open(StatePtr state, OpenSharedFn fn) { return unchecked(std::move(state), std::move(fn)); }

// The access value tells the router what to order by and the check does the work; the two are
// passed separately, so change them together.
http::RouteHandler signed_in(StatePtr state, SignedInFn fn) {
    return checked(Access::signed_in, std::move(state), std::move(fn), signed_in_check);
}
http::RouteHandler signed_in(StatePtr state, SignedInSharedFn fn) {
    return checked(Access::signed_in, std::move(state), std::move(fn), signed_in_check);
}

http::RouteHandler admin(StatePtr state, AdminFn fn) {
    return checked(Access::admin, std::move(state), std::move(fn), admin_check);
}
http::RouteHandler admin(StatePtr state, AdminSharedFn fn) {
    return checked(Access::admin, std::move(state), std::move(fn), admin_check);
}

// Declares admin access but runs the account check, and the handler gets an AuthUser, not an
// AdminUser.
http::RouteHandler admin_account(StatePtr state, SignedInFn fn) {
    return checked(Access::admin, std::move(state), std::move(fn), admin_account_check);
}
http::RouteHandler admin_account(StatePtr state, SignedInSharedFn fn) {
    return checked(Access::admin, std::move(state), std::move(fn), admin_account_check);
}

namespace detail {

// These give the late-route templates in the header a linkable name for checks that are local to
// this file.
Task<AuthUser> late_sign_in_check(AppState& s, const Request& req) { return signed_in_check(s, req); }
Task<AdminUser> late_admin_check(AppState& s, const Request& req) { return admin_check(s, req); }

}  // namespace detail

// ---- path and query ---------------------------------------------------------------

namespace {

// An optional "+" (not followed by "-"), then a signed decimal within range.
std::optional<std::int64_t> parse_path_i64(std::string_view text) {
    std::string_view digits = text;
    // from_chars reads "-" but not "+", so one plus is dropped by hand: "+5" gives 5.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Comparing the end refuses trailing text such as "12a". The last test refuses "+-5", which
    // would otherwise pass as -5 once the plus is gone.
    bool ok = !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() &&
              !(text.size() > 1 && text[0] == '+' && text[1] == '-');
    if (!ok) return std::nullopt;
    return value;
}

[[noreturn]] void refuse_path_i64(std::string_view what) {
    throw http::RejectResponse(Response::text("Invalid URL: Cannot parse " + std::string(what) + " to a `i64`", 400));
}

}  // namespace

// A name the route does not have reads as empty text and is refused with the same 400, so a
// misspelt name fails on every request.
std::int64_t read_path_id(const Request& req, std::string_view name) {
    std::string_view text = req.param(name).value_or("");
    auto value = parse_path_i64(text);
    if (!value) refuse_path_i64("`" + std::string(text) + "`");
    return *value;
}

std::array<std::int64_t, 2> read_path_ids(const Request& req, std::string_view first, std::string_view second) {
    std::array<std::int64_t, 2> out{};
    const std::string_view names[2] = {first, second};
    // Stops at the first bad segment. With 7 and "9x" the refusal says "value at index 1 with
    // value `9x`", counting from zero.
    for (std::size_t i = 0; i < 2; ++i) {
        std::string_view text = req.param(names[i]).value_or("");
        auto value = parse_path_i64(text);
        if (!value) refuse_path_i64("value at index " + std::to_string(i) + " with value `" + std::string(text) + "`");
        out[i] = *value;
    }
    return out;
}

std::string path_text(const Request& req, std::string_view name) { return std::string(req.param(name).value_or("")); }

std::string ClientIpInput::operator()(const Request& req) const {
    return extractors::client_ip_text(process_of(*state), req);
}

namespace {

[[noreturn]] void query_error(std::string_view what) {
    throw http::RejectResponse(Response::text("Failed to deserialize query string: " + std::string(what), 400));
}

// Optional sign and ASCII digits; the overflow direction on a range error.
std::optional<std::int64_t> parse_i64(std::string_view s, bool& overflow) {
    overflow = false;
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s.front() == '-')) return std::nullopt;
    std::string_view digits = s.front() == '-' ? s.substr(1) : s;
    if (digits.empty()) return std::nullopt;
    // With the characters checked here, a range error is the one way left for from_chars to fail,
    // so overflow and bad digits can be told apart.
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        overflow = true;
        return std::nullopt;
    }
    return v;
}

}  // namespace

QueryReader::QueryReader(std::string_view raw_query) : raw_(raw_query) {}

// Scans the whole query even after a match, since a later repeat of the key must be refused. Keys
// are decoded before they are compared, so an escaped spelling of the same key counts as a repeat.
// Empty pairs, as in "a=1&&b=2", are skipped.
std::optional<std::string> QueryReader::lookup(std::string_view key) const {
    std::optional<std::string> found;
    std::size_t start = 0;
    while (!raw_.empty() && start <= raw_.size()) {
        std::size_t amp = raw_.find('&', start);
        std::string_view pair = raw_.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!pair.empty()) {
            std::size_t eq = pair.find('=');
            if (decode_url_component(pair.substr(0, eq)) == key) {
                if (found) query_error("duplicate field `" + std::string(key) + "`");
                // A key without "=" is present with an empty value, which differs from an absent
                // key: text() gives "" for it and i64() refuses it.
                found = eq == std::string_view::npos ? std::string() : decode_url_component(pair.substr(eq + 1));
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return found;
}

std::optional<std::string> QueryReader::text(std::string_view key) const { return lookup(key); }

// Absent gives nullopt; present gives a number or throws. i32 relies on this.
std::optional<std::int64_t> QueryReader::i64(std::string_view key) const {
    auto s = lookup(key);
    if (!s) return std::nullopt;
    if (s->empty()) query_error("cannot parse integer from empty string");
    bool overflow = false;
    auto v = parse_i64(*s, overflow);
    if (!v) {
        // The text is not empty here, so its first character can be read to tell which end of the
        // range was passed.
        if (overflow)
            query_error((*s)[0] == '-' ? "number too small to fit in target type" : "number too large to fit in target type");
        query_error("invalid digit found in string");
    }
    return v;
}

// The first lookup only settles absence. i64 then parses the same key and returns a value or
// throws, so the dereference below holds. 2147483648 fits 64 bits but is refused here as too
// large.
std::optional<std::int32_t> QueryReader::i32(std::string_view key) const {
    auto s = lookup(key);
    if (!s) return std::nullopt;
    auto v = i64(key);
    if (*v > std::numeric_limits<std::int32_t>::max()) query_error("number too large to fit in target type");
    if (*v < std::numeric_limits<std::int32_t>::min()) query_error("number too small to fit in target type");
    return static_cast<std::int32_t>(*v);
}

// ---- the Python dialect -----------------------------------------------------------

PyValue py_json_document(const Request& req) {
    auto parsed = parse_optional_body(req.headers, req.body);
    if (auto* err = std::get_if<BodyError>(&parsed)) {
        // A body error holds either a finished error, thrown as it is, or a list of issues, thrown
        // as a validation answer.
        if (const auto* app = err->app()) throw *app;
        throw validation_issues(*err->issues());
    }
    auto& body = std::get<OptionalBody>(parsed);
    switch (body.kind) {
        case OptionalBody::Kind::Text: return PyValue(std::move(body.text));
        case OptionalBody::Kind::Json: return std::move(body.json);
        case OptionalBody::Kind::Empty: break;
    }
    // An empty body becomes the null value, leaving it to the record's reader to refuse it.
    return PyValue();
}

void refuse_oversize_body(const Request& req) {
    if (req.body_too_large)
        throw RejectResponse(Response::text("length limit exceeded", 413, "text/plain; charset=utf-8"));
}

// The size refusal must come before the parse. The document is then stored on the request, where
// py_body finds it and does not parse the body again.
void py_json_first(Request& req) {
    refuse_oversize_body(req);
    req.set_extension(detail::PyJsonFirst{py_json_document(req)});
}

http::RouteOptions py_json_first_options() {
    http::RouteOptions options = http::RouteOptions::large_json();
    // Lets an oversize body reach the route, so these options belong with a first part that calls
    // refuse_oversize_body.
    options.handler_sees_oversize = true;
    return options;
}

// ---- answers ----------------------------------------------------------------------

Response answer(const boost::json::value& value, int status) { return Response::json(json::write_sorted(value), status); }

Response answer(const PyValue& value, int status) {
    return Response::json(py_json_text(value, PyJsonStyle::Compact), status);
}

Response no_store(Response res) {
    res.headers.set("cache-control", "no-store");
    return res;
}

// The key is the prefix followed directly by the decimal id, so "a:" and user 42 give "a:42". Two
// routes with the same prefix use the same key for a user; give each its own prefix to count them
// apart.
void UserRateLimit::operator()(Process& s, CallerId caller) const {
    services::check_rate_limit(*s.rate_limiter, std::string(key_prefix) + std::to_string(caller.value), limit,
                               window_secs);
}

}  // namespace pagelark::routers
