/*
 * Stores, lists and fetches a user's version backups in the version_backups table, with a shared
 * in-memory cache of text lengths. Saving skips entries whose ref and time are already stored,
 * inserts the rest in one transaction, then prunes each ref it was given. Listing takes lengths
 * from the cache and asks the database for the others, adding them to the cache. Rows here are
 * inserted and deleted but never updated, so a cached length stays right for its id.
 */
#include "services/version_backups/version_backups.hpp"

#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/py_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "services/version_backups/version_backups_state.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

constexpr std::int64_t kKeepNewest = 30;
constexpr std::size_t kSizeCacheCap = 200000;

// At the cap the whole cache is emptied instead of evicting single entries. That costs only a
// recount, since listing looks up missing lengths again.
void remember_size(AppState& state, VersionBackupId backup, std::int64_t chars) {
    if (state.version_backups->content_sizes.size() >= kSizeCacheCap) state.version_backups->content_sizes.clear();
    state.version_backups->content_sizes.insert(backup, chars);
}

// A row goes only if it is both outside the 30 highest ids and has a snap_at more than 30 days
// old. With 35 rows, the five lowest ids are candidates, and those with a recent snap_at stay.
// Returns the number of ids chosen for deletion.
Task<std::int64_t> prune_ref(Process& state, CallerId caller, const std::string& ref) {
    auto rows = co_await state.pool.fetch_all<std::tuple<std::int64_t, db::DateTime>>(
        "SELECT id, snap_at FROM version_backups WHERE user_id = ? AND ref = ? ORDER BY id DESC", caller, ref);
    if (static_cast<std::int64_t>(rows.size()) <= kKeepNewest) co_return 0;
    auto cutoff = db::DateTime::from_local(now_cst(state.clock) - std::chrono::days(30));
    db::Params ids;
    for (std::size_t i = kKeepNewest; i < rows.size(); ++i)
        if (std::get<1>(rows[i]) < cutoff) ids.emplace_back(std::get<0>(rows[i]));
    if (ids.empty()) co_return 0;
    auto n = static_cast<std::int64_t>(ids.size());
    // The ids were just read under this caller's user_id, so the statement does not repeat that
    // condition.
    co_await state.pool.execute("DELETE FROM version_backups WHERE id IN (" + db::placeholders(ids.size()) + ")", ids);
    co_return n;
}

}  // namespace

// Builds an IN list from the refs, so it expects at least one item; the body reader asks for 1 to
// 200.
Task<BackupSaveResult> save_version_backups(AppState& state, CallerId caller, VersionBackupsIn in) {
    std::vector<VersionBackupItem> items = std::move(in.items);
    std::vector<std::string> refs;
    std::set<std::string> seen;
    for (const auto& item : items)
        if (seen.insert(item.ref).second) refs.push_back(item.ref);

    db::Params ref_params;
    for (const auto& r : refs) ref_params.emplace_back(r);
    auto existing = co_await state.pool.fetch_all<std::tuple<std::string, db::DateTime>>(
        "SELECT ref, snap_at FROM version_backups WHERE user_id = ? AND ref IN (" + db::placeholders(refs.size()) + ")",
        caller, ref_params);
    // Exact comparison of times works because the body reader keeps whole seconds only.
    std::set<std::pair<std::string, db::DateTime>> have;
    for (auto& [ref, at] : existing) have.emplace(std::move(ref), at);

    BackupSaveResult result;
    // Holds pointers into items, which therefore must not be changed or moved until the inserts
    // are done.
    std::vector<const VersionBackupItem*> kept;
    for (const auto& item : items)
        if (!have.contains({item.ref, item.snap_at})) kept.push_back(&item);
    if (!kept.empty()) {
        auto tx = co_await state.pool.begin();
        std::vector<std::pair<VersionBackupId, std::int64_t>> sizes;
        for (const auto* item : kept) {
            auto r = co_await tx.execute(
                "INSERT INTO version_backups (user_id, ref, title, content, snap_at, uploaded_at) VALUES (?, ?, ?, ?, ?, "
                "NOW())",
                caller, item->ref, item->title, item->content, item->snap_at);
            sizes.emplace_back(VersionBackupId{static_cast<std::int64_t>(r.last_insert_id)},
                               static_cast<std::int64_t>(utf8::char_count(item->content)));
        }
        co_await tx.commit();
        // Runs only after the commit, so an insert that throws leaves no lengths cached for rows
        // that were not stored.
        for (auto [id, chars] : sizes) remember_size(state, id, chars);
    }
    // With five items of which two are already stored, saved is 3 and skipped is 2.
    result.saved = static_cast<std::int64_t>(kept.size());
    result.skipped = static_cast<std::int64_t>(items.size()) - result.saved;
    // Comes after the commit so that the new rows count towards the 30 kept. It runs for every
    // distinct ref, even when nothing was inserted.
    for (const auto& ref : refs) result.pruned += co_await prune_ref(state, caller, ref);
    co_return result;
}

Task<VersionBackupList> list_version_backups(AppState& state, CallerId caller, BackupRefQuery query) {
    const std::string ref = std::move(query.ref);
    auto rows = co_await state.pool.fetch_all<VersionBackupHead>(
        "SELECT id, ref, title, 0 AS content_size, snap_at FROM version_backups WHERE user_id = ? AND ref = ? ORDER BY snap_at DESC, id DESC "
        "LIMIT 200",
        caller, ref);
    // Sizes not known yet are counted by the database: the texts never leave it.
    std::unordered_map<std::int64_t, std::int64_t> sizes;
    db::Params missing;
    for (const auto& row : rows) {
        auto id = row.id;
        if (auto n = state.version_backups->content_sizes.get(VersionBackupId{id}))
            sizes.emplace(id, *n);
        else
            missing.emplace_back(id);
    }
    if (!missing.empty()) {
        // CHAR_LENGTH counts characters, not bytes, to agree with the char_count used on saving.
        auto counted = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::int64_t>>(
            "SELECT id, CHAR_LENGTH(content) FROM version_backups WHERE user_id = ? AND id IN (" +
                db::placeholders(missing.size()) + ")",
            caller, missing);
        for (auto [id, n] : counted) {
            sizes.emplace(id, n);
            remember_size(state, VersionBackupId{id}, n);
        }
    }
    VersionBackupList out;
    out.items.reserve(rows.size());
    for (auto& row : rows) {
        auto size = sizes.find(row.id);
        if (size == sizes.end()) continue;  // removed between the two reads
        row.content_size = size->second;
        out.items.push_back(std::move(row));
    }
    co_return out;
}

// The user_id condition gives another user's backup the same answer as an id that does not exist.
// The 0 in the query only fills the record's field until the length is counted from the loaded
// text.
Task<VersionBackupOut> get_version_backup(Process& state, CallerId caller, VersionBackupId id) {
    constexpr std::string_view kGone = "云端备份不存在（可能已被留存策略清理）";
    auto row = co_await state.pool.fetch_optional<VersionBackupOut>(
        "SELECT id, ref, title, content, 0 AS content_size, snap_at FROM version_backups WHERE id = ? AND user_id = ?",
        id, caller);
    if (!row) throw not_found(kGone);
    row->content_size = static_cast<std::int64_t>(utf8::char_count(row->content));
    co_return std::move(*row);
}

}  // namespace pagelark::services
