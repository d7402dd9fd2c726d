/*
 * Undoes one journalled batch: it refuses what cannot be undone, then decides every item, writes
 * each item's undo status and closes the header in one write of the notes. The check runs twice,
 * once cheaply before the notes are taken and once on the row read inside the transaction, which
 * is the one that counts. The counts and lists are filled inside the write body and read after
 * write_notes returns, so they live outside it. The notes in the answer are read again once the
 * write is over.
 */
#include "services/batch/batch_undo.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/record.hpp"
#include "core/time.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_actions.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_op_table.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"

namespace pagelark::services {

// Takes copies because it sorts them. Sorting keeps repeats, so a, a, b and a, b, b differ
// although both hold the same two names.
bool same_names_ignoring_order(std::vector<std::string> a, std::vector<std::string> b) {
    if (a.size() != b.size()) return false;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

Task<UndoOut> undo_batch_operation(Process& state, CallerId caller, BatchOperationId batch) {
    constexpr std::string_view kFullyUndone = "该批量操作已完全撤回";
    constexpr std::string_view kStillRunning = "该操作尚有条目未处理完，请先「继续」执行再撤回";
    // What is refused is refused before the notes' turns are taken, so that a
    // run going on is not held up for a refusal. An entry left "running" by a
    // run that was cut off is carried on by the resume first.
    auto refuse = [&](const BatchOperationRow& op) {
        // Other statuses pass, "partially_undone" among them, so the items left over by an earlier
        // undo can be tried again.
        if (op.status == "undone") throw conflict(kFullyUndone);
        if (op.status == "running") throw conflict(kStillRunning);
    };
    refuse(co_await fetch_batch_operation(state.pool, caller, batch));
    // The operation row and the notes are locked and read inside the
    // transaction, so two undos cannot both apply and a note edited since
    // the check is not overwritten.
    auto note_ids = co_await fetch_batch_note_ids(state.pool, batch);
    std::string status;
    std::int64_t undone_n = 0, noop_n = 0;
    std::vector<SkippedItem> skipped_items;
    std::vector<NoteId> restored;
    NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        // Started afresh at each run of the body, so that a repeated run does not add to the
        // counts and lists of the one before.
        undone_n = noop_n = 0;
        skipped_items.clear();
        restored.clear();
        auto op = co_await fetch_batch_operation(tx, caller, batch, true);
        refuse(op);
        auto items = co_await fetch_batch_items(tx, batch, true);
        // Thrown inside the body, before anything is written, so the header keeps its status.
        if (items.empty()) throw conflict("没有可撤回的条目");

        std::vector<NoteId> ids;
        for (const auto& item : items) ids.push_back(NoteId{item.note_id});
        const bool merge = batch_op_named(op.op_type) == MergePayload::kOp;
        // A merge's result note is looked up in `notes` further down, so it must be among the ids
        // locked here; without it the lookup would report a purged note.
        if (merge && op.result_note_id) ids.push_back(NoteId{*op.result_note_id});
        auto notes = co_await lock_batch_notes(state, tx, ids);
        auto categories = co_await load_note_categories_map(tx, ids);
        // One time for the whole undo: the items, the header and a trashed merge result carry the
        // same value.
        const WallTime now = now_cst_secs(state.clock);

        UndoOn undo{state, tx, caller, notes, categories};
        std::unordered_set<std::int64_t> restored_seen;
        std::vector<UndoVerdict> verdicts;
        verdicts.reserve(items.size());
        // All verdicts come before any item's status is written; they are kept in item order, so
        // `verdicts[i]` belongs to `items[i]` below.
        for (const auto& item : items) verdicts.push_back(co_await undo.decide(op, item));

        // The merged note has no verdict of its own and is settled here: gone, it is reported as
        // purged; already in the trash, it is left there without a report; edited since, it is
        // kept and reported; otherwise it goes to the trash.
        if (merge && op.result_note_id) {
            auto it = notes.find(*op.result_note_id);
            std::optional<SkippedItem> skip;
            if (it == notes.end()) {
                skip = SkippedItem{*op.result_note_id, "合并结果", std::string(kUndoPurged)};
            } else if (!it->second.deleted_at) {
                const auto& result = it->second;
                // Edited means updated later than created. A note with an update time but no
                // creation time counts as edited, and one without an update time does not.
                bool edited = result.updated_at && (!result.created_at || *result.updated_at > *result.created_at);
                if (edited)
                    skip = SkippedItem{result.id, result.title.empty() ? std::string("合并结果") : result.title,
                                       "合并结果已被编辑，保留未删"};
                else
                    co_await tx.execute("UPDATE notes SET deleted_at = ?, updated_at = NOW() WHERE id = ?", now,
                                        result.id);
            }
            // A kept or purged result counts as skipped like an item does, so it alone makes the
            // undo partial.
            if (skip) skipped_items.push_back(std::move(*skip));
        }

        // A verdict that cannot be written fails the undo: an item must not stay
        // undoable while its note was restored.
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            const auto& v = verdicts[i];
            if (v.status == "noop") {
                ++noop_n;
                co_await tx.execute(
                    "UPDATE batch_operation_items SET undo_status = 'noop', undo_reason = ? WHERE id = ?", v.reason,
                    item.id);
            } else if (v.status == "undone") {
                ++undone_n;
                co_await tx.execute(
                    "UPDATE batch_operation_items SET undo_status = 'undone', undo_reason = NULL, undone_at = ? "
                    "WHERE id = ?",
                    now, item.id);
                // `undone_n` counts items, `restored` holds notes: two undone items of note 7
                // count 2 but put the note into the answer once.
                if (restored_seen.insert(item.note_id).second) restored.push_back(NoteId{item.note_id});
            } else {
                // Any status other than "noop" and "undone" ends up here as skipped, with an empty
                // reason when the verdict has none.
                std::string reason = v.reason.value_or("");
                skipped_items.push_back({item.note_id, item.title, reason});
                co_await tx.execute(
                    "UPDATE batch_operation_items SET undo_status = 'skipped', undo_reason = ? WHERE id = ?", reason,
                    item.id);
            }
        }
        // Items found already restored do not make the undo partial; a single skipped one does.
        status = skipped_items.empty() ? "undone" : "partially_undone";
        co_await tx.execute("UPDATE batch_operations SET status = ?, undone_at = ? WHERE id = ?", status, now, batch);
    };
    co_await write_notes(state, caller, std::move(note_ids), body);

    PyValue updated_notes = sort_json_keys(co_await reread_notes_json(state, restored));
    // Taken before the list is moved into the answer below, where its size could no longer be
    // relied on.
    std::int64_t skipped_n = static_cast<std::int64_t>(skipped_items.size());
    co_return UndoOut{batch.value,          status, undone_n, noop_n, skipped_n, std::move(skipped_items),
                      std::move(updated_notes)};
}

}  // namespace pagelark::services
