#pragma once
// The plug-in market's database side: the store listing, install state,
// entitlement, paid and free subscriptions, auto-renewal and trials. Every
// answer is compact JSON with its object members in key order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::plugins {

struct UserPluginRow {
    std::int64_t id = 0;
    db::OptTime expires_at;
    bool auto_renew = false;
};
PAGELARK_RECORD(UserPluginRow, id, expires_at, auto_renew)

// NULL end, or now strictly before the end.
bool subscription_active(const db::OptTime& expires_at, WallTime now) noexcept;

Task<std::optional<UserPluginRow>> fetch_user_plugin(Process& state, CallerId caller, std::string_view plugin_id);
// 403 "未订阅该插件或订阅已过期" without an active row.
Task<UserPluginRow> require_plugin_entitlement(Process& state, CallerId caller, std::string_view plugin_id);

// The store: registry entries with the caller's state, categories, the
// release schedule and the caller's balance.
struct PluginStore {
    std::int64_t balance = 0;
    boost::json::value categories;
    boost::json::value items;
    boost::json::value schedule;
    std::int64_t trial_days = 0;
};
PAGELARK_RECORD(PluginStore, balance, categories, items, schedule, trial_days)
Task<PluginStore> plugin_store(AppState& state, CallerId caller);

struct InstallState {
    bool installed = false;
    std::string plugin_id;
    db::OptTime updated_at;
};
PAGELARK_RECORD(InstallState, installed, plugin_id, updated_at)
struct InstallStates {
    std::vector<InstallState> items;
};
PAGELARK_RECORD(InstallStates, items)
Task<InstallStates> list_install_state(Process& state, CallerId caller);
struct InstallStateIn {
    static constexpr std::string_view kTypeName = "InstallStateIn";
    bool installed = false;
    bool bootstrap = false;
};
PAGELARK_RECORD(InstallStateIn, installed, bootstrap)
PAGELARK_DEFAULTED(InstallStateIn, bootstrap)
Task<InstallState> put_install_state(AppState& state, CallerId caller, std::string_view plugin_id, InstallStateIn in);

struct Entitlement {
    bool active = false;
    db::OptTime expires_at;
    std::string plugin_id;
};
PAGELARK_RECORD(Entitlement, active, expires_at, plugin_id)
Task<Entitlement> plugin_entitlement(AppState& state, CallerId caller, std::string_view plugin_id);

struct Subscription {
    std::int64_t balance = 0;
    db::OptTime expires_at;
    std::string plugin_id;
};
PAGELARK_RECORD(Subscription, balance, expires_at, plugin_id)
Task<Subscription> subscribe_plugin(AppState& state, CallerId caller, std::string_view plugin_id);

struct AutoRenew {
    bool auto_renew = false;
    std::string plugin_id;
};
PAGELARK_RECORD(AutoRenew, auto_renew, plugin_id)
struct AutoRenewIn {
    bool enabled = false;
};
PAGELARK_RECORD(AutoRenewIn, enabled)
Task<AutoRenew> set_auto_renew(AppState& state, CallerId caller, std::string_view plugin_id, AutoRenewIn in);

struct Trial {
    std::int64_t days = 0;
    WallTime expires_at;
    std::string plugin_id;
};
PAGELARK_RECORD(Trial, days, expires_at, plugin_id)
Task<Trial> claim_trial(AppState& state, CallerId caller, std::string_view plugin_id);

}  // namespace pagelark::services::plugins
