/*
 * Reads and writes one user's AI data in SQL through the pool: the switch in the user's settings,
 * the list of recorded calls, and the prompt templates. Operations on an existing template load
 * its row first and compare user_id with the caller, because the statements that follow filter by
 * id alone. Create, update and the favorite toggle read the row back afterwards, so the answer
 * shows what is stored. Failures leave as thrown HTTP-style errors, and nothing is cached between
 * calls.
 */
#include "services/ai/ai_store.hpp"

#include <tuple>

#include "core/py_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/ai/ai_client.hpp"

namespace pagelark::services::ai {
namespace {

// The trailing space is needed, since callers append "WHERE ..." directly.
constexpr std::string_view kTemplateSelect =
    "SELECT id, user_id, name, content, scope, output_format, favorite, created_at, updated_at FROM "
    "ai_prompt_templates ";
// One text for a missing template and a foreign one, so the answer does not tell which it was.
constexpr std::string_view kTemplateMissing = "模板不存在";


}  // namespace

// AI counts as on unless the settings say otherwise: no row, a NULL column, text that does not
// parse, a non-object, a missing key or a non-boolean value all pass. Only a literal false throws,
// so {"ai_enabled": "false"} still passes.
Task<void> ensure_ai_enabled(Process& state, CallerId caller) {
    auto settings = co_await state.pool.fetch_optional<std::optional<std::string>>(
        "SELECT settings FROM user_settings WHERE user_id = ?", caller);
    if (!settings || !*settings) co_return;
    auto parsed = parse_py_json(**settings);
    if (!parsed || !parsed.value.is_obj()) co_return;
    const PyValue* v = parsed.value.find("ai_enabled");
    if (v && v->is_bool() && !v->as_bool()) throw forbidden(kAiSwitchedOff);
}

// Limit and offset are used as given, so their range has to be settled before this call. Limit 20
// with offset 40 skips the 40 newest calls and returns up to 20 after them.
Task<AiCallsOut> list_ai_calls(Process& state, CallerId caller, AiCallsQuery q) {
    const std::int64_t limit = q.limit, offset = q.offset;
    AiCallsOut out;
    out.calls = co_await state.pool.fetch_all<AiCallOut>(
        "SELECT id, scene, model, status, error, elapsed_ms, est_prompt_tokens, prompt_tokens, completion_tokens, "
        "total_tokens, created_at FROM ai_calls WHERE user_id = ? ORDER BY id DESC LIMIT ? OFFSET ?",
        caller, limit, offset);
    co_return out;
}

// Leaves out user_id, and turns the stored integer mark into a boolean.
AiTemplateOut ai_template_out(const AiTemplateRow& row) {
    return {row.id,
            row.name,
            row.content,
            row.scope.empty() ? std::string("selection") : row.scope,
            row.output_format,
            row.favorite != 0,
            row.created_at,
            row.updated_at};
}

// Empty is a valid value here and means no output format is set.
bool is_template_output_format(std::string_view f) {
    return f.empty() || f == "summary" || f == "action_items" || f == "markdown";
}

// Scope is checked first, so its message wins when both are wrong. An empty scope is refused,
// although stored rows may hold one; callers substitute "selection" before checking such a row.
std::optional<std::string> check_template_scope_and_format(std::string_view scope, std::string_view output_format) {
    if (scope != "selection" && scope != "note" && scope != "none") return "使用范围只支持 selection/note/none";
    if (!is_template_output_format(output_format)) return "输出约束只支持 /summary/action_items/markdown";
    return std::nullopt;
}

// Does not look at the owner. Use it only after an ownership check or for a row just inserted.
Task<std::optional<AiTemplateRow>> load_ai_template_row(Process& state, AiTemplateId id) {
    co_return co_await state.pool.fetch_optional<AiTemplateRow>(std::string(kTemplateSelect) + "WHERE id = ?", id);
}

Task<AiTemplateRow> load_owned_ai_template(Process& state, CallerId caller, AiTemplateId id) {
    auto row = co_await load_ai_template_row(state, id);
    if (!row || row->user_id != caller.value) throw not_found(kTemplateMissing);
    co_return std::move(*row);
}

// The total ignores the limit: with 150 templates and limit 50 it is 150 beside 50 items. The
// final sort by id gives templates with equal updated_at a fixed order.
Task<AiTemplatesOut> list_ai_templates(Process& state, CallerId caller, TemplateListQuery q) {
    const std::int64_t limit = q.limit;
    auto total = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM ai_prompt_templates WHERE user_id = ?", caller);
    auto rows = co_await state.pool.fetch_all<AiTemplateRow>(
        std::string(kTemplateSelect) + "WHERE user_id = ? ORDER BY favorite DESC, updated_at DESC, id DESC LIMIT ?",
        caller, limit);
    AiTemplatesOut out{total, {}};
    out.items.reserve(rows.size());
    for (const auto& row : rows) out.items.push_back(ai_template_out(row));
    co_return out;
}

Task<AiTemplateOut> create_ai_template(Process& state, CallerId caller, AiTemplateCreate in) {
    if (auto msg = check_template_scope_and_format(in.scope, in.output_format)) throw unprocessable(*msg);
    std::string_view stripped = utf8::trim(in.name, true);
    // Cuts by characters, not bytes, so a multi-byte name is never split inside a character.
    std::string name = stripped.empty() ? std::string("未命名模板") : std::string(utf8::take_chars(stripped, 100));
    auto now = now_cst_secs(state.clock);
    // The user's row lock keeps concurrent creates within the cap.
    auto tx = co_await state.pool.begin();
    // Must come before the count: a second create for the same user waits here until the first
    // commits, then counts its row too.
    co_await tx.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
    auto count =
        co_await tx.fetch_one<std::int64_t>("SELECT COUNT(*) FROM ai_prompt_templates WHERE user_id = ?", caller);
    // At 199 templates the insert goes ahead and makes 200; at 200 it is refused.
    if (count >= kMaxAiTemplatesPerUser)
        throw conflict("模板已达上限 " + std::to_string(kMaxAiTemplatesPerUser) + " 条");
    auto r = co_await tx.execute(
        "INSERT INTO ai_prompt_templates (user_id, name, content, scope, output_format, favorite, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, 0, ?, ?)",
        caller, name, in.content, in.scope, in.output_format, now, now);
    co_await tx.commit();
    // Reads through the pool rather than the transaction, so it has to follow the commit.
    auto row = co_await load_ai_template_row(state, AiTemplateId{static_cast<std::int64_t>(r.last_insert_id)});
    if (!row) throw internal_error("the new template row is gone");
    co_return ai_template_out(*row);
}

Task<AiTemplateOut> update_ai_template(Process& state, CallerId caller, AiTemplateId id, AiTemplatePatch in) {
    auto row = co_await load_owned_ai_template(state, caller, id);
    // Only the columns this request changes are written, so a concurrent
    // change of another column survives.
    std::string sets;
    db::Params params;
    // Adds the column and its value together, keeping placeholders and parameters in step. A new
    // name and favorite give "name = ?, favorite = ?, updated_at = ?". Column names go into the
    // SQL as text, so pass literals only.
    auto set = [&](std::string_view column, db::Param value) {
        sets += sets.empty() ? "" : ", ";
        sets += column;
        sets += " = ?";
        params.push_back(std::move(value));
    };
    if (in.name) {
        std::string_view stripped = utf8::trim(*in.name, true);
        // A blank name is ignored and the old one stays, unlike on create, where it becomes the
        // default name.
        if (!stripped.empty()) {
            std::string name(utf8::take_chars(stripped, 100));
            if (name != row.name) set("name", name);
        }
    }
    if (in.content && *in.content != row.content) set("content", *in.content);
    // Holds the scope the row will have after this request, so the format check below sees the new
    // one.
    std::string scope = row.scope;
    if (in.scope) {
        if (auto msg = check_template_scope_and_format(*in.scope, row.output_format)) throw unprocessable(*msg);
        if (*in.scope != row.scope) set("scope", *in.scope);
        scope = *in.scope;
    }
    if (in.output_format) {
        if (auto msg = check_template_scope_and_format(scope.empty() ? "selection" : scope, *in.output_format))
            throw unprocessable(*msg);
        if (*in.output_format != row.output_format) set("output_format", *in.output_format);
    }
    if (in.favorite) {
        std::int64_t mark = *in.favorite ? 1 : 0;
        if (mark != row.favorite) set("favorite", mark);
    }
    // A request that changes nothing writes nothing and leaves updated_at alone.
    if (!sets.empty()) {
        set("updated_at", now_cst_secs(state.clock));
        // The id goes last because its placeholder stands in the WHERE clause, after all the SET
        // columns.
        params.emplace_back(id);
        co_await state.pool.execute("UPDATE ai_prompt_templates SET " + sets + " WHERE id = ?", std::move(params));
    }
    auto fresh = co_await load_ai_template_row(state, id);
    if (!fresh) throw internal_error("the template row vanished");
    co_return ai_template_out(*fresh);
}

Task<void> delete_ai_template(Process& state, CallerId caller, AiTemplateId id) {
    co_await load_owned_ai_template(state, caller, id);
    co_await state.pool.execute("DELETE FROM ai_prompt_templates WHERE id = ?", id);
}

Task<AiTemplateOut> toggle_ai_template_favorite(Process& state, CallerId caller, AiTemplateId id) {
    co_await load_owned_ai_template(state, caller, id);
    // Flipped in the statement itself, so two concurrent flips both count.
    co_await state.pool.execute(
        "UPDATE ai_prompt_templates SET favorite = IF(favorite = 0, 1, 0), updated_at = ? WHERE id = ?",
        now_cst_secs(state.clock), id);
    // May already include another request's flip, as it reads the current row.
    auto fresh = co_await load_ai_template_row(state, id);
    if (!fresh) throw internal_error("the template row vanished");
    co_return ai_template_out(*fresh);
}

Task<RenderedOut> render_ai_template(Process& state, CallerId caller, AiTemplateId id, TemplateRenderIn in) {
    auto row = co_await load_owned_ai_template(state, caller, id);
    // A format in the request replaces the stored one even when empty, which lets a caller drop
    // the format for one rendering. Missing parameters are reported in the result, not thrown.
    std::string format = in.output_format ? *in.output_format : row.output_format;
    if (!is_template_output_format(format)) throw unprocessable("输出约束只支持 /summary/action_items/markdown");
    auto rendered = fill_template_placeholders(row.content, in.params);
    co_return RenderedOut{std::move(rendered.text), std::move(format), std::move(rendered.missing)};
}

Task<ChatTemplate> load_chat_template(Process& state, CallerId caller, AiTemplateId id) {
    using Row = std::tuple<std::int64_t, std::int64_t, std::string, std::string, std::optional<std::string>>;
    // The tuple follows the column order of this SELECT, so index 1 is user_id. A NULL
    // output_format stays nullopt instead of becoming empty text.
    auto row = co_await state.pool.fetch_optional<Row>(
        "SELECT id, user_id, name, content, output_format FROM ai_prompt_templates WHERE id = ?", id);
    if (!row || std::get<1>(*row) != caller.value) throw not_found(kTemplateMissing);
    co_return ChatTemplate{std::move(std::get<2>(*row)), std::move(std::get<3>(*row)), std::move(std::get<4>(*row))};
}

}  // namespace pagelark::services::ai
