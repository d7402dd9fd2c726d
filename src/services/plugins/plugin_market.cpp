/*
 * Builds the plug-in store's listing from the registry and keeps each user's install states,
 * subscriptions, auto-renewal and trials in the database. Registry members are read with defaults,
 * so incomplete entries still give a full listing. subscription_active is the one rule for whether
 * a subscription counts, and the listing, the entitlement checks and the trials share it. Changes
 * to user_plugins run in a transaction that starts with lock_user_plugin, and subscribing or
 * claiming a trial is repeated once after a deadlock. Points, their log and the subscription are
 * committed together.
 */
#include "services/plugins/plugin_market.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <limits>
#include <unordered_set>

#include "core/record_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/row.hpp"
#include "error.hpp"
#include "services/accounts/users.hpp"
#include "services/plugins/plugin_files.hpp"
#include "services/plugins/plugin_registry.hpp"
#include "services/plugins/plugin_settings.hpp"
#include "state.hpp"

namespace pagelark::services::plugins {
namespace {

namespace bj = boost::json;

// MySQL's code for a transaction chosen as deadlock victim. The server has rolled all of it back,
// so the work has to start again from begin().
constexpr unsigned kDeadlock = 1213;

// Only an absent value falls back to `def`: an empty string that string_member returns is kept, so
// a name of "" does not become the id.
std::string text_or(const bj::object& o, std::string_view key, std::string_view def) {
    auto s = string_member(o, key);
    return s ? std::move(*s) : std::string(def);
}

// Returns a copy, and an empty array for a missing member or one of another type, so callers can
// loop without checks. References into it last only as long as the copy, which in a range-for is
// the loop itself.
bj::array array_copy(const bj::object& o, std::string_view key) {
    const auto* v = member(o, key);
    return v && v->is_array() ? v->get_array() : bj::array();
}

struct StoreSubscription {
    std::string plugin_id;
    // Empty means the subscription has no end, not that there is none.
    db::OptTime expires_at;
    bool auto_renew = false;
};
PAGELARK_RECORD(StoreSubscription, plugin_id, expires_at, auto_renew)

struct CatalogContext {
    // Loaded once per request and shared by all entries, so building an entry needs no query of
    // its own.
    std::vector<StoreSubscription> subscriptions;
    // One moment for the whole listing, so two subscriptions with the same end cannot come out
    // differently.
    WallTime now;
    std::unordered_set<std::string> claimed;
};

// An empty name with size 0 stands for an entry without an archive.
struct ArtifactInfo {
    std::string file_name;
    std::uint64_t size = 0;
};

// A registry entry as the store shows it: the registry's members with their
// defaults, the archive found for it and the caller's subscription state.
struct ChangelogOut {
    std::string date;
    bj::value notes;
    std::string version;
};
PAGELARK_RECORD(ChangelogOut, date, notes, version)

struct CompatOut {
    // Empty when the registry has no value or null; other values are turned into text by
    // version_text.
    std::optional<std::string> min_host;
    bool offline = true;
    bj::value platforms;
};
PAGELARK_RECORD(CompatOut, min_host, offline, platforms)

struct PermissionOut {
    // Handed on as the registry has it, without requiring a string.
    bj::value key;
    std::string reason;
};
PAGELARK_RECORD(PermissionOut, key, reason)

struct CatalogEntryOut {
    std::string id, kind;
    // Has no default, unlike kind: an entry without a status is shown without one.
    std::optional<std::string> status;
    std::string category, name, version, author, icon, description;
    bj::value features;
    std::vector<ChangelogOut> changelog;
    std::optional<CompatOut> compat;
    std::vector<PermissionOut> permissions;
    std::int64_t data_version = 1;
    std::string file_name;
    std::uint64_t file_size = 0;
    bj::value install_guide;
    std::int64_t price = 0, duration_days = 0;
    // owned and expired are never both true, and both are false when the user has no subscription
    // row.
    bool auto_renew = false, owned = false, expired = false, trial_claimed = false;
    db::OptTime expires_at;
};
PAGELARK_RECORD(CatalogEntryOut, id, kind, status, category, name, version, author, icon, description, features,
                changelog, compat, permissions, data_version, file_name, file_size, install_guide, price,
                duration_days, auto_renew, owned, expired, trial_claimed, expires_at)

CatalogEntryOut build_catalog_entry(const bj::object& e, const CatalogContext& ctx, const ArtifactInfo& artifact) {
    CatalogEntryOut out;
    auto id = string_member(e, "id").value_or("");
    out.id = id;
    out.kind = text_or(e, "kind", "plugin");
    out.status = string_member(e, "status");
    out.category = text_or(e, "category", "");
    out.name = text_or(e, "name", id);
    out.version = entry_version(e);
    out.author = text_or(e, "author", "");
    out.icon = text_or(e, "icon", "fa-solid fa-puzzle-piece");
    out.description = text_or(e, "description", "");
    out.features = array_copy(e, "features");
    for (const auto& item : array_copy(e, "changelog")) {
        // The version test guards the unchecked dereference of member(c, "version") below; items
        // without one are dropped.
        if (!item.is_object() || !item.get_object().contains("version")) continue;
        const auto& c = item.get_object();
        const auto* date = member(c, "date");
        out.changelog.push_back(
            {date ? version_text(*date) : std::string(), array_copy(c, "notes"), version_text(*member(c, "version"))});
    }
    if (const auto* compat = member(e, "compat"); compat && compat->is_object()) {
        const auto& c = compat->get_object();
        const auto* min_host = member(c, "min_host");
        const auto* offline = member(c, "offline");
        // Compatibility without an "offline" flag, or with one that is not a boolean, counts as
        // working offline. The whole block stays empty when "compat" is not an object.
        out.compat = CompatOut{!min_host || min_host->is_null() ? std::nullopt : std::optional(version_text(*min_host)),
                               offline && offline->is_bool() ? offline->get_bool() : true, array_copy(c, "platforms")};
    }
    for (const auto& item : array_copy(e, "permissions")) {
        if (!item.is_object() || !item.get_object().contains("key")) continue;
        const auto& p = item.get_object();
        out.permissions.push_back({*member(p, "key"), text_or(p, "reason", "")});
    }
    // Never below 1: a missing member, 0 and -3 all give 1.
    out.data_version = std::max<std::int64_t>(int_member(e, "data_version").value_or(1), 1);
    out.file_name = artifact.file_name;
    out.file_size = artifact.size;
    out.install_guide = array_copy(e, "install_guide");
    out.price = int_member(e, "price").value_or(0);
    out.duration_days = int_member(e, "duration_days").value_or(0);
    const StoreSubscription* sub = nullptr;
    for (const auto& s : ctx.subscriptions)
        if (s.plugin_id == id) {
            sub = &s;
            break;
        }
    // The row test comes first because an empty end means unlimited: without it, a user who has no
    // subscription could be taken for one whose subscription never ends.
    bool active = sub && subscription_active(sub->expires_at, ctx.now);
    out.auto_renew = sub ? sub->auto_renew : false;
    out.owned = active;
    out.expired = sub != nullptr && !active;
    // Independent of the subscription, so a claimed trial still shows after its period has run
    // out.
    out.trial_claimed = ctx.claimed.contains(id);
    if (sub) out.expires_at = sub->expires_at;
    return out;
}

struct ScheduleItemOut {
    std::optional<std::string> plugin;
    std::string text;
    std::optional<std::string> version;
};
PAGELARK_RECORD(ScheduleItemOut, plugin, text, version)

struct ScheduleBatchOut {
    std::vector<ScheduleItemOut> items;
    std::string month, note;
    std::optional<std::string> status;
    std::string theme;
};
PAGELARK_RECORD(ScheduleBatchOut, items, month, note, status, theme)

struct ScheduleOut {
    std::vector<ScheduleBatchOut> batches;
    std::string note;
};
PAGELARK_RECORD(ScheduleOut, batches, note)

ScheduleOut schedule_out(const bj::object& s) {
    ScheduleOut out;
    for (const auto& b : array_copy(s, "batches")) {
        // A batch without a month is dropped with its items; one that has a month is kept even
        // when no item survives.
        if (!b.is_object() || !b.get_object().contains("month")) continue;
        const auto& bo = b.get_object();
        ScheduleBatchOut batch;
        for (const auto& it : array_copy(bo, "items")) {
            if (!it.is_object()) continue;
            const auto& io = it.get_object();
            // Either member is enough. An item that names only a plug-in gets an empty text.
            if (!io.contains("text") && !io.contains("plugin")) continue;
            batch.items.push_back({string_member(io, "plugin"), text_or(io, "text", ""), string_member(io, "version")});
        }
        batch.month = text_or(bo, "month", "");
        batch.note = text_or(bo, "note", "");
        batch.status = string_member(bo, "status");
        batch.theme = text_or(bo, "theme", "");
        out.batches.push_back(std::move(batch));
    }
    out.note = text_or(s, "note", "");
    return out;
}

struct CategoryOut {
    std::string icon;
    bj::value id;
    std::string name;
};
PAGELARK_RECORD(CategoryOut, icon, id, name)

// The status gate of subscriptions and trials.
void check_plugin_status(const bj::object& entry) {
    // Only these two statuses refuse. An entry with no status or another one passes.
    auto status = string_member(entry, "status");
    if (status == "upcoming") throw conflict("该插件尚未开放");
    if (status == "retired") throw conflict("该插件已下架");
}

// A malformed id is reported like an unknown one and never reaches the registry. The entry is
// returned by value, so it stays the same for the caller across later awaits.
Task<bj::object> registry_entry_or_404(AppState& state, std::string_view plugin_id) {
    std::optional<bj::object> entry;
    if (valid_plugin_id(plugin_id)) entry = co_await find_plugin_entry(state, plugin_id);
    if (!entry) throw not_found("插件不存在");
    co_return std::move(*entry);
}

WallTime plus_days(WallTime t, std::int64_t days) {
    // An end past the last date the column holds is stored as that date.
    const WallTime kLast = make_wall_time(9999, 12, 31, 23, 59, 59);
    // Compared in whole days before multiplying, so a huge duration cannot overflow the seconds.
    // From 9999-12-30 00:00:00 one whole day is left: 1 day gives 9999-12-31 00:00:00, and 2 days
    // give the last date.
    if (days > (kLast - t) / std::chrono::days(1)) return kLast;
    return t + std::chrono::seconds(days * 86'400);
}

bool is_deadlock(const std::exception& e) {
    const auto* db = dynamic_cast<const db::DbError*>(&e);
    return db && db->code() == kDeadlock;
}

// Call it first in a transaction; the locks last until that ends. When there is no subscription
// row yet, the lock on the user row is what makes two requests of the same user wait for each
// other.
Task<std::optional<UserPluginRow>> lock_user_plugin(db::Transaction& tx, CallerId caller, std::string_view plugin_id) {
    // The user row first, then the subscription: every writer takes the two
    // locks in this order, so payments of one user queue instead of
    // deadlocking.
    co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    co_return co_await tx.fetch_optional<UserPluginRow>(
        "SELECT id, expires_at, auto_renew FROM user_plugins WHERE user_id = ? AND plugin_id = ? LIMIT 1 FOR UPDATE",
        caller, plugin_id);
}

}  // namespace

// The end itself is already outside: with an end of 12:00:00 the subscription is active at
// 11:59:59 and not at 12:00:00. Check that a row exists before calling, since an empty end counts
// as active.
bool subscription_active(const db::OptTime& expires_at, WallTime now) noexcept { return !expires_at || now < *expires_at; }

// Reads without a lock, so the answer may be outdated by the time it is used. Code that goes on to
// write has to read again through lock_user_plugin.
Task<std::optional<UserPluginRow>> fetch_user_plugin(Process& state, CallerId caller, std::string_view plugin_id) {
    co_return co_await state.pool.fetch_optional<UserPluginRow>(
        "SELECT id, expires_at, auto_renew FROM user_plugins WHERE user_id = ? AND plugin_id = ? LIMIT 1", caller,
        plugin_id);
}

// Looks only at the subscription and not at the registry, so a retired plug-in stays open to users
// whose subscription still runs.
Task<UserPluginRow> require_plugin_entitlement(Process& state, CallerId caller, std::string_view plugin_id) {
    auto row = co_await fetch_user_plugin(state, caller, plugin_id);
    if (!row || !subscription_active(row->expires_at, now_cst(state.clock))) throw forbidden("未订阅该插件或订阅已过期");
    co_return *row;
}

Task<PluginStore> plugin_store(AppState& state, CallerId caller) {
    auto reg = co_await load_plugin_registry(state);
    CatalogContext ctx;
    ctx.subscriptions = co_await state.pool.fetch_all<StoreSubscription>(
        "SELECT plugin_id, expires_at, auto_renew FROM user_plugins WHERE user_id = ?", caller);
    for (auto& id : co_await state.pool.fetch_all<std::string>(
             "SELECT plugin_id FROM plugin_trial_claims WHERE user_id = ?", caller))
        ctx.claimed.insert(std::move(id));
    ctx.now = now_cst(state.clock);

    // One blocking pass for every entry's archive.
    const auto& root = state.config.plugins->plugin_dist_dir;
    // Captures by reference; reg and root stay alive because the coroutine waits for the pass to
    // finish before it goes on.
    auto find_all = [&reg, &root] {
        std::vector<ArtifactInfo> out;
        for (const auto& e : reg->entries) {
            ArtifactInfo info;
            auto id = string_member(e.get_object(), "id");
            // The id becomes a folder name below root, so it is checked before it is joined to the
            // path.
            if (id && valid_plugin_id(*id)) {
                if (auto a = find_plugin_artifact(root, *id)) {
                    info.file_name = utf8::lossy(a->path.filename().string());
                    std::error_code ec;
                    auto size = std::filesystem::file_size(a->path, ec);
                    // The archive can vanish between the search and this call; the entry then
                    // keeps its name with size 0.
                    info.size = ec ? 0 : size;
                }
            }
            // Added even when nothing was found, because artifacts[i] has to belong to
            // reg->entries[i] in the loop below.
            out.push_back(std::move(info));
        }
        return out;
    };
    auto artifacts = co_await state.runtime.blocking(find_all);

    std::vector<CatalogEntryOut> items;
    items.reserve(reg->entries.size());
    for (std::size_t i = 0; i < reg->entries.size(); ++i)
        items.push_back(build_catalog_entry(reg->entries[i].get_object(), ctx, artifacts[i]));
    std::vector<CategoryOut> categories;
    for (const auto& c : reg->categories) {
        const auto& co = c.get_object();
        categories.push_back({text_or(co, "icon", ""), *member(co, "id"), text_or(co, "name", "")});
    }
    PluginStore out;
    out.items = to_json(items);
    out.categories = to_json(categories);
    out.schedule = reg->schedule ? to_json(schedule_out(*reg->schedule)) : bj::value(nullptr);
    out.trial_days = state.config.plugins->plugin_trial_days;
    auto balance =
        co_await state.pool.fetch_optional<std::int64_t>("SELECT points FROM users WHERE id = ? LIMIT 1", caller);
    // The session may name a user whose row is gone; the listing then fails as a whole.
    if (!balance) throw internal_error("用户不存在");
    out.balance = *balance;
    co_return out;
}

// Lists recorded states only: a plug-in the user never reported is absent, not shown as
// uninstalled.
Task<InstallStates> list_install_state(Process& state, CallerId caller) {
    auto items = co_await state.pool.fetch_all<InstallState>(
        "SELECT plugin_id, installed, updated_at FROM user_plugin_installs WHERE user_id = ?", caller);
    co_return InstallStates{std::move(items)};
}

// With bootstrap set, a state that is already recorded wins and is returned unchanged; the given
// one is stored only when there is no row yet.
Task<InstallState> put_install_state(AppState& state, CallerId caller, std::string_view plugin_id, InstallStateIn in) {
    const bool installed = in.installed, bootstrap = in.bootstrap;
    auto entry = co_await registry_entry_or_404(state, plugin_id);
    auto existing = co_await state.pool.fetch_optional(
        "SELECT id FROM user_plugin_installs WHERE user_id = ? AND plugin_id = ? LIMIT 1", caller, plugin_id);
    if (existing) {
        if (!bootstrap)
            co_await state.pool.execute(
                "UPDATE user_plugin_installs SET installed = ?, updated_at = NOW() WHERE user_id = ? AND plugin_id = ?",
                installed, caller, plugin_id);
    } else {
        // Checked only when a row would be created; one that already exists can still be updated.
        if (kind_is_download(entry)) throw bad_request("下载类插件不记录安装状态");
        auto res = co_await state.pool.execute(
            "INSERT IGNORE INTO user_plugin_installs (user_id, plugin_id, installed, created_at, updated_at) VALUES (?, "
            "?, ?, NOW(), NOW())",
            caller, plugin_id, installed);
        // Two first requests can both find no row. IGNORE turns the loser's duplicate key into
        // zero affected rows, which is answered as a conflict instead of a database error.
        if (res.rows_affected == 0) throw conflict("安装状态已被其他请求更新，请重试");
    }
    // Read back because updated_at comes from the database's own clock, and because a bootstrap
    // request may have left other values in place.
    auto row = co_await state.pool.fetch_optional<InstallState>(
        "SELECT installed, plugin_id, updated_at FROM user_plugin_installs WHERE user_id = ? AND plugin_id = ? LIMIT 1",
        caller, plugin_id);
    if (!row) throw internal_error("安装状态写入后读不到");
    row->plugin_id = plugin_id;
    co_return std::move(*row);
}

Task<Entitlement> plugin_entitlement(AppState& state, CallerId caller, std::string_view plugin_id) {
    co_await registry_entry_or_404(state, plugin_id);
    auto row = co_await fetch_user_plugin(state, caller, plugin_id);
    // The flag is needed beside the date: an empty date goes with true for an unlimited
    // subscription and with false for none at all.
    co_return Entitlement{row && subscription_active(row->expires_at, now_cst(state.clock)),
                          row ? row->expires_at : std::nullopt, std::string(plugin_id)};
}

// A priced plug-in costs points and adds its duration; a free one is stored without an end and
// needs no duration.
Task<Subscription> subscribe_plugin(AppState& state, CallerId caller, std::string_view plugin_id) {
    auto entry = co_await registry_entry_or_404(state, plugin_id);
    check_plugin_status(entry);
    auto price = int_member(entry, "price").value_or(0);
    auto days = int_member(entry, "duration_days").value_or(0);
    if (price > 0 && days <= 0) throw conflict("该插件未配置订阅时长");
    // The balance is a 32-bit column: a larger price can never be paid.
    if (price > std::numeric_limits<std::int32_t>::max()) throw conflict("积分不足");

    db::OptTime end;
    // Runs at most twice: a deadlock on the first attempt starts again with a new transaction, and
    // other errors or a second deadlock go to the caller.
    for (int attempt = 0;; ++attempt) {
        try {
            auto tx = co_await state.pool.begin();
            auto row = co_await lock_user_plugin(tx, caller, plugin_id);
            // Taken after the locks, so time spent waiting for another payment is not counted
            // against the new period.
            auto now = now_cst(state.clock);
            // A failed first attempt may have left a value here.
            end.reset();
            if (price > 0) {
                // Test and deduction are one statement, so the balance cannot go below zero: 50
                // points against a price of 80 match no row and nothing is taken.
                auto paid = co_await tx.execute(
                    "UPDATE users SET points = points - ?, updated_at = NOW() WHERE id = ? AND points >= ?", price,
                    caller, price);
                if (paid.rows_affected == 0) throw conflict("积分不足");
                // Paying early loses no days: on 1 March with an end of 10 March, 30 days lead to
                // 9 April. A lapsed subscription starts again from now.
                WallTime base = row && row->expires_at && *row->expires_at > now ? *row->expires_at : now;
                end = plus_days(base, days);
            }
            if (!row) {
                auto res = co_await tx.execute(
                    "INSERT INTO user_plugins (user_id, plugin_id, expires_at, auto_renew, created_at, updated_at) "
                    "VALUES (?, ?, ?, 0, NOW(), NOW())",
                    caller, plugin_id, end);
                if (res.rows_affected == 0) throw conflict("订阅状态已被其他请求更新，请重试");
            } else {
                // A repeated subscription also switches auto-renewal off; set_auto_renew turns it
                // on again.
                co_await tx.execute("UPDATE user_plugins SET expires_at = ?, auto_renew = ?, updated_at = NOW() WHERE id = ?",
                                    end, false, row->id);
            }
            // Logged as a negative amount, -80 for a price of 80, in the transaction that takes
            // the points, so log and balance change together. Free subscriptions leave no entry.
            if (price > 0)
                co_await tx.execute(
                    "INSERT INTO point_logs (user_id, amount, reason, plugin_id, created_at) VALUES (?, ?, "
                    "'plugin_subscribe', ?, NOW())",
                    caller, -price, plugin_id);
            co_await tx.commit();
            break;
        } catch (const db::DbError& e) {
            // Two first subscriptions of neighbouring new users can meet on a
            // gap lock; the loser runs once more.
            if (attempt > 0 || !is_deadlock(e)) throw;
        }
    }
    // Has to follow the commit: a reader in between could otherwise fill the cache again with the
    // old points.
    invalidate_user_cache(state, caller);
    // Read outside the transaction, so it can already include a later change to the points.
    auto balance = co_await state.pool.fetch_one<std::int64_t>("SELECT points FROM users WHERE id = ? LIMIT 1", caller);
    co_return Subscription{balance, end, std::string(plugin_id)};
}

Task<AutoRenew> set_auto_renew(AppState& state, CallerId caller, std::string_view plugin_id, AutoRenewIn in) {
    const bool enabled = in.enabled;
    std::optional<bj::object> entry;
    // Needed for switching on only, so renewal can be switched off even for a plug-in that has
    // left the registry. Looked up before the transaction so that no locks are held meanwhile.
    if (enabled && valid_plugin_id(plugin_id)) entry = co_await find_plugin_entry(state, plugin_id);
    auto tx = co_await state.pool.begin();
    auto row = co_await lock_user_plugin(tx, caller, plugin_id);
    if (!row) throw conflict("没有可设置的订阅");
    if (enabled) {
        bool ok = entry.has_value();
        if (ok) {
            auto status = string_member(*entry, "status");
            auto days = int_member(*entry, "duration_days");
            auto price = int_member(*entry, "price");
            // Renewal needs something to pay and a period to add, so price and duration must both
            // be above zero, and a subscription without an end has nothing to renew.
            ok = status != "upcoming" && status != "retired" && days && *days > 0 && price && *price > 0 &&
                 row->expires_at.has_value();
        }
        if (!ok) throw conflict("该插件不可自动续费");
    }
    co_await tx.execute("UPDATE user_plugins SET auto_renew = ?, updated_at = NOW() WHERE id = ?", enabled, row->id);
    co_await tx.commit();
    co_return AutoRenew{enabled, std::string(plugin_id)};
}

Task<Trial> claim_trial(AppState& state, CallerId caller, std::string_view plugin_id) {
    auto entry = co_await registry_entry_or_404(state, plugin_id);
    check_plugin_status(entry);
    const auto days = state.config.plugins->plugin_trial_days;
    if (days <= 0) throw conflict("免费体验暂未开放");
    // This check and the next answer the common refusals without taking locks. They decide nothing
    // for good: both conditions are tested again inside the transaction.
    if (co_await state.pool.fetch_optional(
            "SELECT id FROM plugin_trial_claims WHERE user_id = ? AND plugin_id = ? LIMIT 1", caller, plugin_id))
        throw conflict("该插件的免费体验已领取过");
    if (auto row = co_await fetch_user_plugin(state, caller, plugin_id);
        row && subscription_active(row->expires_at, now_cst(state.clock)))
        throw conflict("该插件已有有效订阅");

    WallTime end{};
    for (int attempt = 0;; ++attempt) {
        try {
            auto tx = co_await state.pool.begin();
            // A payment that landed since the check above is seen here, so a
            // trial never shortens a paid period.
            auto row = co_await lock_user_plugin(tx, caller, plugin_id);
            if (row && subscription_active(row->expires_at, now_cst(state.clock))) throw conflict("该插件已有有效订阅");
            auto claim = co_await tx.execute(
                "INSERT IGNORE INTO plugin_trial_claims (user_id, plugin_id, claimed_at) VALUES (?, ?, NOW())", caller,
                plugin_id);
            // Of two simultaneous claims only one inserts the row; the other affects none and is
            // refused. The claim is committed together with the period it grants, so it is not
            // used up without one.
            if (claim.rows_affected == 0) throw conflict("该插件的免费体验已领取过");
            end = plus_days(now_cst(state.clock), days);
            // An existing row has lapsed by this point, so its end is replaced, not extended: 7
            // days from 2 May 10:00 give 9 May 10:00. Its auto_renew is left as it was.
            co_await tx.execute(
                "INSERT INTO user_plugins (user_id, plugin_id, expires_at, auto_renew, created_at, updated_at) VALUES (?, "
                "?, ?, 0, NOW(), NOW()) ON DUPLICATE KEY UPDATE expires_at = VALUES(expires_at), updated_at = NOW()",
                caller, plugin_id, end);
            co_await tx.commit();
            break;
        } catch (const db::DbError& e) {
            // The deadlock's rollback also removed the claim row, so the second attempt does not
            // mistake it for an earlier trial.
            if (attempt > 0 || !is_deadlock(e)) throw;
        }
    }
    // The user cache is left alone here, since a trial changes nothing in the users table.
    co_return Trial{days, end, std::string(plugin_id)};
}

}  // namespace pagelark::services::plugins
