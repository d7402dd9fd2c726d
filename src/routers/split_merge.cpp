/*
 * Registers preview, execute and undo for splitting and for merging notes, plus the split-info
 * lookup. Every route answers through answer_finite, because results can carry the notes' own
 * properties, whose floats may have no JSON form. The routes that post share one body limit.
 */
#include "routers/split_merge.hpp"

#include "core/record.hpp"
#include "extractors/auth.hpp"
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
struct FiniteAnswer {
    // A template so that one answerer serves each result type here, provided to_py accepts it.
    template <class Out>
    Response operator()(const Out& out) const {
        // The result becomes a Python-style value first, and answer_text then writes the JSON
        // text.
        return Response::json(sm::answer_text(to_py(out)));
    }
};
// An object can be passed to calls by name without choosing Out; a bare function template would
// need its type spelled out at each route.
inline constexpr FiniteAnswer answer_finite{};

}  // namespace

http::Router split_merge_router(std::shared_ptr<AppState> state) {
    const auto note = path_id<NoteId>("note_id");
    // One options value is reused for the posts below; the undo routes get it too, though they
    // hand no body to their service.
    auto limit = http::RouteOptions::limit(kSplitMergeBodyLimit);
    http::Router r;
    r.post("/api/notes/{note_id}/split/preview",
           signed_in(state, calls(sm::preview_split, user_id, note, body<sm::SplitOutlineIn>, answer_finite)), limit);
    r.post("/api/notes/{note_id}/split",
           signed_in(state, calls(sm::execute_split, user_id, note, body<sm::SplitExecuteIn>, answer_finite)), limit);
    r.post("/api/notes/{note_id}/split/undo", signed_in(state, calls(sm::undo_split, user_id, note, answer_finite)),
           limit);
    r.get("/api/notes/{note_id}/split-info", signed_in(state, calls(sm::get_split_info, user_id, note, answer_finite)));
    r.post("/api/notes/merge/preview",
           signed_in(state, calls(sm::preview_merge, user_id, body<sm::MergePreviewIn>, answer_finite)), limit);
    r.post("/api/notes/merge",
           signed_in(state, calls(sm::execute_merge, user_id, body<sm::MergeExecuteIn>, answer_finite)), limit);
    r.post("/api/notes/merge/{note_id}/undo", signed_in(state, calls(sm::undo_merge, user_id, note, answer_finite)),
           limit);
    return r;
}

}  // namespace pagelark::routers
