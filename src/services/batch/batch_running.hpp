#pragma once
// The journal entry of a batch that runs in steps and may be cut off: the
// header is written "running" before any note changes, its items "pending",
// each item is settled as the run goes on, and the finishing recount turns
// the header "completed" (or removes an entry that settled nothing). A
// resumed run settles the remaining items and ends with the same recount.
//
//   auto tx = co_await state.pool.begin();
//   auto run = co_await begin_running_batch(tx, caller, entry, note_ids);
//   ... each item's outcome written on tx ...
//   co_await finish_running_batch(tx, run.id);
//   co_await tx.commit();
//
// Every function runs on the executor it is given (normally the transaction
// that changes the notes) and throws on database errors.
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_live.hpp"
#include "services/batch/batch_ops.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct RunningBatch {
    BatchOperationId id;
    // note id -> item id; for a repeated note id the last item wins.
    std::map<std::int64_t, std::int64_t> items;
    // note id -> the items of every entry naming it, in entry order.
    std::map<std::int64_t, std::vector<std::int64_t>> entries;
};

// Inserts the "running" header (counts 0, `total` the number of entries,
// summary cut to 200 characters) and one "pending" item per entry of
// `note_ids`, in order and repeats included, in one statement.
Task<RunningBatch> begin_running_batch(db::Executor& db, CallerId caller, const BatchEntry& entry,
                                       const std::vector<NoteId>& note_ids);

struct BatchCounts {
    std::int64_t success = 0;
    std::int64_t failed = 0;
    std::int64_t pending = 0;
    // False when the entry settled no item and was removed.
    bool kept = false;
};

// Recounts the items by status; with a success or failure the header gets
// the counts, `total` = success + failed + pending ("ignored" items are not
// counted) and "completed"; otherwise the items and the header are deleted.
Task<BatchCounts> finish_running_batch(db::Executor& db, BatchOperationId batch);

// The entry of a batch that commits a few notes at a time, so that an undo
// after a crash covers exactly the notes whose change committed: the header
// "running" and an item "pending" per entry, each group's items settled
// inside the write transaction of that group's change, finished by the
// recount at the end. While its run goes on the entry is live (LiveBatches)
// and its header counts the successes committed so far; one left "running"
// by a run that stopped stays so until the resume takes it up and carries
// out its pending items the same way (carry_out_batch, batch_apply.hpp).
//
//   auto run = co_await SteppedBatch::begin(state, caller, batch_entry(summary, payload), ids);
//   NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
//       auto pending = co_await run.open_group(tx, group);
//       ... change those notes, an outcome for each ...
//       co_await run.settle(tx, outcomes);
//   };
//   ... each group's write; run.group_committed() after each ...
//   auto op = co_await run.finish(state);
class SteppedBatch {
public:
    // Begun in a transaction of its own, before any note changes (a batch
    // of several groups). Throws on database errors (then nothing was
    // written).
    static Task<SteppedBatch> begin(Process& state, CallerId caller, BatchEntry entry,
                                    const std::vector<NoteId>& note_ids);
    // Begun by the first open_group, inside the write of the first group
    // (a batch of one group): a failure of that write leaves no entry, and
    // finish_on() completes it in that same write. With `last_of_repeats`
    // only the last item of a note listed twice is settled, the earlier one
    // staying pending (as the collection batches journal them).
    static SteppedBatch begin_in_first_group(Process& state, CallerId caller, BatchEntry entry,
                                             const std::vector<NoteId>& note_ids, bool last_of_repeats = false);
    // The entry of a run cut off, taken up by the resume: its pending items
    // (a failed one keeps the empty title its pending item had). 404 unless
    // it is the caller's, 409 unless it is "running" and its run goes on
    // nowhere in this process; live from here on. `op` is its header.
    static Task<SteppedBatch> take_up(Process& state, CallerId caller, BatchOperationId batch,
                                      BatchOperationRow& op);

    // Inside the write of a group, before its change: of these notes, those
    // whose items are still pending, their items locked (notes carried out
    // from elsewhere meanwhile are left alone). An entry begun here is
    // written first, unless `write_entry` is false (none of its notes was
    // found, and nothing is journalled). With `whole` (an entry begun here
    // that finish_on() ends in this same write) nothing is written yet: the
    // outcomes are kept, and finish_on() writes the entry as it ends, its
    // header and its items in one statement each, as the steps would have
    // left them.
    Task<std::vector<NoteId>> open_group(db::Executor& tx, const std::vector<NoteId>& notes, bool write_entry = true,
                                         bool whole = false);

    // Inside the write of a group of notes: every entry naming one of them
    // gets its note's outcome (by note_id; title and error cut as the journal
    // keeps them). The successes are written on `tx`, with the change, in one
    // statement, and counted in the header in another; outcomes that changed
    // nothing are kept for finish() (cut off before, their items stay pending
    // and a resume works them out again). Throws BatchTakenOver when the
    // entry is no longer running (resumed from elsewhere): the notes' change
    // must roll back with it.
    Task<void> settle(db::Executor& tx, const std::vector<BatchItemResult>& outcomes);
    // An outcome without a change of a note no write took (its lock could
    // not be had), kept for finish().
    void keep(const BatchItemResult& outcome);
    // Inside the write of the only group: the outcomes kept and the
    // finishing recount on that write's transaction.
    Task<void> finish_on(db::Executor& tx);
    // After the write of a group committed.
    void group_committed();

    // Unless finish_on() did it: the outcomes kept, then the finishing
    // recount, in a transaction of its own. The entry's id when it was kept
    // (something succeeded or failed); none for one never begun. An entry
    // carried on from elsewhere meanwhile is left as that run left it.
    Task<std::optional<std::int64_t>> finish(Process& state);

    BatchOperationId id() const { return run_.id; }
    // Of an entry taken up: the notes of its pending items, in item order.
    const std::vector<NoteId>& pending_notes() const { return pending_; }

private:
    Task<void> write_unchanged(db::Executor& tx);
    Task<void> write_whole(db::Executor& tx);

    RunningBatch run_;
    LiveBatches::Entry live_;
    // Outcomes without a change, by note id.
    std::map<std::int64_t, BatchItemResult> unchanged_;
    // Of an entry begun in its first group: what to write then.
    struct Deferred {
        Process* state = nullptr;
        CallerId caller{0};
        BatchEntry entry;
        std::vector<NoteId> note_ids;
        bool last_of_repeats = false;
    };
    std::optional<Deferred> deferred_;
    // Of an entry written whole by finish_on(): every outcome, by note id.
    bool whole_ = false;
    std::map<std::int64_t, BatchItemResult> whole_outcomes_;
    std::vector<NoteId> pending_;
    bool resumed_ = false;
    bool begun_ = false;      // the header is committed
    bool finishing_ = false;  // finish_on() ran in the write under way
    bool finished_ = false;
    std::optional<std::int64_t> kept_;
};

// The entry a stepped batch writes to is no longer "running".
struct BatchTakenOver : std::runtime_error {
    BatchTakenOver() : std::runtime_error("the batch's journal entry is no longer running") {}
};

}  // namespace pagelark::services
