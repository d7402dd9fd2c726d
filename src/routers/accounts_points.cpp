#include "routers/accounts_points.hpp"

#include <charconv>
#include <limits>

#include "core/log.hpp"
#include "core/py_json.hpp"
#include "core/query.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/login_sessions.hpp"
#include "services/accounts/points.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
using services::json_answer;

PyValue opt_text(const std::optional<std::string>& v) { return v ? PyValue(*v) : PyValue(); }

// An optional integer field of the query string.
std::optional<std::int64_t> query_i64(std::string_view query, std::string_view key) {
    auto text = query_single_value(query, key);
    if (!text) return std::nullopt;
    return parse_query_i64(*text);
}

Task<Response> my_points_handler(AppState& s, Request&, const AuthUser& auth) {
    auto points = co_await services::load_points_balance(s, auth.user.id);
    co_return json_answer(PyValue::object()
                              .append("adopted_count", PyValue(points.adopted_count))
                              .append("balance", PyValue(points.balance)));
}

Task<Response> my_point_logs_handler(AppState& s, Request& req, const AuthUser& auth) {
    std::int64_t page = query_i64(req.query, "page").value_or(1);
    std::int64_t page_size = query_i64(req.query, "page_size").value_or(20);
    if (page < 1 || page_size < 1 || page_size > 50)
        throw unprocessable("page 需 >= 1，page_size 需在 1~50 之间");
    // A huge page number must not overflow: any offset past the end is empty.
    __int128 offset128 = static_cast<__int128>(page - 1) * page_size;
    auto offset = static_cast<std::int64_t>(
        std::min<__int128>(offset128, std::numeric_limits<std::int64_t>::max()));

    auto logs = co_await services::load_point_logs(s, auth.user.id, page_size, offset);
    PyValue items = PyValue::array();
    for (const auto& r : logs.rows) {
        items.push(PyValue::object()
                       .append("amount", PyValue(r.amount))
                       .append("created_at", opt_text(db::format_opt_datetime(r.created_at)))
                       .append("feedback_id", r.feedback_id ? PyValue(*r.feedback_id) : PyValue())
                       .append("id", PyValue(r.id))
                       .append("note", opt_text(r.note))
                       .append("plugin_id", opt_text(r.plugin_id))
                       .append("reason", PyValue(r.reason))
                       .append("reason_label", PyValue(services::point_reason_label(r.reason))));
    }
    co_return json_answer(PyValue::object()
                              .append("items", std::move(items))
                              .append("page", PyValue(page))
                              .append("page_size", PyValue(page_size))
                              .append("total", PyValue(logs.total)));
}

Task<Response> my_invite_handler(AppState& s, Request&, const AuthUser& auth) {
    auto invite = co_await services::load_invite_summary(s, auth.user.id);
    PyValue list = PyValue::array();
    for (const auto& f : invite.friends) {
        list.push(PyValue::object()
                      .append("created_at", opt_text(db::format_opt_datetime(f.created_at)))
                      .append("name", PyValue(db::display_name(f.nickname, f.username))));
    }
    co_return json_answer(PyValue::object()
                              .append("friends", std::move(list))
                              .append("invite_code", PyValue(invite.invite_code))
                              .append("invited_count", PyValue(invite.invited_count))
                              .append("invitee_reward", PyValue(s.config.invite_reward_invitee_points))
                              .append("reward_per_invite", PyValue(s.config.invite_reward_inviter_points))
                              .append("total_reward", PyValue(invite.total_reward)));
}

}  // namespace

void add_points_routes(http::Router& router, std::shared_ptr<AppState> state) {
    router.get("/api/points/me", signed_in(state, my_points_handler));
    router.get("/api/points/me/logs", signed_in(state, my_point_logs_handler));
    router.get("/api/points/me/invite", signed_in(state, my_invite_handler));
}

}  // namespace pagelark::routers
