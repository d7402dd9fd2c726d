#include "routers/accounts.hpp"

#include <variant>

#include "extractors/auth.hpp"
#include "http/client_ip.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/account_records.hpp"
#include "services/accounts/login_sessions.hpp"
#include "services/accounts/own_account.hpp"
#include "services/accounts/sign_in.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

// The local user signs in without a password, so only this machine may ask:
// a loopback peer that relays for someone else (a reverse proxy here, whether
// or not its headers are trusted) is not this machine asking.
struct FromThisMachineInput {
    ClientIpInput client;
    bool operator()(const Request& req) const {
        if (!req.peer || !is_loopback_ip(req.peer->ip)) return false;
        if (http::carries_forwarding_headers(req.headers)) return false;
        return is_loopback_ip(client(req));
    }
};

// The caller's own session, as its token names it.
struct CallerSessionInput {
    svc::CallerSession operator()(const Request&, const AuthUser& who) const { return {who.session_id, who.sid}; }
};
inline constexpr CallerSessionInput caller_session{};

// The sign-in answers the session's token or the two-step challenge.
struct LoginAnswer {
    Response operator()(const svc::LoginOutcome& out) const {
        return std::visit([](const auto& v) { return answer_py(v); }, out);
    }
};

}  // namespace

void add_accounts_routes(http::Router& router, std::shared_ptr<AppState> state) {
    const auto ip = client_ip(state);
    const auto device = header_record<svc::SignInDevice>;
    // Read before anyone is signed in; they carry a name, a password or a
    // code. Their callers are kept apart from others without a sign-in.
    auto sign_in = http::RouteOptions::limit(64 * 1024);
    sign_in.signs_in = true;
    http::RouteOptions from_this_machine;
    from_this_machine.signs_in = true;
    router.post("/api/auth/login",
                open(state, calls(svc::login, body<svc::LoginIn>, ip, device, LoginAnswer{})), sign_in);
    router.post("/api/auth/login/2fa",
                open(state, calls(svc::login_2fa, body<svc::Login2FaIn>, ip, device, svc::write_token_answer)),
                sign_in);
    router.get("/api/auth/local-session",
               open(state, calls(svc::local_session, FromThisMachineInput{ip}, svc::write_token_answer)),
               from_this_machine);
    router.get("/api/auth/me", signed_in(state, calls(svc::current_user, user_row, answer_py)));
    router.patch("/api/auth/profile",
                 signed_in(state, calls(svc::update_profile, user_id, body<svc::UpdateProfileIn>, answer_py)));
    router.post("/api/auth/change-password",
                signed_in(state, calls(svc::change_password, user_id, caller_session, body<svc::ChangePasswordIn>,
                                       answer_py)));
    router.post("/api/auth/2fa/enable",
                signed_in(state, calls(svc::enable_two_factor, user_id, ip, body<svc::TwoFaCodeIn>, answer_py)));
    router.post("/api/auth/2fa/disable",
                signed_in(state, calls(svc::disable_two_factor, user_id, ip, body<svc::TwoFaDisableIn>, answer_py)));
    router.post("/api/auth/2fa/setup", signed_in(state, calls(svc::setup_two_factor, user_id, ip, answer_py)));
    router.get("/api/auth/sessions", signed_in(state, calls(svc::list_sessions, user_id, caller_session, answer_py)));
    router.post("/api/auth/sessions/revoke-others",
                signed_in(state, calls(svc::sign_out_other_sessions, user_id, caller_session, answer_py)));
    router.del("/api/auth/sessions/{session_id}",
               signed_in(state, calls(svc::sign_out_session, user_id, path_id<LoginSessionId>("session_id"),
                                      answer_py)));
}

}  // namespace pagelark::routers
