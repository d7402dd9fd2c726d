/*
 * Posts to the template routes as chosen users, compares the JSON answers, often byte for byte,
 * and counts rows through SQL to see what was stored. The plain tests cover recording a use of a
 * template. The fixture tests cover an admin featuring a share, the one-time reward and notices
 * this gives the owner, and the list and statistics that read the result back. Nothing here
 * deletes its rows, so tests keep apart through their own users, unique tokens and separate client
 * addresses.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

ToolsApp& app() { return tools_app(); }

// The address is what the rate limit counts by. Tests that share one also share its 30 slots, so a
// new test that sends many requests needs an address of its own.
TestResponse use(const ToolsApp::User& u, const std::string& body, std::string ip = "10.1.0.1") {
    return app().send_from(std::move(ip), "POST", "/api/templates/use", u, body);
}

TEST(Templates, UseLimitsAndIssues) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("tpl_use");
    auto uid = std::to_string(u.id);
    EXPECT_EQ(use(u, R"({"template_id":"  builtin:daily  "})").body, R"({"ok":true})");
    EXPECT_EQ(use(u, R"({"template_id":"note-","source":"side"})").status, 200);
    // The id was sent with spaces around it and no source, so this row shows that the id is stored
    // trimmed and that a missing source becomes 'center'.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM template_usage WHERE template_id = 'builtin:daily' AND source = 'center' "
                          "AND user_id = " + uid),
              1);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM template_usage WHERE template_id = 'note-' AND source = 'side'"), 1);
    // Length is checked on the raw id and the prefix on the trimmed one: "x" is too short and
    // gives 422, while "   x" has four characters, passes the length check and ends as an unknown
    // id with 404. An explicit null source is an error although leaving it out is not. A null
    // template_id counts as missing, and its issue echoes the whole body with the keys in sorted
    // order.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"template_id":"x"})", 422,
         R"({"detail":[{"ctx":{"min_length":2},"input":"x","loc":["body","template_id"],"msg":"String should have at least 2 characters","type":"string_too_short"}]})"},
        {R"({"template_id":"weekly"})", 404, R"({"detail":"未知的模板标识"})"},
        {R"({"template_id":"   x"})", 404, R"({"detail":"未知的模板标识"})"},
        {R"({"template_id":"share:a","source":null})", 422,
         R"({"detail":[{"input":null,"loc":["body","source"],"msg":"Input should be a valid string","type":"string_type"}]})"},
        {R"({"template_id":"share:a","source":"12345678901234567"})", 422,
         R"({"detail":[{"ctx":{"max_length":16},"input":"12345678901234567","loc":["body","source"],"msg":"String should have at most 16 characters","type":"string_too_long"}]})"},
        {R"({"template_id":null,"source":5})", 422,
         R"({"detail":[{"input":{"source":5,"template_id":null},"loc":["body","template_id"],"msg":"Field required","type":"missing"},{"input":5,"loc":["body","source"],"msg":"Input should be a valid string","type":"string_type"}]})"},
    };
    for (const auto& c : cases) {
        auto r = use(u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
}

TEST(Templates, UseRateLimitPerAddress) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("tpl_rate");
    EXPECT_EQ(use(u, "not json", "10.2.0.1").status, 422);  // takes no slot
    // These bodies parse as JSON but fail validation, and each still takes a slot, so the 30 of
    // them use up the address.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(use(u, R"({"template_id":"x"})", "10.2.0.1").status, 422);
    // The 31st counted request is refused although its body is valid.
    auto r = use(u, R"({"template_id":"builtin:a"})", "10.2.0.1");
    EXPECT_EQ(r.status, 429);
    EXPECT_TRUE(r.header("retry-after").has_value());
    // The same user gets through from another address, so the limit is not tied to the account.
    EXPECT_EQ(use(u, R"({"template_id":"builtin:a"})", "10.2.0.2").status, 200);
}

struct Feature : ::testing::Test {
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        owner = app().user("tpl_owner");
        // The padded title and the Markdown are deliberate: the notice must trim the title, the
        // featured list must keep its spaces, and the summary must come out as "T b".
        note = test_db().insert_note({.user_id = owner.id, .title = "  我的模板标题  ", .content = std::string("# T\n**b**")});
        token = test_db().unique_name("tok");
        app().exec("INSERT INTO note_shares (token, note_id, owner_id, is_public, created_at) VALUES ('" + token + "', " +
                   std::to_string(note) + ", " + std::to_string(owner.id) + ", 1, '2024-01-01 08:00:00')");
        // The count helper doubles as a reader of a single number, here the id of the row just
        // inserted. The token must be unique for this to find one row.
        share = app().count("SELECT id FROM note_shares WHERE token = '" + token + "'");
    }
    TestResponse feature(std::string body) {
        return app().send("POST", "/api/admin/templates/" + token + "/feature", app().admin(), std::move(body));
    }
    std::int64_t points() { return app().count("SELECT points FROM users WHERE id = " + std::to_string(owner.id)); }
    // The extra condition is glued straight onto the owner id, so it has to begin with a space and
    // AND.
    std::int64_t notices(const std::string& where = "") {
        return app().count("SELECT COUNT(*) FROM notifications WHERE user_id = " + std::to_string(owner.id) + where);
    }
    ToolsApp::User owner;
    std::int64_t note = 0, share = 0;
    std::string token;
};

// Flags are read leniently but not loosely: "Yes" passes in any case, " yes" is not trimmed and
// fails, 1.0 counts as true, and 2 or -1 are numbers that cannot be parsed as a flag. A fraction,
// list or object has the wrong type, and null is treated as missing. An empty kind means the value
// is accepted.
TEST_F(Feature, FlagValues) {
    struct Case {
        std::string featured, kind;
    } cases[] = {
        {R"("Yes")", ""},       {R"(" yes")", "bool_parsing"}, {"2", "bool_parsing"}, {"-1", "bool_parsing"},
        {"0.5", "bool_type"},   {"1.0", ""},                  {"[]", "bool_type"},   {R"("off")", ""},
        {"null", "missing"},    {R"("")", "bool_parsing"},    {"0", ""},             {"{}", "bool_type"},
    };
    for (const auto& c : cases) {
        // The value goes into the body as raw JSON, so string cases carry their own quotes.
        auto r = feature(R"({"featured":)" + c.featured + "}");
        if (c.kind.empty()) {
            EXPECT_EQ(r.status, 200) << c.featured << r.body;
        } else {
            EXPECT_EQ(r.status, 422) << c.featured;
            // Matching through the closing brackets pins the type as the last field of the last
            // issue.
            EXPECT_NE(r.body.find(R"(,"type":")" + c.kind + "\"}]}"), std::string::npos) << c.featured << r.body;
        }
    }
    EXPECT_EQ(app().send("POST", "/api/admin/templates/" + token + "/feature", owner, R"({"featured":true})").status, 403);
    EXPECT_EQ(app().send("POST", "/api/admin/templates/nope/feature", app().admin(), R"({"featured":true})").body,
              R"({"detail":"分享不存在或已取消"})");
}

TEST_F(Feature, OnceOnlyRewardAndNotices) {
    auto before = points();
    auto first = feature(R"({"featured":true})");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_TRUE(first.body.starts_with(R"({"token":")" + token + R"(","is_featured":true,"featured_at":")")) << first.body;
    EXPECT_TRUE(first.body.ends_with(R"(","rewarded":true,"reward_points":20})")) << first.body;
    EXPECT_EQ(points(), before + 20);
    // Only the first featuring carries points in its notice, and the notice has no actor even
    // though an admin made the request.
    EXPECT_EQ(notices(" AND `type` = 'template_featured' AND points = 20 AND body = '我的模板标题' AND link = 'plaza:share:" +
                      token + "' AND title = '你的分享被官方收录为精选模板' AND actor_id IS NULL AND is_read = 0"),
              1);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM point_logs WHERE reason = 'template_featured' AND amount = 20 AND share_id = " +
                          std::to_string(share) + " AND note = '模板收录精选：" + token + "'"),
              1);

    auto off = feature(R"({"featured":false})");
    // The quote after featured_at shows that the time survives unfeaturing; a null would not
    // match.
    EXPECT_NE(off.body.find(R"("is_featured":false,"featured_at":")"), std::string::npos) << off.body;
    EXPECT_TRUE(off.body.ends_with(R"("rewarded":false,"reward_points":0})"));
    EXPECT_EQ(app().send("GET", "/api/templates/featured", owner).body.find(token), std::string::npos);
    auto back = feature(R"({"featured":true})");
    EXPECT_TRUE(back.body.ends_with(R"("rewarded":false,"reward_points":0})")) << back.body;
    EXPECT_EQ(points(), before + 20);
    // The first notice has 20 points, so the single one without points comes from switching off
    // and on again: a repeat featuring notifies but pays nothing.
    EXPECT_EQ(notices(" AND points IS NULL"), 1);

    app().exec("UPDATE note_shares SET is_public = 0 WHERE id = " + std::to_string(share));
    auto hidden = feature(R"({"featured":false})");
    // A share that is no longer public refuses even the request to unfeature it.
    EXPECT_EQ(hidden.status, 409);
    EXPECT_EQ(hidden.body, R"({"detail":"该分享未在广场公开，先让它回到广场再收录"})");
}

TEST_F(Feature, ConcurrentFeaturingsRewardOnce) {
    auto before = points();
    auto answers = concurrently(4, [&](std::size_t) { return feature(R"({"featured":true})"); });
    int rewarded = 0;
    for (const auto& r : answers) {
        EXPECT_EQ(r.status, 200) << r.body;
        if (r.body.find(R"("rewarded":true)") != std::string::npos) ++rewarded;
    }
    EXPECT_EQ(rewarded, 1);
    EXPECT_EQ(points(), before + 20);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM point_logs WHERE share_id = " + std::to_string(share)), 1);
    // All four calls leave a notice, although just one of them pays the reward.
    EXPECT_EQ(notices(), 4);
}

TEST_F(Feature, WholeAnswers) {
    auto viewer = app().user("tpl_whole");
    auto r = feature(R"({"featured":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The name featured_at has 11 characters and the quote, colon and quote after it 3 more, so
    // the value starts 14 further on. Its 19 characters are a time to the second, and the full
    // comparison below fails if a fraction or zone follows.
    auto at = r.body.substr(r.body.find("featured_at") + 14, 19);
    EXPECT_EQ(r.body, R"({"token":")" + token + R"(","is_featured":true,"featured_at":")" + at +
                          R"(","rewarded":true,"reward_points":20})");
    // Fixed values replace the changing ones so that the whole list entry can be compared.
    app().exec("UPDATE note_shares SET featured_at = '2025-05-06 07:08:09', like_count = 3, view_count = 4 "
               "WHERE id = " + std::to_string(share));
    // Tags split on runs of spaces, giving x and "y" with its quotes kept, and the content loses
    // its link target and backticks to become "See a c".
    app().exec("UPDATE notes SET tags = ' x  \"y\" ', content = 'See [a](b) `c`' WHERE id = " + std::to_string(note));
    app().exec("UPDATE users SET nickname = 'Nick', avatar_url = '/av.png' WHERE id = " + std::to_string(owner.id));
    EXPECT_EQ(use(viewer, R"({"template_id":"share:)" + token + R"("})", "10.4.0.1").status, 200);

    auto list = app().send("GET", "/api/templates/featured", viewer).body;
    auto from = list.find(R"({"token":")" + token);
    ASSERT_NE(from, std::string::npos) << list.substr(0, 400);
    // The entry is cut at the first closing brace, which works because it holds no nested object
    // and no value here contains a brace.
    EXPECT_EQ(list.substr(from, list.find('}', from) + 1 - from),
              R"({"token":")" + token + R"(","title":"  我的模板标题  ","summary":"See a c","tags":["x","\"y\""],)"
                  R"("sharer":"Nick","owner_id":)" + std::to_string(owner.id) +
                  R"(,"sharer_avatar":"/av.png","like_count":3,"view_count":4,"featured_at":"2025-05-06T07:08:09",)"
                  R"("usage_count":1})");
    EXPECT_TRUE(list.starts_with(R"({"items":[{"token":")") && list.ends_with("}]}")) << list.substr(0, 200);
    auto stats = app().send("GET", "/api/templates/stats", viewer).body;
    EXPECT_TRUE(stats.starts_with(R"({"counts":{")") && stats.ends_with("}}")) << stats;
    EXPECT_NE(stats.find(R"("share:)" + token + R"(":1)"), std::string::npos) << stats;
}

TEST_F(Feature, FeaturedListAndStats) {
    auto viewer = app().user("tpl_viewer");
    ASSERT_EQ(feature(R"({"featured":true})").status, 200);
    // A second featured share: never featured_at, masked 11-character username, no title.
    auto masked = app().user("tpl_m", std::nullopt, test_db().unique_name("m").substr(0, 3) + "12345678");
    // One MiB of opening brackets never forms a link, so the text stays as it is and the summary
    // is cut to 120 of them plus an ellipsis.
    auto n2 = test_db().insert_note({.user_id = masked.id, .title = "", .content = std::string(std::string(1 << 20, '['))});
    auto t2 = test_db().unique_name("tok");
    // Setting is_featured directly, without the route, is what leaves featured_at NULL.
    app().exec("INSERT INTO note_shares (token, note_id, owner_id, is_public, is_featured, created_at) VALUES ('" + t2 +
               "', " + std::to_string(n2) + ", " + std::to_string(masked.id) + ", 1, 1, '2023-02-03 04:05:06')");
    EXPECT_EQ(use(viewer, R"({"template_id":"share:)" + token + R"("})", "10.3.0.1").status, 200);
    // The same user repeats the same template on purpose: uses are not merged per user, so the
    // count becomes 2.
    EXPECT_EQ(use(viewer, R"({"template_id":"share:)" + token + R"("})", "10.3.0.1").status, 200);

    auto list = app().send("GET", "/api/templates/featured", viewer);
    ASSERT_EQ(list.status, 200);
    auto mine = list.body.find(R"({"token":")" + token + R"(","title":"  我的模板标题  ","summary":"T b","tags":[],"sharer":")");
    EXPECT_NE(mine, std::string::npos) << list.body.substr(0, 600);
    EXPECT_NE(list.body.find(R"(,"usage_count":2})"), std::string::npos);
    auto other = list.body.find(R"({"token":")" + t2 + R"(","title":"未命名模板","summary":")" + std::string(120, '[') + "…");
    EXPECT_NE(other, std::string::npos);
    // The username is 3 characters plus 12345678, and only its last four digits may follow the
    // asterisks.
    EXPECT_NE(list.body.find(R"(****5678","owner_id":)" + std::to_string(masked.id)), std::string::npos) << list.body.substr(0, 900);
    EXPECT_LT(mine, other);  // a NULL featured_at sorts last and shows created_at
    EXPECT_NE(list.body.find(R"(,"featured_at":"2023-02-03T04:05:06","usage_count":0})"), std::string::npos);

    auto stats = app().send("GET", "/api/templates/stats", viewer);
    EXPECT_NE(stats.body.find("\"share:" + token + "\":2"), std::string::npos) << stats.body;
    EXPECT_TRUE(stats.body.starts_with(R"({"counts":{)"));
}

}  // namespace
}  // namespace pagelark::test
