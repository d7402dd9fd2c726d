// The prompt template routes: create, list, update, delete, favourite and render.
#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

// Shared helpers for the template route tests. Requests go through the router as a signed-in user,
// while exec writes straight to ai_prompt_templates to set up states the routes would not produce
// by themselves, such as old stamps, a nearly full quota or an odd flag. The tests then compare
// the JSON answers and, where the answer is not enough, count rows.
class AiTemplatesTest : public AiTest {
protected:
    // Takes the new id from the start of the answer: {"id": is six characters, so for
    // {"id":42,"name":... the parse begins at 42 and std::stoll stops at the comma. A failed
    // create is recorded but does not end the test; it yields 0. This relies on id being the first
    // member of the answer.
    std::int64_t create_id(const User& u, const std::string& body) {
        auto r = send("POST", "/api/ai/templates", u, body);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? std::stoll(r.body.substr(6)) : 0;
    }
    std::string path(std::int64_t id, const std::string& tail = "") {
        return "/api/ai/templates/" + std::to_string(id) + tail;
    }
    // Moves both stamps far into the past. Stamps are compared in whole seconds, so without this a
    // write made in the same second as the create would look like no write.
    void age(std::int64_t id) {
        exec("UPDATE ai_prompt_templates SET created_at = '2024-01-02 03:04:05', updated_at = '2024-01-02 03:04:05' "
             "WHERE id = " + std::to_string(id));
    }
};

// The input member repeats the whole request body, so this text fits only a request whose body is
// exactly {"scope":"note"}.
const std::string kMissingName =
    R"({"type":"missing","loc":["body","name"],"msg":"Field required","input":{"scope":"note"}})";

// Pins the order of the checks. Errors in the form of members are gathered into one list, so an
// empty name and a null scope are reported together. The allowed values are checked after that,
// one at a time: with scope "Note" and output_format "x" both wrong, only the scope is named.
// Matching is case-sensitive, and a null scope is an error although a missing one is allowed.
TEST_F(AiTemplatesTest, CreateChecksMembersThenScopeThenTheCap) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"scope":"note"})", 422,
         R"({"detail":[)" + kMissingName +
             R"(,{"type":"missing","loc":["body","content"],"msg":"Field required","input":{"scope":"note"}}]})"},
        {R"({"name":null,"content":"c"})", 422,
         R"({"detail":[{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":null}]})"},
        {R"({"name":"","content":"c","scope":null})", 422,
         R"({"detail":[{"type":"string_too_short","loc":["body","name"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}},{"type":"string_type","loc":["body","scope"],"msg":"Input should be a valid string","input":null}]})"},
        {R"({"name":"n","content":"c","scope":")" + std::string(17, 's') + "\"}", 422,
         R"({"detail":[{"type":"string_too_long","loc":["body","scope"],"msg":"String should have at most 16 characters","input":")" +
             std::string(17, 's') + R"(","ctx":{"max_length":16}}]})"},
        {R"({"name":"n","content":"c","scope":""})", 422, R"({"detail":"使用范围只支持 selection/note/none"})"},
        {R"({"name":"n","content":"c","scope":"Note","output_format":"x"})", 422,
         R"({"detail":"使用范围只支持 selection/note/none"})"},
        {R"({"name":"n","content":"c","output_format":"Markdown"})", 422,
         R"({"detail":"输出约束只支持 /summary/action_items/markdown"})"},
        {R"([1])", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}]})"},
    };
    for (const auto& c : cases) {
        auto r = send("POST", "/api/ai/templates", u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // A refused body must leave no row behind, so the count is taken before the first valid
    // create.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_prompt_templates WHERE user_id = " + std::to_string(u.id)), 0);

    // Three blanks pass the minimum length of 1 and are trimmed only afterwards, which leaves an
    // empty name that is replaced by the default one. The content keeps its blanks, the missing
    // scope becomes selection, and favorite is ignored on create: true is sent, false comes back.
    auto r = send("POST", "/api/ai/templates", u, R"({"name":"   ","content":"  ","favorite":true,"output_format":""})");
    ASSERT_EQ(r.status, 200);
    auto id = std::stoll(r.body.substr(6));
    // The expected stamp is read from the row instead of the test's clock, so the comparison
    // cannot fail when a second passes between the insert and the check.
    auto stamp = test_db().run(test_db().pool().fetch_one<std::string>(
        "SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM ai_prompt_templates WHERE id = ?", id));
    EXPECT_EQ(r.body, R"({"id":)" + std::to_string(id) +
                          R"(,"name":"未命名模板","content":"  ","scope":"selection","output_format":"","favorite":false,"created_at":")" +
                          stamp + R"(","updated_at":")" + stamp + R"("})");
    // The raw string passes the escapes on untouched, so the server decodes them. Trimming must
    // therefore cover the ideographic space and the control character U+001F, not just the ASCII
    // blank.
    auto named = send("POST", "/api/ai/templates", u, R"({"name":"\u3000 a \u001f","content":"c","scope":"none","output_format":"summary"})");
    EXPECT_NE(named.body.find(R"("name":"a","content":"c","scope":"none","output_format":"summary")"), std::string::npos)
        << named.body;
}

TEST_F(AiTemplatesTest, TheCapHoldsUnderConcurrentCreates) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    // Fills the quota directly to 195 rows, five short of the cap. seq_1_to_195 is a virtual table
    // of MariaDB's Sequence engine that yields one row per number, so this setup needs that
    // server.
    exec("INSERT INTO ai_prompt_templates (user_id, name, content, created_at, updated_at) SELECT " +
         std::to_string(u.id) + ", 'n', 'c', NOW(), NOW() FROM seq_1_to_195");
    // Twenty creates compete for five free places. If counting and inserting were not one atomic
    // step, several requests could see 199 rows and insert together, ending above 200.
    auto results = concurrently(20, [&](std::size_t) {
        TestRequest req("POST", "/api/ai/templates");
        req.header("authorization", "Bearer " + u.token);
        req.json(R"({"name":"n","content":"c"})");
        return call(router, req.build());
    });
    int ok = 0, full = 0;
    for (const auto& r : results) {
        if (r.status == 200) ++ok;
        // The message is compared too, so a 409 for another reason, or a different failure such as
        // a deadlock, lands in neither counter and breaks the 5 and 15 expected below.
        if (r.status == 409 && r.body == R"({"detail":"模板已达上限 200 条"})") ++full;
    }
    EXPECT_EQ(ok, 5);
    EXPECT_EQ(full, 15);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_prompt_templates WHERE user_id = " + std::to_string(u.id)), 200);
    // The 201st is refused even with a valid body; a bad scope is still a 422 first.
    EXPECT_EQ(send("POST", "/api/ai/templates", u, R"({"name":"n","content":"c"})").status, 409);
    EXPECT_EQ(send("POST", "/api/ai/templates", u, R"({"name":"n","content":"c","scope":"x"})").status, 422);
}

TEST_F(AiTemplatesTest, ListOrderAndLimit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    auto other = user("ai_other");
    auto a = create_id(u, R"({"name":"a","content":"c"})");
    auto b = create_id(u, R"({"name":"b","content":"c"})");
    auto c = create_id(u, R"({"name":"c","content":"c"})");
    auto d = create_id(u, R"({"name":"d","content":"c"})");
    create_id(other, R"({"name":"x","content":"c"})");
    // Gives a, b and c the same stamp, so that b and c, which stay unmarked, can be told apart
    // only by id.
    exec("UPDATE ai_prompt_templates SET updated_at = '2024-01-01 00:00:00' WHERE id IN (" + std::to_string(a) + "," +
         std::to_string(b) + "," + std::to_string(c) + ")");
    exec("UPDATE ai_prompt_templates SET favorite = 1, updated_at = '2024-01-03 00:00:00' WHERE id = " + std::to_string(a));
    // d is marked but older than a, so it comes second. Its emptied scope also checks that a
    // stored '' is listed as selection.
    exec("UPDATE ai_prompt_templates SET favorite = 1, updated_at = '2024-01-02 00:00:00', scope = '' WHERE id = " +
         std::to_string(d));
    auto list = send("GET", "/api/ai/templates", u);
    ASSERT_EQ(list.status, 200);
    std::string order;
    // Collects the ids in the order listed. With a match at 20 and the next comma at 28, the id
    // starts at 26 and has 28 - 20 - 6 = 2 digits. The ++p steps past the current match; without
    // it find would return the same place for ever.
    for (std::size_t p = 0; (p = list.body.find("{\"id\":", p)) != std::string::npos; ++p)
        order += list.body.substr(p + 6, list.body.find(',', p) - p - 6) + " ";
    // Favourites come first, newest update first; among equal stamps the higher id wins, so c
    // stands before b.
    EXPECT_EQ(order, std::to_string(a) + " " + std::to_string(d) + " " + std::to_string(c) + " " + std::to_string(b) + " ");
    EXPECT_TRUE(list.body.starts_with(R"({"total":4,"items":[{"id":)" + std::to_string(a))) << list.body;
    EXPECT_NE(list.body.find(R"("name":"d","content":"c","scope":"selection","output_format":"","favorite":true)"),
              std::string::npos);
    // %20 followed by 1 decodes to " 1", which must be read as 1. The total stays 4 because it
    // counts the user's templates, not the items returned.
    auto one = send("GET", "/api/ai/templates?limit=%201", u);
    EXPECT_TRUE(one.body.starts_with(R"({"total":4,"items":[{"id":)" + std::to_string(a) + ",")) << one.body;
    EXPECT_EQ(one.body.find(R"("name":"d")"), std::string::npos);
    EXPECT_EQ(send("GET", "/api/ai/templates?limit=2.0", u).status, 200);
    struct Bad {
        // ctx carries its own leading comma, so an empty one leaves the expected JSON well formed.
        std::string query, kind, msg, ctx;
    } bad[] = {
        {"0", "greater_than_equal", "Input should be greater than or equal to 1", R"(,"ctx":{"ge":1})"},
        {"201", "less_than_equal", "Input should be less than or equal to 200", R"(,"ctx":{"le":200})"},
        {"abc", "int_parsing", "Input should be a valid integer, unable to parse string as an integer", ""},
    };
    for (const auto& x : bad) {
        auto r = send("GET", "/api/ai/templates?limit=" + x.query, u);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.body, R"({"detail":[{"type":")" + x.kind + R"(","loc":["query","limit"],"msg":")" + x.msg +
                              R"(","input":")" + x.query + "\"" + x.ctx + "}]}");
    }
    EXPECT_EQ(send("GET", "/api/ai/templates", other).body.substr(0, 10), R"({"total":1)");
}

TEST_F(AiTemplatesTest, PatchWritesOnlyWhatChanges) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    auto other = user("ai_other");
    auto id = create_id(u, R"({"name":"名","content":"c","scope":"note","output_format":"markdown"})");
    age(id);
    const std::string old_row = R"(,"name":"名","content":"c","scope":"note","output_format":"markdown","favorite":false,"created_at":"2024-01-02T03:04:05","updated_at":"2024-01-02T03:04:05"})";
    // Three ways to change nothing: no members, values equal to the stored ones once trimmed and
    // parsed ("off" is false), and nulls or a blank name, which count as not given. Unlike on
    // create, a blank name does not bring in the default name. The old updated_at in the answer
    // shows that the row was not touched.
    for (std::string body : {"{}", R"({"name":" 名 ","content":"c","scope":"note","output_format":"markdown","favorite":"off"})",
                             R"({"name":"   ","content":null,"scope":null,"favorite":null})"}) {
        auto r = send("PATCH", path(id), u, body);
        EXPECT_EQ(r.status, 200) << body;
        EXPECT_EQ(r.body, R"({"id":)" + std::to_string(id) + old_row) << body;
    }

    // The error type depends on the kind of value: strings and numbers that cannot be read as a
    // flag, such as "maybe", "" and 2, give bool_parsing, while a list gives bool_type. Errors
    // follow the order name, then favorite.
    struct Case {
        std::string body;
        std::string detail;
    } refused[] = {
        {R"({"name":"","favorite":"maybe"})",
         R"([{"type":"string_too_short","loc":["body","name"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}},{"type":"bool_parsing","loc":["body","favorite"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"}])"},
        {R"({"name":5,"favorite":[1]})",
         R"([{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":5},{"type":"bool_type","loc":["body","favorite"],"msg":"Input should be a valid boolean","input":[1]}])"},
        {R"({"favorite":2})",
         R"([{"type":"bool_parsing","loc":["body","favorite"],"msg":"Input should be a valid boolean, unable to interpret input","input":2}])"},
        {R"({"favorite":""})",
         R"([{"type":"bool_parsing","loc":["body","favorite"],"msg":"Input should be a valid boolean, unable to interpret input","input":""}])"},
    };
    for (const auto& c : refused) {
        auto r = send("PATCH", path(id), u, c.body);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.body, R"({"detail":)" + c.detail + "}") << c.body;
    }
    // Sent raw because the body is not JSON. The path error and the body error must share one
    // list, path first; only the start is compared, which leaves the parser's details open.
    auto both = send_raw("PATCH", "/api/ai/templates/abc", u, "{bad", "application/json");
    EXPECT_EQ(both.status, 422);
    EXPECT_TRUE(both.body.starts_with(
        R"({"detail":[{"type":"int_parsing","loc":["path","template_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"},{"type":"json_invalid")"))
        << both.body;
    // An empty scope is a value and is refused, whereas the null sent earlier was ignored.
    EXPECT_EQ(send("PATCH", path(id), u, R"({"scope":""})").body, R"({"detail":"使用范围只支持 selection/note/none"})");
    EXPECT_EQ(send("PATCH", path(id), u, R"({"output_format":"Markdown"})").body,
              R"({"detail":"输出约束只支持 /summary/action_items/markdown"})");
    // Another user's template, or none at all, is looked up before the scope.
    EXPECT_EQ(send("PATCH", path(id), other, R"({"scope":"bad"})").body, R"({"detail":"模板不存在"})");
    EXPECT_EQ(send("PATCH", path(id + 1000), u, R"({"scope":"bad"})").status, 404);

    // Words are accepted in either case and with blanks around them, and 1.0 counts as 1. The row
    // starts unmarked, so the first entry is a real change.
    struct Flag {
        std::string value;
        bool favorite;
    } flags[] = {{"\"yes\"", true}, {"\" TRUE \"", true}, {"1", true}, {"1.0", true}, {"true", true},
                 {"\"off\"", false}, {"\"N\"", false}, {"0", false}, {"false", false}};
    for (const auto& f : flags) {
        auto r = send("PATCH", path(id), u, R"({"favorite":)" + f.value + "}");
        EXPECT_NE(r.body.find(f.favorite ? R"("favorite":true)" : R"("favorite":false)"), std::string::npos) << f.value;
    }
    // The row was last aged before the no-op and refused requests, so a newer stamp here comes
    // from the flag changes and shows that a real change does move updated_at.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_prompt_templates WHERE updated_at > '2024-01-02 03:04:05' AND id = " +
                    std::to_string(id)),
              1);

    // A concurrent change of another column survives.
    age(id);
    exec("UPDATE ai_prompt_templates SET content = 'changed elsewhere' WHERE id = " + std::to_string(id));
    // The empty output_format is a real value here and clears the stored markdown. The content is
    // not sent, so the answer must show what the row holds now, not what the create stored.
    auto r = send("PATCH", path(id), u, R"({"output_format":"","name":" 新名 "})");
    EXPECT_NE(r.body.find(R"("name":"新名","content":"changed elsewhere","scope":"note","output_format":"")"),
              std::string::npos)
        << r.body;
    // created_at legitimately keeps the old stamp. The closing "} in the search text restricts the
    // match to the last member, updated_at.
    EXPECT_EQ(r.body.find("2024-01-02T03:04:05\"}"), std::string::npos) << r.body;
}

TEST_F(AiTemplatesTest, DeleteAndFavourite) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    auto other = user("ai_other");
    auto id = create_id(u, R"({"name":"n","content":"c","scope":"none"})");
    // Both routes must refuse alike. These refusals run first, while the template still exists, so
    // the later steps also show that another user's DELETE did not remove it.
    for (auto method_tail : {std::pair<std::string, std::string>{"DELETE", ""}, {"POST", "/favorite"}}) {
        auto r = send(method_tail.first, path(id, method_tail.second), other);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, R"({"detail":"模板不存在"})");
        auto bad = send(method_tail.first, "/api/ai/templates/abc" + method_tail.second, u);
        EXPECT_EQ(bad.body,
                  R"({"detail":[{"type":"int_parsing","loc":["path","template_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})");
        // Thirty nines exceed a 64-bit integer but are still a well-formed number, so the answer
        // is 404 as for an unknown id, not the 422 given to abc. A negative id is treated the same
        // way.
        EXPECT_EQ(send(method_tail.first, "/api/ai/templates/" + std::string(30, '9') + method_tail.second, u).status, 404);
        EXPECT_EQ(send(method_tail.first, "/api/ai/templates/-5" + method_tail.second, u).status, 404);
    }
    age(id);
    auto first = send("POST", path(id, "/favorite"), u);
    EXPECT_NE(first.body.find(R"("name":"n","content":"c","scope":"none","output_format":"","favorite":true,"created_at":"2024-01-02T03:04:05","updated_at":")"),
              std::string::npos)
        << first.body;
    // Together with the match above, this shows that flipping the mark renews updated_at and
    // leaves created_at alone.
    EXPECT_EQ(first.body.find(R"("updated_at":"2024-01-02)"), std::string::npos);
    EXPECT_NE(send("POST", path(id, "/favorite"), u).body.find(R"("favorite":false)"), std::string::npos);
    // A nonzero mark other than 1 counts as set, so the flip must give 0. This also leaves the row
    // at 0, the starting point for the concurrent flips.
    exec("UPDATE ai_prompt_templates SET favorite = 2 WHERE id = " + std::to_string(id));
    EXPECT_NE(send("POST", path(id, "/favorite"), u).body.find(R"("favorite":false)"), std::string::npos);

    // Two flips at once both count: the mark ends where it started.
    auto flips = concurrently(2, [&](std::size_t) {
        TestRequest req("POST", path(id, "/favorite"));
        req.header("authorization", "Bearer " + u.token);
        return call(router, req.build());
    });
    EXPECT_EQ(flips[0].status, 200);
    EXPECT_EQ(flips[1].status, 200);
    // From 0, two flips give 1 and then 0. If both requests read 0 before either wrote, the row
    // would end at 1.
    EXPECT_EQ(count("SELECT favorite FROM ai_prompt_templates WHERE id = " + std::to_string(id)), 0);

    EXPECT_EQ(send("DELETE", path(id), u).body, R"({"message":"已删除"})");
    EXPECT_EQ(send("DELETE", path(id), u).body, R"({"detail":"模板不存在"})");
}

TEST_F(AiTemplatesTest, RenderFillsPlaceholders) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    auto other = user("ai_other");
    // Names on either side of the length limit: 50 characters still make a placeholder, 51 do not.
    std::string name50(50, 'n'), name51(51, 'n');
    // Mixes the forms a placeholder can take. The 50-character name has a blank before it, so 51
    // characters stand between its braces and it still counts: blanks are not part of the length.
    // The 51-character one stays plain text and is never listed as missing. In {{{name}}} the
    // inner pair is the placeholder, so N gives {N}.
    auto id = create_id(u, R"({"name":"t","content":"请总结：{{ topic }}，用{{lang}}回答{{topic}}{{{name}}}{{ )" + name50 +
                               "}}{{" + name51 + R"(}}{{   }}","output_format":"summary"})");
    // Missing names are listed once, in order of first appearance, and their placeholders stay as
    // written; {{   }} is reported as an empty name. A blank value counts as missing. Without
    // output_format the stored summary is used, while "" overrides it and null is refused. The
    // third case shows the placeholders unfilled again, so rendering does not alter the stored
    // content.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"params":{"topic":"AI"}})", 200,
         R"({"prompt":"请总结：AI，用{{lang}}回答AI{{{name}}}{{ )" + name50 + "}}{{" + name51 +
             R"(}}{{   }}","output_format":"summary","missing":["lang","name",")" + name50 + R"(",""]})"},
        {R"({"params":{"topic":"   "," lang ":"zh","name":"N","lang":"en"},"output_format":""})", 200,
         R"({"prompt":"请总结：{{ topic }}，用en回答{{topic}}{N}{{ )" + name50 + "}}{{" + name51 +
             R"(}}{{   }}","output_format":"","missing":["topic",")" + name50 + R"(",""]})"},
        {R"({"params":null,"output_format":"markdown"})", 200,
         R"({"prompt":"请总结：{{ topic }}，用{{lang}}回答{{topic}}{{{name}}}{{ )" + name50 + "}}{{" + name51 +
             R"(}}{{   }}","output_format":"markdown","missing":["topic","lang","name",")" + name50 + R"(",""]})"},
        {R"({"params":{"a":5,"b":"x","c":true},"output_format":null})", 422,
         R"({"detail":[{"type":"string_type","loc":["body","params","a"],"msg":"Input should be a valid string","input":5},{"type":"string_type","loc":["body","params","c"],"msg":"Input should be a valid string","input":true},{"type":"string_type","loc":["body","output_format"],"msg":"Input should be a valid string","input":null}]})"},
        {R"({"params":[1]})", 422,
         R"({"detail":[{"type":"dict_type","loc":["body","params"],"msg":"Input should be a valid dictionary","input":[1]}]})"},
        {R"({"output_format":"Markdown"})", 422, R"({"detail":"输出约束只支持 /summary/action_items/markdown"})"},
    };
    for (const auto& c : cases) {
        auto r = send("POST", path(id, "/render"), u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    EXPECT_EQ(send("POST", path(id, "/render"), other, "{}").body, R"({"detail":"模板不存在"})");
    // The \n and \t are JSON escapes here, not C++ ones: the server stores a real newline and tab
    // and must escape them again in the answer.
    auto plain = create_id(u, R"({"name":"p","content":"无占位\n\t"})");
    EXPECT_EQ(send("POST", path(plain, "/render"), u, "{}").body, R"({"prompt":"无占位\n\t","output_format":"","missing":[]})");
    // A bad id does not stop the body check: both errors come back in one list, the path's first.
    EXPECT_EQ(send("POST", "/api/ai/templates/x/render", u, R"({"params":3})").body,
              R"({"detail":[{"type":"int_parsing","loc":["path","template_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"},{"type":"dict_type","loc":["body","params"],"msg":"Input should be a valid dictionary","input":3}]})");
}

}  // namespace
}  // namespace pagelark::test
