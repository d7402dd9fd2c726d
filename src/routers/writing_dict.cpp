#include "routers/writing_dict.hpp"

#include "core/record.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/writing_dict/writing_dict.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services::writing_dict;

// The area's readers take the body text alone; their refusals are a 422
// with one message.
template <class Read>
constexpr auto read_body_with(Read read) {
    return body_read_by([read](const http::Headers&, std::string_view body) { return read(body); });
}

}  // namespace

http::Router writing_dict_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/writing-dict/terms", signed_in(state, calls(svc::list_writing_terms, user_id, answer_py)));
    r.post("/api/writing-dict/terms",
           signed_in(state, calls(svc::create_writing_term, user_id, read_body_with(svc::read_term_create_body), answer_py)));
    r.put("/api/writing-dict/terms/{term_id}",
          signed_in(state, calls(svc::update_writing_term, user_id, path_str("term_id"),
                                 read_body_with(svc::read_term_update_body), answer_py)));
    r.del("/api/writing-dict/terms/{term_id}",
          signed_in(state,
                    calls(svc::delete_writing_term, user_id, path_str("term_id"), answer_fixed(R"({"ok":true})"))));
    r.post("/api/writing-dict/terms/{term_id}/ignore", signed_in(state, calls(svc::ignore_writing_term_for_note, user_id, path_str("term_id"),
                                   read_body_with(svc::read_term_ignore_body), answer_py)));
    r.post("/api/writing-dict/check",
           signed_in(state, calls(svc::check_writing_terms, user_id, read_body_with(svc::read_check_body), answer_text)));
    r.post("/api/writing-dict/apply",
           signed_in(state, calls(svc::apply_terms_to_notes, user_id, read_body_with(svc::read_apply_body), answer_py)));
    r.get("/api/writing-dict/operations",
          signed_in(state, calls(svc::list_writing_dict_operations, user_id, answer_py)));
    r.post("/api/writing-dict/operations/{operation_id}/undo",
           signed_in(state, calls(svc::undo_writing_dict_operation, user_id, path_str("operation_id"), answer_py)));
    return r;
}

}  // namespace pagelark::routers
