#pragma once
// What every router binds its routes with. The wrapper around a handler is
// the route's access level, so a route table reads as one column of them:
//
//   r.get("/api/notes/{note_id}", signed_in(state, get_note));
//   r.get("/api/admin/dashboard", admin(state, get_dashboard));
//   r.get("/api/shares/{token}", open(state, view_share));
//
// signed_in and admin check the caller before the handler reads anything of
// the request (path, query, body), so their refusal wins over every other.
// A route whose refusal of a malformed body or a rate limit comes first binds
// with signed_in_late / admin_late, naming what it reads before the check. Each
// wrapper hands the router its access (http::Access) with the handler, and
// the router orders its own sign-in check and the body read by it. The path,
// query and body inputs refuse in the HTTP framework's words, or (the py_
// inputs) in the Python back end's, which gather a request's issues into one
// 422 list. Light header: no Asio or Beast.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/ids.hpp"
#include "core/py_fields.hpp"
#include "core/query.hpp"
#include "core/record.hpp"
#include "core/record_json.hpp"
#include "core/record_writer.hpp"
#include "core/task.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "http/body_source.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

using http::Request;
using http::Response;
using extractors::AdminUser;
using StatePtr = std::shared_ptr<AppState>;

// ---- access levels ----------------------------------------------------------------

namespace detail {
template <class Who, class First, class Fn>
http::RouteHandler checked_late(StatePtr state, First first, Fn fn);

// How the wrappers below make their route handlers (http::RouteHandler has
// no other maker but open_handler): each binds the access whose check it
// runs, and nothing else can call it, so a route's access is always
// checked as it says.
class RouteBinder {
    static http::RouteHandler bind(http::Access access, http::Handler handler) {
        return {access, std::move(handler)};
    }
    // The wrappers of route_kit.cpp; the HTTP layer's own tests
    // (tests/support/bound_route.hpp), which bind bare handlers: no server
    // source defines the latter (the route access test reads them).
    friend struct KitBinding;
    friend struct TestBinding;
    template <class Who, class First, class Fn>
    friend http::RouteHandler checked_late(StatePtr state, First first, Fn fn);
};
}  // namespace detail

// Anyone: public pages and links, sign-in itself, and routes that check a
// token of their own (a download link, a WebSocket's query token).
using OpenFn = std::function<Task<Response>(AppState&, Request&)>;
using OpenSharedFn = std::function<Task<Response>(const StatePtr&, Request&)>;
http::RouteHandler open(StatePtr state, OpenFn fn);
http::RouteHandler open(StatePtr state, OpenSharedFn fn);

// A signed-in user (401 otherwise).
using SignedInFn = std::function<Task<Response>(AppState&, Request&, const AuthUser&)>;
using SignedInSharedFn = std::function<Task<Response>(const StatePtr&, Request&, const AuthUser&)>;
http::RouteHandler signed_in(StatePtr state, SignedInFn fn);
http::RouteHandler signed_in(StatePtr state, SignedInSharedFn fn);

// The administrator, past the console-access check (401 / 403 otherwise).
using AdminFn = std::function<Task<Response>(AppState&, Request&, const AdminUser&)>;
using AdminSharedFn = std::function<Task<Response>(const StatePtr&, Request&, const AdminUser&)>;
http::RouteHandler admin(StatePtr state, AdminFn fn);
http::RouteHandler admin(StatePtr state, AdminSharedFn fn);

// The administrator's account before the console-access check: the routes
// that open and close the console.
http::RouteHandler admin_account(StatePtr state, SignedInFn fn);
http::RouteHandler admin_account(StatePtr state, SignedInSharedFn fn);

// A handler that needs no area's holder takes the state's Process part
// (process.hpp) in place of the AppState.
namespace detail {
template <class Fn, class... Who>
concept ProcessHandler = std::is_invocable_r_v<Task<Response>, Fn&, Process&, Request&, const Who&...>;
template <class Fn>
auto on_process(Fn fn) {
    return [fn = std::move(fn)](AppState& s, Request& req, const auto&... who) mutable {
        return fn(process_of(s), req, who...);
    };
}
}  // namespace detail
template <class Fn>
    requires detail::ProcessHandler<Fn>
http::RouteHandler open(StatePtr state, Fn fn) {
    return open(std::move(state), OpenFn(detail::on_process(std::move(fn))));
}
template <class Fn>
    requires detail::ProcessHandler<Fn, AuthUser>
http::RouteHandler signed_in(StatePtr state, Fn fn) {
    return signed_in(std::move(state), SignedInFn(detail::on_process(std::move(fn))));
}
template <class Fn>
    requires detail::ProcessHandler<Fn, AdminUser>
http::RouteHandler admin(StatePtr state, Fn fn) {
    return admin(std::move(state), AdminFn(detail::on_process(std::move(fn))));
}
template <class Fn>
    requires detail::ProcessHandler<Fn, AuthUser>
http::RouteHandler admin_account(StatePtr state, Fn fn) {
    return admin_account(std::move(state), SignedInFn(detail::on_process(std::move(fn))));
}

namespace detail {

// The state as a service or handler takes it: the Process part where it needs
// no area's holder, else the AppState; or, where what it starts goes on after
// it returns (a stream's body, a paged answer), a shared pointer to either
// and nothing else of the state, so that what outlives the call cannot hold
// the state by reference.
template <class Fn, class... A>
decltype(auto) call_service(Fn& fn, const StatePtr& state, A&&... a) {
    if constexpr (std::is_invocable_v<Fn&, Process&, A...>)
        return fn(process_of(*state), std::forward<A>(a)...);
    else if constexpr (std::is_invocable_v<Fn&, AppState&, A...>)
        return fn(*state, std::forward<A>(a)...);
    else if constexpr (std::is_invocable_v<Fn&, std::shared_ptr<Process>, A...>)
        return fn(shared_process(state), std::forward<A>(a)...);
    else
        return fn(state, std::forward<A>(a)...);
}

// Fn takes the state in one of those forms, then A..., and gives R.
template <class R, class Fn, class... A>
concept StateInvocable = std::is_invocable_r_v<R, Fn&, Process&, A...> || std::is_invocable_r_v<R, Fn&, AppState&, A...> ||
                         std::is_invocable_r_v<R, Fn&, std::shared_ptr<Process>, A...> ||
                         std::is_invocable_r_v<R, Fn&, const StatePtr&, A...>;

template <class First>
auto read_first(const First& first, AppState& s, Request& req) {
    if constexpr (std::is_invocable_v<const First&, Process&, Request&>)
        return first(process_of(s), req);
    else if constexpr (std::is_invocable_v<const First&, AppState&, Request&>)
        return first(s, req);
    else
        return first(req);
}
template <class First>
using FirstResult =
    decltype(read_first(std::declval<const First&>(), std::declval<AppState&>(), std::declval<Request&>()));

template <class Fn, class Who, class First>
concept LateHandler =
    (std::is_void_v<FirstResult<First>> && StateInvocable<Task<Response>, const Fn, Request&, const Who&>) ||
    (!std::is_void_v<FirstResult<First>> &&
     StateInvocable<Task<Response>, const Fn, Request&, const Who&, FirstResult<First>>);

Task<AuthUser> late_sign_in_check(AppState& s, const Request& req);
Task<AdminUser> late_admin_check(AppState& s, const Request& req);

// The access and its check, by the caller a late route is given.
template <class Who>
struct LateCheck;
template <>
struct LateCheck<AuthUser> {
    static constexpr http::Access access = http::Access::late_sign_in;
    static Task<AuthUser> run(AppState& s, const Request& req) { return late_sign_in_check(s, req); }
};
template <>
struct LateCheck<AdminUser> {
    static constexpr http::Access access = http::Access::late_admin;
    static Task<AdminUser> run(AppState& s, const Request& req) { return late_admin_check(s, req); }
};

template <class Who, class First, class Fn>
http::RouteHandler checked_late(StatePtr state, First first, Fn fn) {
    auto run = [state = std::move(state), first = std::move(first), fn = std::move(fn)](Request& req) -> Task<Response> {
        AppState& s = *state;
        if constexpr (std::is_void_v<FirstResult<First>>) {
            read_first(first, s, req);
            const Who who = co_await LateCheck<Who>::run(s, req);
            co_return co_await call_service(fn, state, req, who);
        } else {
            auto got = read_first(first, s, req);
            const Who who = co_await LateCheck<Who>::run(s, req);
            co_return co_await call_service(fn, state, req, who, std::move(got));
        }
    };
    return RouteBinder::bind(LateCheck<Who>::access, std::move(run));
}

}  // namespace detail

// A signed-in user, or the administrator, checked after what must be
// refused first (a malformed body, a rate limit): the route reads `first`
// as first(state, req) or first(req), then the caller is checked, then
// fn(state, req, caller, what first gave) runs (fn(state, req, caller) for a
// first part that gives nothing, as py_json_first, which keeps what it read
// on the request). The handler is given the caller only past the check, so
// no body of it can skip it.
template <class First, class Fn>
    requires detail::LateHandler<Fn, AuthUser, First>
http::RouteHandler signed_in_late(StatePtr state, First first, Fn fn) {
    return detail::checked_late<AuthUser>(std::move(state), std::move(first), std::move(fn));
}
template <class First, class Fn>
    requires detail::LateHandler<Fn, AdminUser, First>
http::RouteHandler admin_late(StatePtr state, First first, Fn fn) {
    return detail::checked_late<AdminUser>(std::move(state), std::move(first), std::move(fn));
}

// ---- path and query ---------------------------------------------------------------

// A "{name}" path segment as text (percent-decoded by the router).
std::string path_text(const Request& req, std::string_view name);

// Query members by key, read the way the framework's query extractor reads
// them; a key given twice is refused ("duplicate field"). Typed query records
// go through read_query (core/query.hpp).
class QueryReader {
public:
    explicit QueryReader(std::string_view raw_query);
    std::optional<std::string> text(std::string_view key) const;
    std::optional<std::int64_t> i64(std::string_view key) const;
    std::optional<std::int32_t> i32(std::string_view key) const;

private:
    std::optional<std::string> lookup(std::string_view key) const;
    std::string_view raw_;
};

// ---- answers ----------------------------------------------------------------------

// A JSON answer: object members sorted by key (the general writer).
Response answer(const boost::json::value& value, int status = 200);
// A JSON answer in the value's own member order (the Python dialect, compact).
Response answer(const PyValue& value, int status = 200);
// The same answer, not to be kept by caches.
Response no_store(Response res);

// ---- routes that call one service function ----------------------------------------
//
// Most routes read their inputs, await one service function and write what
// it returns. `calls` binds such a route in the table:
//
//   r.put("/api/words/{word_id}",
//         signed_in(state, calls(svc::update_word, user_id, path_id<WordId>("word_id"),
//                                body<svc::WordUpdateIn>, answer_json)));
//
// The function is called as fn(state, inputs...), the state as it takes it
// (detail::call_service): the Process part (process.hpp), the AppState, or,
// for a function whose answer goes on after it returns (a stream's body, a
// paged answer), a std::shared_ptr to either, which is then all it has of
// the state. The last part writes the answer from the result (from nothing,
// for a function that returns nothing).
//
// The order rule: the inputs are read from the request in the order listed,
// so their refusals come in that order, after the access level's own check
// (the inputs in the Python dialect gather theirs into one list, below), and
// the function takes them in that order. So a service's parameters are in
// its route's refusal order: the path before the body where a bad path wins,
// update_word(state, caller, word, in), and the body before the path where
// the body's refusal comes first, update_writing_term(state, caller, in,
// term). Swapping two parameters swaps which refusal a request gets.

// ---- inputs ----

// The caller's user id (who asks).
struct UserIdInput {
    CallerId operator()(const Request&, const AuthUser& who) const { return {who.user.id}; }
    CallerId operator()(const Request&, const AdminUser& who) const { return {who.auth.user.id}; }
};
inline constexpr UserIdInput user_id{};

// A "{name}" path segment read as a signed 64-bit integer: the id of the
// kind of thing it names (path_id<NoteId>("note_id")), a type of its own so
// that it cannot stand for the caller nor for an id of another kind.
// A value that does not parse is refused with the framework's 400
// "Invalid URL: ..." text. Handlers read it as path_id<NoteId>("name")(req).
std::int64_t read_path_id(const Request& req, std::string_view name);
template <class Id>
struct IdFromPath {
    std::string_view name;
    Id operator()(const Request& req, const auto&...) const { return read(req); }
    Id read(const Request& req) const { return Id{read_path_id(req, name)}; }
};
template <class Id>
constexpr IdFromPath<Id> path_id(std::string_view name) {
    return {name};
}
// The two ids of a path that has two, each of its own kind; a refusal names
// the segment by its place, as the framework does for such paths.
std::array<std::int64_t, 2> read_path_ids(const Request& req, std::string_view first, std::string_view second);
template <class First, class Second>
std::pair<First, Second> path_ids(const Request& req, std::string_view first, std::string_view second) {
    const auto ids = read_path_ids(req, first, second);
    return {First{ids[0]}, Second{ids[1]}};
}

struct PathTextInput {
    std::string_view name;
    std::string operator()(const Request& req, const auto&...) const { return path_text(req, name); }
};
constexpr PathTextInput path_str(std::string_view name) { return {name}; }

// The signed-in caller's user row.
struct UserRowInput {
    const auto& operator()(const Request&, const AuthUser& who) const { return who.user; }
};
inline constexpr UserRowInput user_row{};

// The request's raw body, raw query string and headers, for functions that
// read them their own way.
struct RequestBodyInput {
    const std::string& operator()(const Request& req, const auto&...) const { return req.body; }
};
inline constexpr RequestBodyInput request_body{};

struct QueryTextInput {
    const std::string& operator()(const Request& req, const auto&...) const { return req.query; }
};
inline constexpr QueryTextInput query_text{};

struct HeadersInput {
    const http::Headers& operator()(const Request& req, const auto&...) const { return req.headers; }
};
inline constexpr HeadersInput request_headers{};

// What a function needs of the request's headers, as a record of its own
// (a client's address and agent, a conditional request's tag): read by
// T::from_headers(const http::Headers&), so the service sees no headers.
template <class T>
struct HeaderRecordInput {
    T operator()(const Request& req, const auto&...) const { return T::from_headers(req.headers); }
};
template <class T>
inline constexpr HeaderRecordInput<T> header_record{};

// The client's address as text, after the forwarded-for rule
// (extractors::client_ip_text): what rate limits and sign-in records key on.
struct ClientIpInput {
    StatePtr state;
    std::string operator()(const Request& req) const;
};
inline ClientIpInput client_ip(StatePtr state) { return {std::move(state)}; }

// The event the connection sets once the request's client has gone (null
// for in-process requests), for functions whose waits end then.
struct ClientGoneInput {
    const Event* operator()(const Request& req, const auto&...) const { return req.client_gone.get(); }
};
inline constexpr ClientGoneInput client_gone{};

// In a write's place of client_gone: a request that arrived whole is carried
// out whether its client stays or not (only its answer goes unread), so its
// waits watch no client.
struct NoClientWatchInput {
    const Event* operator()(const Request&, const auto&...) const { return nullptr; }
};
inline constexpr NoClientWatchInput runs_to_its_end{};

// The body as an upload, for functions that read it as it arrives.
struct UploadBodyInput {
    http::UploadBody operator()(const Request& req, const auto&...) const { return http::UploadBody(req); }
};
inline constexpr UploadBodyInput upload_body{};

// A typed JSON body (read_json_as): a record, a list, or a JSON value of any
// shape (body<boost::json::value>; a record may keep one member so, raw for
// its service). A record read otherwise reads itself from the body's value,
// static T from_json(const PyValue&), past the same refusals of the text.
template <class T>
struct BodyInput {
    T operator()(const Request& req, const auto&...) const {
        if constexpr (requires(const PyValue& value) { T::from_json(value); })
            return T::from_json(read_json_value(req));
        else
            return read_json_as<T>(req);
    }
};
template <class T>
inline constexpr BodyInput<T> body{};

// A typed JSON body where one that is missing, not JSON or of another shape
// reads as T{}: the route refuses none of them.
template <class T>
struct LenientBodyInput {
    T operator()(const Request& req, const auto&...) const {
        auto read = decode_json_body<T>(req.headers, req.body);
        if (auto* in = std::get_if<T>(&read)) return std::move(*in);
        return T{};
    }
};
template <class T>
inline constexpr LenientBodyInput<T> lenient_body{};

// A query record read otherwise (each key by itself, in the record's own
// order) reads itself, static T from_query(std::string_view), refusing in
// the same words (reject_query).
template <class T>
struct QueryInput {
    T operator()(const Request& req, const auto&...) const {
        if constexpr (requires(std::string_view raw) { T::from_query(raw); })
            return T::from_query(req.query);
        else
            return read_query<T>(req.query);
    }
};
template <class T>
inline constexpr QueryInput<T> query{};

// ---- inputs in the Python dialect ----
//
// About half the routes refuse in the Python back end's words: one 422
// {"detail":[...]} list that gathers the issues of the path, the query and
// the body together (core/py_fields.hpp has the readers). Their inputs do
// not throw: each adds its issues to the request's one list and gives its
// value; once every input is read, a list that is not empty is the answer
// (in the order the inputs are listed, each input's issues in the order
// it reads them), else the function is called:
//
//   r.post("/api/words/{word_id}/senses",
//          signed_in(state, calls(svc::add_word_sense, user_id, py_path_id<WordId>("word_id"),
//                                 py_body<svc::SenseCreateIn>, answer_json)));
//
// Where the rules answer the first issue's message alone, the inputs after
// the one that found it are not read.
//
// A record reads itself, `static T read(PyFields&)` for a body and
// `static T read(PyQuery&)` for a query. Its optional `static constexpr
// PyRules kRules` names its Part's own rules (how the list is answered, how
// integers and booleans are read), and its optional `static PyValue
// document(const PyBodyText&)` its own reading of the whole body, in place
// of the Python back end's JSON reader (py_json_document below).

// The body as the Python back end's JSON reader takes it whole: none sent
// is null, a body of another media type its text as a string, so that the
// record's own check refuses it ("missing", "model_attributes_type");
// bytes that are not UTF-8 (400) and JSON that does not parse (422
// "json_invalid") are refused at once, alone (the path's and the query's
// issues are not answered with it).
PyValue py_json_document(const Request& req);

// The first part of a route that refuses its body in the Python dialect
// before the sign-in (signed_in_late(state, py_json_first, calls(...))): the
// document is read (and refused) then, and kept on the request for
// py_body. With py_json_first_options() a body past the server-wide limit is
// refused here too, in the words of the word book's body reader (413
// "length limit exceeded"), where the router's own refusal would be
// "Failed to buffer the request body: length limit exceeded".
void py_json_first(Request& req);
http::RouteOptions py_json_first_options();
// The same oversize refusal, for a first part that reads a form.
void refuse_oversize_body(const Request& req);

namespace detail {

// An input in the Python dialect: it adds its issues to the request's list.
template <class Input>
concept Collecting = requires(const Input& input, const Request& req, std::vector<Issue>& issues) {
    input.collect(req, issues);
    { input.rules } -> std::convertible_to<PyRules>;
};

// The document py_json_first read, kept on the request.
struct PyJsonFirst {
    PyValue value;
};

template <class T>
constexpr PyRules rules_of() {
    if constexpr (requires { T::kRules; })
        return T::kRules;
    else
        return PyRules{};
}

// The record's own reading of the whole body, or the Python back end's.
template <class T>
PyValue document_of(const Request& req) {
    if constexpr (requires(const PyBodyText& text) { T::document(text); })
        return T::document(PyBodyText{req.header("content-type"), req.body});
    else
        return py_json_document(req);
}

}  // namespace detail

// A "{name}" path segment read as a lax integer, the id of the kind it
// names; one that does not parse is "int_parsing" at ["path", name]. A
// number outside 64 bits is given as the nearest 64-bit end, which names no
// row, so the route answers it as any id of nothing.
template <class Id>
struct PyPathIdInput {
    std::string_view name;
    PyRules rules{};
    Id collect(const Request& req, std::vector<Issue>& issues) const {
        auto v = read_path_int(req.param(name).value_or(""), name, issues, rules);
        return Id{v ? clamp_i64(*v) : 0};
    }
};
template <class Id>
constexpr PyPathIdInput<Id> py_path_id(std::string_view name, PyRules rules = {}) {
    return {name, rules};
}

// A query record (T::read(PyQuery&)), and a body record (T::read(PyFields&)).
template <class T>
struct PyQueryInput {
    PyRules rules = detail::rules_of<T>();
    T collect(const Request& req, std::vector<Issue>& issues) const {
        PyQuery q(req.query, issues, rules);
        return T::read(q);
    }
};
template <class T>
inline constexpr PyQueryInput<T> py_query{};

template <class T>
struct PyBodyInput {
    PyRules rules = detail::rules_of<T>();
    T collect(const Request& req, std::vector<Issue>& issues) const {
        if (const auto* first = req.extension<detail::PyJsonFirst>()) return read(first->value, issues);
        return read(detail::document_of<T>(req), issues);
    }
    T read(const PyValue& document, std::vector<Issue>& issues) const {
        PyFields in = PyFields::body(document, issues, rules);
        return T::read(in);
    }
};
template <class T>
inline constexpr PyBodyInput<T> py_body{};

// Such an input read by a handler that does more than one call: its value,
// or its issues thrown as its rules answer them.
template <class Input>
    requires detail::Collecting<Input>
auto read_py(const Input& input, const Request& req) {
    std::vector<Issue> issues;
    auto value = input.collect(req, issues);
    if (!issues.empty()) throw py_refusal(issues, input.rules);
    return value;
}

// A body that its area's own reader reads: reader(headers, body).
template <class Reader>
struct BodyReadByInput {
    Reader reader;
    auto operator()(const Request& req, const auto&...) const { return reader(req.headers, req.body); }
};
template <class Reader>
constexpr BodyReadByInput<Reader> body_read_by(Reader reader) {
    return {reader};
}

// A value the route itself gives.
template <class T>
struct FixedInput {
    T value;
    T operator()(const Request&, const auto&...) const { return value; }
};
template <class T>
constexpr FixedInput<T> fixed(T value) {
    return {value};
}

// An object the router keeps for its routes (a cache), handed by reference.
template <class T>
struct SharedInput {
    std::shared_ptr<T> object;
    T& operator()(const Request&, const auto&...) const { return *object; }
};
template <class T>
SharedInput<T> shared(std::shared_ptr<T> object) {
    return {std::move(object)};
}

// Any other input is a function of the request: fn(req).

// ---- answers ----
//
// Any function of the result that gives the Response writes an answer; these
// are the common ones.

// The general writer's form of the result: keys in ascending order, written
// straight from the record (core/record_writer.hpp).
struct JsonAnswer {
    template <class T>
    Response operator()(const T& out, int status = 200) const {
        static_assert(!std::is_same_v<T, PyValue>, "a PyValue keeps its own order: answer_py");
        if constexpr (std::is_same_v<T, boost::json::value>)
            return answer(out, status);
        else
            return Response::json(record_text<record_style::sorted>(out), status);
    }
};
inline constexpr JsonAnswer answer_json{};

// The Python dialect's compact form of the result, members in declared order.
struct PyAnswer {
    template <class T>
    Response operator()(const T& out, int status = 200) const {
        static_assert(!std::is_same_v<T, boost::json::value>, "a general JSON value is written sorted: answer_json");
        if constexpr (std::is_same_v<T, PyValue>)
            return answer(out, status);
        else
            return Response::json(record_text<record_style::py>(out), status);
    }
};
inline constexpr PyAnswer answer_py{};

// A result that is the answer already.
struct GivenAnswer {
    Response operator()(Response res) const { return res; }
};
inline constexpr GivenAnswer answer_given{};

// A result that is JSON text already.
struct TextAnswer {
    Response operator()(std::string text) const { return Response::json(std::move(text)); }
};
inline constexpr TextAnswer answer_text{};

// The same JSON text whatever the function returned.
struct FixedAnswer {
    std::string_view text;
    Response operator()(const auto&...) const { return Response::json(std::string(text)); }
};
constexpr FixedAnswer answer_fixed(std::string_view text) { return {text}; }

// Another writer's answer with another status, or not to be kept by caches.
template <class W>
struct StatusAnswer {
    W write;
    int status;
    Response operator()(const auto&... out) const {
        Response res = write(out...);
        res.status = status;
        return res;
    }
};
template <class W>
constexpr StatusAnswer<W> with_status(int status, W write) {
    return {write, status};
}

template <class W>
struct NoStoreAnswer {
    W write;
    Response operator()(const auto&... out) const { return no_store(write(out...)); }
};
template <class W>
    requires(!std::is_same_v<W, Response>)
constexpr NoStoreAnswer<W> no_store(W write) {
    return {write};
}

// ---- the binding ----

namespace detail {

template <class T>
struct Awaited {
    using type = T;
};
template <class T>
struct Awaited<Task<T>> {
    using type = T;
};

// The request's issues, and the rules of the input that found the first.
struct IssueList {
    std::vector<Issue> items;
    PyRules rules{};
};

template <class Input, class... Who>
decltype(auto) read_input(const Input& input, const Request& req, IssueList& issues, const Who&... who) {
    if constexpr (Collecting<Input>) {
        const bool none_yet = issues.items.empty();
        auto value = input.collect(req, issues.items);
        if (none_yet && !issues.items.empty()) {
            issues.rules = input.rules;
            // Where only the first refusal is answered, the inputs after it are not read.
            if (input.rules.answer == IssueAnswer::first_msg) throw py_refusal(issues.items, issues.rules);
        }
        return value;
    } else if constexpr (std::is_invocable_v<const Input&, const Request&, const Who&...>) {
        return input(req, who...);
    } else {
        return input(req);
    }
}

template <class Fn, class Write, class... Inputs>
auto bind_call(Fn fn, Write write, Inputs... inputs) {
    return [fn, write, inputs...](const StatePtr& state, Request& req, const auto&... who) -> Task<Response> {
        // Braces read the inputs left to right.
        IssueList issues;
        std::tuple<decltype(read_input(inputs, req, issues, who...))...> args{read_input(inputs, req, issues, who...)...};
        if (!issues.items.empty()) throw py_refusal(issues.items, issues.rules);
        auto call = [&] {
            return std::apply([&](auto&&... a) { return call_service(fn, state, std::forward<decltype(a)>(a)...); },
                              std::move(args));
        };
        using Result = decltype(call());
        using Out = typename Awaited<Result>::type;
        if constexpr (std::is_void_v<Out>) {
            if constexpr (std::is_same_v<Result, Task<void>>)
                co_await call();
            else
                call();
            co_return write();
        } else if constexpr (std::is_same_v<Result, Task<Out>>) {
            Out out = co_await call();
            co_return write(std::move(out));
        } else {
            Out out = call();
            co_return write(std::move(out));
        }
    };
}

// What an input gives a function, for a caller of kind Who (nothing: open).
template <class Input, class... Who>
struct InputResult {};
template <class Input, class... Who>
    requires Collecting<Input>
struct InputResult<Input, Who...> {
    using type = decltype(std::declval<const Input&>().collect(std::declval<const Request&>(),
                                                                std::declval<std::vector<Issue>&>()));
};
template <class Input, class... Who>
    requires std::is_invocable_v<const Input&, const Request&, const Who&...>
struct InputResult<Input, Who...> {
    using type = std::invoke_result_t<const Input&, const Request&, const Who&...>;
};
template <class Input, class... Who>
    requires(sizeof...(Who) > 0 && !std::is_invocable_v<const Input&, const Request&, const Who&...> &&
             std::is_invocable_v<const Input&, const Request&>)
struct InputResult<Input, Who...> {
    using type = std::invoke_result_t<const Input&, const Request&>;
};

template <class Fn, class... A>
concept TakesState = requires { typename std::invoke_result_t<Fn&, AppState&, A...>; } ||
                     requires { typename std::invoke_result_t<Fn&, Process&, A...>; } ||
                     requires { typename std::invoke_result_t<Fn&, std::shared_ptr<Process>, A...>; } ||
                     requires { typename std::invoke_result_t<Fn&, const StatePtr&, A...>; };

template <class Fn, class... Inputs>
concept CallableBy = TakesState<Fn, typename InputResult<Inputs>::type...> ||
                     TakesState<Fn, typename InputResult<Inputs, AuthUser>::type...> ||
                     TakesState<Fn, typename InputResult<Inputs, AdminUser>::type...>;

template <class Fn, class Parts, std::size_t... I>
constexpr bool callable_with_inputs(std::index_sequence<I...>) {
    return CallableBy<Fn, std::tuple_element_t<I, Parts>...>;
}

template <class Fn, class Parts, std::size_t... I>
auto split_call(Fn fn, Parts parts, std::index_sequence<I...>) {
    return bind_call(fn, std::get<sizeof...(I)>(parts), std::get<I>(parts)...);
}

}  // namespace detail

// calls(fn, inputs..., write): see above. The function must take what the
// inputs give in their order, checked here at the route's line: a caller and
// a path id given the other way round do not bind.
template <class Fn, class... Parts>
    requires(sizeof...(Parts) >= 1 &&
             detail::callable_with_inputs<Fn, std::tuple<Parts...>>(std::make_index_sequence<sizeof...(Parts) - 1>{}))
auto calls(Fn fn, Parts... parts) {
    return detail::split_call(fn, std::tuple<Parts...>(parts...), std::make_index_sequence<sizeof...(Parts) - 1>{});
}

// ---- a check before the inputs ----------------------------------------------------

namespace detail {
inline CallerId caller_of(const AuthUser& who) { return who.caller(); }
inline CallerId caller_of(const AdminUser& who) { return who.auth.caller(); }
}  // namespace detail

// A check of the caller that runs past the access check and before any input
// is read, so its refusal comes before theirs: a rate limit counted before a
// malformed body is refused, the user's own switch of an area. It is called
// as check(state, caller), given the Process part when that is what it
// takes, and awaited when it gives a task:
//   r.post("/api/habits/days/op",
//          signed_in(state, caller_first(svc::check_habit_day_op_rate,
//                                        calls(svc::apply_habit_day_op, user_id, py_body<svc::HabitDayOpIn>,
//                                              answer_py))));
// Such a check: the caller's own count of `limit` calls in `window_secs`
// under the key `key_prefix` + the user id (429 past it).
struct UserRateLimit {
    std::string_view key_prefix;
    std::uint64_t limit;
    std::uint64_t window_secs;
    void operator()(Process& s, CallerId caller) const;
};
constexpr UserRateLimit user_rate_limit(std::string_view key_prefix, std::uint64_t limit, std::uint64_t window_secs) {
    return {key_prefix, limit, window_secs};
}

template <class Check, class Handler>
auto caller_first(Check check, Handler handler) {
    return [check, handler](const StatePtr& state, Request& req, const auto& who) -> Task<Response> {
        const CallerId caller = detail::caller_of(who);
        if constexpr (std::is_same_v<decltype(detail::call_service(check, state, caller)), Task<void>>)
            co_await detail::call_service(check, state, caller);
        else
            detail::call_service(check, state, caller);
        co_return co_await detail::call_service(handler, state, req, who);
    };
}

}  // namespace pagelark::routers
