/*
 * Runs one user's backup and keeps its state in the user_backups row. A run claims the row by
 * setting `running`, uploads the package, then records the outcome, which clears the flag and adds
 * a history entry. Manual requests and the scheduler tick share this path and differ in the
 * trigger text and in who supplies the remote factory. The flag in the database is the lock
 * between them, so nothing may upload without a successful claim.
 */
#include "services/user_backup/user_backup_run.hpp"

#include "core/log.hpp"
#include "core/record.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "services/backup/package_json.hpp"
#include "services/fetch/guard.hpp"
#include "services/user_backup/user_backup_config.hpp"
#include "services/user_backup/user_backup_settings.hpp"
#include "services/user_backup/webdav_client.hpp"
#include "state.hpp"

namespace pagelark::services::user_backup {

namespace {

spdlog::logger& logger() { return log::get("pagelark_backend::services::user_backup"); }

// A flag this old belongs to a run that died with its process.
constexpr std::string_view kLiveFlag = "running = 1 AND updated_at >= NOW() - INTERVAL 6 HOUR";

// The three empty members are the file name, size and note count, which only a successful run has.
UserBackupRunSummary failed(std::string text) { return {false, std::move(text), std::nullopt, std::nullopt, std::nullopt}; }

// One line of the row's history, newest first in the stored list.
struct UserBackupHistoryEntry {
    std::string at;
    PyValue counts;  // by kind, keys sorted; null for a failed run
    std::optional<std::string> error;
    std::optional<std::int64_t> notes;
    bool ok = false;
    std::optional<std::uint64_t> size;
    std::string trigger;
};
PAGELARK_RECORD(UserBackupHistoryEntry, at, counts, error, notes, ok, size, trigger)

}  // namespace

// A flag older than six hours reads as not running, and so does a user without a row, as the count
// is then 0.
Task<bool> user_backup_running(Process& state, CallerId caller) {
    auto live = co_await state.pool.fetch_optional<std::int64_t>(
        "SELECT COUNT(*) FROM user_backups WHERE user_id = ? AND " + std::string(kLiveFlag), caller);
    co_return live && *live > 0;
}

// Reads the history, changes it and writes it back without a transaction, relying on the claim
// made by run_user_backup to keep other runs out. Without a row there is nothing to update and the
// result is dropped.
Task<void> record_user_backup_result(Process& state, CallerId caller, std::string_view trigger,
                                     const std::variant<backup::UserBackupOutcome, std::string>& outcome) {
    auto row = co_await load_user_backup_config(state, caller);
    if (!row) co_return;
    const WallTime now = now_cst_secs(state.clock);
    PyValue::Array history;
    std::string text = row->last_history.value_or("");
    if (text.empty()) text = "[]";
    // Stored text that does not parse, or is not an array, starts a fresh history instead of
    // failing the record.
    if (auto parsed = backup::parse_package_value(text); parsed && parsed->is_arr()) history = parsed->as_arr();

    const auto* ok = std::get_if<backup::UserBackupOutcome>(&outcome);
    std::string error = ok ? std::string() : std::get<std::string>(outcome);
    if (!ok && error.empty()) error = "未知错误";
    PyValue counts;
    if (ok) {
        // Set even if no counts follow, so a successful run stores an empty object and stays
        // distinct from the null of a failed one.
        counts = PyValue::object();
        for (const auto& [k, v] : ok->counts.entries()) counts.append(k, v);
        std::stable_sort(counts.as_obj().begin(), counts.as_obj().end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // The history keeps the first 200 characters of an error; the last_error column below gets up
    // to 500.
    UserBackupHistoryEntry entry{format_datetime(now),
                                 std::move(counts),
                                 ok ? std::nullopt : std::optional<std::string>(utf8::take_chars(error, 200)),
                                 ok ? std::optional<std::int64_t>(ok->note_count) : std::nullopt,
                                 ok != nullptr,
                                 ok ? std::optional<std::uint64_t>(ok->size) : std::nullopt,
                                 std::string(trigger)};
    history.insert(history.begin(), pagelark::to_py(entry));
    // The new entry went in at the front, so the cut removes the oldest ones.
    if (history.size() > kHistoryEntries) history.resize(kHistoryEntries);
    const std::string history_text = py_json_text(PyValue(std::move(history)), PyJsonStyle::Compact);
    // Either statement clears `running` together with the result, so no reader sees a finished run
    // still marked as live. A failure leaves the time, size and note count of the last success
    // untouched.
    if (ok) {
        co_await state.pool.execute(
            "UPDATE user_backups SET running = 0, last_run_at = ?, last_status = 'success', last_error = NULL, "
            "last_success_at = ?, last_size = ?, last_note_count = ?, last_history = ?, updated_at = NOW() "
            "WHERE user_id = ?",
            now, now, ok->size, ok->note_count, history_text, caller);
    } else {
        co_await state.pool.execute(
            "UPDATE user_backups SET running = 0, last_run_at = ?, last_status = 'failed', last_error = ?, "
            "last_history = ?, updated_at = NOW() WHERE user_id = ?",
            now, std::string(utf8::take_chars(error, 500)), history_text, caller);
    }
}

// Reports failures in the summary; the checks before the claim return without writing to the row
// or its history.
Task<UserBackupRunSummary> run_user_backup(AppState& state, CallerId caller, std::string_view trigger,
                              const backup::BackupRemoteFactory& connect) {
    std::optional<UserBackupConfig> row;
    bool load_failed = false;
    try {
        row = co_await load_user_backup_config(state, caller);
    } catch (const std::exception&) {
        load_failed = true;
    }
    if (load_failed || !row) co_return failed("尚未配置备份");
    if (utf8::trim(row->webdav_url, true).empty()) co_return failed("尚未配置 WebDAV 服务器");

    std::uint64_t claimed = 0;
    try {
        // Test and claim are one statement, so of two simultaneous requests only one changes the
        // row and the other sees 0 rows affected. Setting updated_at starts the six hours after
        // which the claim counts as dead.
        auto r = co_await state.pool.execute(
            "UPDATE user_backups SET running = 1, updated_at = NOW() WHERE user_id = ? AND NOT (" +
                std::string(kLiveFlag) + ")",
            caller);
        claimed = r.rows_affected;
    } catch (const std::exception&) {
        // A database error counts as no claim, so no upload starts without the lock.
        claimed = 0;
    }
    if (claimed == 0) co_return failed("已有备份任务在运行");

    auto outcome = co_await backup::upload_user_backup(state, row->run_config(), connect);
    try {
        co_await record_user_backup_result(state, caller, trigger, outcome);
    } catch (const std::exception& e) {
        // A failed write is only logged, because the upload's own outcome still has to reach the
        // caller.
        logger().error("database error: {}", e.what());
    }
    if (auto* err = std::get_if<std::string>(&outcome)) co_return failed(*err);
    const auto& done = std::get<backup::UserBackupOutcome>(outcome);
    co_return UserBackupRunSummary{true, std::nullopt, done.file_name, done.size, done.note_count};
}

// Decides from the row and the given time alone. With hour 3, 02:59 is too early and 03:00 is due;
// a day's missed start is made up later, since 15:00 also passes.
bool user_backup_due(const UserBackupConfig& row, WallTime now, std::int64_t hour) {
    const auto today = std::chrono::floor<std::chrono::days>(now);
    // Any success today counts, so a manual run also covers the day's automatic one.
    if (row.last_success_at &&
        std::chrono::floor<std::chrono::days>(row.last_success_at->to_local()) == today)
        return false;
    const auto now_hour = std::chrono::duration_cast<std::chrono::hours>(now - today).count();
    if (now_hour < hour) return false;
    // Without this pause a failing server would be tried again on each tick for the rest of the
    // day.
    if (row.last_status && *row.last_status == "failed" && row.last_run_at) {
        auto since = std::chrono::duration_cast<std::chrono::seconds>(now - row.last_run_at->to_local());
        if (since < kFailedRunBackoff) return false;
    }
    return true;
}

Task<void> user_backup_scheduler_tick(AppState& state, backup::BackupRemoteFactory connect) {
    // Read once, so all rows are judged by the time the tick began, however long the earlier
    // backups take.
    const WallTime now = now_cst(state.clock);
    std::vector<std::tuple<std::int64_t, bool, std::int64_t>> candidates;
    try {
        // An hour that is null or 0 becomes 3; a stored 5 stays 5.
        candidates = co_await state.pool.fetch_all<std::tuple<std::int64_t, bool, std::int64_t>>(
            "SELECT user_id, running, COALESCE(NULLIF(schedule_hour, 0), 3) FROM user_backups "
            "WHERE auto_enabled = 1 AND webdav_url <> ''");
    } catch (const std::exception& e) {
        throw db_error_to_internal(e);
    }
    for (const auto& [user_id, running, hour] : candidates) {
        if (running) continue;
        std::optional<UserBackupConfig> row;
        try {
            // Loaded again for each user, as backups run one after another and the candidate list
            // may be old by then.
            row = co_await load_user_backup_config(state, CallerId{user_id});
        } catch (const std::exception& e) {
            throw db_error_to_internal(e);
        }
        if (!row || !user_backup_due(*row, now, hour)) continue;
        // The summary is not needed here: a failed upload is kept in the row, where the next
        // tick's due check finds it.
        co_await run_user_backup(state, CallerId{user_id}, "auto", connect);
    }
}

Task<void> run_requested_user_backup(AppState& state, CallerId caller) {
    try {
        // No client-gone event is attached, so the backup goes on after the request has ended.
        // `connect` is passed by reference and stays in this frame until the run is over.
        auto connect = webdav_remote_factory(*state.fetch_guard, fetch::FetchCaller::user(caller),
                                             fetch::InternalAllowance::parse(state.config.user_backup->webdav_allowed_hosts));
        co_await run_user_backup(state, caller, "manual", connect);
    } catch (const std::exception&) {
        // The run records its own failures in the row.
    }
}

}  // namespace pagelark::services::user_backup
