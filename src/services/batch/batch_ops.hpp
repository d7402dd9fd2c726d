#pragma once
// Reading the batch-operation journal back: one operation of its owner, its
// items, the notes they name, and the JSON forms of the list and detail
// answers (members of every object in byte order of their keys).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct BatchOperationRow {
    std::int64_t id = 0;
    std::string op_type;
    std::optional<std::string> summary;  // the column allows NULL
    std::optional<std::string> payload;
    std::int32_t total = 0;
    std::int32_t success_count = 0;
    std::int32_t failed_count = 0;
    std::string status;
    std::optional<std::int64_t> result_note_id;
    db::OptTime created_at;
    db::OptTime undone_at;
};
PAGELARK_RECORD(BatchOperationRow, id, op_type, summary, payload, total, success_count, failed_count, status,
                result_note_id, created_at, undone_at)

// An item's columns before its values, as stored and answered.
struct BatchItemHead {
    std::int64_t id = 0;
    std::int64_t note_id = 0;
    std::string title;
    std::string status;
    std::optional<std::string> error;
};
PAGELARK_RECORD(BatchItemHead, id, note_id, title, status, error)

struct BatchOperationItemRow : BatchItemHead {
    std::optional<std::string> old_values;
    std::optional<std::string> new_values;
    std::string undo_status;
    std::optional<std::string> undo_reason;
    db::OptTime undone_at;
};
PAGELARK_DERIVED_RECORD(BatchOperationItemRow, BatchItemHead, old_values, new_values, undo_status, undo_reason,
                        undone_at)

inline constexpr std::string_view kBatchOperationNotFound = "批量操作不存在";

// 404 "批量操作不存在" unless the operation is the user's. With `lock` the
// row is read FOR UPDATE (inside a transaction).
Task<BatchOperationRow> fetch_batch_operation(db::Executor& ex, CallerId caller, BatchOperationId batch,
                                              bool lock = false);
// Every item in id order, or only those still to be undone.
Task<std::vector<BatchOperationItemRow>> fetch_batch_items(db::Executor& ex, BatchOperationId op, bool only_undoable);
// The notes an operation's items and its merge result name, read without a
// lock so that a write can lock those notes before the operation row.
Task<std::vector<NoteId>> fetch_batch_note_ids(db::Executor& ex, BatchOperationId op);
// Inside a write_notes body of the caller's notes: the notes of these ids,
// trashed ones included, locked and read in the write's turn (see
// lock_notes_for_write), by id.
Task<std::unordered_map<std::int64_t, db::NoteRow>> lock_batch_notes(Process& state, db::Transaction& tx,
                                                                     const std::vector<NoteId>& notes);

// The stored text when it is a JSON object, else {}.
PyValue parse_json_object_or_empty(const std::optional<std::string>& text);

// The answers' forms of an operation and an item; times in the journal's
// own text form.
struct BatchOperationOut {
    std::int64_t id = 0;
    std::string op_type;
    std::string op_label;
    std::optional<std::string> summary;
    std::string status;
    std::int32_t total = 0;
    std::int32_t success_count = 0;
    std::int32_t failed_count = 0;
    std::int64_t pending_count = 0;
    std::int64_t undone_count = 0;
    std::int64_t skipped_count = 0;
    std::optional<std::int64_t> result_note_id;
    std::optional<std::string> created_at, undone_at;
};
PAGELARK_RECORD(BatchOperationOut, id, op_type, op_label, summary, status, total, success_count, failed_count,
                pending_count, undone_count, skipped_count, result_note_id, created_at, undone_at)

struct BatchItemOut : BatchItemHead {
    PyValue old_values, new_values;
    std::string undo_status;
    std::optional<std::string> undo_reason;
    std::optional<std::string> undone_at;
};
PAGELARK_DERIVED_RECORD(BatchItemOut, BatchItemHead, old_values, new_values, undo_status, undo_reason, undone_at)

// The status and counts as stored; a run cut off stays "running".
BatchOperationOut batch_operation_out(const BatchOperationRow& op, std::int64_t undone, std::int64_t skipped);
BatchItemOut batch_item_out(const BatchOperationItemRow& item);

// The answers are written with sorted keys (answer_json); the value sets
// of the items have theirs sorted already.
struct BatchOperationList {
    std::vector<BatchOperationOut> items;
};
PAGELARK_RECORD(BatchOperationList, items)

struct BatchOperationDetail : BatchOperationOut {
    std::vector<BatchItemOut> items;
};
PAGELARK_DERIVED_RECORD(BatchOperationDetail, BatchOperationOut, items)

Task<BatchOperationList> list_batch_operations(Process& state, CallerId caller, std::int64_t limit);
Task<BatchOperationDetail> batch_operation_detail(Process& state, CallerId caller, BatchOperationId batch);

}  // namespace pagelark::services
