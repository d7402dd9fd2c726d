#include "routers/ai.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/ai/ai_answers.hpp"
#include "services/ai/ai_bodies.hpp"
#include "services/ai/ai_store.hpp"
#include "services/ai/ai_tools.hpp"

namespace pagelark::routers {
namespace {

namespace ai = services::ai;

// The user's AI switch is checked before the route reads anything of the
// request, so a switched-off user hears of it whatever was sent.
template <class Handler>
auto when_ai_on(Handler handler) {
    return caller_first(ai::ensure_ai_enabled, std::move(handler));
}

// A tool's answer, or its refusal with the tool's own status.
struct ToolAnswerWriter {
    template <class Out>
    Response operator()(const ai::ToolAnswer<Out>& out) const {
        if (const auto* refused = std::get_if<ai::ToolRefusal>(&out))
            return answer_py(refused->detail, refused->status);
        return answer_py(std::get<Out>(out));
    }
};
inline constexpr ToolAnswerWriter answer_tool{};

// An answer stream keeps to the sign-in it was asked with.
const AuthUser& sign_in(const Request&, const AuthUser& who) { return who; }

}  // namespace

http::Router ai_router(std::shared_ptr<AppState> state) {
    auto body = http::RouteOptions::limit(kAiBodyLimit);
    // The note tools, the suggestions and one chat.
    auto tool = [&](auto fn, auto in) {
        return signed_in(state, when_ai_on(calls(fn, user_id, in, answer_tool)));
    };
    http::Router r;
    r.get("/api/ai/info", signed_in(state, when_ai_on(calls(ai::ai_model, answer_py))));
    r.get("/api/ai/calls", signed_in(state, calls(ai::list_ai_calls, user_id, py_query<ai::AiCallsQuery>, answer_py)));
    r.post("/api/ai/suggest-tags", tool(ai::suggest_tags, py_body<ai::TagSuggestIn>), body);
    r.post("/api/ai/query-parse", tool(ai::parse_search_query, py_body<ai::QueryParseIn>), body);
    r.post("/api/ai/summary", tool(ai::summarize_note, py_body<ai::NoteToolIn>), body);
    r.post("/api/ai/keypoints", tool(ai::extract_key_points, py_body<ai::NoteToolIn>), body);
    r.post("/api/ai/titles", tool(ai::suggest_titles, py_body<ai::NoteToolIn>), body);
    r.post("/api/ai/chat", tool(ai::chat_once, py_body<ai::ChatIn>), body);
    r.post("/api/ai/chat/stream",
           signed_in(state, when_ai_on(calls(ai::chat_stream, sign_in, py_body<ai::ChatIn>,
                                             answer_given))),
           body);
    r.post("/api/ai/ask/preview",
           signed_in(state, when_ai_on(calls(ai::preview_ask_sources, user_id, py_body<ai::AskIn>, answer_py))), body);
    r.post("/api/ai/ask/stream",
           signed_in(state, when_ai_on(calls(ai::ask_notes_stream, sign_in,
                                             py_body<ai::AskStreamIn>, answer_given))),
           body);
    return r;
}

}  // namespace pagelark::routers
