#pragma once
// The AI area's SQL: the per-user switch, the ledger listing and the
// prompt templates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/ai/ai_bodies.hpp"
#include "state_fwd.hpp"

namespace pagelark::db {
class Row;
}

namespace pagelark::services::ai {

inline constexpr std::string_view kAiSwitchedOff = "AI 助手已在设置中关闭，可前往 设置 → AI 助手 重新开启";
inline constexpr std::int64_t kMaxAiTemplatesPerUser = 200;

// Throws forbidden(kAiSwitchedOff) when the user's settings hold "ai_enabled": false.
Task<void> ensure_ai_enabled(Process& state, CallerId caller);

// One call of the ledger, as stored and answered.
struct AiCallOut {
    std::int64_t id = 0;
    std::string scene;
    std::string model;
    std::string status;
    std::optional<std::string> error;
    std::int64_t elapsed_ms = 0;
    std::optional<std::int64_t> est_prompt_tokens, prompt_tokens, completion_tokens, total_tokens;
    db::OptTime created_at;
};
PAGELARK_RECORD(AiCallOut, id, scene, model, status, error, elapsed_ms, est_prompt_tokens, prompt_tokens,
                completion_tokens, total_tokens, created_at)

struct AiCallsOut {
    std::vector<AiCallOut> calls;
};
PAGELARK_RECORD(AiCallsOut, calls)

// The user's ledger, newest first.
Task<AiCallsOut> list_ai_calls(Process& state, CallerId caller, AiCallsQuery q);

struct AiTemplateRow {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::string name;
    std::string content;
    std::string scope;
    std::string output_format;
    std::int64_t favorite = 0;
    db::OptTime created_at;
    db::OptTime updated_at;
};
PAGELARK_RECORD(AiTemplateRow, id, user_id, name, content, scope, output_format, favorite, created_at, updated_at)

// A template as answered: an empty scope reads "selection".
struct AiTemplateOut {
    std::int64_t id = 0;
    std::string name;
    std::string content;
    std::string scope;
    std::string output_format;
    bool favorite = false;
    db::OptTime created_at, updated_at;
};
PAGELARK_RECORD(AiTemplateOut, id, name, content, scope, output_format, favorite, created_at, updated_at)

AiTemplateOut ai_template_out(const AiTemplateRow& row);

struct AiTemplatesOut {
    std::int64_t total = 0;
    std::vector<AiTemplateOut> items;
};
PAGELARK_RECORD(AiTemplatesOut, total, items)

// The 422 message for a scope or output format outside the allowed values.
std::optional<std::string> check_template_scope_and_format(std::string_view scope, std::string_view output_format);
bool is_template_output_format(std::string_view output_format);

Task<std::optional<AiTemplateRow>> load_ai_template_row(Process& state, AiTemplateId id);
// Throws not_found("模板不存在") for a missing template and for another user's.
Task<AiTemplateRow> load_owned_ai_template(Process& state, CallerId caller, AiTemplateId id);

// {"total":..,"items":[...]}.
Task<AiTemplatesOut> list_ai_templates(Process& state, CallerId caller, TemplateListQuery q);

// A scope or output format outside the allowed values is 422 with its message.
Task<AiTemplateOut> create_ai_template(Process& state, CallerId caller, AiTemplateCreate in);
Task<AiTemplateOut> update_ai_template(Process& state, CallerId caller, AiTemplateId id, AiTemplatePatch in);
Task<void> delete_ai_template(Process& state, CallerId caller, AiTemplateId id);
Task<AiTemplateOut> toggle_ai_template_favorite(Process& state, CallerId caller, AiTemplateId id);

// The template's prompt with the given parameters filled in, and the names
// of those still missing.
struct RenderedOut {
    std::string prompt, output_format;
    std::vector<std::string> missing;
};
PAGELARK_RECORD(RenderedOut, prompt, output_format, missing)
Task<RenderedOut> render_ai_template(Process& state, CallerId caller, AiTemplateId id, TemplateRenderIn in);

// The template a chat starts from: name, content and output format.
struct ChatTemplate {
    std::string name;
    std::string content;
    std::optional<std::string> output_format;
};
// Throws not_found("模板不存在") for a missing template and for another user's.
Task<ChatTemplate> load_chat_template(Process& state, CallerId caller, AiTemplateId id);

}  // namespace pagelark::services::ai
