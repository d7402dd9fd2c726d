#pragma once
// The journal entry of a batch that runs in steps and may be cut off: the
// header is written "running" before any note changes, its items "pending",
// each item is settled as the run goes on, and the finishing recount turns
// the header "completed" (or removes an entry that settled nothing). A
// resumed run settles the remaining items and ends with the same recount.
//
//   auto tx = co_await state.pool.begin();
//   auto run = co_await begin_running_batch(tx, caller, "folder", summary, payload_text, note_ids);
//   for (...) co_await settle_item_success(tx, run.item_for(note_id), title, old_text, new_text);
//   co_await finish_running_batch(tx, run.id);
//   co_await tx.commit();
//
// Every function runs on the executor it is given (normally the transaction
// that changes the notes) and throws on database errors.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_live.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct RunningBatch {
    BatchOperationId id;
    // note id -> item id; for a repeated note id the last item wins.
    std::map<std::int64_t, std::int64_t> items;
    // note id -> the items of every entry naming it, in entry order.
    std::map<std::int64_t, std::vector<std::int64_t>> entries;

    std::optional<BatchItemId> item_for(NoteId note) const;
};

// Inserts the "running" header (counts 0, `total` the number of entries,
// summary cut to 200 characters) and one "pending" item per entry of
// `note_ids`, in order and repeats included, in one statement.
Task<RunningBatch> begin_running_batch(db::Executor& db, CallerId caller, std::string_view op_type,
                                       std::string_view summary, std::string_view payload_json,
                                       const std::vector<NoteId>& note_ids);

// A processed item: "success" with its title (cut to 200 characters) and the
// note's values before and after as JSON object texts.
Task<void> settle_item_success(db::Executor& db, BatchItemId item, std::string_view title,
                               std::string_view old_values_json, std::string_view new_values_json);
// A refused item: "failed", empty title, the reason (cut to 200 characters).
Task<void> settle_item_failed(db::Executor& db, BatchItemId item, std::string_view error);

struct BatchCounts {
    std::int64_t success = 0;
    std::int64_t failed = 0;
    std::int64_t pending = 0;
    // False when the entry settled no item and was removed.
    bool kept = false;
};

// The entry's items by status (`kept` left false).
Task<BatchCounts> count_batch_items(db::Executor& db, BatchOperationId batch);

// Recounts the items by status; with a success or failure the header gets
// the counts, `total` = success + failed + pending ("ignored" items are not
// counted) and "completed"; otherwise the items and the header are deleted.
Task<BatchCounts> finish_running_batch(db::Executor& db, BatchOperationId batch);

// The entry of a batch that commits note by note, so that an undo after a
// crash covers exactly the notes whose change committed: begun in a
// transaction of its own before any note changes (the header "running", an
// item "pending" per entry), each note's items settled inside the write
// transaction of that note's change, finished by the recount at the end.
// While its run goes on the entry is live (LiveBatches); one left "running"
// by a run that stopped shows as interrupted, and can be resumed or undone.
// Until the recount the header keeps the counts it was begun with: the
// readers of a running entry count its items.
//
//   auto run = co_await SteppedBatch::begin(state, caller, "tag", summary, payload_json, ids);
//   NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
//       ... change the note ...
//       co_await run.settle(tx, NoteId{id}, outcome);
//   };
//   auto op = co_await run.finish(state);
class SteppedBatch {
public:
    // Throws on database errors (then nothing was written).
    static Task<SteppedBatch> begin(Process& state, CallerId caller, std::string_view op_type,
                                    std::string_view summary, std::string_view payload_json,
                                    const std::vector<NoteId>& note_ids);

    // Inside the note's write: every entry naming the note gets the outcome
    // (title and error cut as the journal keeps them). A success is written
    // on `tx`, with the change; an outcome that changed nothing is kept for
    // finish() (cut off before, its items stay pending and a resume works
    // them out again). Throws BatchTakenOver when the entry is no longer
    // running (resumed or undone from elsewhere): the note's change must
    // roll back with it.
    Task<void> settle(db::Executor& tx, NoteId note, const BatchItemResult& outcome);

    // The outcomes kept, then the finishing recount, in a transaction of its
    // own; the entry's id when it was kept (something succeeded or failed).
    Task<std::optional<std::int64_t>> finish(Process& state);

    BatchOperationId id() const { return run_.id; }

private:
    RunningBatch run_;
    LiveBatches::Entry live_;
    // Outcomes without a change, by note id.
    std::map<std::int64_t, BatchItemResult> unchanged_;
};

// The entry a stepped batch writes to is no longer "running".
struct BatchTakenOver : std::runtime_error {
    BatchTakenOver() : std::runtime_error("the batch's journal entry is no longer running") {}
};

}  // namespace pagelark::services
