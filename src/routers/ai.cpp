#include "routers/ai.hpp"

#include <algorithm>
#include <functional>
#include <limits>

#include "config.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "services/ai/ai_answers.hpp"
#include "services/ai/ai_ask.hpp"
#include "services/ai/ai_bodies.hpp"
#include "services/ai/ai_client.hpp"
#include "services/ai/ai_store.hpp"
#include "services/ai/ai_stream_tasks.hpp"
#include "services/ai/ai_text.hpp"

namespace pagelark::routers {
namespace {

namespace ai = services::ai;

Response detail_json_response(int status, std::string_view message) {
    return answer_py(ai::DetailOut{std::string(message)}, status);
}

Response ai_failure_response(const ai::AiCallFailure& failure) {
    return detail_json_response(500, "AI 请求失败：" + failure.text);
}

void reject_issues(std::vector<Issue>& issues) {
    if (!issues.empty()) throw validation_issues(std::move(issues));
}

bool blank(std::string_view s) { return utf8::trim(s).empty(); }

Task<Response> get_ai_info(Process& s, Request&, const AuthUser& auth) {
    co_await ai::ensure_ai_enabled(s, auth.caller());
    co_return answer_py(ai::ModelOut{ai::load_ai_model(*s.environment)});
}

Task<Response> list_ai_calls(Process& s, Request& req, const AuthUser& auth) {
    auto query = parse_query_pairs(std::string_view(req.query));
    std::vector<Issue> issues;
    auto limit = ai::query_int_param(query, "limit", 20, 1, 100, false, issues);
    auto offset = ai::query_int_param(query, "offset", 0, 0, std::nullopt, false, issues);
    reject_issues(issues);
    co_return answer_py(co_await ai::list_ai_calls(s, auth.caller(), *limit, *offset));
}

// ---- note tools ------------------------------------------------------------

struct NoteToolIn {
    std::string title;
    std::string content;
    std::optional<std::string> request_id;
};

NoteToolIn read_note_tool_body(const Request& req) {
    PyValue body = read_object_body(req.headers, req.body);
    std::vector<Issue> issues;
    auto title = ai::validate_text_field("title", body, true, 0, 200, issues);
    auto content = ai::validate_text_field("content", body, false, 1, 12000, issues);
    auto request_id = ai::read_request_id(body, issues);
    reject_issues(issues);
    return NoteToolIn{std::move(*title), std::move(*content), std::move(request_id)};
}

struct NoteTool {
    std::string_view scene;
    std::string_view prompt;
    std::string_view refusal;
    std::string_view member;
    std::function<std::vector<std::string>(std::string_view)> reader;
};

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

const NoteTool& keypoints_tool() {
    static const NoteTool t{
        "keypoints",
        "请从这篇笔记中提取关键要点：3-8 条，每条一句话、信息完整可独立阅读，按原文顺序排列。只输出一个 JSON "
        "对象，格式：{\"points\": [\"要点1\", \"要点2\"]}，不要输出任何其他内容。",
        "AI 没有提取出有效要点，请稍后重试", "points",
        [](std::string_view answer) { return ai::read_answer_list(answer, "points", 8, 200); }};
    return t;
}

const NoteTool& titles_tool() {
    static const NoteTool t{
        "titles",
        "请为这篇笔记起 3 个候选标题：第 1 个简明扼要、第 2 个突出信息量、第 3 个更吸引人想点开读，每个不超过 20 "
        "个字，风格彼此明显区分。只输出一个 JSON 对象，格式：{\"titles\": [\"标题1\", \"标题2\", "
        "\"标题3\"]}，不要输出任何其他内容。",
        "AI 没有给出候选标题，请稍后重试", "titles",
        [](std::string_view answer) { return ai::read_answer_list(answer, "titles", 3, 40); }};
    return t;
}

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

template <const NoteTool& (*note_tool)()>
Task<Response> run_note_tool(Process& s, Request& req, const AuthUser& auth) {
    const NoteTool& tool = note_tool();
    co_await ai::ensure_ai_enabled(s, auth.caller());
    NoteToolIn in = read_note_tool_body(req);
    if (blank(in.content)) co_return detail_json_response(422, "笔记内容为空，无法处理");
    ai::AiCallArgs args;
    args.caller = auth.caller();
    args.scene = std::string(tool.scene);
    args.est_prompt_tokens = ai::estimate_prompt_tokens(in.title + "\n" + in.content);
    args.text = build_note_text(in.title, in.content);
    args.requirement = std::string(tool.prompt);
    args.request_id = std::move(in.request_id);
    auto outcome = co_await ai::call_ai_completion(s, std::move(args));
    if (auto* f = std::get_if<ai::AiCallFailure>(&outcome)) co_return ai_failure_response(*f);
    auto& result = std::get<ai::AiCallResult>(outcome);
    auto items = tool.reader(result.answer);
    if (items.empty()) co_return detail_json_response(502, tool.refusal);
    if (tool.member == "summary")
        co_return answer_py(ai::completion_out(ai::SummaryHead{std::move(items.front())}, result));
    if (tool.member == "points") co_return answer_py(ai::completion_out(ai::PointsHead{std::move(items)}, result));
    co_return answer_py(ai::completion_out(ai::TitlesHead{std::move(items)}, result));
}

// ---- tag suggestion and query parsing ------------------------------------------

Task<Response> suggest_tags(Process& s, Request& req, const AuthUser& auth) {
    co_await ai::ensure_ai_enabled(s, auth.caller());
    PyValue body = read_object_body(req.headers, req.body);
    std::vector<Issue> issues;
    auto title = ai::validate_text_field("title", body, true, 0, 200, issues);
    auto content = ai::validate_text_field("content", body, false, 1, 12000, issues);
    auto current = ai::read_body_str_list_field("current_tags", body, issues);
    auto known_tags = ai::read_body_str_list_field("known_tags", body, issues);
    auto known_categories = ai::read_body_str_list_field("known_categories", body, issues);
    auto request_id = ai::read_request_id(body, issues);
    reject_issues(issues);
    if (blank(*title) && blank(*content)) co_return detail_json_response(422, "笔记内容为空，无法建议标签");

    std::string requirement =
        "请根据这篇笔记建议最合适的标签与分类。\n标签词表（用户已有标签，优先从中选取，也允许建议不超过 2 "
        "个词表外的新标签）：" +
        ai::py_json_string_list(*known_tags, 200) + "\n分类候选（只能从中选取，最多 1 个，没有合适的就给空数组）：" +
        ai::py_json_string_list(*known_categories, 100) + "\n";
    if (!current->empty()) requirement += "笔记已有标签（不要重复建议）：" + ai::py_json_string_list(*current) + "\n";
    requirement +=
        "要求：标签贴合笔记核心主题、简洁（不超过 12 个字）。只输出一个 JSON 对象，格式：{\"tags\": [\"标签1\", "
        "\"标签2\"], \"categories\": [\"分类\"]}，不要输出任何其他内容。";

    ai::AiCallArgs args;
    args.caller = auth.caller();
    args.scene = "suggest_tags";
    args.est_prompt_tokens = ai::estimate_prompt_tokens(*title + "\n" + *content);
    args.text = build_note_text(*title, *content);
    args.requirement = std::move(requirement);
    args.request_id = std::move(request_id);
    auto outcome = co_await ai::call_ai_completion(s, std::move(args));
    if (auto* f = std::get_if<ai::AiCallFailure>(&outcome)) co_return ai_failure_response(*f);
    auto& result = std::get<ai::AiCallResult>(outcome);
    auto obj = ai::extract_json_object(result.answer);
    const PyValue* tags_value = obj ? obj->find("tags") : nullptr;
    const PyValue* categories_value = obj ? obj->find("categories") : nullptr;
    auto tags = ai::normalize_suggestions(tags_value, *known_tags, *current, 5);
    auto categories = ai::normalize_suggestions(categories_value, *known_categories, {}, 2);
    co_return answer_py(ai::completion_out(ai::TagsHead{std::move(tags), std::move(categories)}, result));
}

constexpr std::string_view kQuerySchema =
    R"({"keywords": ["普通关键词，标题或正文包含"], "phrases": ["必须整串出现的短语"], "exclude_keywords": ["要排除的词"], "tags": ["标签，只能来自词表"], "category": null 或 "分类名，只能来自词表", "task_state": null 或 "undone"(未完成的待办) 或 "progress"(进行中) 或 "done"(已完成), "time_field": null 或 "updated"(按笔记更新时间) 或 "due"(按待办到期日@日期), "time_start": null 或 "YYYY-MM-DD", "time_end": null 或 "YYYY-MM-DD", "confidence": "high" 或 "medium" 或 "low", "questions": ["向用户确认的问题"]})";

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

Task<Response> parse_search_query(Process& s, Request& req, const AuthUser& auth) {
    co_await ai::ensure_ai_enabled(s, auth.caller());
    PyValue body = read_object_body(req.headers, req.body);
    std::vector<Issue> issues;
    auto text = ai::validate_text_field("text", body, false, 1, 200, issues);
    auto known_tags = ai::read_body_str_list_field("known_tags", body, issues);
    auto known_categories = ai::read_body_str_list_field("known_categories", body, issues);
    auto request_id = ai::read_request_id(body, issues);
    reject_issues(issues);
    if (blank(*text)) co_return detail_json_response(422, "请输入要转换的自然语言描述");

    ai::AiCallArgs args;
    args.caller = auth.caller();
    args.scene = "query_parse";
    args.est_prompt_tokens = ai::estimate_prompt_tokens(*text);
    args.text = *text;
    args.requirement = query_parse_prompt(today_cst_string(s.clock), ai::py_json_string_list(*known_tags, 200),
                                          ai::py_json_string_list(*known_categories, 100));
    args.request_id = std::move(request_id);
    auto outcome = co_await ai::call_ai_completion(s, std::move(args));
    if (auto* f = std::get_if<ai::AiCallFailure>(&outcome)) co_return ai_failure_response(*f);
    auto& result = std::get<ai::AiCallResult>(outcome);
    auto obj = ai::extract_json_object(result.answer);
    auto conditions = ai::normalize_search_conditions(obj ? *obj : PyValue(), *known_tags, *known_categories);
    co_return answer_py(ai::completion_out(ai::ConditionsHead{std::move(conditions)}, result));
}

// ---- chat --------------------------------------------------------------------

struct ChatIn {
    std::string text;
    std::string prompt;
    std::optional<std::int64_t> template_id;
    std::vector<std::pair<std::string, std::string>> params;
    std::optional<std::string> output_format;
    std::optional<std::string> request_id;
};

ChatIn parse_chat_body(const Request& req) {
    PyValue body = read_object_body(req.headers, req.body);
    std::vector<Issue> issues;
    ChatIn in;
    auto text = ai::validate_text_field("text", body, true, 0, std::nullopt, issues);
    auto prompt = ai::validate_text_field("prompt", body, true, 0, std::nullopt, issues);
    if (const PyValue* t = body.find("template_id"); t && !t->is_null()) {
        auto v = validate_int_field("template_id", *t);
        if (auto* issue = std::get_if<Issue>(&v)) {
            issues.push_back(std::move(*issue));
        } else {
            constexpr Int128 lo = std::numeric_limits<std::int64_t>::min();
            constexpr Int128 hi = std::numeric_limits<std::int64_t>::max();
            Int128 id = std::get<Int128>(v);
            in.template_id = static_cast<std::int64_t>(id < lo ? lo : (id > hi ? hi : id));
        }
    }
    auto params = ai::read_str_params(body, issues);
    if (const PyValue* f = body.find("output_format"); f && !f->is_null())
        in.output_format = ai::validate_text_field("output_format", body, true, 0, 20, issues);
    in.request_id = ai::read_request_id(body, issues);
    reject_issues(issues);
    in.text = std::move(*text);
    in.prompt = std::move(*prompt);
    if (params) in.params = std::move(*params);
    return in;
}

struct ChatPrompt {
    std::string requirement;
    std::optional<std::string> system_prompt;
};

Task<ChatPrompt> build_chat_prompt(Process& s, const ChatIn& in, CallerId caller) {
    if (!in.template_id) {
        std::string_view p = utf8::trim(in.prompt);
        if (p.empty()) throw unprocessable("请输入对 AI 的要求");
        co_return ChatPrompt{std::string(p), std::nullopt};
    }
    auto tmpl = co_await ai::load_chat_template(s, caller, AiTemplateId{*in.template_id});
    std::string format = in.output_format ? *in.output_format : tmpl.output_format.value_or("");
    PyValue vars = PyValue::object();
    for (const auto& [name, value] : in.params) vars.set(name, value);
    auto rendered = ai::render_prompt_vars(tmpl.content, &vars);
    if (!rendered.missing.empty()) {
        std::string names;
        for (std::size_t i = 0; i < rendered.missing.size(); ++i) names += (i ? "、" : "") + rendered.missing[i];
        throw unprocessable("模板「" + tmpl.name + "」还有参数未填写：" + names + "，请补齐后再发送");
    }
    if (blank(rendered.text)) throw unprocessable("模板渲染结果为空，请检查模板内容");
    co_return ChatPrompt{std::move(rendered.text), ai::system_prompt_for_format(std::nullopt, format)};
}

Task<Response> chat_once(Process& s, Request& req, const AuthUser& auth) {
    co_await ai::ensure_ai_enabled(s, auth.caller());
    ChatIn in = parse_chat_body(req);
    ChatPrompt prompt = co_await build_chat_prompt(s, in, auth.caller());
    ai::AiCallArgs args;
    args.caller = auth.caller();
    args.scene = in.template_id ? "template" : "chat";
    args.est_prompt_tokens = ai::estimate_prompt_tokens(in.text + "\n" + prompt.requirement);
    args.text = std::move(in.text);
    args.requirement = std::move(prompt.requirement);
    args.system_prompt = std::move(prompt.system_prompt);
    args.request_id = std::move(in.request_id);
    auto outcome = co_await ai::call_ai_completion(s, std::move(args));
    if (auto* f = std::get_if<ai::AiCallFailure>(&outcome)) co_return ai_failure_response(*f);
    auto& result = std::get<ai::AiCallResult>(outcome);
    co_return answer_py(ai::completion_out(ai::ChatHead{result.answer}, result));
}

// ---- answer streams ---------------------------------------------------------------

Response slot_refusal(int status) {
    return detail_json_response(status, status == 429 ? ai::kUserStreamsBusy : ai::kStreamsBusy);
}

Task<Response> chat_stream(AppState& s, Request& req, const AuthUser& auth) {
    Process& process = process_of(s);
    co_await ai::ensure_ai_enabled(process, auth.caller());
    ChatIn in = parse_chat_body(req);
    ChatPrompt prompt = co_await build_chat_prompt(process, in, auth.caller());
    auto slot = ai::take_stream_slot(s, auth.caller());
    if (auto* refused = std::get_if<int>(&slot)) co_return slot_refusal(*refused);
    ai::ChatStreamJob job;
    job.scene = in.template_id ? "template_stream" : "chat_stream";
    job.caller = auth.caller();
    job.auth = auth;
    job.est_prompt_tokens = ai::estimate_prompt_tokens(in.text + "\n" + prompt.requirement);
    job.request_id = std::move(in.request_id);
    job.upstream.emplace(
        ai::start_ai_stream(process, in.text, prompt.requirement, prompt.system_prompt, ai::kStreamTimeoutSecs));
    co_return ai::spawn_chat_stream(s, std::move(job), std::move(std::get<ai::StreamSlot>(slot)));
}

ai::AskIn read_ask_body(const Request& req, bool with_request_id) {
    PyValue body = read_object_body(req.headers, req.body);
    std::vector<Issue> issues;
    ai::AskIn in;
    ai::validate_ask_body(body, in, issues);
    if (with_request_id) in.request_id = ai::read_request_id(body, issues);
    reject_issues(issues);
    return in;
}

struct AskSources {
    std::vector<ai::RetrievedNote> notes;
    std::vector<ai::GuardHit> hits;
    std::int64_t estimate = 0;
    std::string material;
    std::string question_section;
};

Task<AskSources> gather_ask_sources(Process& s, const ai::AskIn& in, CallerId caller) {
    AskSources out;
    out.notes = co_await ai::retrieve_notes_for_question(s, in.question, caller, static_cast<std::size_t>(in.top_k));
    out.notes = ai::exclude_note_ids(std::move(out.notes), in.exclude_ids);
    out.hits = ai::scan_notes_for_injection(out.notes);
    for (auto& n : out.notes)
        n.flagged = std::any_of(out.hits.begin(), out.hits.end(), [&](const ai::GuardHit& h) { return h.note_id == n.id; });
    if (!out.notes.empty()) {
        out.material = ai::build_ask_material(out.notes);
        out.question_section = ai::ask_question_section(in.question);
        out.estimate = ai::estimate_prompt_tokens(out.material + out.question_section);
    }
    co_return out;
}

Task<Response> preview_ask_sources(Process& s, Request& req, const AuthUser& auth) {
    co_await ai::ensure_ai_enabled(s, auth.caller());
    ai::AskIn in = read_ask_body(req, false);
    AskSources sources = co_await gather_ask_sources(s, in, auth.caller());
    co_return answer_py(
        ai::AskSourcesOut{std::move(sources.notes), ai::load_ai_model(*s.environment), sources.estimate});
}

Task<Response> ask_notes_stream(AppState& s, Request& req, const AuthUser& auth) {
    Process& process = process_of(s);
    co_await ai::ensure_ai_enabled(process, auth.caller());
    ai::AskIn in = read_ask_body(req, true);
    AskSources sources = co_await gather_ask_sources(process, in, auth.caller());
    // Without material no provider call is made, so no slot is taken.
    std::optional<ai::StreamSlot> slot;
    if (!sources.notes.empty()) {
        auto taken = ai::take_stream_slot(s, auth.caller());
        if (auto* refused = std::get_if<int>(&taken)) co_return slot_refusal(*refused);
        slot.emplace(std::move(std::get<ai::StreamSlot>(taken)));
    }
    co_await ai::record_guard_events(process, auth.caller(), sources.hits);

    ai::SourcesFrame listed;
    for (const auto& n : sources.notes) listed.s.push_back({n.id, n.title, n.origin, n.flagged});
    ai::AskStreamJob job;
    job.sources_frame = ai::sse_frame(listed);
    job.no_material_frame = ai::sse_frame(ai::PieceFrame{std::string(ai::kAskNoMaterialMessage)});
    job.caller = auth.caller();
    job.auth = auth;
    job.est_prompt_tokens = sources.estimate;
    job.guard_hits = static_cast<std::int64_t>(sources.hits.size());
    job.request_id = std::move(in.request_id);
    if (!sources.notes.empty()) {
        std::string system_prompt = std::string(ai::kAskSystemPrompt) + std::string(ai::kAskSafetyRules);
        job.upstream.emplace(ai::start_ai_stream(process, sources.material, sources.question_section, system_prompt,
                                                 ai::kStreamTimeoutSecs));
    }
    job.notes = std::move(sources.notes);
    co_return ai::spawn_ask_stream(s, std::move(job), std::move(slot));
}

}  // namespace

http::Router ai_router(std::shared_ptr<AppState> state) {
    auto body = http::RouteOptions::limit(kAiBodyLimit);
    http::Router r;
    r.get("/api/ai/info", signed_in(state, get_ai_info));
    r.get("/api/ai/calls", signed_in(state, list_ai_calls));
    r.post("/api/ai/suggest-tags", signed_in(state, suggest_tags), body);
    r.post("/api/ai/query-parse", signed_in(state, parse_search_query), body);
    r.post("/api/ai/summary", signed_in(state, run_note_tool<summary_tool>), body);
    r.post("/api/ai/keypoints", signed_in(state, run_note_tool<keypoints_tool>), body);
    r.post("/api/ai/titles", signed_in(state, run_note_tool<titles_tool>), body);
    r.post("/api/ai/chat", signed_in(state, chat_once), body);
    r.post("/api/ai/chat/stream", signed_in(state, chat_stream), body);
    r.post("/api/ai/ask/preview", signed_in(state, preview_ask_sources), body);
    r.post("/api/ai/ask/stream", signed_in(state, ask_notes_stream), body);
    return r;
}

}  // namespace pagelark::routers
