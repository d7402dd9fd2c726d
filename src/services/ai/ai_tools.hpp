#pragma once
// What the AI routes call, past the user's AI switch: the note tools, the
// tag and search suggestions, one chat and the questions over the user's
// own notes, each one provider call filed in the ledger; and the two answer
// streams, sent on after the call returns.
#include <memory>
#include <string>
#include <variant>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "http/response.hpp"
#include "services/accounts/access_session.hpp"
#include "services/ai/ai_answers.hpp"
#include "services/ai/ai_ask.hpp"
#include "services/ai/ai_bodies.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::ai {

// The refusal a tool answers with a status of its own ({"detail": ...}): a
// failed call (500), an answer without what was asked for (502), nothing to
// work on (422).
struct ToolRefusal {
    int status = 500;
    DetailOut detail;
};
template <class Out>
using ToolAnswer = std::variant<Out, ToolRefusal>;

ModelOut ai_model(Process& state);

Task<ToolAnswer<CompletionOut<SummaryHead>>> summarize_note(Process& state, CallerId caller, NoteToolIn in);
Task<ToolAnswer<CompletionOut<PointsHead>>> extract_key_points(Process& state, CallerId caller, NoteToolIn in);
Task<ToolAnswer<CompletionOut<TitlesHead>>> suggest_titles(Process& state, CallerId caller, NoteToolIn in);
Task<ToolAnswer<CompletionOut<TagsHead>>> suggest_tags(Process& state, CallerId caller, TagSuggestIn in);
Task<ToolAnswer<CompletionOut<ConditionsHead>>> parse_search_query(Process& state, CallerId caller, QueryParseIn in);
// A prompt that is empty, or a template that is missing or renders empty
// or with parameters unfilled, is refused (422, 404) before any call.
Task<ToolAnswer<CompletionOut<ChatHead>>> chat_once(Process& state, CallerId caller, ChatIn in);

Task<AskSourcesOut> preview_ask_sources(Process& state, CallerId caller, AskIn in);

// The answer streams (text/event-stream), or the refusal of a stream slot
// (429 for the user's limit, 503 for the server's). The stream keeps to
// `sign_in`, the sign-in it was asked with, and holds the state.
Task<http::Response> chat_stream(std::shared_ptr<AppState> state, AuthUser sign_in, ChatIn in);
Task<http::Response> ask_notes_stream(std::shared_ptr<AppState> state, AuthUser sign_in, AskStreamIn in);

}  // namespace pagelark::services::ai
