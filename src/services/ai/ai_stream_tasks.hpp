#pragma once
// The tasks behind the two answer streams: each reads the provider's
// stream, sends the frames through a channel of 16 and files the ledger row;
// the handler answers at once with the channel's receiving end.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/response.hpp"
#include "services/accounts/access_session.hpp"
#include "services/ai/ai_ask.hpp"
#include "services/ai/ai_stream.hpp"

namespace pagelark::services::ai {

inline constexpr std::size_t kStreamChannelFrames = 16;
inline constexpr std::size_t kDefaultStreamSlots = 32;
inline constexpr std::size_t kDefaultUserStreamSlots = 4;
inline constexpr std::string_view kStreamsBusy = "AI 服务繁忙，请稍后重试";
inline constexpr std::string_view kUserStreamsBusy = "同时进行的 AI 回答过多，请稍后重试";

// A slot for one stream of the user, or the refusal's status (503 when the
// server runs its limit of streams, 429 when the user does).
std::variant<StreamSlot, int> take_stream_slot(AppState& state, CallerId caller);

struct ChatStreamJob {
    std::optional<AiStream> upstream;
    std::string scene;
    // The sign-in the stream keeps to: when it stops holding, the stream ends.
    AuthUser auth;
    CallerId caller;
    std::int64_t est_prompt_tokens = 0;
    std::optional<std::string> request_id;
};
// The task holds the state while it runs.
Task<http::Response> spawn_chat_stream(std::shared_ptr<AppState> state, ChatStreamJob job, StreamSlot slot);

// The ask stream's own frames: the notes it draws on, the final answer with
// the notes it cites, and the meta frame with the count of guard hits.
struct AskSource {
    std::int64_t id = 0;
    std::string title;
    std::string origin;
    bool flagged = false;
};
PAGELARK_RECORD(AskSource, id, title, origin, flagged)
struct SourcesFrame {
    std::vector<AskSource> s;
};
PAGELARK_RECORD(SourcesFrame, s)
struct AnswerFrame {
    std::vector<Citation> r;
    std::string f;
};
PAGELARK_RECORD(AnswerFrame, r, f)
struct AskMetaFrame : MetaFrame {
    std::int64_t g = 0;
};
PAGELARK_DERIVED_RECORD(AskMetaFrame, MetaFrame, g)

struct AskStreamJob {
    std::optional<AiStream> upstream;  // none without material
    std::string sources_frame;
    std::string no_material_frame;
    std::vector<RetrievedNote> notes;
    std::optional<std::string> request_id;
    AuthUser auth;
    CallerId caller;
    std::int64_t est_prompt_tokens = 0;
    std::int64_t guard_hits = 0;
};
Task<http::Response> spawn_ask_stream(std::shared_ptr<AppState> state, AskStreamJob job,
                                      std::optional<StreamSlot> slot);

}  // namespace pagelark::services::ai
