/*
 * Carries out the AI tools on notes: summaries, key points, titles, tags, search conditions, chat
 * and questions over the notes. The one-shot tools fill AiCallArgs, await one completion and shape
 * its answer into a head; empty input or a failed call comes back as a ToolRefusal. The two
 * streaming entry points prepare the prompt or the notes first, then take a slot, and only then
 * start the provider's stream and hand everything to a detached task. Chat prompts that cannot be
 * used are thrown as errors, not returned as refusals.
 */
#include "services/ai/ai_tools.hpp"

#include <algorithm>
#include <functional>

#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "services/ai/ai_client.hpp"
#include "services/ai/ai_store.hpp"
#include "services/ai/ai_stream_tasks.hpp"
#include "services/ai/ai_text.hpp"
#include "state.hpp"

namespace pagelark::services::ai {
namespace {

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

// A failed call is reported as 500 with the failure's text; an answer that arrived but held
// nothing usable gets 502 in run_note_tool.
ToolRefusal call_failed(const AiCallFailure& failure) { return {500, {"AI 请求失败：" + failure.text}}; }

// ---- note tools ------------------------------------------------------------

struct NoteTool {
    // The label the call is made under. The views in this struct own nothing, so they must point
    // at text that outlives the tool, as the literals below do.
    std::string_view scene;
    std::string_view prompt;
    // Shown to the user when the reader finds nothing usable in the answer.
    std::string_view refusal;
    std::string_view member;
    // Turns the raw answer into items. An empty list means the answer was unusable and leads to
    // the refusal.
    std::function<std::vector<std::string>(std::string_view)> reader;
};

// Built on first use and kept for the life of the program, so run_note_tool can hold a reference
// to it across its awaits. The reader takes the whole trimmed answer as one item.
const NoteTool& summary_tool() {
    static const NoteTool t{
        "summary",
        "请为这篇笔记写一段 TL;DR 摘要：2-3 句话概括核心内容与关键结论，不堆砌细节、不发表评论，输出纯文本（不要 "
        "Markdown 符号），直接输出摘要正文。",
        "AI 没有返回有效摘要，请稍后重试", "summary", [](std::string_view answer) {
            std::string_view t = utf8::trim(answer);
            return t.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(t)};
        }};
    return t;
}

// The reader's limit of eight matches the prompt. Points longer than 200 characters are dropped,
// and an answer without the JSON list is read line by line.
const NoteTool& keypoints_tool() {
    static const NoteTool t{
        "keypoints",
        "请从这篇笔记中提取关键要点：3-8 条，每条一句话、信息完整可独立阅读，按原文顺序排列。只输出一个 JSON "
        "对象，格式：{\"points\": [\"要点1\", \"要点2\"]}，不要输出任何其他内容。",
        "AI 没有提取出有效要点，请稍后重试", "points",
        [](std::string_view answer) { return read_answer_list(answer, "points", 8, 200); }};
    return t;
}

// The prompt asks for at most 20 characters but the reader accepts up to 40, so a title somewhat
// over the request is not lost.
const NoteTool& titles_tool() {
    static const NoteTool t{
        "titles",
        "请为这篇笔记起 3 个候选标题：第 1 个简明扼要、第 2 个突出信息量、第 3 个更吸引人想点开读，每个不超过 20 "
        "个字，风格彼此明显区分。只输出一个 JSON 对象，格式：{\"titles\": [\"标题1\", \"标题2\", "
        "\"标题3\"]}，不要输出任何其他内容。",
        "AI 没有给出候选标题，请稍后重试", "titles",
        [](std::string_view answer) { return read_answer_list(answer, "titles", 3, 40); }};
    return t;
}

// A blank title leaves out its whole section, while the body's heading is written in any case.
std::string build_note_text(std::string_view title, std::string_view content) {
    std::string out;
    if (!blank(title)) {
        out = "标题：";
        out += title;
        out += "\n\n";
    }
    out += "正文：\n";
    out += content;
    return out;
}

// The common path of the three note tools: check, call, read, shape. They differ in the NoteTool
// and in head, which builds the result's own part from the items.
template <class Head>
Task<ToolAnswer<CompletionOut<Head>>> run_note_tool(Process& s, CallerId caller, const NoteTool& tool, NoteToolIn in,
                                                    std::function<Head(std::vector<std::string>)> head) {
    // A title alone is not enough here, unlike in suggest_tags, which refuses only when both are
    // blank.
    if (blank(in.content)) co_return ToolRefusal{422, {"笔记内容为空，无法处理"}};
    AiCallArgs args;
    args.caller = caller;
    args.scene = std::string(tool.scene);
    // Counts the title and the content; the tool's own prompt is not part of the estimate.
    args.est_prompt_tokens = estimate_prompt_tokens(in.title + "\n" + in.content);
    args.text = build_note_text(in.title, in.content);
    args.requirement = std::string(tool.prompt);
    args.request_id = std::move(in.request_id);
    auto outcome = co_await call_ai_completion(s, std::move(args));
    if (auto* f = std::get_if<AiCallFailure>(&outcome)) co_return call_failed(*f);
    auto& result = std::get<AiCallResult>(outcome);
    auto items = tool.reader(result.answer);
    // Refusing here guarantees that head gets at least one item, which the summary's call to
    // front() depends on.
    if (items.empty()) co_return ToolRefusal{502, {std::string(tool.refusal)}};
    co_return completion_out(head(std::move(items)), result);
}

// ---- query parsing -------------------------------------------------------------

constexpr std::string_view kQuerySchema =
    R"({"keywords": ["普通关键词，标题或正文包含"], "phrases": ["必须整串出现的短语"], "exclude_keywords": ["要排除的词"], "tags": ["标签，只能来自词表"], "category": null 或 "分类名，只能来自词表", "task_state": null 或 "undone"(未完成的待办) 或 "progress"(进行中) 或 "done"(已完成), "time_field": null 或 "updated"(按笔记更新时间) 或 "due"(按待办到期日@日期), "time_start": null 或 "YYYY-MM-DD", "time_end": null 或 "YYYY-MM-DD", "confidence": "high" 或 "medium" 或 "low", "questions": ["向用户确认的问题"]})";

// The current date goes into the prompt because the model must turn words such as "last month"
// into concrete dates. The field names and allowed values described here are the ones
// normalize_search_conditions reads, so both must change together: a new task state added only to
// the prompt would be read as null.
std::string query_parse_prompt(std::string_view today, std::string_view tags, std::string_view categories) {
    std::string p = "把用户的自然语言搜索意图转换成笔记搜索的结构化条件。今天是 ";
    p += today;
    p += "。\n只能从下面的词表里选标签与分类；日期一律给出具体 YYYY-MM-DD（依据今天推算，如「上月」「本周」）。\n标签词表：";
    p += tags;
    p += "\n分类词表：";
    p += categories;
    p += "\n输出一个 JSON 对象，字段：\n";
    p += kQuerySchema;
    p += "\n规则：\n"
         "- 拿不准就降低 confidence 并用中文写 questions "
         "追问（如某词是标签还是普通关键词、时间指笔记更新时间还是待办到期日、时间范围的具体起止），不要替用户猜。\n"
         "- 词表里没有的标签/分类不要硬套：宁可留空并追问。\n"
         "- 笔记没有单独的完成状态字段，「未完成的待办」= "
         "笔记里有未勾选的任务行（task_state=undone）；「进行中」=progress，「已完成」=done。\n"
         "- 没提到时间的条件 time_field/time_start/time_end 全给 null。\n"
         "- 只输出 JSON，不要输出任何其他内容。";
    return p;
}

// ---- chat --------------------------------------------------------------------

struct ChatPrompt {
    std::string requirement;
    // Empty for a prompt typed by the user; with a template it is derived from the output format.
    std::optional<std::string> system_prompt;
};

// Gives either the user's trimmed prompt or the filled-in template. Unusable input is thrown, so
// callers get a ChatPrompt whose requirement is not blank.
Task<ChatPrompt> build_chat_prompt(Process& s, const ChatIn& in, CallerId caller) {
    if (!in.template_id) {
        std::string_view p = utf8::trim(in.prompt);
        if (p.empty()) throw unprocessable("请输入对 AI 的要求");
        co_return ChatPrompt{std::string(p), std::nullopt};
    }
    auto tmpl = co_await load_chat_template(s, caller, *in.template_id);
    // A format in the request wins over the template's, even an empty one, since only its presence
    // is tested.
    std::string format = in.output_format ? *in.output_format : tmpl.output_format.value_or("");
    PyValue vars = PyValue::object();
    for (const auto& [name, value] : in.params) vars.set(name, value);
    auto rendered = render_prompt_vars(tmpl.content, &vars);
    // The missing names are listed together, as in "a、b", so the user can fill them all in at
    // once.
    if (!rendered.missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < rendered.missing.size(); ++i) names += (i ? "、" : "") + rendered.missing[i];
        throw unprocessable("模板「" + tmpl.name + "」还有参数未填写：" + names + "，请补齐后再发送");
    }
    // Checked after rendering, because a template made up of variables can become blank through
    // the values it is given.
    if (blank(rendered.text)) throw unprocessable("模板渲染结果为空，请检查模板内容");
    co_return ChatPrompt{std::move(rendered.text), system_prompt_for_format(std::nullopt, format)};
}

// ---- questions over the notes ------------------------------------------------------

struct AskSources {
    // The notes left after the exclusions, flagged ones included.
    std::vector<RetrievedNote> notes;
    std::vector<GuardHit> hits;
    // Stays 0, and the two texts below stay empty, when no note was found.
    std::int64_t estimate = 0;
    std::string material;
    std::string question_section;
};

Task<AskSources> gather_ask_sources(Process& s, const AskIn& in, CallerId caller) {
    AskSources out;
    out.notes = co_await retrieve_notes_for_question(s, in.question, caller, static_cast<std::size_t>(in.top_k));
    // Exclusion follows the retrieval and nothing fills the gap: if five notes are found and two
    // of them are excluded, three remain.
    out.notes = exclude_note_ids(std::move(out.notes), in.exclude_ids);
    // Scans the remaining notes only, so an excluded note adds no hits.
    out.hits = scan_notes_for_injection(out.notes);
    // A hit marks its note but does not remove it; the flagged note still goes into the material.
    // The flags are set before the material is built from the notes.
    for (auto& n : out.notes)
        n.flagged = std::any_of(out.hits.begin(), out.hits.end(), [&](const GuardHit& h) { return h.note_id == n.id; });
    if (!out.notes.empty()) {
        out.material = build_ask_material(out.notes);
        out.question_section = ask_question_section(in.question);
        out.estimate = estimate_prompt_tokens(out.material + out.question_section);
    }
    co_return out;
}

// Expects the status from take_stream_slot: 429 gives the message about the user's own streams,
// any other value the one about the busy service.
http::Response slot_refusal(int status) {
    DetailOut out{std::string(status == 429 ? kUserStreamsBusy : kStreamsBusy)};
    return http::Response::json(record_text<record_style::py>(out), status);
}

}  // namespace

ModelOut ai_model(Process& state) { return ModelOut{load_ai_model(*state.environment)}; }

Task<ToolAnswer<CompletionOut<SummaryHead>>> summarize_note(Process& state, CallerId caller, NoteToolIn in) {
    // The list cannot be empty here, because run_note_tool refuses an empty one before it calls
    // this function.
    co_return co_await run_note_tool<SummaryHead>(
        state, caller, summary_tool(), std::move(in),
        [](std::vector<std::string> items) { return SummaryHead{std::move(items.front())}; });
}

Task<ToolAnswer<CompletionOut<PointsHead>>> extract_key_points(Process& state, CallerId caller, NoteToolIn in) {
    co_return co_await run_note_tool<PointsHead>(
        state, caller, keypoints_tool(), std::move(in),
        [](std::vector<std::string> items) { return PointsHead{std::move(items)}; });
}

// Fewer than three titles are accepted; only an answer without any is refused.
Task<ToolAnswer<CompletionOut<TitlesHead>>> suggest_titles(Process& state, CallerId caller, NoteToolIn in) {
    co_return co_await run_note_tool<TitlesHead>(
        state, caller, titles_tool(), std::move(in),
        [](std::vector<std::string> items) { return TitlesHead{std::move(items)}; });
}

Task<ToolAnswer<CompletionOut<TagsHead>>> suggest_tags(Process& s, CallerId caller, TagSuggestIn in) {
    if (blank(in.title) && blank(in.content)) co_return ToolRefusal{422, {"笔记内容为空，无法建议标签"}};

    // At most 200 tags and 100 categories go into the prompt, which bounds its length. The answer
    // is later compared with the full lists, so a known tag beyond the first 200 still gets its
    // stored spelling.
    std::string requirement =
        "请根据这篇笔记建议最合适的标签与分类。\n标签词表（用户已有标签，优先从中选取，也允许建议不超过 2 "
        "个词表外的新标签）：" +
        py_json_string_list(in.known_tags, 200) + "\n分类候选（只能从中选取，最多 1 个，没有合适的就给空数组）：" +
        py_json_string_list(in.known_categories, 100) + "\n";
    // Telling the model is not relied on alone: the same tags are passed as exclusions when the
    // answer is read.
    if (!in.current_tags.empty())
        requirement += "笔记已有标签（不要重复建议）：" + py_json_string_list(in.current_tags) + "\n";
    requirement +=
        "要求：标签贴合笔记核心主题、简洁（不超过 12 个字）。只输出一个 JSON 对象，格式：{\"tags\": [\"标签1\", "
        "\"标签2\"], \"categories\": [\"分类\"]}，不要输出任何其他内容。";

    AiCallArgs args;
    args.caller = caller;
    args.scene = "suggest_tags";
    args.est_prompt_tokens = estimate_prompt_tokens(in.title + "\n" + in.content);
    args.text = build_note_text(in.title, in.content);
    args.requirement = std::move(requirement);
    args.request_id = std::move(in.request_id);
    auto outcome = co_await call_ai_completion(s, std::move(args));
    if (auto* f = std::get_if<AiCallFailure>(&outcome)) co_return call_failed(*f);
    auto& result = std::get<AiCallResult>(outcome);
    auto obj = extract_json_object(result.answer);
    // Points into obj, which must therefore stay alive until both lists have been read.
    const PyValue* tags_value = obj ? obj->find("tags") : nullptr;
    const PyValue* categories_value = obj ? obj->find("categories") : nullptr;
    // An answer without a readable object gives empty lists and still counts as a success, unlike
    // in the note tools.
    auto tags = normalize_suggestions(tags_value, in.known_tags, in.current_tags, 5);
    auto categories = normalize_suggestions(categories_value, in.known_categories, {}, 2);
    co_return completion_out(TagsHead{std::move(tags), std::move(categories)}, result);
}

Task<ToolAnswer<CompletionOut<ConditionsHead>>> parse_search_query(Process& s, CallerId caller, QueryParseIn in) {
    if (blank(in.text)) co_return ToolRefusal{422, {"请输入要转换的自然语言描述"}};
    AiCallArgs args;
    args.caller = caller;
    args.scene = "query_parse";
    args.est_prompt_tokens = estimate_prompt_tokens(in.text);
    args.text = in.text;
    // The date comes from the process's clock, and the two word lists are cut to the same limits
    // as for tag suggestions.
    args.requirement = query_parse_prompt(today_cst_string(s.clock), py_json_string_list(in.known_tags, 200),
                                          py_json_string_list(in.known_categories, 100));
    args.request_id = std::move(in.request_id);
    auto outcome = co_await call_ai_completion(s, std::move(args));
    if (auto* f = std::get_if<AiCallFailure>(&outcome)) co_return call_failed(*f);
    auto& result = std::get<AiCallResult>(outcome);
    auto obj = extract_json_object(result.answer);
    // An unreadable answer is passed on as null, which yields empty conditions, low confidence and
    // the standard hint instead of a refusal.
    auto conditions = normalize_search_conditions(obj ? *obj : PyValue(), in.known_tags, in.known_categories);
    co_return completion_out(ConditionsHead{std::move(conditions)}, result);
}

Task<ToolAnswer<CompletionOut<ChatHead>>> chat_once(Process& s, CallerId caller, ChatIn in) {
    // Throws for an unusable prompt or template, before any call to the provider is made.
    ChatPrompt prompt = co_await build_chat_prompt(s, in, caller);
    AiCallArgs args;
    args.caller = caller;
    args.scene = in.template_id ? "template" : "chat";
    // Must come before the two moves below, which take both texts away.
    args.est_prompt_tokens = estimate_prompt_tokens(in.text + "\n" + prompt.requirement);
    args.text = std::move(in.text);
    args.requirement = std::move(prompt.requirement);
    args.system_prompt = std::move(prompt.system_prompt);
    args.request_id = std::move(in.request_id);
    auto outcome = co_await call_ai_completion(s, std::move(args));
    if (auto* f = std::get_if<AiCallFailure>(&outcome)) co_return call_failed(*f);
    auto& result = std::get<AiCallResult>(outcome);
    co_return completion_out(ChatHead{result.answer}, result);
}

// Shows which notes a question would draw on, with the model and the estimate. It takes no slot,
// makes no completion call and records no guard events.
Task<AskSourcesOut> preview_ask_sources(Process& s, CallerId caller, AskIn in) {
    AskSources sources = co_await gather_ask_sources(s, in, caller);
    co_return AskSourcesOut{std::move(sources.notes), load_ai_model(*s.environment), sources.estimate};
}

Task<http::Response> chat_stream(std::shared_ptr<AppState> state, AuthUser sign_in, ChatIn in) {
    // Copied out first, because sign_in is moved into the job further down.
    const CallerId caller = sign_in.caller();
    // Done before a slot is taken, so a bad prompt does not use up one of the user's streams.
    ChatPrompt prompt = co_await build_chat_prompt(*state, in, caller);
    auto slot = take_stream_slot(*state, caller);
    if (auto* refused = std::get_if<int>(&slot)) co_return slot_refusal(*refused);
    ChatStreamJob job;
    job.scene = in.template_id ? "template_stream" : "chat_stream";
    job.caller = caller;
    job.auth = std::move(sign_in);
    job.est_prompt_tokens = estimate_prompt_tokens(in.text + "\n" + prompt.requirement);
    job.request_id = std::move(in.request_id);
    // Started once the slot is held, so a refused request opens no provider stream.
    job.upstream.emplace(start_ai_stream(state, in.text, prompt.requirement, prompt.system_prompt, kStreamTimeoutSecs));
    co_return co_await spawn_chat_stream(state, std::move(job), std::move(std::get<StreamSlot>(slot)));
}

Task<http::Response> ask_notes_stream(std::shared_ptr<AppState> state, AuthUser sign_in, AskStreamIn in) {
    const CallerId caller = sign_in.caller();
    AskSources sources = co_await gather_ask_sources(*state, in.ask, caller);
    // Without material no provider call is made, so no slot is taken.
    std::optional<StreamSlot> slot;
    if (!sources.notes.empty()) {
        auto taken = take_stream_slot(*state, caller);
        if (auto* refused = std::get_if<int>(&taken)) co_return slot_refusal(*refused);
        slot.emplace(std::move(std::get<StreamSlot>(taken)));
    }
    // Placed after the slot check, so a question refused for lack of a slot leaves no guard events
    // behind.
    co_await record_guard_events(*state, caller, sources.hits);

    // The list for the client carries id, title, origin and flag, not the note's text. It is
    // copied here, before the notes are moved into the job.
    SourcesFrame listed;
    for (const auto& n : sources.notes) listed.s.push_back({n.id, n.title, n.origin, n.flagged});
    AskStreamJob job;
    job.sources_frame = sse_frame(listed);
    // Prepared for every question, but the task sends it only when the job has no upstream.
    job.no_material_frame = sse_frame(PieceFrame{std::string(kAskNoMaterialMessage)});
    job.caller = caller;
    job.auth = std::move(sign_in);
    job.est_prompt_tokens = sources.estimate;
    job.guard_hits = static_cast<std::int64_t>(sources.hits.size());
    job.request_id = std::move(in.request_id);
    // The same test as for the slot, so a job has either both a slot and an upstream or neither.
    if (!sources.notes.empty()) {
        std::string system_prompt = std::string(kAskSystemPrompt) + std::string(kAskSafetyRules);
        job.upstream.emplace(
            start_ai_stream(state, sources.material, sources.question_section, system_prompt, kStreamTimeoutSecs));
    }
    // Moved last, because the test above still needs to see whether there are notes. The task uses
    // them to collect the citations.
    job.notes = std::move(sources.notes);
    co_return co_await spawn_ask_stream(state, std::move(job), std::move(slot));
}

}  // namespace pagelark::services::ai
