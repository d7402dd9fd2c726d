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
// with signed_in_late / admin_late and awaits its check at that point. The
// path and query readers and the answer writer refuse and write in the HTTP
// framework's words. Light header: no Asio or Beast.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/query.hpp"
#include "core/task.hpp"
#include "extractors/auth.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace boost::json {
class value;
}

namespace pagelark {
struct AppState;
class PyValue;
}  // namespace pagelark

namespace pagelark::routers {

using http::Request;
using http::Response;
using extractors::AdminUser;
using StatePtr = std::shared_ptr<AppState>;

// ---- access levels ----------------------------------------------------------------

// Anyone: public pages and links, sign-in itself, and routes that check a
// token of their own (a download link, a WebSocket's query token).
using OpenFn = std::function<Task<Response>(AppState&, Request&)>;
using OpenSharedFn = std::function<Task<Response>(const StatePtr&, Request&)>;
http::Handler open(StatePtr state, OpenFn fn);
http::Handler open(StatePtr state, OpenSharedFn fn);

// A signed-in user (401 otherwise).
using SignedInFn = std::function<Task<Response>(AppState&, Request&, const AuthUser&)>;
using SignedInSharedFn = std::function<Task<Response>(const StatePtr&, Request&, const AuthUser&)>;
http::Handler signed_in(StatePtr state, SignedInFn fn);
http::Handler signed_in(StatePtr state, SignedInSharedFn fn);

// The administrator, past the console-access check (401 / 403 otherwise).
using AdminFn = std::function<Task<Response>(AppState&, Request&, const AdminUser&)>;
using AdminSharedFn = std::function<Task<Response>(const StatePtr&, Request&, const AdminUser&)>;
http::Handler admin(StatePtr state, AdminFn fn);
http::Handler admin(StatePtr state, AdminSharedFn fn);

// The administrator's account before the console-access check: the routes
// that open and close the console.
http::Handler admin_account(StatePtr state, SignedInFn fn);
http::Handler admin_account(StatePtr state, SignedInSharedFn fn);

// The check of a *_late route, awaited by its handler where it belongs. A
// handler that answers with success must have awaited it.
class LateSignIn {
public:
    LateSignIn(AppState& state, const Request& req) noexcept : state_(state), req_(req) {}
    Task<AuthUser> operator()();
    bool done() const noexcept { return done_; }

private:
    AppState& state_;
    const Request& req_;
    bool done_ = false;
};

class LateAdmin {
public:
    LateAdmin(AppState& state, const Request& req) noexcept : state_(state), req_(req) {}
    Task<AdminUser> operator()();
    bool done() const noexcept { return done_; }

private:
    AppState& state_;
    const Request& req_;
    bool done_ = false;
};

// A signed-in user, checked by the handler after what must be refused first.
using SignedInLateFn = std::function<Task<Response>(AppState&, Request&, LateSignIn&)>;
http::Handler signed_in_late(StatePtr state, SignedInLateFn fn);
// The administrator, checked by the handler after what must be refused first.
using AdminLateFn = std::function<Task<Response>(AppState&, Request&, LateAdmin&)>;
http::Handler admin_late(StatePtr state, AdminLateFn fn);

// ---- path and query ---------------------------------------------------------------

// A "{name}" path segment read as a signed 64-bit integer; a value that does
// not parse is refused with the framework's 400 "Invalid URL: ..." text.
std::int64_t path_i64(const Request& req, std::string_view name);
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

}  // namespace pagelark::routers
