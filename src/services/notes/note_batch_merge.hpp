#pragma once
// Batch merge: several of a user's notes joined into one new note, the
// sources moved to the trash, all in one transaction with its journal entry.
#include <cstdint>
#include <vector>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// {"note": the new note, "operation_id": the journal entry} (answered 201).
// 404 "没有找到要合并的笔记" when no source is found; 422 when the merged
// text would exceed what a note may hold.
Task<PyValue> batch_merge_notes(AppState& state, std::int64_t user_id, const std::vector<std::int64_t>& ids);

// The ids a merge considers: positive ones, at most 200 taken, sorted, unique.
std::vector<std::int64_t> merge_kept_ids(const std::vector<std::int64_t>& ids);

}  // namespace pagelark::services
