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
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"

namespace pagelark::services {

struct RunningBatch {
    BatchOperationId id;
    // note id -> item id; for a repeated note id the last item wins.
    std::map<std::int64_t, std::int64_t> items;

    std::optional<BatchItemId> item_for(NoteId note) const;
};

// Inserts the "running" header (counts 0, `total` the number of entries,
// summary cut to 200 characters) and one "pending" item per entry of
// `note_ids`, in order and repeats included, in one statement.
Task<RunningBatch> begin_running_batch(db::Executor& db, CallerId caller, std::string_view op_type,
                                       std::string_view summary, std::string_view payload_json,
                                       const std::vector<std::int64_t>& note_ids);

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

// Recounts the items by status; with a success or failure the header gets
// the counts, `total` = success + failed + pending ("ignored" items are not
// counted) and "completed"; otherwise the items and the header are deleted.
Task<BatchCounts> finish_running_batch(db::Executor& db, BatchOperationId batch);

}  // namespace pagelark::services
