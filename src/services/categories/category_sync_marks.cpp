/*
 * Keeps the sync marks a category change still owes as rows: a batch_operations entry for the
 * change and one batch_operation_items row per unmarked note. The change's own transaction inserts
 * them through record_owed_sync_marks, and mark_owed_notes takes notes out as their groups are
 * marked. finish_owed_sync_marks goes through the entries that remain, and OwedSyncMarks runs it
 * in the background. A mark and the removal of its item share a transaction, so an interrupted
 * write leaves the note listed. The entry row goes last, once no item refers to it.
 */
#include "services/categories/category_sync_marks.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iterator>
#include <string>
#include <tuple>

#include "core/log.hpp"
#include "db/sql_text.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/categories/categories_state.hpp"
#include "services/notes/note_stamp.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

// Item rows written by one statement.
constexpr std::size_t kItemRows = 1000;

spdlog::logger& marks_log() { return log::get("pagelark_backend::services::categories"); }

db::Params id_params(const std::vector<NoteId>& ids) {
    db::Params out;
    out.reserve(ids.size());
    for (auto id : ids) out.emplace_back(id);
    return out;
}

// Deletes in slices of at most kItemRows ids, so 2500 notes take statements of 1000, 1000 and 500.
// An empty list runs none, since an IN list without placeholders would not be valid SQL.
Task<void> clear_items(db::Executor& db, BatchOperationId entry, const std::vector<NoteId>& notes) {
    for (std::size_t i = 0; i < notes.size(); i += kItemRows) {
        const std::vector<NoteId> part(notes.begin() + static_cast<std::ptrdiff_t>(i),
                                       notes.begin() + static_cast<std::ptrdiff_t>(std::min(notes.size(), i + kItemRows)));
        co_await db.execute("DELETE FROM batch_operation_items WHERE batch_id = ? AND note_id IN (" +
                                db::placeholders(part.size()) + ")",
                            entry, id_params(part));
    }
}

// One pass over an entry: true when it is done (and gone).
Task<bool> finish_entry(AppState& state, BatchOperationId entry, UserId owner) {
    auto& pool = state.pool;
    const auto owed = ids_from<NoteId>(co_await pool.fetch_all<std::int64_t>(
        "SELECT note_id FROM batch_operation_items WHERE batch_id = ? ORDER BY note_id", entry));
    // Clears just the notes handed over as held, in the transaction that marks them, so a note
    // that could not be had keeps its item. The body uses entry by reference and is a named local,
    // alive across the loop's co_awaits.
    WholeNotesBody mark = [&](db::Transaction& tx, const std::vector<NoteId>& held) -> Task<void> {
        co_await mark_notes_for_sync(tx, held);
        co_await clear_items(tx, entry, held);
    };
    for (std::size_t i = 0; i < owed.size(); i += kSyncMarkGroup) {
        const std::vector<NoteId> group(owed.begin() + static_cast<std::ptrdiff_t>(i),
                                        owed.begin() + static_cast<std::ptrdiff_t>(std::min(owed.size(), i + kSyncMarkGroup)));
        // A note removed or given away since needs no mark of this owner.
        const auto live = ids_from<NoteId>(co_await pool.fetch_all<std::int64_t>(
            "SELECT id FROM notes WHERE user_id = ? AND id IN (" + db::placeholders(group.size()) + ")", owner,
            id_params(group)));
        std::vector<NoteId> gone;
        std::set_difference(group.begin(), group.end(), live.begin(), live.end(), std::back_inserter(gone));
        if (!gone.empty()) co_await clear_items(pool, entry, gone);
        // What is free now; a row held or a turn taken waits for a later pass.
        if (!live.empty()) co_await write_free_notes(state, owner, live, mark);
    }
    // The delete works only when no item is left, so whether the row survives tells if work
    // remains: with 3 of 500 notes held elsewhere, their 3 items keep the row and the answer is
    // false.
    co_await close_owed_sync_marks(pool, entry);
    co_return !co_await pool.fetch_optional<std::int64_t>("SELECT id FROM batch_operations WHERE id = ?", entry);
}

using Finisher = CoalescingWriter<std::monostate, std::monostate>;

// Something left (a row held by a long transaction, a turn not had) waits
// for the finisher's next pass, after its pause.
Task<Finisher::Left> finish_pass(AppState& state, const Finisher::Batch& look) {
    Finisher::Left left;
    if (!co_await finish_owed_sync_marks(state)) left.rows = look;
    co_return left;
}

}  // namespace

Task<std::optional<BatchOperationId>> record_owed_sync_marks(db::Transaction& tx, CallerId caller,
                                                             CategoryId category, const std::vector<NoteId>& notes) {
    if (notes.empty()) co_return std::nullopt;
    // The header goes in first because each item row carries its id. Both use the change's
    // transaction, so a rollback takes the entry along.
    const BatchOperationId entry = co_await insert_batch_header(
        tx, caller, kCategorySyncMarksOp, "category " + std::to_string(category.value),
        "{\"category_id\":" + std::to_string(category.value) + "}", static_cast<std::int64_t>(notes.size()), 0, 0,
        "running");
    for (std::size_t i = 0; i < notes.size(); i += kItemRows) {
        const std::size_t end = std::min(notes.size(), i + kItemRows);
        std::string sql = "INSERT INTO batch_operation_items (batch_id, note_id, status) VALUES ";
        db::Params params;
        // Two parameters per row, entry then note, in placeholder order: a full slice of 1000
        // notes binds 2000.
        params.reserve(2 * (end - i));
        for (std::size_t k = i; k < end; ++k) {
            sql += k == i ? "(?, ?, 'pending')" : ", (?, ?, 'pending')";
            params.emplace_back(entry);
            params.emplace_back(notes[k]);
        }
        co_await tx.query(std::move(sql), std::move(params));
    }
    co_return entry;
}

// Clears the whole group, where the finisher's body clears only what it holds. The caller must
// therefore pass in held each note of the group that still needs a mark: one left out loses its
// item and no later pass finds it.
Task<void> mark_owed_notes(db::Transaction& tx, BatchOperationId entry, const std::vector<NoteId>& group,
                           const std::vector<NoteId>& held) {
    co_await mark_notes_for_sync(tx, held);
    co_await clear_items(tx, entry, group);
}

// The check and the delete are one statement, so a call made while items remain, or after the
// entry is gone, changes nothing.
Task<void> close_owed_sync_marks(db::Executor& db, BatchOperationId entry) {
    co_await db.execute(
        "DELETE FROM batch_operations WHERE id = ? AND NOT EXISTS (SELECT 1 FROM batch_operation_items WHERE "
        "batch_id = ?)",
        entry, entry);
}

Task<bool> finish_owed_sync_marks(AppState& state) {
    using Entry = std::tuple<std::int64_t, std::int64_t>;
    const auto entries = co_await state.pool.fetch_all<Entry>(
        "SELECT id, user_id FROM batch_operations WHERE op_type = ? ORDER BY id", kCategorySyncMarksOp);
    bool all = true;
    for (const auto& [id, user] : entries) {
        // One entry's failure leaves the others to go on.
        try {
            // The co_await stands left of && on purpose: after one entry gave false, `all &&
            // co_await ...` would short-circuit and skip the entries after it.
            all = co_await finish_entry(state, BatchOperationId{id}, UserId{user}) && all;
        } catch (const std::exception& e) {
            // A failed entry counts as work left, so finish_pass hands its batch back for another
            // pass.
            all = false;
            marks_log().warn("notes owed a mark for sync by a category change (entry {} of user {}) not marked yet: {}",
                             id, user, e.what());
        }
    }
    co_return all;
}

OwedSyncMarks::OwedSyncMarks(AppState& state, const ServerJobKey& jobs)
    : finisher_(
          state.runtime, jobs, "owed sync marks finisher",
          [&state](const Finisher::Batch& look) { return finish_pass(state, look); },
          [](const Finisher::Left& left, std::chrono::milliseconds) {
              // A pass that went through says its entries' failures itself.
              if (!left.failure.empty())
                  marks_log().warn("notes owed a mark for sync by a category change not looked up: {}",
                                   left.failure);
          }) {}

}  // namespace pagelark::services
