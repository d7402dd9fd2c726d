// The one-answer features over the fake provider: note tools, tag
// suggestion, search-query parsing and chat (free and from a template).
#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "core/time.hpp"
#include "services/ai/ai_client.hpp"

namespace pagelark::test {
namespace {

namespace ai = services::ai;

// The user message the provider received.
std::string user_message(const FakeRequest& req) {
    // The user message is taken by position: index 1 of messages, after the system message at
    // index 0 that system_message reads. The lookups are not checked, so both helpers need a
    // request whose body holds the two messages. The text is returned as its own string, so it
    // outlives the parsed value.
    auto parsed = parse_py_json(req.body);
    return parsed.value.find("messages")->at(1).find("content")->as_str();
}
std::string system_message(const FakeRequest& req) {
    auto parsed = parse_py_json(req.body);
    return parsed.value.find("messages")->at(0).find("content")->as_str();
}

// The answer without its tail.
std::string head_of(const std::string& body) { return body.substr(0, body.find(",\"elapsed_ms\":")); }

// Runs the three note routes through one table, then looks at the prompts sent and at the
// refusals. A 502 row still leaves an "ok" ledger row: the provider did answer, and only the
// cleaning found nothing to use in that answer.
TEST_F(AiTest, NoteToolsReadTheModelsAnswer) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    struct Case {
        std::string path;
        std::string answer;
        int status;
        // For a 200 this is the body up to elapsed_ms, for a 502 the whole body. In the first
        // keypoints case the number 3 and the second "第一" drop out, and "  - 1. 第二" loses one
        // marker only, giving "1. 第二". Without JSON the lines are the points: "2024年计划" becomes
        // "年计划", ALPHA repeats Alpha, and of nine lines the first eight stay. Titles of 41
        // characters are dropped, 40 pass, and the list ends at three.
        std::string head;
    } cases[] = {
        {"/api/ai/summary", "\n\n  一句话摘要。 \n", 200, R"({"summary":"一句话摘要。")"},
        {"/api/ai/summary", " \n\t ", 502, R"({"detail":"AI 没有返回有效摘要，请稍后重试"})"},
        {"/api/ai/keypoints", "好的：\n```json\n{\"points\": [\"第一\", 3, \"  - 1. 第二\", \"第一\"]}\n```\n完", 200,
         R"({"points":["第一","1. 第二"])"},
        {"/api/ai/keypoints", "- 1. text\n2024年计划\r\n• Alpha\nALPHA\n\n12. last", 200,
         R"({"points":["1. text","年计划","Alpha","last"])"},
        {"/api/ai/keypoints", "a\nb\nc\nd\ne\nf\ng\nh\ni", 200, R"({"points":["a","b","c","d","e","f","g","h"])"},
        {"/api/ai/keypoints", R"({"points": []})", 502, R"({"detail":"AI 没有提取出有效要点，请稍后重试"})"},
        {"/api/ai/titles", R"({"titles": [")" + std::string(41, 't') + "\",\"" + std::string(40, 'u') + R"(","b","c","d"]})",
         200, R"({"titles":[")" + std::string(40, 'u') + R"(","b","c"])"},
        {"/api/ai/titles", R"({"titles": [")" + std::string(41, 'a') + "\",\"" + std::string(41, 'b') + R"("]})", 502,
         R"({"detail":"AI 没有给出候选标题，请稍后重试"})"},
    };
    for (const auto& c : cases) {
        // The reply has to be set before the send. The usage 3, 4, 7 must come out twice, at the
        // end of the answer and in the ledger row.
        answer_text(c.answer, R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":7})");
        auto r = send("POST", c.path, u, R"({"title":" T ","content":"正文内容","request_id":null})");
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.answer;
        // elapsed_ms differs from run to run, so a success is compared in two pieces, before that
        // field and after it. Refusals have no such field and are compared whole.
        if (c.status == 200) {
            EXPECT_EQ(head_of(r.body), c.head) << c.answer;
            EXPECT_TRUE(r.body.ends_with(
                R"(,"model":"deepseek-flash","usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"));
        } else {
            EXPECT_EQ(r.body, c.head);
        }
        // "/api/ai/" is 8 characters, so "/api/ai/summary" leaves "summary", which is also the
        // scene in the ledger.
        auto scene = c.path.substr(8);
        // " T \n正文内容": 4 + 4 CJK characters.
        EXPECT_EQ(last_call(u), "ok|" + scene + "|deepseek-flash|NULL|11|3|4|7|NULL");
    }
    // This is the request of the last table row, so that row has to stay a titles case for the
    // wording below to match. The title " T " goes out with its spaces: only a title that is blank
    // as a whole is left out.
    auto req = last_request();
    EXPECT_EQ(system_message(req), std::string(ai::kDefaultSystemPrompt));
    EXPECT_TRUE(user_message(req).starts_with("笔记文本：\n\n标题： T \n\n正文：\n正文内容\n\n要求：请为这篇笔记起 3 个候选标题"))
        << user_message(req);

    // A blank title leaves only the body piece.
    ASSERT_EQ(send("POST", "/api/ai/summary", u, R"({"title":"   ","content":"x"})").status, 200);
    // The provider still gives the JSON of the last titles case. Summary takes it as plain text,
    // which is why the send above answers 200.
    EXPECT_TRUE(user_message(last_request()).starts_with("笔记文本：\n\n正文：\nx\n\n要求：请为这篇笔记写一段 TL;DR 摘要"));

    // Counted after the successful sends and compared at the end of the test, so neither the
    // refusals in the table nor the overlong request may add a ledger row.
    auto before = calls_of(u);
    // Two kinds of 422 meet here. Whitespace content passes the length check and gets a plain
    // detail string, while an empty, missing or wrongly typed field gets a list with one entry per
    // fault. In the third body three fields fail at once and the list names title, content and
    // request_id in that order.
    struct Refusal {
        std::string body;
        std::string answer;
    } refusals[] = {
        {R"({"content":"  \n "})", R"({"detail":"笔记内容为空，无法处理"})"},
        {R"({"title":"t"})",
         R"({"detail":[{"type":"missing","loc":["body","content"],"msg":"Field required","input":{"title":"t"}}]})"},
        {R"({"title":null,"content":"","request_id":7})",
         R"({"detail":[{"type":"string_type","loc":["body","title"],"msg":"Input should be a valid string","input":null},{"type":"string_too_short","loc":["body","content"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}},{"type":"string_type","loc":["body","request_id"],"msg":"Input should be a valid string","input":7}]})"},
        {R"({"content":"c","request_id":")" + std::string(65, 'r') + "\"}",
         R"({"detail":[{"type":"string_too_long","loc":["body","request_id"],"msg":"String should have at most 64 characters","input":")" +
             std::string(65, 'r') + R"(","ctx":{"max_length":64}}]})"},
    };
    for (const auto& c : refusals) {
        auto r = send("POST", "/api/ai/keypoints", u, c.body);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.body, c.answer);
    }
    // Title and content are both too long, and one answer must report the two together, title
    // first.
    std::string long_title, long_content;
    for (int i = 0; i < 201; ++i) long_title += "😀";
    for (int i = 0; i < 12001; ++i) long_content += "字";
    auto two = send("POST", "/api/ai/titles", u, R"({"title":")" + long_title + R"(","content":")" + long_content + "\"}");
    EXPECT_EQ(two.status, 422);
    // The error entries echo their input, so a failure prints just the first 80 bytes of the body.
    EXPECT_TRUE(two.body.starts_with(R"({"detail":[{"type":"string_too_long","loc":["body","title"])")) << two.body.substr(0, 80);
    EXPECT_NE(two.body.find(R"({"type":"string_too_long","loc":["body","content"])"), std::string::npos);
    EXPECT_EQ(calls_of(u), before);
}

// Names the model gives are matched against the caller's lists without regard to case, and the
// caller's spelling wins. Unlike the note tools, an answer with nothing usable is still a 200,
// with empty lists.
TEST_F(AiTest, TagSuggestionMapsOntoKnownNames) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    std::vector<std::string> known;
    // 251 names in all: tag0 to tag249, then Rust. The prompt carries the first 200 only, but
    // "TAG240" and "rust" in the answer must still map to tag240 and Rust, so the matching has to
    // use the whole list.
    for (int i = 0; i < 250; ++i) known.push_back("tag" + std::to_string(i));
    known.push_back("Rust");
    std::string known_json = "[";
    for (std::size_t i = 0; i < known.size(); ++i) known_json += (i ? "," : "") + json::quote(known[i]);
    known_json += "]";
    // In the first answer "## rust " becomes Rust, "Old" goes because "old" is already on the
    // note, the second "rust" is a duplicate, the 31-character name is too long and "# " is empty
    // once stripped. That leaves Rust, tag240, 新, the 30 y's and a, which makes five, so b is cut;
    // categories stop at two. A bare string counts as a list of one, and text holding two separate
    // objects gives nothing.
    struct Case {
        std::string answer;
        std::string head;
    } cases[] = {
        {"```json\n{\"tags\": [\"## rust \", \"TAG240\", \"Old\", \"rust\", \"新\", \"" + std::string(31, 'x') +
             "\", \"# \", \"" + std::string(30, 'y') + "\", \"a\", \"b\"], \"categories\": [\"工作\", \"x\", \"y\"]}\n```",
         R"({"tags":["Rust","tag240","新",")" + std::string(30, 'y') + R"(","a"],"categories":["工作","x"])"},
        {R"({"tags": "单个", "categories": "分类"})", R"({"tags":["单个"],"categories":["分类"])"},
        {R"({"tags": ["a"]} 然后 {"categories": ["b"]})", R"({"tags":[],"categories":[])"},
        {"不是 JSON", R"({"tags":[],"categories":[])"},
    };
    for (const auto& c : cases) {
        answer_text(c.answer);
        auto r = send("POST", "/api/ai/suggest-tags", u,
                      R"({"title":"","content":"内容","current_tags":["old"],"known_tags":)" + known_json +
                          R"(,"known_categories":["工作","Work","分类x"],"request_id":"t1"})");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(head_of(r.body), c.head) << c.answer;
    }
    // One row: the request id repeats.
    EXPECT_EQ(last_call(u), "ok|suggest_tags|deepseek-flash|NULL|9|NULL|NULL|NULL|t1");
    auto sent = user_message(last_request());
    EXPECT_TRUE(sent.starts_with("笔记文本：\n\n正文：\n内容\n\n要求：请根据这篇笔记建议最合适的标签与分类。\n"));
    // The closing bracket right after tag199 shows that the list ends there, 200 names from tag0
    // on.
    EXPECT_NE(sent.find("\"tag199\"]\n分类候选"), std::string::npos);
    EXPECT_EQ(sent.find("tag200"), std::string::npos);
    EXPECT_NE(sent.find("：[\"工作\", \"Work\", \"分类x\"]\n笔记已有标签（不要重复建议）：[\"old\"]\n要求："), std::string::npos)
        << sent;

    // With no current_tags in the body, the prompt line about existing tags must be missing
    // altogether. The answer has no categories key either, and that is accepted.
    answer_text(R"({"tags":[]})");
    ASSERT_EQ(send("POST", "/api/ai/suggest-tags", u, R"({"content":"c"})").status, 200);
    EXPECT_EQ(user_message(last_request()).find("笔记已有标签"), std::string::npos);

    auto before = calls_of(u);
    // The second body names known_tags first, yet the current_tags error leads: errors follow the
    // order of the fields in the model, not in the body. A bad list item is located by its index,
    // here 1.
    struct Refusal {
        std::string body;
        std::string answer;
    } refusals[] = {
        {R"({"title":"  ","content":" "})", R"({"detail":"笔记内容为空，无法建议标签"})"},
        {R"({"content":"c","known_tags":null,"current_tags":["a",1]})",
         R"({"detail":[{"type":"string_type","loc":["body","current_tags",1],"msg":"Input should be a valid string","input":1},{"type":"list_type","loc":["body","known_tags"],"msg":"Input should be a valid list","input":null}]})"},
    };
    for (const auto& c : refusals) {
        auto r = send("POST", "/api/ai/suggest-tags", u, c.body);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.body, c.answer);
    }
    EXPECT_EQ(calls_of(u), before);
}

// Checks how a model's answer is reduced to conditions the search can use: unknown names,
// impossible dates and unsupported values are dropped without failing the request.
TEST_F(AiTest, QueryParsingCleansTheConditions) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    // The whole conditions object when nothing usable is left. Confidence is "low" here even where
    // the model claimed "high", as in the second case.
    const std::string nothing =
        R"({"conditions":{"keywords":[],"phrases":[],"exclude_keywords":[],"tags":[],"category":null,"task_state":null,"time_field":null,"time_start":null,"time_end":null,"confidence":"low","questions":["没有识别出可用的筛选条件，请换个说法，或用「手动条件」直接添加"]})";
    // Third case: "A" repeats "a" and keywords stop at six, the 45 e's are cut to 40 rather than
    // dropped, the reversed dates are swapped, and the unknown tag turns into a question. Fourth:
    // 2024-02-30 does not exist and becomes null, while the leap day 2024-02-29 stays. Fifth: a
    // bare string is no tag list here, "created" is not accepted as a time field and the valid
    // time_start goes with it, and questions stop at three.
    struct Case {
        std::string answer;
        std::string head;
    } cases[] = {
        {"这不是 JSON", nothing},
        {R"({"keywords":[],"tags":[],"confidence":"high"})", nothing},
        {R"({"keywords":["a","A","b","c","d","e","f","g"],"phrases":["p"],"exclude_keywords":[")" + std::string(45, 'e') +
             R"("],"tags":["旅行","未知"],"category":"工作","task_state":" DONE","time_field":"Updated ","time_start":"2024-05-31","time_end":"2024-05-01","confidence":"High","questions":[]})",
         R"({"conditions":{"keywords":["a","b","c","d","e","f"],"phrases":["p"],"exclude_keywords":[")" +
             std::string(40, 'e') +
             R"("],"tags":["旅行"],"category":"工作","task_state":"done","time_field":"updated","time_start":"2024-05-01","time_end":"2024-05-31","confidence":"high","questions":["「未知」不在你的标签里，已忽略；如果是标签请改名后再试"]})"},
        {R"({"category":["工作"],"task_state":"finished","time_field":"due","time_end":"2024-02-29","time_start":"2024-02-30","confidence":"very high","questions":["q1"]})",
         R"({"conditions":{"keywords":[],"phrases":[],"exclude_keywords":[],"tags":[],"category":null,"task_state":null,"time_field":"due","time_start":null,"time_end":"2024-02-29","confidence":"low","questions":["q1"]})"},
        {R"({"tags":"旅行","category":"别的","time_field":"created","time_start":"2024-05-01","questions":["1","2","3","4"]})",
         R"({"conditions":{"keywords":[],"phrases":[],"exclude_keywords":[],"tags":[],"category":null,"task_state":null,"time_field":null,"time_start":null,"time_end":null,"confidence":"low","questions":["1","2","3"]})"},
    };
    // 23:30 UTC yesterday: already the next day in the +08:00 zone.
    using namespace std::chrono;
    // The start of the current UTC day. Pinned 30 minutes earlier, the clock reads 23:30 of the
    // previous UTC date, which is 07:30 at +08:00 on the date of midnight itself. So today is
    // formatted from midnight, and a prompt dated in UTC would be one day behind. The pin has to
    // come before the loop, because the prompt takes its date from this clock.
    auto midnight = floor<days>(system_clock::now());
    process().clock.pin(midnight - minutes(30));
    const std::string today = format_date(year_month_day{midnight});
    for (const auto& c : cases) {
        answer_text(c.answer);
        auto r = send("POST", "/api/ai/query-parse", u,
                      R"({"text":"上月没做完的旅行待办","known_tags":["旅行","TRAVEL"],"known_categories":["工作"]})");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(head_of(r.body), c.head) << c.answer;
    }
    auto sent = user_message(last_request());
    EXPECT_TRUE(sent.starts_with("笔记文本：\n\n上月没做完的旅行待办\n\n要求：把用户的自然语言搜索意图转换成笔记搜索的结构化条件。今天是 " +
                                 today + "。\n"))
        << sent;
    EXPECT_NE(sent.find("\n标签词表：[\"旅行\", \"TRAVEL\"]\n分类词表：[\"工作\"]\n输出一个 JSON 对象，字段：\n{\"keywords\": "),
              std::string::npos);
    EXPECT_TRUE(sent.ends_with("- 只输出 JSON，不要输出任何其他内容。"));
    EXPECT_TRUE(last_call(u).starts_with("ok|query_parse|deepseek-flash|NULL|14|")) << last_call(u);

    // A single space gets the plain detail string and 201 characters get a field error. None of
    // the three sends may reach the ledger.
    auto before = calls_of(u);
    EXPECT_EQ(send("POST", "/api/ai/query-parse", u, R"({"text":" "})").body,
              R"({"detail":"请输入要转换的自然语言描述"})");
    EXPECT_EQ(send("POST", "/api/ai/query-parse", u, R"({"text":""})").status, 422);
    EXPECT_NE(send("POST", "/api/ai/query-parse", u, R"({"text":")" + std::string(201, 'x') + "\"}").body.find("string_too_long"),
              std::string::npos);
    EXPECT_EQ(calls_of(u), before);
}

// Templates are made through their own route, then used by chat. Each outcome is checked on both
// sides: what the client gets, and what the provider was sent.
TEST_F(AiTest, ChatFromATemplate) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    auto other = user("ai_other");
    // Creates a template for the given owner and returns its id as text, ready to be spliced into
    // a JSON body.
    auto make = [&](const User& owner, const std::string& name, const std::string& content, const std::string& format) {
        auto r = send("POST", "/api/ai/templates", owner,
                      R"({"name":)" + json::quote(name) + R"(,"content":)" + json::quote(content) +
                          R"(,"output_format":)" + json::quote(format) + "}");
        EXPECT_EQ(r.status, 200) << r.body;
        // The body starts with {"id": which is 6 characters, and stoll stops at the first
        // character after the digits. Going back through to_string drops the rest of the body.
        return std::to_string(std::stoll(r.body.substr(6)));
    };
    // Two parameters, not three: spaces inside the braces do not count, so "{{ 主题 }}" and "{{主题}}"
    // are filled by the same value and are named once when missing.
    auto md = make(u, "周报", "请把{{ 主题 }}写成{{lang}}，再说{{主题}}", "markdown");
    auto blank = make(u, "空", " \n ", "");
    // Belongs to the other user. Asking for it must give the same 404 as an id that does not
    // exist.
    auto foreign = make(other, "别人", "x", "");
    const std::string markdown_system = std::string(ai::kDefaultSystemPrompt) +
                                        "\n\n输出要求：保留并规范使用 Markdown 结构（标题、列表、代码块、表格等）组织输出，让结果可以直接作为笔记正文使用，不要输出与内容无关的说明。";
    // The template id is accepted as a number, as a numeric string and as a float with no
    // fraction. 5.5 is a field error, but 1e30 is whole and so merely not found. A parameter
    // holding only spaces counts as not filled in.
    struct Case {
        std::string body;
        int status;
        std::string answer;      // for refusals
        // With a template, a blank prompt is ignored and the filled template becomes the
        // requirement; a text in the body switches to the note form of the message.
        std::string user;        // for successes
        // Without output_format in the body the template's own "markdown" applies. An empty string
        // overrides it with no format part, " summary  " is trimmed and used, and "Markdown" with
        // a capital is unknown and adds nothing. A chat without a template ignores output_format,
        // as the last case shows.
        std::string system;
    } cases[] = {
        {R"({"template_id":)" + md + R"(,"prompt":"  ","params":{"主题":"AI","lang":"中文"},"text":"原文"})", 200, "",
         "笔记文本：\n\n原文\n\n要求：请把AI写成中文，再说AI", markdown_system},
        {R"({"template_id":")" + md + R"(","params":{"主题":"AI","lang":"中文"},"output_format":""})", 200, "",
         "请根据以下要求生成笔记内容：\n\n请把AI写成中文，再说AI", std::string(ai::kDefaultSystemPrompt)},
        {R"({"template_id":)" + md + R"(.0,"params":{"主题":"AI","lang":"中文"},"output_format":" summary  "})", 200, "",
         "请根据以下要求生成笔记内容：\n\n请把AI写成中文，再说AI",
         std::string(ai::kDefaultSystemPrompt) +
             "\n\n输出要求：把结果写成简洁的摘要——只保留核心信息与关键结论，不堆砌细节、不发表评论，直接输出摘要正文。"},
        {R"({"template_id":)" + md + R"(,"params":{"主题":"AI","lang":"中文"},"output_format":"Markdown"})", 200, "",
         "请根据以下要求生成笔记内容：\n\n请把AI写成中文，再说AI", std::string(ai::kDefaultSystemPrompt)},
        {R"({"template_id":)" + md + "}", 422, R"({"detail":"模板「周报」还有参数未填写：主题、lang，请补齐后再发送"})", "", ""},
        {R"({"template_id":)" + md + R"(,"params":{"主题":"  ","lang":"x"}})", 422,
         R"({"detail":"模板「周报」还有参数未填写：主题，请补齐后再发送"})", "", ""},
        {R"({"template_id":)" + blank + "}", 422, R"({"detail":"模板渲染结果为空，请检查模板内容"})", "", ""},
        {R"({"template_id":)" + foreign + "}", 404, R"({"detail":"模板不存在"})", "", ""},
        {R"({"template_id":1e30})", 404, R"({"detail":"模板不存在"})", "", ""},
        {R"({"template_id":5.5,"params":[1],"output_format":")" + std::string(21, 'f') + R"("})", 422,
         R"({"detail":[{"type":"int_from_float","loc":["body","template_id"],"msg":"Input should be a valid integer, got a number with a fractional part","input":5.5},{"type":"dict_type","loc":["body","params"],"msg":"Input should be a valid dictionary","input":[1]},{"type":"string_too_long","loc":["body","output_format"],"msg":"String should have at most 20 characters","input":")" +
             std::string(21, 'f') + R"(","ctx":{"max_length":20}}]})",
         "", ""},
        {R"({"params":{"a":1},"prompt":null})", 422,
         R"({"detail":[{"type":"string_type","loc":["body","prompt"],"msg":"Input should be a valid string","input":null},{"type":"string_type","loc":["body","params","a"],"msg":"Input should be a valid string","input":1}]})",
         "", ""},
        {R"({"text":"only text"})", 422, R"({"detail":"请输入对 AI 的要求"})", "", ""},
        {R"({"prompt":" \u3000 ","output_format":"summary"})", 422, R"({"detail":"请输入对 AI 的要求"})", "", ""},
        {R"({"prompt":"  问  ","output_format":"summary","template_id":null})", 200, "", "请根据以下要求生成笔记内容：\n\n问",
         std::string(ai::kDefaultSystemPrompt)},
    };
    for (const auto& c : cases) {
        // Taken anew for each case, so a refusal can be shown to send nothing to the provider.
        auto before = provider_requests().size();
        auto r = send("POST", "/api/ai/chat", u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
        if (c.status != 200) {
            EXPECT_EQ(r.body, c.answer);
            EXPECT_EQ(provider_requests().size(), before);
            continue;
        }
        // No reply is set in this test, so this is the default answer from SetUp.
        EXPECT_EQ(head_of(r.body), R"({"result":"好的")");
        EXPECT_EQ(user_message(last_request()), c.user) << c.body;
        EXPECT_EQ(system_message(last_request()), c.system) << c.body;
    }
    // Four cases succeed with a template and one without, which the ledger keeps apart by scene.
    // The refusals leave no row under either scene.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_calls WHERE scene = 'template' AND user_id = " + std::to_string(u.id)), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_calls WHERE scene = 'chat' AND user_id = " + std::to_string(u.id)), 1);
}

}  // namespace
}  // namespace pagelark::test
