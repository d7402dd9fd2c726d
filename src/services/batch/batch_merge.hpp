#pragma once
// Batch merge: several of a user's notes joined into one new note, the
// sources moved to the trash, all in one transaction with its journal entry.
#include <cstdint>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The new note and the journal entry, written with sorted keys (answered 201).
struct BatchMergeOut {
    db::NoteOut note;
    std::int64_t operation_id = 0;
};
PAGELARK_RECORD(BatchMergeOut, note, operation_id)

// 404 "没有找到要合并的笔记" when no source is found; 422 when the merged
// text would exceed what a note may hold.
Task<BatchMergeOut> batch_merge_notes(Process& state, CallerId caller, std::vector<NoteId> notes);

// The ids a merge considers: positive ones, at most 200 taken, sorted, unique.
std::vector<std::int64_t> merge_kept_ids(const std::vector<std::int64_t>& ids);

}  // namespace pagelark::services
