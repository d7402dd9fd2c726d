#pragma once
// Who is calling: the signed-in user, the administrator, the peer address.
// Refusals are thrown as AppError.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "core/utf8.hpp"
#include "http/request.hpp"
#include "services/accounts/access_session.hpp"
#include "state_fwd.hpp"

namespace pagelark::extractors {

struct AdminUser {
    AuthUser auth;
};

// Every byte a visible ASCII character (0x20..0x7E) or a tab.
using utf8::is_visible_ascii;

// The bearer token of the first authorization header, if any.
std::optional<std::string> read_bearer_token(const http::Headers& headers);
// The user a request's bearer token names by its signature and expiry alone
// (http::TokenUser): no database read, so unchecked.
std::optional<std::int64_t> bearer_token_user(const Process& state, const http::Request& req);
// The same for an access token in the query's first "token" (WebSocket
// routes).
std::optional<std::int64_t> query_token_user(const Process& state, const http::Request& req);
// Whether the token of the request that names `user` still holds: an access
// token's user and session, else (a download pass or link) its user, read
// through the sign-in check's caches. Database failures pass on.
Task<bool> token_holds(Process& state, const http::Request& req, std::int64_t user);
// The first "x-admin-access" header, untrimmed; none when missing or not
// visible ASCII.
std::optional<std::string> read_admin_access_header(const http::Headers& headers);

// 401 "未登录，请先登录" without a token, 401 "登录已失效，请重新登录" for a
// rejected one; database failures pass on. A request the router checked
// before its body (check_sign_in_first) keeps that outcome: its token is
// validated and its session looked up once.
Task<AuthUser> extract_auth_user(Process& state, const http::Request& req);
// The router's check before it reads a body (http::SignInCheck): the same
// check, its outcome (the user or the refusal) kept on the request for the
// route's own; gives the user's id.
Task<std::int64_t> check_sign_in_first(Process& state, http::Request& req);
// A token from elsewhere (query string of WebSocket and download routes);
// none on every failure. The co-editing service checks its tokens too.
using services::user_from_token;
// The administrator account (403 "无后台管理权限" for anyone else).
Task<AuthUser> require_admin_account(Process& state, const http::Request& req);
// The administrator after the console-access check as well.
Task<AdminUser> extract_admin_user(AppState& state, const http::Request& req);

// The peer socket address of the connection, if recorded.
std::optional<http::PeerAddress> extract_client_ip(const http::Request& req);
// The client's address as text, after the forwarded-for rule.
std::string client_ip_text(const Process& state, const http::Request& req);

}  // namespace pagelark::extractors
