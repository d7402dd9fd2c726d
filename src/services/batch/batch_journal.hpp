#pragma once
// The batch-operation journal as the batch actions write it: one
// header row per action and one item row per requested note id, with the
// note's values before and after as compact JSON with sorted keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "services/batch/batch_op_defs.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// Ids taken from a batch request; merge takes fewer.
inline constexpr std::size_t kBatchIdCap = 500;
inline constexpr std::size_t kMergeIdCap = 200;

// The first kBatchIdCap ids, duplicates kept.
template <class Id>
std::vector<Id> cap_batch_ids(std::vector<Id> ids) {
    if (ids.size() > kBatchIdCap) ids.resize(kBatchIdCap);
    return ids;
}
// Summary, title and error are cut to this many characters in the journal.
inline constexpr std::size_t kJournalTextChars = 200;
inline constexpr std::string_view kNoteUnavailable = "笔记不存在或不可操作";
// An entry that is no action of the user: the marks for sync a category
// change still owes its notes (services/categories/category_sync_marks.hpp).
// It is never listed, shown, undone or resumed.
inline constexpr std::string_view kCategorySyncMarksOp = "category_sync";

// The outcome of one requested id.
struct BatchItemResult {
    std::int64_t note_id = 0;
    std::string title;
    std::string status;  // "success", "failed" or "ignored"
    std::optional<std::string> error;
    std::optional<PyValue> old_values;
    std::optional<PyValue> new_values;
};

// The item of an id that names none of the caller's live notes.
BatchItemResult unavailable_item(NoteId note);

// The value with the members of every object in ascending byte order of
// their keys (stable for repeated keys).
PyValue sort_json_keys(PyValue value);
// Compact JSON text of the value with sorted keys.
std::string sorted_json_text(const PyValue& value);

// The one writer of a journal header: the entry's operation, summary (cut)
// and payload with these counts and status, on `db` (the transaction of the
// change it journals). Throws on database errors.
Task<BatchOperationId> insert_batch_header(db::Executor& db, CallerId caller, const BatchEntry& entry,
                                           std::int64_t total, std::int64_t success, std::int64_t failed,
                                           std::string_view status);
// The same for a journal kind that is no batch operation of the user's (a
// category change's owed sync marks), named by its stored op type.
Task<BatchOperationId> insert_batch_header(db::Executor& db, CallerId caller, std::string_view op_type,
                                           std::string_view summary, std::string_view payload_json,
                                           std::int64_t total, std::int64_t success, std::int64_t failed,
                                           std::string_view status);

// One item row of the entry `batch_id` (title and error cut). Throws on
// database errors.
Task<void> insert_batch_item(db::Executor& db, BatchOperationId batch, const BatchItemResult& item);

}  // namespace pagelark::services
