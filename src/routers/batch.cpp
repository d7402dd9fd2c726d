#include "routers/batch.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/batch/batch_resume.hpp"
#include "services/batch/batch_undo.hpp"

namespace pagelark::routers {
namespace {

Task<http::Response> list_operations(AppState& state, http::Request& req, const AuthUser& user) {
    auto limit = QueryReader(req.query).i64("limit").value_or(20);
    co_return answer(services::sort_json_keys(co_await services::list_batch_operations(state, user.user.id, limit)));
}

Task<http::Response> get_operation(AppState& state, http::Request& req, const AuthUser& user) {
    const PathId op_id = path_id("op_id")(req);
    co_return answer(services::sort_json_keys(co_await services::batch_operation_detail(state, user.user.id, op_id.value)));
}

Task<http::Response> undo_operation(AppState& state, http::Request& req, const AuthUser& user) {
    const PathId op_id = path_id("op_id")(req);
    co_return answer(services::sort_json_keys(co_await services::undo_batch_operation(state, user.user.id, op_id.value)));
}

Task<http::Response> resume_operation(AppState& state, http::Request& req, const AuthUser& user) {
    const PathId op_id = path_id("op_id")(req);
    co_return answer(services::sort_json_keys(co_await services::resume_batch_operation(state, user.user.id, op_id.value)));
}

}  // namespace

http::Router batch_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/batch-operations", signed_in(state, list_operations));
    r.get("/api/batch-operations/{op_id}", signed_in(state, get_operation));
    r.post("/api/batch-operations/{op_id}/undo", signed_in(state, undo_operation));
    r.post("/api/batch-operations/{op_id}/resume", signed_in(state, resume_operation));
    return r;
}

}  // namespace pagelark::routers
