/*
 * Empties one user's library through the executor it is given. Notes and their child rows are
 * deleted by the ids passed in; the other rows are found by user id, either directly or by first
 * reading the ids of their parents. Dependent rows go before their parents, because the parent ids
 * are what leads to them. Nothing here commits, so whether the deletes stand is up to the owner of
 * the executor.
 */
#include <array>

#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "services/backup/restore_preview.hpp"
#include "services/backup/restore_steps.hpp"
#include "services/notes/note_lookup.hpp"

namespace pagelark::services::backup {

namespace {

// A note's links go by their keys (link_notes_to_categories), so that the
// gap past them, where other users' new links go in, is not locked.
constexpr std::array<std::string_view, 6> kNoteChildTables = {
    "note_versions", "note_comments", "reading_status", "reading_completions", "reading_wrapups", "reading_plans",
};

// Cleared by user_id alone, so a table belongs here only if it has that column.
constexpr std::array<std::string_view, 8> kUserTables = {
    "review_logs", "words", "vocab_entries", "vocab_occurrences", "study_logs", "note_source_snapshots",
    "version_backups", "note_word_counts",
};

}  // namespace

// Works in chunks of kRestoreChunk: 1200 ids become three statements of 500, 500 and 200, and an
// empty list runs none. The user is not checked, so the ids must already be known to be the right
// user's. Table and column are joined into the SQL text, since placeholders can stand only for
// values; pass names fixed in code.
Task<void> delete_rows_by_ids(db::Executor& tx, std::string_view table, std::string_view column,
                              const std::vector<std::int64_t>& ids) {
    for (std::size_t start = 0; start < ids.size(); start += kRestoreChunk) {
        std::size_t n = std::min(kRestoreChunk, ids.size() - start);
        db::Params params(ids.begin() + static_cast<std::ptrdiff_t>(start),
                          ids.begin() + static_cast<std::ptrdiff_t>(start + n));
        co_await tx.execute("DELETE FROM " + std::string(table) + " WHERE " + std::string(column) + " IN (" +
                                db::placeholders(n) + ")",
                            std::move(params));
    }
}

Task<void> clear_user_library(db::Executor& tx, CallerId caller, const std::vector<NoteId>& notes) {
    const auto note_ids = id_numbers(notes);
    co_await link_notes_to_categories(tx, notes, {});
    for (auto table : kNoteChildTables) co_await delete_rows_by_ids(tx, table, "note_id", note_ids);

    // Schedules are deleted by habit id, so the ids are read while the habits still exist. They
    // are strings, which delete_rows_by_ids does not take, hence the separate loop.
    auto habit_ids = co_await tx.fetch_all<std::string>("SELECT id FROM habits WHERE user_id = ?", caller);
    for (std::size_t start = 0; start < habit_ids.size(); start += kRestoreChunk) {
        std::size_t n = std::min(kRestoreChunk, habit_ids.size() - start);
        db::Params params(habit_ids.begin() + static_cast<std::ptrdiff_t>(start),
                          habit_ids.begin() + static_cast<std::ptrdiff_t>(start + n));
        co_await tx.execute("DELETE FROM habit_schedules WHERE habit_id IN (" + db::placeholders(n) + ")",
                            std::move(params));
    }
    co_await tx.execute("DELETE FROM habit_days WHERE user_id = ?", caller);
    co_await tx.execute("DELETE FROM habits WHERE user_id = ?", caller);

    // Has to run before the kUserTables loop, which deletes words: afterwards no ids would be left
    // to find word_senses by.
    auto word_ids = co_await tx.fetch_all<std::int64_t>("SELECT id FROM words WHERE user_id = ?", caller);
    co_await delete_rows_by_ids(tx, "word_senses", "word_id", word_ids);
    for (auto table : kUserTables)
        co_await tx.execute("DELETE FROM " + std::string(table) + " WHERE user_id = ?", caller);

    auto keys = co_await tx.fetch_all<std::string>("SELECT `key` FROM user_data WHERE user_id = ?", caller);
    // Only plugin_ keys stay in the list to be deleted; other user_data rows survive the clear.
    std::erase_if(keys, [](const std::string& k) { return !k.starts_with("plugin_"); });
    for (std::size_t start = 0; start < keys.size(); start += kRestoreChunk) {
        std::size_t n = std::min(kRestoreChunk, keys.size() - start);
        db::Params params;
        params.emplace_back(caller);
        for (std::size_t i = 0; i < n; ++i) params.emplace_back(keys[start + i]);
        co_await tx.execute("DELETE FROM user_data WHERE user_id = ? AND `key` IN (" + db::placeholders(n) + ")",
                            std::move(params));
    }

    // By the ids locked in their turns: a scan of the owner's index would lock other rows, in its own order.
    co_await delete_rows_by_ids(tx, "notes", "id", note_ids);
    co_await tx.execute("DELETE FROM categories WHERE user_id = ?", caller);
    co_await tx.execute("DELETE FROM user_settings WHERE user_id = ?", caller);
}

}  // namespace pagelark::services::backup
