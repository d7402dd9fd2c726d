/*
 * Exercises publishing, listing, installing and deleting skins through the HTTP routes, and reads
 * the skins table where the answer alone does not prove the effect. The publish helper builds the
 * request by hand so that malformed configurations can be sent. An author's skins are identified
 * by name: publishing a name again updates the row, and the cap of 20 rows per author has to hold
 * even when requests arrive together. Each test asks for its own users, and the row counts are
 * taken per author.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

ToolsApp& app() { return tools_app(); }

// The name and description are quoted as JSON strings, but config is pasted in as raw JSON text,
// so a caller can pass 5, null or a quoted string to test the type check. Without a description
// the key is left out rather than sent as null.
TestResponse publish(const ToolsApp::User& u, std::string_view name, std::string_view config = "{}",
                     std::optional<std::string> description = std::nullopt) {
    std::string body = R"({"name":)" + json_quote(name) + R"(,"config":)" + std::string(config);
    if (description) body += R"(,"description":)" + json_quote(*description);
    return app().send("POST", "/api/skins", u, body + "}");
}

std::int64_t skins_of(const ToolsApp::User& u) {
    return app().count("SELECT COUNT(*) FROM skins WHERE author_id = " + std::to_string(u.id));
}

TEST(Skins, PublishChecksInOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("skin_checks");
    std::string cjk30;
    // Thirty characters are 90 bytes in UTF-8, so accepting this name shows that the limit counts
    // characters, not bytes.
    for (int i = 0; i < 30; ++i) cjk30 += "皮";
    // Some cases break two rules at once, and the message shows which check runs first. A blank
    // name with config 5 reports the name; a description of 101 characters with config 5 reports
    // the description. So the order is name, description, config. With two unknown keys, alpha is
    // reported although zeta is sent first.
    struct Case {
        std::string name, config;
        std::optional<std::string> description;
        int status;
        std::string body;
    } cases[] = {
        {"   ", "5", std::nullopt, 422, R"({"detail":"皮肤名称长度需在 1~30 之间"})"},
        {cjk30 + "皮", "{}", std::nullopt, 422, R"({"detail":"皮肤名称长度需在 1~30 之间"})"},
        {"n", "5", std::string(101, 'd'), 422, R"({"detail":"简介不能超过 100 字符"})"},
        {"n", "\"x\"", std::nullopt, 422, R"({"detail":"config 必须是对象"})"},
        {"n", "null", std::nullopt, 422, R"({"detail":"config 必须是对象"})"},
        {"n", R"({"zeta":1,"alpha":2})", std::nullopt, 422, R"({"detail":"不支持的皮肤配置键：alpha"})"},
    };
    for (const auto& c : cases) {
        auto r = publish(u, c.name, c.config, c.description);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
    // None of the refused requests may have left a row behind.
    EXPECT_EQ(skins_of(u), 0);
    EXPECT_EQ(app().send("POST", "/api/skins", u, R"({"name":"n"})").status, 422);  // config missing

    // The name has spaces in front and an ideographic space (U+3000) behind; both are trimmed,
    // which brings it to exactly 30 characters. The description sits exactly on its limit of 100.
    auto ok = publish(u, "  " + cjk30 + "\u3000", R"({"light":{"--accent":" #3b82f6 ","--bg-app":"1px"},"version":9})",
                      std::string(100, 'd'));
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto stored = test_db().run(test_db().pool().fetch_one<std::tuple<std::string, std::string, std::string>>(
        "SELECT name, description, config FROM skins WHERE author_id = ?", u.id));
    EXPECT_EQ(std::get<0>(stored), cjk30);
    // The configuration is normalised before it is stored: the colour loses its outer spaces, a
    // missing dark section is added as an empty object, the sent version 9 becomes 1, and the keys
    // are in alphabetical order.
    EXPECT_EQ(std::get<2>(stored), R"({"dark":{},"light":{"--accent":"#3b82f6","--bg-app":"1px"},"version":1})");
    // An empty configuration stores what the sanitiser gives: null.
    ASSERT_EQ(publish(u, "plain").status, 200);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM skins WHERE config = 'null' AND description = '' AND author_id = " +
                          std::to_string(u.id)),
              1);
}

TEST(Skins, RepublishListInstallDelete) {
    PAGELARK_REQUIRE_TEST_DB();
    auto a = app().user("skin_a", std::string("Alice"));
    auto b = app().user("skin_b");
    auto first = publish(a, "Sea", R"({"texture":{"pattern":"grid"}})", std::string("one"));
    ASSERT_EQ(first.status, 200);
    // The author has one skin at this point, so the query can only find that row. The id is kept
    // to show later that a second publish reuses it.
    auto id = test_db().run(test_db().pool().fetch_one<std::int64_t>("SELECT id FROM skins WHERE author_id = ?", a.id));
    auto sid = std::to_string(id);
    EXPECT_EQ(app().send("POST", "/api/skins/" + sid + "/install", b).body, R"({"installs":1})");
    // Same author and same name: the row keeps its id and its install count of 1, while
    // description and configuration are replaced. The earlier texture section is gone from the
    // answer, so the configurations are not merged.
    auto again = publish(a, "Sea", R"({"graph":{"icon":"gem"}})", std::string("two"));
    EXPECT_NE(again.body.find(R"("description":"two","id":)" + sid + R"(,"installs":1,"is_mine":true,"name":"Sea"})"),
              std::string::npos)
        << again.body;
    EXPECT_TRUE(again.body.starts_with(R"({"author_id":)" + std::to_string(a.id) +
                                       R"(,"author_name":"Alice","config":{"dark":{},"graph":{"icon":"gem"},"light":{},"version":1},"created_at":")"))
        << again.body;
    EXPECT_EQ(skins_of(a), 1);
    ASSERT_EQ(publish(b, "Sea").status, 200);  // another author, same name
    // Puts an unreadable configuration and a missing time into the row of b. The list has to
    // answer null for both fields instead of failing as a whole.
    app().exec("UPDATE skins SET config = 'not json', created_at = NULL WHERE author_id = " + std::to_string(b.id));

    auto list = app().send("GET", "/api/skins", b);
    ASSERT_EQ(list.status, 200);
    auto mine = list.body.find(R"("config":null,"created_at":null)");
    // The same skin that its author sees with is_mine true is false here, because b is asking.
    auto theirs = list.body.find(R"("id":)" + sid + R"(,"installs":1,"is_mine":false)");
    EXPECT_NE(mine, std::string::npos) << list.body;
    EXPECT_NE(theirs, std::string::npos) << list.body;
    EXPECT_TRUE(list.body.starts_with("[{"));

    auto foreign = app().send("DELETE", "/api/skins/" + sid, b);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, R"({"detail":"只能删除自己上架的皮肤"})");
    // Installing one's own skin counts too, which takes the counter from 1 to 2. It also shows
    // that the refused delete left the row in place.
    EXPECT_EQ(app().send("POST", "/api/skins/" + sid + "/install", a).body, R"({"installs":2})");
    EXPECT_EQ(app().send("DELETE", "/api/skins/" + sid, a).body, R"({"ok":true})");
    // After the delete both routes answer 404, even for the former author.
    for (auto [method, path] : {std::pair{"DELETE", "/api/skins/" + sid}, std::pair{"POST", "/api/skins/" + sid + "/install"}}) {
        auto r = app().send(method, path, a);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, R"({"detail":"皮肤不存在"})");
    }
    EXPECT_EQ(app().send("POST", "/api/skins/x/install", a).status, 400);
}

TEST(Skins, TwentyPerAuthorUnderConcurrentPublishes) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("skin_cap");
    // The 26 requests use 24 names, since i % 24 sends s0 and s1 twice. There are more names than
    // places, so the cap is reached whatever the order.
    auto answers = concurrently(26, [&](std::size_t i) { return publish(u, "s" + std::to_string(i % 24)); });
    int ok = 0, full = 0;
    for (const auto& r : answers) {
        if (r.status == 200) ++ok;
        if (r.status == 400 && r.body == R"({"detail":"最多上架 20 个皮肤"})") ++full;
    }
    // Only the sum is fixed. Twenty requests create rows, and a repeated s0 or s1 may either
    // update its row or meet the cap, so ok can lie between 20 and 22.
    EXPECT_EQ(ok + full, 26);
    EXPECT_EQ(skins_of(u), 20);
    // Counts names that occur more than once, which would happen if two simultaneous requests for
    // s0 both inserted.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM (SELECT name FROM skins WHERE author_id = " + std::to_string(u.id) +
                          " GROUP BY name HAVING COUNT(*) > 1) d"),
              0);
    // At the cap even an existing name is refused.
    auto existing = test_db().run(test_db().pool().fetch_one<std::string>(
        "SELECT name FROM skins WHERE author_id = ? LIMIT 1", u.id));
    EXPECT_EQ(publish(u, existing).status, 400);
}

}  // namespace
}  // namespace pagelark::test
