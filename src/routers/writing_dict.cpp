#include "routers/writing_dict.hpp"

#include "core/record.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/writing_dict/writing_dict.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

using http::Request;
using http::Response;
namespace svc = services::writing_dict;

std::string param(const Request& req, std::string_view name) { return std::string(req.param(name).value_or("")); }

Task<Response> list_writing_terms(AppState& s, Request&, const AuthUser& auth) {
    co_return answer(to_py(co_await svc::list_writing_terms(s, auth.user.id)));
}

Task<Response> create_writing_term(AppState& s, Request& req, const AuthUser& auth) {
    co_return answer(to_py(co_await svc::create_writing_term(s, auth.user.id, req.body)));
}

Task<Response> update_writing_term(AppState& s, Request& req, const AuthUser& auth) {
    co_return answer(to_py(co_await svc::update_writing_term(s, auth.user.id, param(req, "term_id"), req.body)));
}

Task<Response> delete_writing_term(AppState& s, Request& req, const AuthUser& auth) {
    co_await svc::delete_writing_term(s, auth.user.id, param(req, "term_id"));
    co_return Response::json(R"({"ok":true})");
}

Task<Response> ignore_writing_term_for_note(AppState& s, Request& req, const AuthUser& auth) {
    co_return answer(to_py(
        co_await svc::ignore_writing_term_for_note(s, auth.user.id, param(req, "term_id"), req.body)));
}

Task<Response> check_writing_terms(AppState& s, Request& req, const AuthUser& auth) {
    co_return Response::json(co_await svc::check_writing_terms(s, auth.user.id, req.body));
}

Task<Response> apply_writing_terms(AppState& s, Request& req, const AuthUser& auth) {
    co_return answer(to_py(co_await svc::apply_terms_to_notes(s, auth.user.id, req.body)));
}

Task<Response> list_writing_dict_operations(AppState& s, Request&, const AuthUser& auth) {
    co_return answer(to_py(co_await svc::list_writing_dict_operations(s, auth.user.id)));
}

Task<Response> undo_writing_dict_operation(AppState& s, Request& req, const AuthUser& auth) {
    co_return answer(to_py(co_await svc::undo_writing_dict_operation(s, auth.user.id, param(req, "operation_id"))));
}

}  // namespace

http::Router writing_dict_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/writing-dict/terms", signed_in(state, list_writing_terms));
    r.post("/api/writing-dict/terms", signed_in(state, create_writing_term));
    r.put("/api/writing-dict/terms/{term_id}", signed_in(state, update_writing_term));
    r.del("/api/writing-dict/terms/{term_id}", signed_in(state, delete_writing_term));
    r.post("/api/writing-dict/terms/{term_id}/ignore", signed_in(state, ignore_writing_term_for_note));
    r.post("/api/writing-dict/check", signed_in(state, check_writing_terms));
    r.post("/api/writing-dict/apply", signed_in(state, apply_writing_terms));
    r.get("/api/writing-dict/operations", signed_in(state, list_writing_dict_operations));
    r.post("/api/writing-dict/operations/{operation_id}/undo", signed_in(state, undo_writing_dict_operation));
    return r;
}

}  // namespace pagelark::routers
