/*
 * Turns a text and a requirement into one chat-completion POST, reads the provider's reply and
 * books the call in the ai_calls table. prepare_ai_request joins settings, prompts and key into a
 * request; exchange sends it and reduces each handled failure to a text; call_ai_completion drives
 * both and awaits record_ai_call before it answers. Failure wording follows Python's exception
 * texts in several places. The rest are helpers over plain values: filling prompt placeholders,
 * estimating tokens, reading answers and usage. Nothing is kept between calls here except the
 * compiled placeholder pattern; settings come from the Environment passed in.
 */
#include "services/ai/ai_client.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>

#include "config.hpp"
#include "core/log.hpp"
#include "core/record_writer.hpp"
#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "http/client.hpp"
#include "process.hpp"

namespace pagelark::services::ai {
namespace {

std::optional<std::string> env_value(const Environment& env, std::string_view key) { return env.get(key); }

// Compiled on the first call and shared afterwards. A name is 1 to 50 characters without braces or
// line feeds, so "{{" and "}}" on different sides of a line feed inside the name form no
// placeholder.
const Regex& placeholder_re() {
    static const Regex re(R"(\{\{\s*([^{}\n]{1,50}?)\s*\}\})");
    return re;
}

// One walk over the placeholders; `value_of` gives the text for a name, or
// none when the placeholder stays.
template <class Strip, class Lookup>
RenderedPrompt fill_placeholders(std::string_view tmpl, Strip strip, Lookup value_of) {
    // With a = "X", "{{ a }}, {{b}} {{ b }}" becomes "X, {{b}} {{ b }}" and `missing` holds "b"
    // once. The walk runs over the template and not the output, so a filled-in value that itself
    // contains "{{c}}" is not expanded.
    RenderedPrompt out;
    std::size_t copied = 0;
    placeholder_re().each(tmpl, [&](const Regex::Match& m) {
        // `copied` is the end of the previous match, so this appends the literal text between two
        // placeholders.
        out.text.append(tmpl.substr(copied, m.start() - copied));
        std::string name(strip(m.group(tmpl, 1)));
        if (auto value = value_of(name)) {
            out.text.append(*value);
        } else {
            // An unfilled placeholder is copied exactly as written, inner spaces included, while
            // `missing` gets the stripped name.
            out.text.append(tmpl.substr(m.start(), m.end() - m.start()));
            if (std::find(out.missing.begin(), out.missing.end(), name) == out.missing.end())
                out.missing.push_back(std::move(name));
        }
        copied = m.end();
        return true;
    });
    // The tail after the last match; with no match at all `copied` is still 0 and this copies the
    // whole template.
    out.text.append(tmpl.substr(copied));
    return out;
}

// Python's type names, as needed by the failure texts. Int and Big are two storage forms of the
// one Python type "int".
std::string_view type_name(const PyValue& v) {
    switch (v.kind()) {
        case PyValue::Kind::Null: return "NoneType";
        case PyValue::Kind::Bool: return "bool";
        case PyValue::Kind::Int:
        case PyValue::Kind::Big: return "int";
        case PyValue::Kind::Float: return "float";
        case PyValue::Kind::Str: return "str";
        case PyValue::Kind::Arr: return "list";
        case PyValue::Kind::Obj: return "dict";
    }
    return "object";
}

AnswerText fail(std::string text) { return {false, std::move(text)}; }

// The wording of Python's TypeError: a null gives "'NoneType' object is not subscriptable".
std::string not_subscriptable(const PyValue& v) { return "'" + std::string(type_name(v)) + "' object is not subscriptable"; }

// A missing or non-string "text" gives an empty string, so an answer part without text adds
// nothing and does not fail the call. `obj` must be an object; the callers test that first.
std::string text_member(const PyValue& obj) {
    const PyValue* t = obj.find("text");
    return t && t->is_str() ? t->as_str() : std::string();
}

// Truncates: 0.9 ms gives 0, which is why exchange has a second measurement to fall back on.
std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Either `result` is set, or `failure` and `timeout` tell why not. Callers decide by `result`
// alone, since a failure text could be empty.
struct Exchange {
    std::optional<AiCallResult> result;
    std::string failure;
    bool timeout = false;
};

Exchange failed(std::string text, bool timeout = false) {
    Exchange e;
    e.failure = std::move(text);
    e.timeout = timeout;
    return e;
}

// Takes its arguments by reference although it suspends, so the caller must keep `state` and `req`
// alive until the task is done; call_ai_completion does so by awaiting it with both in reach of
// its own frame.
Task<Exchange> exchange(Process& state, const AiUpstreamRequest& req, int timeout_secs,
                        std::chrono::steady_clock::time_point start) {
    // Tested first because the key goes into the authorization header; a refused key costs neither
    // a client nor a connection.
    if (bad_header_value(req.api_key)) co_return failed(std::string(kBadKeyText));
    std::shared_ptr<http::HttpClient> client;
    try {
        client = build_ai_http_client(state.runtime, timeout_secs, kMaxExchangeSecs);
    } catch (const std::exception& e) {
        co_return failed(e.what());
    }
    http::HttpRequest hreq = ai_http_request(req);
    auto sent = std::chrono::steady_clock::now();
    http::HttpResponse res;
    // The error is carried out of the handlers and judged below, in one place for both kinds of
    // exception.
    std::optional<http::HttpError> error;
    try {
        // The HttpError handler has to stay ahead of the general one: its kind tells an over-long
        // answer and a time-out from the rest. Another exception is filed as Other and so is never
        // booked as a timeout.
        res = co_await client->send(std::move(hreq));
    } catch (const http::HttpError& e) {
        error = e;
    } catch (const std::exception& e) {
        error = http::HttpError(http::HttpErrorKind::Other, e.what());
    }
    if (error) {
        if (error->kind() == http::HttpErrorKind::TooLarge) co_return failed("AI 返回内容过长");
        co_return failed(error->what(), error->kind() == http::HttpErrorKind::Timeout);
    }
    // Redirects are not followed, so a 3xx answer also ends here as a failure.
    if (res.status < 200 || res.status > 299) co_return failed(upstream_status_text(res.status, req.endpoint));
    // Invalid UTF-8 is replaced before parsing. The parser and json_error_text must both get this
    // same string, since the error position is an offset into it.
    std::string body = utf8::lossy(res.body);
    auto parsed = parse_py_json(body);
    if (!parsed) co_return failed(json_error_text(body, *parsed.error));
    auto answer = extract_answer_text(parsed.value);
    if (!answer.ok) co_return failed(std::move(answer.text));
    AiCallResult out;
    out.answer = std::move(answer.text);
    // The model that was asked for, not a name the provider may send back.
    out.model = req.model;
    auto now = std::chrono::steady_clock::now();
    out.elapsed_ms = whole_ms(now - sent);
    // A send that took under a millisecond measures 0; the time since the whole call began is used
    // then, which can still be 0.
    if (out.elapsed_ms <= 0) out.elapsed_ms = whole_ms(now - start);
    if (parsed.value.is_obj()) {
        if (const PyValue* usage = parsed.value.find("usage")) out.usage = normalize_ai_usage(usage);
    }
    Exchange e;
    e.result = std::move(out);
    co_return e;
}

}  // namespace

bool bad_header_value(std::string_view value) {
    // The length 3 is given by hand because a view built from the bare literal would end at the
    // NUL and leave it out of the set.
    return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::shared_ptr<http::HttpClient> build_ai_http_client(Runtime& rt, int timeout_secs, int total_secs) {
    http::HttpClientOptions opts;
    opts.proxy = http::ProxyMode::None;
    opts.connect_timeout = std::chrono::seconds(timeout_secs);
    opts.read_timeout = std::chrono::seconds(timeout_secs);
    opts.total_timeout = std::chrono::seconds(total_secs);
    // A redirect comes back as an ordinary response, so the request with its bearer key is not
    // sent on to another place.
    opts.follow_redirects = false;
    return std::make_shared<http::HttpClient>(rt, std::move(opts));
}

http::HttpRequest ai_http_request(const AiUpstreamRequest& req) {
    http::HttpRequest out;
    out.method = "POST";
    out.url = req.endpoint;
    out.headers.set("authorization", "Bearer " + req.api_key);
    out.headers.set("content-type", "application/json");
    out.body = req.body;
    out.max_body_bytes = kMaxAnswerBytes;
    return out;
}

std::string upstream_status_text(int status, std::string_view endpoint) {
    std::string kind = status >= 500 ? "Server Error" : "Client Error";
    return std::to_string(status) + " " + kind + ": " + std::string(http_reason_phrase(status)) +
           " for url: " + endpoint_for_message(endpoint);
}

AiUpstreamConfig load_ai_upstream_config(const Environment& env) {
    AiUpstreamConfig c;
    auto key = env_value(env, "AI_API_KEY");
    // An empty AI_API_KEY counts as unset and gives way to the second variable. With neither
    // present the key is an empty string, not an error.
    if (key && !key->empty())
        c.api_key = std::move(*key);
    else
        c.api_key = env_value(env, "DEEPSEEK_API_KEY").value_or("");
    c.base_url = env_value(env, "AI_BASE_URL").value_or(std::string(kDefaultBaseUrl));
    return c;
}

std::string load_ai_model(const Environment& env) {
    return env_value(env, "AI_MODEL").value_or(std::string(kDefaultModel));
}

ChatRequestBody build_chat_request_body(const Environment& env, std::string_view text, std::string_view requirement,
                                        const std::optional<std::string>& system_prompt) {
    std::string user;
    // Trimming only decides whether there is text; a note of nothing but white space takes the
    // other branch, and a real one is sent with its outer spaces intact.
    if (!utf8::trim(text).empty()) {
        user = "笔记文本：\n\n";
        user += text;
        user += "\n\n要求：";
        user += requirement;
    } else {
        user = "请根据以下要求生成笔记内容：\n\n";
        user += requirement;
    }
    ChatRequestBody body;
    body.model = load_ai_model(env);
    // Only an absent prompt brings in the default; an empty one that was given is sent as it is.
    body.messages.push_back({"system", system_prompt ? *system_prompt : std::string(kDefaultSystemPrompt)});
    body.messages.push_back({"user", std::move(user)});
    // Only the exact value "1" switches this on. Otherwise both members stay empty and are left
    // out of the JSON.
    if (env_value(env, "AI_REASONING") == "1") {
        body.reasoning_effort = "high";
        body.thinking = ThinkingOption{};
    }
    return body;
}

std::string ai_endpoint(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    // "/v1//" gives "/v1/chat/completions". The emptiness test in the loop is needed for a base of
    // slashes alone, as back() on an empty view is undefined.
    return std::string(base_url) + "/chat/completions";
}

// After the scheme, "u:p@h:80/v1?k=1" is shown as "h:80/v1". This keeps credentials in the URL out
// of failure texts, which reach both the ledger and the caller.
std::string endpoint_for_message(std::string_view endpoint) {
    std::string_view rest = endpoint;
    std::string out;
    if (auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        out = std::string(rest.substr(0, scheme + 3));
        rest.remove_prefix(scheme + 3);
        // The authority is cut off before "@" is looked for, so an "@" in the path stays. The last
        // "@" counts, which removes user information that itself contains one.
        auto auth_end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, auth_end);
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
        out += authority;
        rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
    }
    // Without a "://" this is the only step that applies: user information is then not recognised,
    // and just the query and fragment go.
    rest = rest.substr(0, rest.find_first_of("?#"));
    out += rest;
    return out;
}

std::optional<std::string> system_prompt_for_format(const std::optional<std::string>& system_prompt,
                                                    std::string_view output_format) {
    // An unknown or blank format returns the prompt untouched, and an absent one stays absent so
    // that build_chat_request_body can supply the default.
    std::string_view f = utf8::trim(output_format);
    std::string_view requirement;
    if (f == "summary")
        requirement = "输出要求：把结果写成简洁的摘要——只保留核心信息与关键结论，不堆砌细节、不发表评论，直接输出摘要正文。";
    else if (f == "markdown")
        requirement = "输出要求：保留并规范使用 Markdown 结构（标题、列表、代码块、表格等）组织输出，让结果可以直接作为笔记正文使用，不要输出与内容无关的说明。";
    else if (f == "action_items")
        requirement = "输出要求：把结果整理成可执行的行动项清单，每条是一个明确、可独立执行的待办，用「- [ ]」任务清单格式逐条输出；原文依据不足的不要编造。";
    else
        return system_prompt;
    // The default has to be written in here: once a prompt is set, build_chat_request_body no
    // longer adds it, and the format's requirement would stand alone.
    std::string out = system_prompt ? *system_prompt : std::string(kDefaultSystemPrompt);
    out += "\n\n";
    out += requirement;
    return out;
}

// The first member with the name decides. If its value is not a string or is blank, the
// placeholder stays and is reported missing; a usable value goes in untrimmed. A null `vars` or a
// non-object leaves every placeholder in place.
RenderedPrompt render_prompt_vars(std::string_view tmpl, const PyValue* vars) {
    const PyValue::Object* obj = vars ? vars->if_obj() : nullptr;
    return fill_placeholders(
        tmpl, [](std::string_view s) { return utf8::trim(s); },
        [&](const std::string& name) -> std::optional<std::string_view> {
            if (!obj) return std::nullopt;
            for (const auto& [key, value] : *obj) {
                if (key != name) continue;
                if (const std::string* s = value.if_str(); s && !utf8::trim(*s).empty()) return std::string_view(*s);
                return std::nullopt;
            }
            return std::nullopt;
        });
}

// Differs from render_prompt_vars in its trimming mode and in which duplicate wins. The lookup
// returns views into `params`, which outlives the walk.
RenderedPrompt fill_template_placeholders(std::string_view tmpl,
                                          const std::vector<std::pair<std::string, std::string>>& params) {
    return fill_placeholders(
        tmpl, [](std::string_view s) { return utf8::trim(s, true); },
        [&](const std::string& name) -> std::optional<std::string_view> {
            // A name given twice in the body: the later value, as a dict keeps it.
            for (auto it = params.rbegin(); it != params.rend(); ++it) {
                if (it->first != name) continue;
                // A blank later value does not fall back to an earlier one: a = "x" followed by a
                // = " " leaves "{{a}}" in place and reports it missing.
                if (utf8::trim(it->second, true).empty()) return std::nullopt;
                return std::string_view(it->second);
            }
            return std::nullopt;
        });
}

// "你好 abc" has 6 characters, 2 of them in the CJK range: 4 * 0.25 + 2 * 0.6 = 2.2, cut to 2, plus
// 8 gives 10. Empty text gives 0 without the added 8.
std::int64_t estimate_prompt_tokens(std::string_view text) {
    if (text.empty()) return 0;
    std::int64_t chars = 0, cjk = 0;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        i += utf8::next_char(text, i, cp);
        ++chars;
        // Only U+4E00 to U+9FFF gets the higher weight; kana, hangul and full-width punctuation
        // count 0.25 like Latin letters.
        if (cp >= 0x4E00 && cp <= 0x9FFF) ++cjk;
    }
    double est = static_cast<double>(chars - cjk) * 0.25 + static_cast<double>(cjk) * 0.6;
    return static_cast<std::int64_t>(std::trunc(est)) + 8;
}

// Walks choices[0].message.content and stops at the first step that does not hold, with the text
// Python would give: a missing member is its quoted name, as in a KeyError, and an empty "choices"
// is "list index out of range".
AnswerText extract_answer_text(const PyValue& answer) {
    const PyValue* choices = answer.is_obj() ? answer.find("choices") : nullptr;
    if (!choices) return fail("'choices'");
    if (!choices->is_arr()) return fail(not_subscriptable(*choices));
    if (choices->as_arr().empty()) return fail("list index out of range");
    const PyValue& first = choices->as_arr().front();
    const PyValue* message = first.is_obj() ? first.find("message") : nullptr;
    if (!message) return fail("'message'");
    if (!message->is_obj()) return fail(not_subscriptable(*message));
    const PyValue* content = message->find("content");
    if (!content) return fail("'content'");
    if (content->is_str()) return {true, content->as_str()};
    if (content->is_obj()) return {true, text_member(*content)};
    // Parts are joined without a separator: [{"text":"a"},{"type":"x"},{"text":"b"}] gives "ab".
    if (const auto* parts = content->if_arr()) {
        std::string out;
        for (const auto& part : *parts) out += part.is_obj() ? text_member(part) : py_value_to_str(part);
        return {true, std::move(out)};
    }
    // Null, numbers and booleans still count as an answer, in their Python text form.
    return {true, py_value_to_str(*content)};
}

std::string json_error_text(std::string_view body, const PyJsonError& error) {
    std::size_t pos_bytes = std::min(error.pos, body.size());
    std::size_t pos = 0, line = 1, last_lf = 0;
    bool seen_lf = false;
    for (std::size_t i = 0; i < pos_bytes;) {
        char32_t cp = 0;
        i += utf8::next_char(body, i, cp);
        if (cp == U'\n') {
            ++line;
            last_lf = pos;
            seen_lf = true;
        }
        ++pos;
    }
    std::size_t col = seen_lf ? pos - last_lf : pos + 1;
    return std::string(error.message()) + ": line " + std::to_string(line) + " column " + std::to_string(col) +
           " (char " + std::to_string(pos) + ")";
}

// Members that are not integers are dropped one by one: a count of 12 beside a total of "15" keeps
// only the 12. With none left the result is none, not an empty object, so later code can rely on
// as_int for what it finds.
std::optional<PyValue> normalize_ai_usage(const PyValue* usage) {
    if (!usage || !usage->is_obj()) return std::nullopt;
    PyValue out = PyValue::object();
    for (std::string_view key : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
        const PyValue* v = usage->find(key);
        if (v && v->is_int()) out.append(std::string(key), v->as_int());
    }
    if (out.size() == 0) return std::nullopt;
    return out;
}

// The views point at string literals, so callers may keep them.
std::string_view http_reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "Unknown";
    }
}

AiUpstreamRequest prepare_ai_request(const Environment& env, std::string_view text, std::string_view requirement,
                                     const std::optional<std::string>& system_prompt, bool stream) {
    auto config = load_ai_upstream_config(env);
    ChatRequestBody body = build_chat_request_body(env, text, requirement, system_prompt);
    body.stream = stream;
    // Without streaming the options are left out of the JSON, while "stream" itself is still sent
    // as false.
    if (stream) body.stream_options = StreamOptions{};
    AiUpstreamRequest req;
    req.endpoint = ai_endpoint(config.base_url);
    req.api_key = std::move(config.api_key);
    // Read by the same function and from the same `env` as the body's model, so the name in the
    // ledger matches the one sent.
    req.model = load_ai_model(env);
    req.body = record_text<record_style::py>(body);
    return req;
}

Task<AiCallOutcome> call_ai_completion(Process& state, AiCallArgs args) {
    // Taken before the request is prepared, so a failed call's duration covers preparation too,
    // while a successful one normally counts from the send.
    auto start = std::chrono::steady_clock::now();
    // Held for the whole call: settings may be swapped meanwhile.
    std::shared_ptr<const Environment> env_holder = state.environment;
    const Environment& env = *env_holder;
    AiUpstreamRequest req = prepare_ai_request(env, args.text, args.requirement, args.system_prompt, false);
    Exchange ex = co_await exchange(state, req, args.timeout_secs, start);

    AiCallRecord rec;
    rec.caller = args.caller;
    rec.scene = args.scene;
    rec.est_prompt_tokens = args.est_prompt_tokens;
    rec.request_id = args.request_id;
    if (ex.result) {
        rec.status = "ok";
        rec.model = ex.result->model.empty() ? load_ai_model(env) : ex.result->model;
        rec.elapsed_ms = ex.result->elapsed_ms;
        rec.usage = ex.result->usage;
    } else {
        rec.status = ex.timeout ? "timeout" : "error";
        rec.model = load_ai_model(env);
        rec.elapsed_ms = whole_ms(std::chrono::steady_clock::now() - start);
        // Only the ledger gets the first 200 characters; the caller receives the full text below.
        rec.error = std::string(utf8::take_chars(ex.failure, 200));
    }
    // The record has copies of what it needs, so `ex` can be moved out afterwards. A failed ledger
    // write is swallowed inside and does not change the outcome.
    co_await record_ai_call(state, std::move(rec));
    if (ex.result) co_return std::move(*ex.result);
    co_return AiCallFailure{std::move(ex.failure)};
}

Task<void> record_ai_call(Process& state, AiCallRecord record) {
    // Normalised again because a record may hold usage as the provider gave it; `count` calls
    // as_int without a test and depends on this.
    auto usage = normalize_ai_usage(record.usage ? &*record.usage : nullptr);
    auto count = [&](std::string_view key) -> std::optional<std::int64_t> {
        const PyValue* v = usage ? usage->find(key) : nullptr;
        if (!v) return std::nullopt;
        return v->as_int();
    };
    std::optional<std::string> request_id = record.request_id;
    // An empty id is treated as none: it skips the lookup and is stored as NULL, so calls without
    // an id do not count as repeats of one another.
    if (request_id && request_id->empty()) request_id.reset();
    std::optional<std::string> error;
    if (record.error) error = std::string(utf8::take_chars(*record.error, 255));
    std::optional<std::string> failure;
    try {
        bool seen = false;
        if (request_id) {
            // Per user: another user's id must not keep this call out.
            auto row = co_await state.pool.fetch_optional<std::int64_t>(
                "SELECT id FROM ai_calls WHERE user_id = ? AND request_id = ? LIMIT 1", record.caller, *request_id);
            seen = row.has_value();
        }
        if (!seen) {
            // IGNORE makes MySQL skip a row that breaks a unique key instead of raising an error,
            // which matters if a second writer slips in between the lookup and this insert. A
            // negative duration is stored as 0.
            co_await state.pool.execute(
                "INSERT IGNORE INTO ai_calls (user_id, scene, model, status, error, elapsed_ms, est_prompt_tokens, "
                "prompt_tokens, completion_tokens, total_tokens, request_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
                "?, ?, ?, NOW())",
                record.caller, record.scene, record.model, record.status, error,
                std::max<std::int64_t>(record.elapsed_ms, 0), record.est_prompt_tokens, count("prompt_tokens"),
                count("completion_tokens"), count("total_tokens"), request_id);
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) log::get(kLedgerLogTarget).warn("AI 台账写入失败（不影响调用本身）: {}", *failure);
}

// Missing counts become 0 and nothing is added up: a prompt count of 10 alone gives 10, 0, 0.
std::optional<AnswerUsage> answer_usage(const AiCallResult& result) {
    if (!result.usage) return std::nullopt;
    auto n = [&](std::string_view key) -> std::int64_t {
        const PyValue* v = result.usage->find(key);
        return v && v->is_int() ? v->as_int() : 0;
    };
    return AnswerUsage{n("prompt_tokens"), n("completion_tokens"), n("total_tokens")};
}

}  // namespace pagelark::services::ai
