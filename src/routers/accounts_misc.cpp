#include "routers/accounts_misc.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/account_deletion.hpp"
#include "services/uploads/avatar.hpp"

namespace pagelark::routers {

void add_accounts_misc_routes(http::Router& router, std::shared_ptr<AppState> state) {
    namespace svc = services;
    // The form is read as it arrives, after the sign-in check. A body past
    // the server-wide limit is not refused by the router: the form's own
    // issues come first, then its size in the avatar's words ("图片不能超过
    // 10MB"), so this is not the JSON routes' py_json_first_options().
    http::RouteOptions upload;
    upload.handler_sees_oversize = true;
    upload.stream_body = true;
    router.post("/api/auth/avatar", signed_in(state, calls(svc::upload_avatar, user_id, upload_body, answer_py)),
                upload);
    router.del("/api/auth/avatar", signed_in(state, calls(svc::delete_avatar, user_id, answer_py)));
    router.post("/api/auth/delete-account",
                signed_in(state, calls(svc::delete_account, user_id, user_row, py_body<svc::DeleteAccountIn>,
                                       answer_py)));
}

}  // namespace pagelark::routers
