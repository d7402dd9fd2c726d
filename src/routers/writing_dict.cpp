/*
 * Binds /api/writing-dict to its services, every route behind a sign-in. Ids in paths are read by
 * AreaPathId, so a bad one is refused in this area's own words.
 */
#include "routers/writing_dict.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/writing_dict/writing_dict.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::writing_dict;

// A path id by the area's integer text rule: 422 "<name> 必须是整数" otherwise.
template <class Id>
struct AreaPathId {
    // Serves twice, to find the path segment and to name it in the refusal. It is a view, so it
    // must outlive the route; the literals used below do.
    std::string_view name;
    // The trailing pack accepts and ignores whatever else is passed along. For term_id, 12 gives
    // that id, while abc is refused.
    Id operator()(const Request& req, const auto&...) const { return Id{svc::read_path_id(path_text(req, name), name)}; }
};

}  // namespace

http::Router writing_dict_router(std::shared_ptr<AppState> state) {
    http::Router r;
    // The bodies' refusals are a 422 with one message, and come before the path's.
    const auto term = AreaPathId<WritingTermId>{"term_id"};
    const auto ok = answer_fixed(R"({"ok":true})");
    r.get("/api/writing-dict/terms", signed_in(state, calls(svc::list_writing_terms, user_id, answer_py)));
    r.post("/api/writing-dict/terms",
           signed_in(state, calls(svc::create_writing_term, user_id, py_body<svc::WritingTermCreateIn>, answer_py)));
    // The body stands before the term on purpose: with both wrong, the client hears about the
    // body. The service's parameters follow the same order.
    r.put("/api/writing-dict/terms/{term_id}",
          signed_in(state, calls(svc::update_writing_term, user_id, py_body<svc::WritingTermUpdateIn>, term, answer_py)));
    r.del("/api/writing-dict/terms/{term_id}", signed_in(state, calls(svc::delete_writing_term, user_id, term, ok)));
    r.post("/api/writing-dict/terms/{term_id}/ignore",
           signed_in(state, calls(svc::ignore_writing_term_for_note, user_id, py_body<svc::WritingTermIgnoreIn>, term,
                                  answer_py)));
    // The only route here answered through answer_text.
    r.post("/api/writing-dict/check",
           signed_in(state, calls(svc::check_writing_terms, user_id, py_body<svc::WritingCheckIn>, answer_text)));
    r.post("/api/writing-dict/apply",
           signed_in(state, calls(svc::apply_terms_to_notes, user_id, py_body<svc::WritingApplyIn>, answer_py)));
    r.get("/api/writing-dict/operations",
          signed_in(state, calls(svc::list_writing_dict_operations, user_id, answer_py)));
    r.post("/api/writing-dict/operations/{operation_id}/undo",
           signed_in(state, calls(svc::undo_writing_dict_operation, user_id,
                                  AreaPathId<WritingDictOperationId>{"operation_id"}, answer_py)));
    return r;
}

}  // namespace pagelark::routers
