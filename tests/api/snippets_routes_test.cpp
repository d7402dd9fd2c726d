/*
 * Covers the snippet routes: creating, listing with filters, editing, toggling the favourite mark,
 * deleting, and the limit of 1000 per user. Small helpers send the create request and take the new
 * id out of the answer, and the tests then work on that id or query the table. Creating and
 * editing follow different rules for the same fields, so both are tested with their own limits and
 * status codes. Answers are compared as text, which also fixes the order of the keys.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

ToolsApp& app() { return tools_app(); }

TestResponse create(const ToolsApp::User& u, const std::string& body) { return app().send("POST", "/api/snippets", u, body); }

// Relies on id being the first key: the six characters of {"id": are skipped, and stoll stops at
// the comma after the number. The check is an EXPECT because gtest's ASSERT macros cannot be used
// in a function that returns a value.
std::int64_t create_id(const ToolsApp::User& u, const std::string& body) {
    auto r = create(u, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::stoll(r.body.substr(6));
}

// Each character takes three bytes in UTF-8, so cjk(20000) is 60000 bytes and passes only if the
// limit counts characters.
std::string cjk(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "码";
    return s;
}

TEST(Snippets, CreateLimitsAndAnswer) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("snip_create");
    // The title is checked for being blank. The content is checked only for length, which is why
    // three spaces are accepted as content further down.
    struct Case {
        std::string body;
        int status;
        std::string detail;
    } cases[] = {
        {R"({"title":"   ","content":"x"})", 422, R"({"detail":"片段标题不能为空"})"},
        {R"({"title":"t","content":""})", 422, R"({"detail":"片段内容长度需在 1~20000 字符之间"})"},
        {R"({"title":"t","content":")" + cjk(20001) + "\"}", 422, R"({"detail":"片段内容长度需在 1~20000 字符之间"})"},
    };
    for (const auto& c : cases) {
        auto r = create(u, c.body);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.detail);
    }
    EXPECT_EQ(create(u, R"({"title":"t"})").status, 422);  // the extractor's refusal
    // The body is valid JSON; it is the content type that gets refused.
    EXPECT_EQ(app().send_raw("POST", "/api/snippets", u, R"({"title":"t","content":"c"})", "text/plain").status, 415);

    // Values that are too long are shortened here, not refused: 200 letters of title become 120.
    // The tags are trimmed before they are cut, or the leading space would take one of the 200
    // places and leave 199 letters. A blank language becomes null.
    auto r = create(u, R"({"title":")" + std::string(200, 'T') + R"(","content":"   ","language":"  ","tags":" )" +
                           std::string(210, 'g') + "\"}");
    ASSERT_EQ(r.status, 200);
    auto id = std::stoll(r.body.substr(6));
    EXPECT_TRUE(r.body.starts_with(R"({"id":)" + std::to_string(id) + R"(,"title":")" + std::string(120, 'T') +
                                   R"(","content":"   ","language":null,"tags":")" + std::string(200, 'g') +
                                   R"(","favorite":false,"created_at":")"))
        << r.body;
    EXPECT_EQ(r.body.find("user_id"), std::string::npos);
    // A language of 40 letters is cut to 32, and the next check looks for that in the table.
    EXPECT_EQ(create(u, R"({"title":"t","content":")" + cjk(20000) + R"(","language":")" + std::string(40, 'L') + "\"}").status, 200);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM snippets WHERE language = '" + std::string(32, 'L') + "' AND user_id = " +
                          std::to_string(u.id)),
              1);
}

TEST(Snippets, ListFiltersOrderAndEscaping) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("snip_list");
    // The titles are chosen for the search test: read as a LIKE pattern, 50%_off would match "50ab
    // off" as well.
    auto a = create_id(u, R"({"title":"50%_off","content":"x","language":"sql","tags":"web,cache,sql"})");
    auto b = create_id(u, R"({"title":"50ab off","content":"y","language":"py"})");
    auto c = create_id(u, R"({"title":"plain","content":"z"})");
    ASSERT_EQ(app().send("POST", "/api/snippets/" + std::to_string(b) + "/favorite", u).status, 200);
    auto list = app().send("GET", "/api/snippets", u);
    ASSERT_EQ(list.status, 200);
    // Favourites first, then newest update, then id; keys sorted in list items.
    auto pb = list.body.find(R"("id":)" + std::to_string(b)), pc = list.body.find(R"("id":)" + std::to_string(c)),
         pa = list.body.find(R"("id":)" + std::to_string(a));
    // b was marked as favourite and comes first. c precedes a because it was created later and has
    // the higher id, which decides if both updates carry the same time.
    EXPECT_TRUE(pb < pc && pc < pa) << list.body;
    EXPECT_TRUE(list.body.starts_with(R"({"items":[{"content":"y","created_at":")")) << list.body;
    EXPECT_TRUE(list.body.ends_with(R"(],"total":3})"));

    // Reduces an answer to the ids in their order, each followed by a space, and the total. The
    // search text is six characters long, so the number starts at p + 6 and runs to the next
    // comma. Searching backwards for the total finds the one at the end of the answer.
    auto ids_of = [&](const std::string& query) {
        auto r = app().send("GET", "/api/snippets" + query, u);
        EXPECT_EQ(r.status, 200) << query;
        std::string ids;
        for (std::size_t p = 0; (p = r.body.find(",\"id\":", p)) != std::string::npos; ++p)
            ids += r.body.substr(p + 6, r.body.find(',', p + 6) - p - 6) + " ";
        return ids + r.body.substr(r.body.rfind("\"total\":"));
    };
    auto s = [](std::int64_t id) { return std::to_string(id) + " "; };
    // %25 decodes to a percent sign. Only a is found, so % and _ are taken literally.
    EXPECT_EQ(ids_of("?q=50%25_off"), s(a) + "\"total\":1}");
    // A query of blanks counts as no query, so all three snippets come back.
    EXPECT_EQ(ids_of("?q=%20%20"), s(b) + s(c) + s(a) + "\"total\":3}");
    EXPECT_EQ(ids_of("?language=%20sql%20"), s(a) + "\"total\":1}");
    // The tag is found in the middle of the list "web,cache,sql".
    EXPECT_EQ(ids_of("?tag=cache"), s(a) + "\"total\":1}");
    // Any number other than 0 would be a plausible filter value; 2 is taken like 1, while
    // favorite=0 in the next check does not filter at all.
    EXPECT_EQ(ids_of("?favorite=2"), s(b) + "\"total\":1}");
    // A limit of 0 or below is raised to 1, so one id is listed. The total still says 3 because it
    // counts the matches before the limit is applied.
    EXPECT_EQ(ids_of("?favorite=0&limit=0"), s(b) + "\"total\":3}");
    EXPECT_EQ(ids_of("?limit=-5"), s(b) + "\"total\":3}");
    EXPECT_EQ(ids_of("?limit=5000"), s(b) + s(c) + s(a) + "\"total\":3}");
    // A value that is no number, an empty value and a repeated parameter are refused, unlike
    // numbers out of range, which are accepted.
    EXPECT_EQ(app().send("GET", "/api/snippets?favorite=x", u).status, 400);
    EXPECT_EQ(app().send("GET", "/api/snippets?limit=", u).status, 400);
    EXPECT_EQ(app().send("GET", "/api/snippets?q=a&q=b", u).status, 400);
}

TEST(Snippets, EditDeleteFavourite) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("snip_edit");
    auto other = app().user("snip_other");
    auto id = create_id(u, R"({"title":"T","content":"c","language":"go","tags":"x"})");
    auto path = "/api/snippets/" + std::to_string(id);
    // The three entries must have the same tuple type for the loop's list to be deduced, hence the
    // spelled-out optional even where there is no body.
    for (auto [method, p, body] : {std::tuple{"PATCH", path, std::optional<std::string>("{}")},
                                   std::tuple{"DELETE", path, std::optional<std::string>()},
                                   std::tuple{"POST", path + "/favorite", std::optional<std::string>()}}) {
        auto r = app().send(method, p, other, body);
        // Another user's snippet gives 404 for each method, the same as one that does not exist.
        EXPECT_EQ(r.status, 404) << method;
        EXPECT_EQ(r.body, R"({"detail":"片段不存在"})");
    }
    // A blank title leaves the old one in place, but empty content is accepted here, although
    // creating refuses it. Tags are cut to 255 characters after trimming, against 200 on creation.
    auto edit = app().send("PATCH", path, u, R"({"title":"   ","content":"","language":" SQL ","tags":" )" + std::string(300, 't') + R"( ","favorite":true})");
    ASSERT_EQ(edit.status, 200);
    EXPECT_TRUE(edit.body.starts_with(R"({"id":)" + std::to_string(id) + R"(,"title":"T","content":"","language":"SQL","tags":")" +
                                      std::string(255, 't') + R"(","favorite":true,)"))
        << edit.body;
    EXPECT_NE(app().send("PATCH", path, u, R"({"language":"  "})").body.find(R"("language":null,)"), std::string::npos);
    auto big = app().send("PATCH", path, u, R"({"content":")" + cjk(20001) + "\"}");
    // Content that is too long gives 400 with its own message here; creating answers 422 for the
    // same length.
    EXPECT_EQ(big.status, 400);
    EXPECT_EQ(big.body, R"({"detail":"片段内容不能超过 20000 字符"})");
    EXPECT_EQ(app().send("PATCH", path, u, R"({"content":")" + cjk(20000) + "\"}").status, 200);
    EXPECT_EQ(app().send("PATCH", path, u, R"({"favorite":"yes"})").status, 422);
    // A title of null changes nothing. The favourite mark set by the first edit is still there, so
    // the refused requests in between did not touch it.
    EXPECT_NE(app().send("PATCH", path, u, R"({"title":null})").body.find(R"("favorite":true)"), std::string::npos);
    // The route toggles: the mark was set, so the first call clears it and the second sets it
    // again.
    EXPECT_NE(app().send("POST", path + "/favorite", u).body.find(R"("favorite":false)"), std::string::npos);
    EXPECT_NE(app().send("POST", path + "/favorite", u).body.find(R"("favorite":true)"), std::string::npos);
    EXPECT_EQ(app().send("PATCH", "/api/snippets/abc", u, "{}").status, 400);
    EXPECT_EQ(app().send("DELETE", path, u).body, R"({"message":"已删除"})");
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM snippets WHERE id = " + std::to_string(id)), 0);
}

TEST(Snippets, WholeAnswers) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("snip_whole");
    auto a = create_id(u, R"({"title":"A \"q\"","content":"x\ny","language":"go","tags":"t1"})");
    auto b = create_id(u, R"({"title":"B","content":"z"})");
    // Fixed times make the whole answer predictable. The fraction .678 does not appear in the
    // answers, which give whole seconds.
    app().exec("UPDATE snippets SET created_at = '2026-01-02 03:04:05.678', updated_at = '2026-01-03 00:00:00' "
               "WHERE user_id = " + std::to_string(u.id));
    auto sa = std::to_string(a), sb = std::to_string(b);
    const std::string one_a = R"({"id":)" + sa + R"(,"title":"A \"q\"","content":"x\ny","language":"go","tags":"t1",)"
                              R"("favorite":true,"created_at":"2026-01-02T03:04:05","updated_at":")";
    // Single answers in declared order (the update time is set by the call
    // itself); the list in key order.
    auto fav = app().send("POST", "/api/snippets/" + sa + "/favorite", u);
    EXPECT_TRUE(fav.body.starts_with(one_a)) << fav.body;
    // The 21 characters after the known part are 19 for a time such as 2026-01-03T00:00:00 and two
    // for the closing quote and brace.
    EXPECT_EQ(fav.body.size(), one_a.size() + 21) << fav.body;
    // The toggle above gave a its own update time, so both rows are set back before the list is
    // compared.
    app().exec("UPDATE snippets SET updated_at = '2026-01-03 00:00:00' WHERE user_id = " + std::to_string(u.id));
    EXPECT_EQ(app().send("GET", "/api/snippets", u).body,
              R"({"items":[{"content":"x\ny","created_at":"2026-01-02T03:04:05","favorite":true,"id":)" + sa +
                  R"(,"language":"go","tags":"t1","title":"A \"q\"","updated_at":"2026-01-03T00:00:00"},)"
                  R"({"content":"z","created_at":"2026-01-02T03:04:05","favorite":false,"id":)" + sb +
                  R"(,"language":null,"tags":null,"title":"B","updated_at":"2026-01-03T00:00:00"}],"total":2})");
}

TEST(Snippets, CapUnderConcurrentCreates) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("snip_cap");
    auto uid = std::to_string(u.id);
    // seq_1_to_995 is a virtual table of MariaDB's Sequence engine with one row per number, which
    // fills the account to 995 in a single statement.
    app().exec("INSERT INTO snippets (user_id, title, content, favorite, created_at, updated_at) "
               "SELECT " + uid + ", 't', 'c', 0, NOW(), NOW() FROM seq_1_to_995");
    auto answers = concurrently(8, [&](std::size_t) { return create(u, R"({"title":"t","content":"c"})"); });
    int ok = 0, full = 0;
    for (const auto& r : answers) {
        if (r.status == 200) ++ok;
        if (r.status == 409 && r.body == R"({"detail":"片段已达上限 1000 条"})") ++full;
    }
    // From 995 rows there are five places up to 1000, so of eight simultaneous requests exactly
    // five may succeed and three must be refused.
    EXPECT_EQ(ok, 5);
    EXPECT_EQ(full, 3);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM snippets WHERE user_id = " + uid), 1000);
    // The cap comes before the other checks; after a delete, creating works again.
    EXPECT_EQ(create(u, R"({"title":"  ","content":""})").status, 409);
    app().exec("DELETE FROM snippets WHERE user_id = " + uid + " LIMIT 1");
    EXPECT_EQ(create(u, R"({"title":"t","content":"c"})").status, 200);
}

}  // namespace
}  // namespace pagelark::test
