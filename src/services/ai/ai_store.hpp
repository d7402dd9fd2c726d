#pragma once
// The AI area's SQL: the per-user switch, the ledger listing and the
// prompt templates.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
}
namespace pagelark::db {
class Row;
}

namespace pagelark::services::ai {

inline constexpr std::string_view kAiSwitchedOff = "AI 助手已在设置中关闭，可前往 设置 → AI 助手 重新开启";
inline constexpr std::int64_t kMaxAiTemplatesPerUser = 200;

// Throws forbidden(kAiSwitchedOff) when the user's settings hold "ai_enabled": false.
Task<void> ensure_ai_enabled(AppState& state, std::int64_t user_id);

// {"calls":[...]} of the user's ledger, newest first.
Task<std::string> list_ai_calls_json(AppState& state, std::int64_t user_id, std::int64_t limit, std::int64_t offset);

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
    static AiTemplateRow from_row(const db::Row& r);
};

void write_ai_template_json(const AiTemplateRow& row, std::string& out);
std::string ai_template_json(const AiTemplateRow& row);

// The 422 message for a scope or output format outside the allowed values.
std::optional<std::string> check_template_scope_and_format(std::string_view scope, std::string_view output_format);
bool is_template_output_format(std::string_view output_format);

Task<std::optional<AiTemplateRow>> load_ai_template_row(AppState& state, std::int64_t id);
// Throws not_found("模板不存在") for a missing template and for another user's.
Task<AiTemplateRow> load_owned_ai_template(AppState& state, std::int64_t id, std::int64_t user_id);

// {"total":..,"items":[...]}.
Task<std::string> list_ai_templates_json(AppState& state, std::int64_t user_id, std::int64_t limit);

struct AiTemplateCreate {
    std::string name;
    std::string content;
    std::string scope;
    std::string output_format;
};
Task<AiTemplateRow> create_ai_template(AppState& state, std::int64_t user_id, AiTemplateCreate in);

struct AiTemplatePatch {
    std::optional<std::string> name, content, scope, output_format;
    std::optional<bool> favorite;
};
Task<AiTemplateRow> update_ai_template(AppState& state, std::int64_t user_id, std::int64_t id, AiTemplatePatch in);
Task<void> delete_ai_template(AppState& state, std::int64_t user_id, std::int64_t id);
Task<AiTemplateRow> toggle_ai_template_favorite(AppState& state, std::int64_t user_id, std::int64_t id);

// The template a chat starts from: name, content and output format.
struct ChatTemplate {
    std::string name;
    std::string content;
    std::optional<std::string> output_format;
};
// Throws not_found("模板不存在") for a missing template and for another user's.
Task<ChatTemplate> load_chat_template(AppState& state, std::int64_t id, std::int64_t user_id);

}  // namespace pagelark::services::ai
