/*
 * Keeps the state a note had before an overwrite and thins out its older versions in the same
 * call. Both overloads lead to write_version, which returns early when nothing changes or the last
 * version is too recent. Otherwise it inserts the old title and text, lists the note's versions
 * and deletes those kept by neither of two rules: the newest by id, and the newest of each recent
 * day. On the pool a failing statement is skipped; on a caller's executor its error reaches the
 * caller.
 */
#include "services/notes/note_versions.hpp"

#include <chrono>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "core/time.hpp"
#include "db/sql_text.hpp"
#include "process.hpp"

namespace pagelark::services {

namespace {

// Runs one step; with `tolerant` a database error only skips it.
template <class T>
Task<std::optional<T>> step(Task<T> task, bool tolerant) {
    if (!tolerant) co_return co_await std::move(task);
    try {
        co_return co_await std::move(task);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

Task<void> write_version(Process& state, db::Executor& ex, const db::NoteRow& row,
                         const std::optional<std::string>& new_title, const std::optional<std::string>& new_content,
                         std::string_view reason, bool force, bool tolerant) {
    const std::string stored_content = row.content.value_or("");
    bool title_changed = new_title && *new_title != row.title;
    bool content_changed = new_content && *new_content != stored_content;
    // Holds for forced calls too: a save that leaves title and text as stored adds no version and
    // prunes nothing.
    if (!title_changed && !content_changed) co_return;

    // The settable clock decides both the stamp and the interval, so the two
    // never disagree (tests move it instead of sleeping).
    WallTime now = now_cst_secs(state.clock);
    if (!force) {
        auto last = co_await step(ex.fetch_optional<std::optional<db::DateTime>>(
                                      "SELECT created_at FROM note_versions WHERE note_id = ? ORDER BY id DESC LIMIT 1",
                                      row.id),
                                  tolerant);
        // Three layers to pass: the step did not fail, a version exists, and its created_at is
        // set. If one is missing, the interval does not apply.
        if (last && *last && **last) {
            auto age = std::chrono::duration_cast<std::chrono::seconds>(now - (**last)->to_local()).count();
            // At 299 s since the last version the call ends here, pruning included; at 300 s it
            // goes on.
            if (age < kVersionIntervalSeconds) co_return;
        }
    }
    co_await step(ex.execute("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) "
                             "VALUES (?, ?, ?, ?, ?, ?)",
                             row.id, row.user_id.value_or(0), row.title, stored_content, reason, now),
                  tolerant);

    auto listed = co_await step(ex.fetch_all<std::tuple<std::int64_t, std::optional<db::DateTime>>>(
                                    "SELECT id, created_at FROM note_versions WHERE note_id = ? ORDER BY id DESC", row.id),
                                tolerant);
    if (!listed) co_return;
    auto& rows = *listed;
    if (rows.size() <= kVersionsKept) co_return;
    std::set<std::int64_t> keep;
    for (std::size_t i = 0; i < kVersionsKept; ++i) keep.insert(std::get<0>(rows[i]));
    auto today = std::chrono::floor<std::chrono::days>(now);
    // Counted in whole days: on day 200 the cutoff is day 80, and the newest version of day 80
    // itself is still kept.
    db::Date cutoff = db::DateTime::from_local(today - std::chrono::days(kVersionDailyDays)).date();
    std::map<db::Date, std::int64_t> newest_of_day;
    // A new day's slot starts at 0, so max leaves that day's highest id. Versions without
    // created_at get no slot and last only while among the newest 30.
    for (const auto& [id, created] : rows) {
        if (!created) continue;
        auto& slot = newest_of_day[created->date()];
        slot = std::max(slot, id);
    }
    for (const auto& [day, id] : newest_of_day)
        if (day >= cutoff) keep.insert(id);
    // With 40 versions all made today, the day's newest is already among the 30 kept, so 10 ids
    // are collected.
    db::Params params;
    for (const auto& [id, created] : rows)
        if (!keep.contains(id)) params.emplace_back(id);
    if (params.empty()) co_return;
    auto sql = "DELETE FROM note_versions WHERE id IN (" + db::placeholders(params.size()) + ")";
    co_await step(ex.execute(sql, std::move(params)), tolerant);
}

}  // namespace

Task<void> save_note_version(Process& state, const db::NoteRow& row, const std::optional<std::string>& new_title,
                             const std::optional<std::string>& new_content, std::string_view reason, bool force) {
    co_await write_version(state, state.pool, row, new_title, new_content, reason, force, true);
}

Task<void> save_note_version(Process& state, db::Executor& ex, const db::NoteRow& row,
                             const std::optional<std::string>& new_title, const std::optional<std::string>& new_content,
                             std::string_view reason, bool force) {
    co_await write_version(state, ex, row, new_title, new_content, reason, force, false);
}

}  // namespace pagelark::services
