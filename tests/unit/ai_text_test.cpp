// Pure pieces of the AI client: the token estimate, failure texts, prompt
// filling, and the readers of model answers and ids.
#include <gtest/gtest.h>

#include "config.hpp"
#include "services/ai/ai_bodies.hpp"
#include "services/ai/ai_client.hpp"
#include "services/ai/ai_text.hpp"

namespace pagelark::services::ai {
namespace {

// Repeats one character that takes three bytes in UTF-8, so n characters make 3n bytes and a count
// of bytes shows up as a wrong number.
std::string cjk(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "字";
    return s;
}

// Text that isn't empty starts from 8, and empty text costs nothing. Four ASCII letters add 1 and
// so do two CJK characters, while ten CJK add 6. Four emoji add 1 like four letters, though they
// fill 16 bytes, so the estimate goes by character. Bytes that are no UTF-8 still get a number.
TEST(AiClientText, PromptTokenEstimate) {
    struct Case {
        std::string text;
        std::int64_t tokens;
    } cases[] = {{"", 0}, {"ab", 8}, {"abcd", 9}, {cjk(2), 9}, {cjk(10), 14}, {"😀😀😀😀", 9}, {"\xff\xfe", 8}};
    for (const auto& c : cases) EXPECT_EQ(estimate_prompt_tokens(c.text), c.tokens) << c.text;
}

// Line, column and char count characters, not bytes. In the third case the 2 that stands where a
// colon should be is char 15 but byte 17, because 字 takes three bytes; the third line begins at
// char 10, which gives column 6.
TEST(AiClientText, JsonErrorTextCountsCharacters) {
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"plain", "Expecting value: line 1 column 1 (char 0)"},
        {"{\"字\":\n 1,\n \"x\" 2}", "Expecting ':' delimiter: line 3 column 6 (char 15)"},
        {"{} x", "Extra data: line 1 column 4 (char 3)"},
        {"\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_py_json(c.body);
        // Has to stop the test here: the next check dereferences the error, which a successful
        // parse need not have.
        ASSERT_FALSE(parsed.ok()) << c.body;
        EXPECT_EQ(json_error_text(c.body, *parsed.error), c.text) << c.body;
    }
}

TEST(AiClientText, EndpointAndItsShownForm) {
    EXPECT_EQ(ai_endpoint("http://h/v1///"), "http://h/v1/chat/completions");
    EXPECT_EQ(ai_endpoint(""), "/chat/completions");
    struct Case {
        std::string endpoint, shown;
    } cases[] = {
        {"https://u:p@h:8/v1/chat/completions", "https://h:8/v1/chat/completions"},
        {"http://h/v1?key=s/chat/completions", "http://h/v1"},
        {"http://a@b@h#x/chat", "http://h"},
        {"/chat/completions", "/chat/completions"},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoint_for_message(c.endpoint), c.shown);
}

TEST(AiClientText, RequestBodyAndSettings) {
    MapEnvironment env;
    env.vars = {{"AI_API_KEY", ""}, {"AI_REASONING", "1"}};
    auto cfg = load_ai_upstream_config(env);
    EXPECT_EQ(cfg.api_key, "");
    EXPECT_EQ(cfg.base_url, kDefaultBaseUrl);
    // Settings are read from the environment on each load, so the changed map is seen by the next
    // call and not by cfg.
    env.vars["DEEPSEEK_API_KEY"] = "d";
    EXPECT_EQ(load_ai_upstream_config(env).api_key, "d");
    // The body is compared as exact text, so key order counts as well as values: the system
    // message precedes the user one, r follows a fixed lead-in, and a streamed request also asks
    // for usage.
    auto req = prepare_ai_request(env, "", "r", std::string("sys"), true);
    EXPECT_EQ(req.body,
              R"({"model":"deepseek-flash","messages":[{"role":"system","content":"sys"},{"role":"user","content":"请根据以下要求生成笔记内容：\n\nr"}],"reasoning_effort":"high","thinking":{"type":"enabled"},"stream":true,"stream_options":{"include_usage":true}})");
}

// A known format adds its instruction to the given prompt, or to the default one, after a blank
// line. The format is trimmed but case counts, so Markdown is unknown and the prompt comes back as
// given, even when there is none. Only the start is compared, leaving the instruction's wording
// free to change.
TEST(AiClientText, SystemPromptForFormat) {
    std::string base(kDefaultSystemPrompt);
    EXPECT_EQ(system_prompt_for_format(std::nullopt, "markdown")->substr(0, base.size() + 2), base + "\n\n");
    EXPECT_EQ(system_prompt_for_format(std::string("s"), " action_items\n")->substr(0, 3), "s\n\n");
    EXPECT_EQ(system_prompt_for_format(std::nullopt, "Markdown"), std::nullopt);
    EXPECT_EQ(system_prompt_for_format(std::nullopt, ""), std::nullopt);
    EXPECT_EQ(system_prompt_for_format(std::string("s"), "x"), std::optional<std::string>("s"));
}

// A placeholder without a usable value stays as written, inner spaces included, and its name is
// listed once however often it appears. Blank strings and numbers count as missing, while " v "
// goes in untrimmed. A name of 51 characters, with a line break or empty is no placeholder at all,
// so it isn't reported either.
TEST(AiClientText, RenderPromptVars) {
    PyValue vars = make_py_object({{"a", "1"}, {"blank", "  "}, {"num", 5}, {"spaced", " v "}});
    struct Case {
        std::string tmpl;
        std::string text;
        std::vector<std::string> missing;
    } cases[] = {
        {"{{ a }}-{{a}}-{{b}}-{{ b }}", "1-1-{{b}}-{{ b }}", {"b"}},
        {"{{blank}}{{num}}{{spaced}}", "{{blank}}{{num}} v ", {"blank", "num"}},
        {"{{" + std::string(51, 'x') + "}}{{a\nb}}{{}}", "{{" + std::string(51, 'x') + "}}{{a\nb}}{{}}", {}},
        {"{{{a}}}", "{1}", {}},
    };
    for (const auto& c : cases) {
        auto r = render_prompt_vars(c.tmpl, &vars);
        EXPECT_EQ(r.text, c.text) << c.tmpl;
        EXPECT_EQ(r.missing, c.missing) << c.tmpl;
    }
    // An array is no set of variables, even when it contains the name asked for.
    PyValue list = PyValue::array({"a"});
    EXPECT_EQ(render_prompt_vars("{{a}}{{b}}", &list).missing, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(render_prompt_vars("{{a}}", nullptr).text, "{{a}}");
}

TEST(AiClientText, ExtractAnswerTextAndUsage) {
    auto text = [](const std::string& json) { return extract_answer_text(parse_py_json(json).value); };
    // The last of two equal keys wins, so the empty list is read. A failed lookup yields Python's
    // exception wording as the text.
    EXPECT_EQ(text(R"({"choices":[{"message":{"content":"x"}}],"choices":[]})").text, "list index out of range");
    EXPECT_EQ(text(R"({"choices":1e400})").text, "'float' object is not subscriptable");
    EXPECT_EQ(text(R"({"choices":123456789012345678901234567890})").text, "'int' object is not subscriptable");
    EXPECT_EQ(text(R"([1])").text, "'choices'");
    EXPECT_EQ(text(R"({"choices":[{"message":{"content":1.5}}]})").text, "1.5");
    // A count too large for 64 bits is left out, and the rest of the usage is kept.
    auto usage = parse_py_json(R"({"total_tokens":1,"prompt_tokens":123456789012345678901234567890})").value;
    EXPECT_EQ(py_json_text(*normalize_ai_usage(&usage), PyJsonStyle::Compact), R"({"total_tokens":1})");
    EXPECT_EQ(http_reason_phrase(418), "I'm a teapot");
    EXPECT_EQ(http_reason_phrase(299), "Unknown");
}

// The cases fit one span from the first { to the last }, parsed as a whole. Two objects in one
// text therefore fail, since the words between them fall inside the span.
TEST(AiAnswerReaders, ExtractJsonObject) {
    EXPECT_EQ(extract_json_object("前 {\"a\": 1} 后")->find("a")->as_int(), 1);
    EXPECT_FALSE(extract_json_object("} {"));
    EXPECT_TRUE(extract_json_object("[{\"a\":1}]x"));  // only the braces count
    EXPECT_FALSE(extract_json_object("{\"a\":[1}]"));
    EXPECT_FALSE(extract_json_object("{\"a\":1} and {\"b\":2}"));
    EXPECT_FALSE(extract_json_object("no braces"));
}

TEST(AiAnswerReaders, DatesAndLowerText) {
    struct Case {
        PyValue value;
        std::optional<std::string> date;
    } cases[] = {
        {PyValue(" 2024-02-29 "), "2024-02-29"}, {PyValue("2023-02-29"), std::nullopt},
        {PyValue("2024-5-1"), std::nullopt},     {PyValue("2024-13-01"), std::nullopt},
        {PyValue("２０２４-01-01"), std::nullopt}, {PyValue(20240101), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ymd_date(&c.value), c.date) << py_value_to_str(c.value);
    // Values that Python counts as false give empty text, including a zero held as big digits.
    PyValue t(true), zero(0.0), list = PyValue::array({"A"}), big = PyValue::big("000");
    EXPECT_EQ(py_text_lower(&t), "true");
    EXPECT_EQ(py_text_lower(&zero), "");
    EXPECT_EQ(py_text_lower(&big), "");
    EXPECT_EQ(py_text_lower(&list), "[\"a\"]");
    // İ lowers to two code points, i and a combining dot, so the result is longer than a mapping
    // of one character to one would give.
    PyValue upper("İSTANBUL");
    EXPECT_EQ(py_text_lower(&upper), "i̇stanbul");
}

TEST(AiBodies, TemplateIdsAndLaxBooleans) {
    // The literal "\x1f" "12" is split because a hex escape would otherwise take the digits 12 as
    // its own.
    struct Case {
        std::string text;
        std::optional<std::int64_t> id;
    } cases[] = {
        {" 42 ", 42}, {"+7", 7}, {"-0", 0}, {"1_000", 1000}, {"3.000", 3}, {"003", 3}, {"\x1f" "12\u3000", 12},
        {std::string(30, '9'), INT64_MAX}, {"-" + std::string(30, '9'), INT64_MIN},
        {"", std::nullopt}, {"-", std::nullopt}, {"3.", std::nullopt}, {"3.5", std::nullopt}, {".0", std::nullopt},
        {"1__0", std::nullopt}, {"1_", std::nullopt}, {"_1", std::nullopt}, {"--1", std::nullopt},
        {"1e3", std::nullopt}, {"0x10", std::nullopt}, {"12abc", std::nullopt}, {"１２", std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<Issue> issues;
        auto id = read_path_int(c.text, "template_id", issues, kTemplateRules);
        // The clamp belongs to the test: thirty nines are accepted as an id and only then brought
        // to the 64-bit limit.
        EXPECT_EQ(id ? std::optional<std::int64_t>(clamp_i64(*id)) : std::nullopt, c.id) << c.text;
        EXPECT_EQ(issues.size(), c.id ? 0u : 1u) << c.text;
        // The issue repeats the text as it was given.
        if (!issues.empty()) EXPECT_EQ(issues[0].input, PyValue(c.text));
    }
}

}  // namespace
}  // namespace pagelark::services::ai
