#include "routers/split_merge.hpp"

#include "core/record.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "routers/route_kit.hpp"
#include "services/split_merge/note_merge.hpp"
#include "services/split_merge/note_split.hpp"
#include "services/split_merge/split_json.hpp"

namespace pagelark::routers {
namespace {

namespace sm = services::split_merge;

// Split and merge bodies are small requests; a note text never travels in one.
constexpr std::uint64_t kSplitMergeBodyLimit = 1024 * 1024;

// Members in declared order, with non-finite floats (of the notes' own
// properties) written as null.
template <class Out>
http::Response finite_answer(const Out& out) {
    return http::Response::json(sm::answer_text(to_py(out)));
}

Task<http::Response> split_preview(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note = path_id<NoteId>("note_id")(req);
    auto in = read_json_body<sm::SplitOutlineIn>(req);
    co_return finite_answer(co_await sm::preview_split(state, user.caller(), note, in));
}

Task<http::Response> split_execute(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note = path_id<NoteId>("note_id")(req);
    auto in = read_json_body<sm::SplitExecuteIn>(req);
    sm::check_split_bounds(in.level, 1, in.skip.size());
    co_return finite_answer(co_await sm::execute_split(state, user.caller(), note, in));
}

Task<http::Response> split_undo(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note = path_id<NoteId>("note_id")(req);
    co_return finite_answer(co_await sm::undo_split(state, user.caller(), note));
}

Task<http::Response> split_info(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note = path_id<NoteId>("note_id")(req);
    co_return finite_answer(co_await sm::get_split_info(state, user.caller(), note));
}

Task<http::Response> merge_preview(Process& state, http::Request& req, const AuthUser& user) {
    auto in = read_json_body<sm::MergePreviewIn>(req);
    co_return finite_answer(co_await sm::preview_merge(state, user.caller(), in));
}

Task<http::Response> merge_execute(Process& state, http::Request& req, const AuthUser& user) {
    auto in = read_json_body<sm::MergeExecuteIn>(req);
    co_return finite_answer(co_await sm::execute_merge(state, user.caller(), in));
}

Task<http::Response> merge_undo(Process& state, http::Request& req, const AuthUser& user) {
    const NoteId note = path_id<NoteId>("note_id")(req);
    co_return finite_answer(co_await sm::undo_merge(state, user.caller(), note));
}

}  // namespace

http::Router split_merge_router(std::shared_ptr<AppState> state) {
    http::Router r;
    auto limit = http::RouteOptions::limit(kSplitMergeBodyLimit);
    r.post("/api/notes/{note_id}/split/preview", signed_in(state, split_preview), limit);
    r.post("/api/notes/{note_id}/split", signed_in(state, split_execute), limit);
    r.post("/api/notes/{note_id}/split/undo", signed_in(state, split_undo), limit);
    r.get("/api/notes/{note_id}/split-info", signed_in(state, split_info));
    r.post("/api/notes/merge/preview", signed_in(state, merge_preview), limit);
    r.post("/api/notes/merge", signed_in(state, merge_execute), limit);
    r.post("/api/notes/merge/{note_id}/undo", signed_in(state, merge_undo), limit);
    return r;
}

}  // namespace pagelark::routers
