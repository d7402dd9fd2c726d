#pragma once
// The plug-in market's database side: the store listing, install state,
// entitlement, paid and free subscriptions, auto-renewal and trials. Every
// answer is compact JSON with its object members in key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::plugins {

struct UserPluginRow {
    std::int64_t id = 0;
    db::OptTime expires_at;
    bool auto_renew = false;
    static UserPluginRow from_row(const db::Row& r);
};

// NULL end, or now strictly before the end.
bool subscription_active(const db::OptTime& expires_at, WallTime now) noexcept;

Task<std::optional<UserPluginRow>> fetch_user_plugin(AppState& state, std::int64_t user_id, std::string_view plugin_id);
// 403 "未订阅该插件或订阅已过期" without an active row.
Task<UserPluginRow> require_plugin_entitlement(AppState& state, std::int64_t user_id, std::string_view plugin_id);

Task<std::string> plugin_store(AppState& state, std::int64_t user_id);
Task<std::string> list_install_state(AppState& state, std::int64_t user_id);
Task<std::string> put_install_state(AppState& state, std::int64_t user_id, std::string_view plugin_id, bool installed,
                                    bool bootstrap);
Task<std::string> plugin_entitlement(AppState& state, std::int64_t user_id, std::string_view plugin_id);
Task<std::string> subscribe_plugin(AppState& state, std::int64_t user_id, std::string_view plugin_id);
Task<std::string> set_auto_renew(AppState& state, std::int64_t user_id, std::string_view plugin_id, bool enabled);
Task<std::string> claim_trial(AppState& state, std::int64_t user_id, std::string_view plugin_id);

}  // namespace pagelark::services::plugins
