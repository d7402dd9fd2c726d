#pragma once
// Finishing a batch operation that was cut off while "running": its pending
// items are carried out against the notes as they are now, by the apply of
// its operation in the run's groups (batch_apply.hpp), then the finishing
// recount completes the entry (or removes one that settled nothing).
#include <cstdint>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/batch/batch_ops.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct ResumeOut {
    std::int64_t operation_id = 0;
    std::int64_t resumed = 0;
    std::int64_t failed = 0;
    BatchOperationDetail operation;
};
PAGELARK_RECORD(ResumeOut, operation_id, resumed, failed, operation)

// 404 when the recount left nothing to keep.
Task<ResumeOut> resume_batch_operation(Process& state, CallerId caller, BatchOperationId batch);

}  // namespace pagelark::services
