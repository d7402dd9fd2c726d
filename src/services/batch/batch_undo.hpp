#pragma once
// Taking a journalled batch operation back note by note: each item still to
// be undone is restored where the note still shows what the operation
// wrote, found already restored (noop), or skipped with a reason.
#include <cstdint>
#include <string>
#include <vector>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The same texts the same number of times, order ignored.
bool same_names_ignoring_order(std::vector<std::string> a, std::vector<std::string> b);

// {noop, operation_id, skipped, skipped_items, status, undone, updated_notes}.
Task<PyValue> undo_batch_operation(AppState& state, std::int64_t user_id, std::int64_t op_id);

}  // namespace pagelark::services
