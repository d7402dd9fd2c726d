#include "services/batch/batch_resume.hpp"

#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_apply.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/batch/batch_running.hpp"

namespace pagelark::services {

Task<ResumeOut> resume_batch_operation(Process& state, CallerId caller, BatchOperationId batch) {
    // Only an entry whose run was cut off is carried on: not one finished,
    // nor one whose run goes on in this process (two runs of one entry would
    // both work out its pending items). Refused before any note's turn is
    // taken, so that a run going on is not held up for a refusal.
    BatchOperationRow op;
    auto run = co_await SteppedBatch::take_up(state, caller, batch, op);
    // The pending items are carried out as the run carries out its notes:
    // the same apply, in the same groups, each group's items settled with
    // its change.
    auto apply = co_await resumed_apply(state, caller, batch, op.op_type, op.payload);
    auto carried = co_await carry_out_batch(state, caller, run, *apply, run.pending_notes());
    if (!carried.operation) throw not_found(kBatchOperationNotFound);

    std::int64_t resumed = 0, failed = 0;
    for (auto note : run.pending_notes()) {
        auto it = carried.outcomes.find(note.value);
        if (it == carried.outcomes.end()) continue;
        if (it->second.status == "success") ++resumed;
        if (it->second.status == "failed") ++failed;
    }
    // Named: g++ 12 destroys braced temporaries of a co_await twice.
    auto operation = co_await batch_operation_detail(state, caller, batch);
    co_return ResumeOut{batch.value, resumed, failed, std::move(operation)};
}

}  // namespace pagelark::services
