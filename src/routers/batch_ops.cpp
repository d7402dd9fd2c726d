#include "routers/batch_ops.hpp"

#include "extractors/auth.hpp"
#include "routers/notes.hpp"
#include "routers/param_readers.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/batch/batch_resume.hpp"
#include "services/batch/batch_undo.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

http::Response sorted_answer(const PyValue& value) {
    return http::Response::json(services::sorted_json_text(value));
}

Task<http::Response> list_operations(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    auto limit = QueryReader(req.query).i64("limit").value_or(20);
    co_return sorted_answer(co_await services::list_batch_operations(state, user.user.id, limit));
}

Task<http::Response> get_operation(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    auto op_id = path_i64(req, "op_id");
    co_return sorted_answer(co_await services::batch_operation_detail(state, user.user.id, op_id));
}

Task<http::Response> undo_operation(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    auto op_id = path_i64(req, "op_id");
    co_return sorted_answer(co_await services::undo_batch_operation(state, user.user.id, op_id));
}

Task<http::Response> resume_operation(AppState& state, http::Request& req) {
    auto user = co_await extractors::extract_auth_user(state, req);
    auto op_id = path_i64(req, "op_id");
    co_return sorted_answer(co_await services::resume_batch_operation(state, user.user.id, op_id));
}

}  // namespace

http::Router batch_ops_router(std::shared_ptr<AppState> state) {
    http::Router r;
    auto bind = [state](Task<http::Response> (*fn)(AppState&, http::Request&)) {
        return [state, fn](http::Request& req) -> Task<http::Response> { return fn(*state, req); };
    };
    r.get("/api/batch-operations", bind(&list_operations));
    r.get("/api/batch-operations/{op_id}", bind(&get_operation));
    r.post("/api/batch-operations/{op_id}/undo", bind(&undo_operation));
    r.post("/api/batch-operations/{op_id}/resume", bind(&resume_operation));
    return r;
}

}  // namespace pagelark::routers
