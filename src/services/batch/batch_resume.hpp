#pragma once
// Finishing a batch operation that was cut off while "running": its pending
// items are carried out against the notes as they are now, then the
// finishing recount completes the entry (or removes one that settled
// nothing), all in one transaction.
#include <cstdint>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// {failed, operation (the detail), operation_id, resumed}; 404 when the
// recount left nothing to keep.
Task<PyValue> resume_batch_operation(AppState& state, std::int64_t user_id, std::int64_t op_id);

}  // namespace pagelark::services
