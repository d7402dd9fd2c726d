#include "routers/accounts_points.hpp"

#include <charconv>
#include <limits>

#include "core/log.hpp"
#include "core/py_json.hpp"
#include "core/query.hpp"
#include "core/record_copy.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/login_sessions.hpp"
#include "services/accounts/points.hpp"

namespace pagelark::routers {
namespace {

// An optional integer field of the query string.
std::optional<std::int64_t> query_i64(std::string_view query, std::string_view key) {
    auto text = query_single_value(query, key);
    if (!text) return std::nullopt;
    return parse_query_i64(*text);
}

Task<Response> my_point_logs_handler(Process& s, Request& req, const AuthUser& auth) {
    std::int64_t page = query_i64(req.query, "page").value_or(1);
    std::int64_t page_size = query_i64(req.query, "page_size").value_or(20);
    if (page < 1 || page_size < 1 || page_size > 50)
        throw unprocessable("page 需 >= 1，page_size 需在 1~50 之间");
    // A huge page number must not overflow: any offset past the end is empty.
    __int128 offset128 = static_cast<__int128>(page - 1) * page_size;
    auto offset = static_cast<std::int64_t>(
        std::min<__int128>(offset128, std::numeric_limits<std::int64_t>::max()));

    auto logs = co_await services::load_point_logs(s, auth.caller(), page_size, offset);
    services::PointLogsOut out{.items = {}, .page = page, .page_size = page_size, .total = logs.total};
    out.items.reserve(logs.rows.size());
    for (auto& r : logs.rows) {
        auto& item = out.items.emplace_back();
        item.reason_label = services::point_reason_label(r.reason);
        copy_fields<"reason_label">(std::move(r), item);
    }
    co_return answer_py(out);
}

Task<Response> my_invite_handler(Process& s, Request&, const AuthUser& auth) {
    auto invite = co_await services::load_invite_summary(s, auth.caller());
    services::InviteOut out{.friends = {},
                  .invite_code = std::move(invite.invite_code),
                  .invited_count = invite.invited_count,
                  .invitee_reward = s.config.accounts->invite_reward_invitee_points,
                  .reward_per_invite = s.config.accounts->invite_reward_inviter_points,
                  .total_reward = invite.total_reward};
    out.friends.reserve(invite.friends.size());
    for (const auto& f : invite.friends)
        out.friends.push_back({f.created_at, std::string(db::display_name(f.nickname, f.username))});
    co_return answer_py(out);
}

}  // namespace

void add_accounts_points_routes(http::Router& router, std::shared_ptr<AppState> state) {
    router.get("/api/points/me", signed_in(state, calls(services::load_points_balance, user_id, answer_py)));
    router.get("/api/points/me/logs", signed_in(state, my_point_logs_handler));
    router.get("/api/points/me/invite", signed_in(state, my_invite_handler));
}

}  // namespace pagelark::routers
