#include "routers/batch.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/batch/batch_resume.hpp"
#include "services/batch/batch_undo.hpp"

namespace pagelark::routers {
namespace {

// How many operations the list shows: `limit`, 20 when it is absent.
std::int64_t list_limit(const Request& req) { return QueryReader(req.query).i64("limit").value_or(20); }

}  // namespace

http::Router batch_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/batch-operations",
          signed_in(state, calls(services::list_batch_operations, user_id, list_limit, answer_json)));
    const auto op = path_id<BatchOperationId>("op_id");
    r.get("/api/batch-operations/{op_id}",
          signed_in(state, calls(services::batch_operation_detail, user_id, op, answer_json)));
    r.post("/api/batch-operations/{op_id}/undo",
           signed_in(state, calls(services::undo_batch_operation, user_id, op, answer_json)));
    r.post("/api/batch-operations/{op_id}/resume",
           signed_in(state, calls(services::resume_batch_operation, user_id, op, answer_json)));
    return r;
}

}  // namespace pagelark::routers
