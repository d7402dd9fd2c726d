#pragma once
// The AI provider client: its settings (read at every call), the
// chat-completion request, the one-shot exchange with its failure texts, and
// the call ledger every exchange writes. The request is prepared apart from
// the exchange so that a streamed exchange can send the same request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "http/client.hpp"

namespace pagelark {
struct Process;
class Environment;
}  // namespace pagelark

namespace pagelark::services::ai {

inline constexpr std::string_view kDefaultSystemPrompt =
    "你是一个专业的笔记助手。用户会提供一段笔记文本和/或一个要求，请根据要求处理文本并返回结果，"
    "如果用户没有提供参考文本则直接根据要求生成内容。只返回处理后的结果，不要添加额外的解释说明。";
inline constexpr std::string_view kDefaultBaseUrl = "https://api.deepseek.com/v1";
inline constexpr std::string_view kDefaultModel = "deepseek-flash";
// Answers past this size fail the call instead of filling memory.
inline constexpr std::uint64_t kMaxAnswerBytes = 8ull << 20;
// The longest one exchange may take, however steadily the provider trickles.
inline constexpr int kMaxExchangeSecs = 300;
inline constexpr std::string_view kLedgerLogTarget = "pagelark_backend::services::ai_client";

struct AiUpstreamConfig {
    std::string api_key;
    std::string base_url;
};

AiUpstreamConfig load_ai_upstream_config(const Environment& env);
std::string load_ai_model(const Environment& env);

struct ChatMessage {
    std::string role;
    std::string content;
};
PAGELARK_RECORD(ChatMessage, role, content)
struct ThinkingOption {
    std::string type = "enabled";
};
PAGELARK_RECORD(ThinkingOption, type)
struct StreamOptions {
    bool include_usage = true;
};
PAGELARK_RECORD(StreamOptions, include_usage)
// The chat-completion request; the reasoning members only when switched on,
// the stream options only for a streamed exchange.
struct ChatRequestBody {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<std::string> reasoning_effort;
    std::optional<ThinkingOption> thinking;
    bool stream = false;
    std::optional<StreamOptions> stream_options;
};
PAGELARK_RECORD(ChatRequestBody, model, messages, reasoning_effort, thinking, stream, stream_options)
PAGELARK_OMIT_EMPTY(ChatRequestBody, reasoning_effort, thinking, stream_options)
// The request with its model, messages and reasoning members; the caller sets the stream members.
ChatRequestBody build_chat_request_body(const Environment& env, std::string_view text, std::string_view requirement,
                                        const std::optional<std::string>& system_prompt);
// Trailing "/" removed, then "/chat/completions".
std::string ai_endpoint(std::string_view base_url);
// The endpoint as failure texts show it: without user information, query or fragment.
std::string endpoint_for_message(std::string_view endpoint);

// The given (or default) system prompt with the format's requirement text,
// for the three known formats; otherwise the given prompt unchanged.
std::optional<std::string> system_prompt_for_format(const std::optional<std::string>& system_prompt,
                                                    std::string_view output_format);

struct RenderedPrompt {
    std::string text;
    std::vector<std::string> missing;  // each name once, in order of first appearance
};
// Fills "{{ name }}" placeholders from the string members of an object
// (names and values trimmed of Unicode white space for the tests).
RenderedPrompt render_prompt_vars(std::string_view tmpl, const PyValue* vars);
// The template render route's rule: names stripped as Python strips, values
// from the map as sent.
RenderedPrompt fill_template_placeholders(std::string_view tmpl,
                                          const std::vector<std::pair<std::string, std::string>>& params);

std::int64_t estimate_prompt_tokens(std::string_view text);

// The answer text of the first choice, or the failure text (Python-style).
struct AnswerText {
    bool ok = false;
    std::string text;
};
AnswerText extract_answer_text(const PyValue& answer);
std::string json_error_text(std::string_view body, const PyJsonError& error);
// The integer prompt/completion/total token members, when any.
std::optional<PyValue> normalize_ai_usage(const PyValue* usage);
// The registered reason phrase, or "Unknown".
std::string_view http_reason_phrase(int status);

// Everything one exchange sends.
struct AiUpstreamRequest {
    std::string endpoint;
    std::string api_key;
    std::string model;
    std::string body;  // compact JSON
};
AiUpstreamRequest prepare_ai_request(const Environment& env, std::string_view text, std::string_view requirement,
                                     const std::optional<std::string>& system_prompt, bool stream);

// A key that would break its header line fails the call before anything is sent.
inline constexpr std::string_view kBadKeyText = "API key is not a valid header value";
bool bad_header_value(std::string_view value);
// A client of its own for one exchange: no proxy, no redirects, connect and
// read time-outs of `timeout_secs`, the whole exchange at most `total_secs`.
// Throws HttpError when it cannot be built.
std::shared_ptr<http::HttpClient> build_ai_http_client(Runtime& rt, int timeout_secs, int total_secs);
// The POST of a prepared request (key, type, body), its answer capped at kMaxAnswerBytes.
http::HttpRequest ai_http_request(const AiUpstreamRequest& req);
// "{code} Client Error: {reason} for url: {endpoint}" ("Server Error" from 500).
std::string upstream_status_text(int status, std::string_view endpoint);

struct AiCallArgs {
    CallerId caller;
    std::string scene;
    std::string text;
    std::string requirement;
    std::optional<std::string> system_prompt;
    std::int64_t est_prompt_tokens = 0;
    std::optional<std::string> request_id;
    int timeout_secs = 60;
};

struct AiCallResult {
    std::string answer;
    std::string model;
    std::int64_t elapsed_ms = 0;
    std::optional<PyValue> usage;  // normalised
};

// The failure text of a call; the client sees "AI 请求失败：" + text.
struct AiCallFailure {
    std::string text;
};

using AiCallOutcome = std::variant<AiCallResult, AiCallFailure>;

// One exchange with the provider, recorded in the ledger before it returns.
Task<AiCallOutcome> call_ai_completion(Process& state, AiCallArgs args);

struct AiCallRecord {
    CallerId caller;
    std::string scene;
    std::string model;
    std::string status;  // ok, error, timeout, canceled
    std::optional<std::string> error;
    std::int64_t elapsed_ms = 0;
    std::optional<std::int64_t> est_prompt_tokens;
    std::optional<PyValue> usage;  // as the provider gave it
    std::optional<std::string> request_id;
};

// Never fails: a database error is logged at warn level and dropped. A
// request id the user already recorded adds no row.
Task<void> record_ai_call(Process& state, AiCallRecord record);

// The usage of a completion-based answer: each count, 0 when the provider
// gave none; no usage at all is null.
struct AnswerUsage {
    std::int64_t prompt_tokens = 0, completion_tokens = 0, total_tokens = 0;
};
PAGELARK_RECORD(AnswerUsage, prompt_tokens, completion_tokens, total_tokens)
std::optional<AnswerUsage> answer_usage(const AiCallResult& result);

}  // namespace pagelark::services::ai
