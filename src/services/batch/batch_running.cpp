/*
 * Journals a batch that works through its notes in several transactions, so that a run cut off
 * midway can be carried on. An entry is a "running" header with pending items, committed up front,
 * written with the first group, or written once as completed when that group is the whole run. For
 * each group, open_group gives the notes to work on, settle stores successes beside their changes,
 * and group_committed follows the commit. Other outcomes wait in memory until finish_on, inside a
 * group's transaction, or finish, in its own, writes them and closes the entry. Holding live_
 * keeps a resume in this process away meanwhile.
 */
#include "services/batch/batch_running.hpp"

#include <set>
#include <string>
#include <tuple>

#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/batch/batch_state.hpp"
#include "services/notes/note_create.hpp"

namespace pagelark::services {

// Writes the header with zero counts and one pending item for each id given, repeats included,
// through the caller's executor. Whether the entry outlives a failure therefore depends on the
// caller's transaction.
Task<RunningBatch> begin_running_batch(db::Executor& db, CallerId caller, const BatchEntry& entry,
                                       const std::vector<NoteId>& note_ids) {
    const auto total = static_cast<std::int64_t>(note_ids.size());
    const auto id = co_await insert_batch_header(db, caller, entry, total, 0, 0, "running");
    RunningBatch run;
    run.id = id;
    // An INSERT without any value group is not valid SQL; the header stands alone then.
    if (note_ids.empty()) co_return run;

    std::string sql = "INSERT INTO batch_operation_items (batch_id, note_id, title, status, undo_status) VALUES ";
    db::Params params;
    params.reserve(note_ids.size() * 2);
    for (std::size_t i = 0; i < note_ids.size(); ++i) {
        sql += i == 0 ? "(?, ?, '', 'pending', '')" : ", (?, ?, '', 'pending', '')";
        params.emplace_back(run.id);
        params.emplace_back(note_ids[i]);
    }
    co_await db.query(std::move(sql), std::move(params));

    using Pair = std::tuple<std::int64_t, std::int64_t>;
    // The multi-row insert does not hand back each id, so they are read again. For notes 7, 9, 7
    // stored as items 41, 42, 43, entries[7] becomes {41, 43} while items[7] ends as 43, since the
    // ascending order lets the last one win.
    auto rows = co_await db.fetch_all<Pair>(
        "SELECT note_id, id FROM batch_operation_items WHERE batch_id = ? ORDER BY id", run.id);
    for (const auto& [note_id, item_id] : rows) {
        run.items[note_id] = item_id;
        run.entries[note_id].push_back(item_id);
    }
    co_return run;
}

namespace {

// A status without items has no row and keeps the count BatchCounts starts with; a status other
// than these three is not counted.
Task<BatchCounts> count_batch_items(db::Executor& db, BatchOperationId batch) {
    using Pair = std::tuple<std::string, std::int64_t>;
    auto rows = co_await db.fetch_all<Pair>(
        "SELECT status, COUNT(*) FROM batch_operation_items WHERE batch_id = ? GROUP BY status", batch);
    BatchCounts counts;
    for (const auto& [status, n] : rows) {
        if (status == "success") counts.success = n;
        else if (status == "failed") counts.failed = n;
        else if (status == "pending") counts.pending = n;
    }
    co_return counts;
}

}  // namespace

// Counts from the item rows and overwrites the running success_count that settle kept in the
// header. With 3 successes, 1 failure and 2 pending, the total becomes 6 and the entry is
// completed with the 2 still pending. With neither success nor failure, the items and then the
// header are deleted and kept is not set.
Task<BatchCounts> finish_running_batch(db::Executor& db, BatchOperationId batch) {
    auto counts = co_await count_batch_items(db, batch);
    if (counts.success + counts.failed > 0) {
        co_await db.execute(
            "UPDATE batch_operations SET success_count = ?, failed_count = ?, total = ?, status = 'completed' "
            "WHERE id = ?",
            counts.success, counts.failed, counts.success + counts.failed + counts.pending, batch);
        counts.kept = true;
    } else {
        co_await db.execute("DELETE FROM batch_operation_items WHERE batch_id = ?", batch);
        co_await db.execute("DELETE FROM batch_operations WHERE id = ?", batch);
    }
    co_return counts;
}

// Commits the entry before any note is changed, so a run cut off in its first group already leaves
// something to resume.
Task<SteppedBatch> SteppedBatch::begin(Process& state, CallerId caller, BatchEntry entry,
                                       const std::vector<NoteId>& note_ids) {
    SteppedBatch out;
    auto tx = co_await state.pool.begin();
    out.run_ = co_await begin_running_batch(tx, caller, entry, note_ids);
    // Live before anyone can see the header: a resume must not take it for
    // a run that was cut off.
    out.live_ = LiveBatches::Entry(state.batch->live_batches, out.run_.id);
    co_await tx.commit();
    out.begun_ = true;
    co_return out;
}

// Touches no database: it only stores what open_group needs to write the entry later. The Process
// is held by pointer and has to outlive the returned batch.
SteppedBatch SteppedBatch::begin_in_first_group(Process& state, CallerId caller, BatchEntry entry,
                                                const std::vector<NoteId>& note_ids, bool last_of_repeats) {
    SteppedBatch out;
    out.deferred_ = Deferred{&state, caller, std::move(entry), note_ids, last_of_repeats};
    return out;
}

// Rebuilds the run's state from the stored items and also fills `op` for the caller. Throws not
// found for an entry the caller does not own, and conflict when it is not running or is live here
// already.
Task<SteppedBatch> SteppedBatch::take_up(Process& state, CallerId caller, BatchOperationId batch,
                                         BatchOperationRow& op) {
    constexpr std::string_view kNotInterrupted = "只有未完成（中断）的批量操作才能继续";
    op = co_await fetch_batch_operation(state.pool, caller, batch);
    if (op.status != "running") throw conflict(kNotInterrupted);
    SteppedBatch out;
    // One run of an entry at a time in this process: the run that goes on,
    // or one resume of it.
    out.live_ = state.batch->live_batches.enter(batch);
    if (!out.live_.held()) throw conflict(kNotInterrupted);
    // Read again now that it is live here: a resume that finished it just
    // before is seen.
    op = co_await fetch_batch_operation(state.pool, caller, batch);
    if (op.status != "running") throw conflict(kNotInterrupted);
    out.run_.id = batch;
    // Settled items are left alone. A note with two pending items appears twice in pending_, with
    // both ids in its entries.
    for (const auto& item : co_await fetch_batch_items(state.pool, batch, false)) {
        if (item.status != "pending") continue;
        out.run_.items[item.note_id] = item.id;
        out.run_.entries[item.note_id].push_back(item.id);
        out.pending_.push_back(NoteId{item.note_id});
    }
    // Makes write_unchanged keep the title of a failed item blank.
    out.resumed_ = true;
    out.begun_ = true;
    co_return out;
}

// Gives the notes of this group that still need work, and has to run inside the group's
// transaction before the notes are changed. Until the entry has begun, a deferred batch gets all
// its notes back; later groups, and batches begun or taken up earlier, go through the check for
// pending items.
Task<std::vector<NoteId>> SteppedBatch::open_group(db::Executor& tx, const std::vector<NoteId>& notes,
                                                   bool write_entry, bool whole) {
    // Set again by finish_on if this group is the last; a value left from a rolled back try would
    // make group_committed end the batch too early.
    finishing_ = false;
    if (deferred_ && !begun_) {
        // Begun with the group's change; a try before this one rolled its
        // header back.
        live_.release();
        // Outcomes and item ids of a rolled back try must not reach the entry written by this one.
        unchanged_.clear();
        whole_outcomes_.clear();
        run_ = RunningBatch{};
        whole_ = write_entry && whole;
        // Never seen running: nothing to keep a resume from.
        if (!write_entry || whole_) co_return notes;
        const Deferred& d = *deferred_;
        run_ = co_await begin_running_batch(tx, d.caller, d.entry, d.note_ids);
        // Only the last item of a repeated note is settled: entries[7] = {41, 43} shrinks to {43},
        // and item 41 stays pending through the recount.
        if (d.last_of_repeats)
            for (auto& [note, items] : run_.entries) items = {run_.items.at(note)};
        // Registered before the group commits, since from the commit on the header can be seen as
        // running.
        live_ = LiveBatches::Entry(d.state->batch->live_batches, run_.id);
        co_return notes;
    }
    db::Params params;
    for (auto note : notes)
        if (auto it = run_.entries.find(note.value); it != run_.entries.end())
            for (auto item : it->second) params.emplace_back(item);
    // None of these notes has an item in this entry, and an empty IN list would not be valid SQL.
    if (params.empty()) co_return std::vector<NoteId>{};
    // By their keys: a locking read by the batch's index would lock the gaps
    // where other batches' items go in.
    const std::string sql = "SELECT note_id FROM batch_operation_items FORCE INDEX (PRIMARY) WHERE id IN (" +
                            db::placeholders(params.size()) + ") AND status = 'pending' FOR UPDATE";
    auto pending = co_await tx.fetch_all<std::int64_t>(sql, std::move(params));
    // The locked rows come in no promised order and can repeat a note; testing against a set keeps
    // the caller's order. A note counts as open while at least one of its items is pending.
    const std::set<std::int64_t> open(pending.begin(), pending.end());
    std::vector<NoteId> out;
    for (auto note : notes)
        if (open.contains(note.value)) out.push_back(note);
    co_return out;
}

namespace {

// An item's text columns, cut to the journal's length or serialized; an absent value is stored as
// NULL.
struct ItemTexts {
    std::string title;
    std::optional<std::string> error, old_values, new_values;
};

// With `blank_failed_title` a failure keeps the empty title of its pending item.
ItemTexts item_texts(const BatchItemResult& outcome, bool blank_failed_title = false) {
    const bool blank = blank_failed_title && outcome.status == "failed";
    ItemTexts out{blank ? std::string() : cut_chars(outcome.title, kJournalTextChars), std::nullopt, std::nullopt,
                  std::nullopt};
    if (outcome.error) out.error = cut_chars(*outcome.error, kJournalTextChars);
    if (outcome.old_values) out.old_values = sorted_json_text(*outcome.old_values);
    if (outcome.new_values) out.new_values = sorted_json_text(*outcome.new_values);
    return out;
}

}  // namespace

// Stores a group's outcomes in the same transaction as its note changes, so a success is recorded
// exactly when its change commits. Failures and other outcomes only go to unchanged_ and reach the
// database at the finish. Throws BatchTakenOver when the header is gone or no longer running.
Task<void> SteppedBatch::settle(db::Executor& tx, const std::vector<BatchItemResult>& outcomes) {
    // A whole run has no rows yet; write_whole builds them from these outcomes in finish_on.
    if (whole_) {
        for (const auto& outcome : outcomes) whole_outcomes_.insert_or_assign(outcome.note_id, outcome);
        co_return;
    }
    // The body may run again: the last outcome of each note is the one that
    // commits.
    std::vector<const BatchItemResult*> successes;
    std::size_t items = 0;
    for (const auto& outcome : outcomes) {
        auto it = run_.entries.find(outcome.note_id);
        if (it == run_.entries.end()) continue;
        if (outcome.status != "success") {
            unchanged_.insert_or_assign(outcome.note_id, outcome);
            continue;
        }
        // A note that failed in an earlier try and succeeds now must not be overwritten as failed
        // by write_unchanged.
        unchanged_.erase(outcome.note_id);
        successes.push_back(&outcome);
        // Counts items, not notes: a note with items 41 and 43 adds 2 to success_count, matching
        // what the recount will find.
        items += it->second.size();
    }
    if (successes.empty()) co_return;
    // Nothing matches once the entry is no longer running; the header row is
    // locked, so a resume that holds it is waited for and then seen.
    auto header = co_await tx.execute(
        "UPDATE batch_operations SET success_count = success_count + ? WHERE id = ? AND status = 'running'",
        static_cast<std::int64_t>(items), run_.id);
    if (header.rows_affected == 0) throw BatchTakenOver();
    std::string sql = "INSERT INTO batch_operation_items (id, batch_id, note_id, title, status, error, old_values, "
                      "new_values, undo_status) VALUES ";
    db::Params params;
    // Seven parameters for each item: its id, batch, note, title, error and the two value sets.
    // Status and undo_status are literals in the SQL.
    params.reserve(items * 7);
    bool first = true;
    for (const auto* outcome : successes) {
        auto texts = item_texts(*outcome);
        for (auto item_id : run_.entries.at(outcome->note_id)) {
            sql += first ? "(?, ?, ?, ?, 'success', ?, ?, ?, '')" : ", (?, ?, ?, ?, 'success', ?, ?, ?, '')";
            first = false;
            params.emplace_back(item_id);
            params.emplace_back(run_.id);
            params.emplace_back(outcome->note_id);
            params.emplace_back(texts.title);
            params.emplace_back(texts.error);
            params.emplace_back(texts.old_values);
            params.emplace_back(texts.new_values);
        }
    }
    // Each row exists: each is updated by its id.
    sql += " ON DUPLICATE KEY UPDATE title = VALUES(title), status = VALUES(status), error = VALUES(error), "
           "old_values = VALUES(old_values), new_values = VALUES(new_values)";
    co_await tx.query(std::move(sql), std::move(params));
}

// Remembers an outcome without a query, for a caller outside a group's transaction. The last
// outcome of a note wins, and a note without items in this entry is ignored.
void SteppedBatch::keep(const BatchItemResult& outcome) {
    if (whole_) {
        whole_outcomes_.insert_or_assign(outcome.note_id, outcome);
        return;
    }
    if (run_.entries.contains(outcome.note_id)) unchanged_.insert_or_assign(outcome.note_id, outcome);
}

// Has to run before the recount, which would otherwise still see these items as pending. The value
// columns and undo_status are not in the update and stay as stored.
Task<void> SteppedBatch::write_unchanged(db::Executor& tx) {
    if (unchanged_.empty()) co_return;
    // Every item of those notes in one statement: each row exists, so each
    // is updated by its id.
    std::string sql = "INSERT INTO batch_operation_items (id, batch_id, note_id, title, status, error, undo_status) "
                      "VALUES ";
    db::Params params;
    bool first = true;
    for (const auto& [note_id, outcome] : unchanged_) {
        // One outcome serves every item of its note, so the texts are worked out once.
        auto texts = item_texts(outcome, resumed_);
        for (auto item_id : run_.entries.at(note_id)) {
            sql += first ? "(?, ?, ?, ?, ?, ?, '')" : ", (?, ?, ?, ?, ?, ?, '')";
            first = false;
            params.emplace_back(item_id);
            params.emplace_back(run_.id);
            params.emplace_back(note_id);
            params.emplace_back(texts.title);
            params.emplace_back(outcome.status);
            params.emplace_back(texts.error);
        }
    }
    sql += " ON DUPLICATE KEY UPDATE title = VALUES(title), status = VALUES(status), error = VALUES(error)";
    co_await tx.query(std::move(sql), std::move(params));
}

// The entry as begin, settle and finish_on would leave it: an item per entry
// of the notes asked, in order, each with its note's outcome (with
// last_of_repeats only the last of a note's items; an item without one stays
// pending), the header "completed" with the counts the recount gives; no
// entry when nothing succeeded or failed.
Task<void> SteppedBatch::write_whole(db::Executor& tx) {
    const Deferred& d = *deferred_;
    // Position of each note's last mention: for notes 7, 9, 7 it holds 2 for note 7, so position 0
    // is counted and written as pending.
    std::map<std::int64_t, std::size_t> last;
    if (d.last_of_repeats)
        for (std::size_t i = 0; i < d.note_ids.size(); ++i) last[d.note_ids[i].value] = i;
    // Points into whole_outcomes_, which must stay unchanged until the rows are built; null marks
    // a pending item.
    std::vector<const BatchItemResult*> items(d.note_ids.size(), nullptr);
    std::int64_t success = 0, failed = 0, pending = 0;
    for (std::size_t i = 0; i < d.note_ids.size(); ++i) {
        const auto note = d.note_ids[i].value;
        auto it = whole_outcomes_.find(note);
        if (it == whole_outcomes_.end() || (d.last_of_repeats && last.at(note) != i)) {
            ++pending;
            continue;
        }
        items[i] = &it->second;
        if (it->second.status == "success") ++success;
        else if (it->second.status == "failed") ++failed;
    }
    // Leaves run_.id at 0 and kept_ empty, so finish_on has no entry to report.
    if (success + failed == 0) co_return;
    run_.id = co_await insert_batch_header(tx, d.caller, d.entry, success + failed + pending, success, failed,
                                           "completed");
    std::string sql = "INSERT INTO batch_operation_items (batch_id, note_id, title, status, error, old_values, "
                      "new_values, undo_status) VALUES ";
    db::Params params;
    params.reserve(d.note_ids.size() * 7);
    for (std::size_t i = 0; i < d.note_ids.size(); ++i) {
        sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, '')" : ", (?, ?, ?, ?, ?, ?, ?, '')";
        params.emplace_back(run_.id);
        params.emplace_back(d.note_ids[i]);
        if (!items[i]) {
            params.emplace_back(std::string());
            params.emplace_back(std::string("pending"));
            // NULL for error, old_values and new_values, keeping seven parameters to a row.
            for (int k = 0; k < 3; ++k) params.emplace_back(nullptr);
            continue;
        }
        // What changed nothing keeps no values, as write_unchanged leaves it.
        auto texts = item_texts(*items[i]);
        const bool changed = items[i]->status == "success";
        params.emplace_back(std::move(texts.title));
        params.emplace_back(items[i]->status);
        params.emplace_back(std::move(texts.error));
        params.emplace_back(changed ? std::move(texts.old_values) : std::nullopt);
        params.emplace_back(changed ? std::move(texts.new_values) : std::nullopt);
    }
    co_await tx.query(std::move(sql), std::move(params));
    kept_ = run_.id.value;
}

// Closes the entry inside the last group's transaction, so the final changes and the completed
// header commit together. It may run again after a rollback, which is why kept_ is cleared first.
// Nothing counts as finished until group_committed is called.
Task<void> SteppedBatch::finish_on(db::Executor& tx) {
    finishing_ = true;
    kept_.reset();
    if (whole_) {
        co_await write_whole(tx);
        co_return;
    }
    // The deferred entry was not written for this group, so there is nothing to close.
    if (run_.id.value == 0) co_return;
    co_await write_unchanged(tx);
    auto counts = co_await finish_running_batch(tx, run_.id);
    if (counts.kept) kept_ = run_.id.value;
}

// Call it only after the group's transaction has committed. From then on open_group no longer
// rewrites a deferred entry, and after finish_on the batch counts as finished.
void SteppedBatch::group_committed() {
    if (run_.id.value != 0) begun_ = true;
    if (!finishing_) return;
    finished_ = true;
    // Released after the commit: let go earlier, the header could still read "running" and a
    // resume would take it up.
    live_.release();
}

// Closes the entry in a transaction of its own unless finish_on already did. Returns the id of the
// entry that remains, or nothing when it was never written or had nothing to keep.
Task<std::optional<std::int64_t>> SteppedBatch::finish(Process& state) {
    if (finished_) co_return kept_;
    // No group that wrote the entry has committed, so the database holds no header for it.
    if (!begun_) {
        live_.release();
        co_return std::nullopt;
    }
    auto tx = co_await state.pool.begin();
    // The row lock makes a settle or finish elsewhere wait, so the status read here holds until
    // this transaction ends.
    auto status =
        co_await tx.fetch_optional<std::string>("SELECT status FROM batch_operations WHERE id = ? FOR UPDATE", run_.id);
    if (!status || *status != "running") {
        // Carried on from elsewhere, which settled and recounted it.
        co_await tx.rollback();
        live_.release();
        // The header is gone when the other run's recount found nothing to keep; otherwise its
        // entry stands and its id is returned.
        if (!status) co_return std::nullopt;
        co_return run_.id.value;
    }
    co_await write_unchanged(tx);
    auto counts = co_await finish_running_batch(tx, run_.id);
    co_await tx.commit();
    // Only after the commit, when the header is completed or deleted and a resume is refused by
    // what it reads.
    live_.release();
    finished_ = true;
    if (!counts.kept) co_return std::nullopt;
    co_return run_.id.value;
}

}  // namespace pagelark::services
