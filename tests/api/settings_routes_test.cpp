/*
 * Drives GET and PUT on /api/settings against the test database and checks two views of the
 * result: the answer's bytes and the text kept in user_settings. Expected answers start from the
 * serialized default settings, with only the timestamp patched, so a change in key order or number
 * format fails here too. Tests work on users of their own, because a row left by one PUT is the
 * base that the next PUT merges into.
 */
#include <gtest/gtest.h>

#include <string>

#include "services/settings/settings.hpp"
#include "services/settings/settings_sanitizer.hpp"
#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

ToolsApp& app() { return tools_app(); }

// Serializes the defaults in the compact Python JSON style. Their updated_at is null, which the
// tests rely on when they search for that member and replace it with a time.
std::string defaults_text() {
    std::string out;
    write_py_json(services::default_settings(), out, PyJsonStyle::Compact);
    return out;
}

// Flattens two kinds of absence: no row for the user and a row whose settings column is NULL both
// give nullopt. A caller that dereferences the result therefore needs a PUT or an insert before
// it.
std::optional<std::string> stored(const ToolsApp::User& u) {
    return test_db().run(test_db().pool().fetch_optional<std::optional<std::string>>(
                             "SELECT settings FROM user_settings WHERE user_id = ?", u.id))
        .value_or(std::nullopt);
}

// The answer with its date-time replaced, so it compares byte for byte.
std::string without_time(std::string body) {
    // The searched prefix is 14 characters long, so at + 14 is the first character of the value;
    // 19 is the length of a time like 2025-02-03T04:05:06. A null updated_at has no opening quote,
    // does not match, and leaves the body unchanged.
    auto at = body.find(R"("updated_at":")");
    if (at != std::string::npos) body.replace(at + 14, 19, "T");
    return body;
}

TEST(SettingsRoutes, GetWithoutRowAndFirstPut) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("set_first");
    auto r = app().send("GET", "/api/settings", u);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("cache-control").value_or(""), "no-store");
    EXPECT_EQ(r.body, defaults_text());
    EXPECT_TRUE(r.body.starts_with(R"({"active_layout_preset":null,"ai_enabled":true,"auto_sync":true,)"));
    // Reading must not create a row, so nothing is stored until the first PUT.
    EXPECT_FALSE(stored(u));

    auto put = app().send("PUT", "/api/settings", u, "{}");
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(put.header("cache-control").value_or(""), "no-store");
    std::string expected = defaults_text();
    // The replaced text is 17 characters: 12 for the quoted name, 1 for the colon and 4 for null.
    expected.replace(expected.find(R"("updated_at":null)"), 17, R"("updated_at":"T")");
    EXPECT_EQ(without_time(put.body), expected);
    // An empty object still stores the complete default settings, not an empty object.
    EXPECT_EQ(*stored(u), services::stored_settings_text(services::default_settings()));
    EXPECT_NE(stored(u)->find(R"("ui_font_scale":1.0)"), std::string::npos);
    // Compared without masking the time, because GET has to return the same updated_at that the
    // PUT answered.
    EXPECT_EQ(app().send("GET", "/api/settings", u).body, put.body);
}

TEST(SettingsRoutes, MergeRules) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("set_merge");
    // One body for several rules: the client's updated_at is ignored, an unknown member is
    // dropped, a partial skin is filled up with dark, light and version, and non-ASCII text is
    // stored unescaped.
    auto r = app().send("PUT", "/api/settings", u,
                        R"({"theme":"dark","skin":{"texture":{"pattern":"grid"}},"reader":{"font_size":20,"progress":{"b":{"p":1}}},)"
                        R"("updated_at":"1999-01-01T00:00:00","unknown":1,"tag_aliases":[{"alias":"路径/a","canonical":"b"}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("1999"), std::string::npos);
    EXPECT_EQ(r.body.find("unknown"), std::string::npos);
    std::string text = *stored(u);
    EXPECT_NE(text.find(R"("skin":{"dark":{},"light":{},"texture":{"pattern":"grid"},"version":1})"), std::string::npos);
    EXPECT_NE(text.find(R"("tag_aliases":[{"alias":"路径/a","canonical":"b"}])"), std::string::npos) << text;
    EXPECT_EQ(text.find("unknown"), std::string::npos);

    // A null member is skipped; a nested object replaces the stored one whole.
    r = app().send("PUT", "/api/settings", u, R"({"skin":null,"reader":{"font_size":22},"theme":null})");
    ASSERT_EQ(r.status, 200);
    text = *stored(u);
    EXPECT_NE(text.find(R"("texture":{"pattern":"grid"})"), std::string::npos);
    EXPECT_NE(text.find(R"("theme":"dark")"), std::string::npos);
    EXPECT_NE(text.find(R"("font_size":22)"), std::string::npos);
    // The new reader object names no progress, so the entry for b from the first PUT is gone and
    // the default empty object takes its place.
    EXPECT_NE(text.find(R"("progress":{})"), std::string::npos);
    EXPECT_EQ(without_time(app().send("GET", "/api/settings", u).body), without_time(r.body));

    // These all parse as JSON but are not objects. They get the route's own 422 message, and the
    // refusal carries no cache-control header, unlike the successful answers.
    for (std::string_view body : {"[]", "\"x\"", "5", "null"}) {
        auto bad = app().send("PUT", "/api/settings", u, std::string(body));
        EXPECT_EQ(bad.status, 422) << body;
        EXPECT_EQ(bad.body, R"({"detail":"请求体必须是 JSON 对象"})");
        EXPECT_FALSE(bad.header("cache-control"));
    }
    EXPECT_EQ(*stored(u), text);
    EXPECT_EQ(app().send_raw("PUT", "/api/settings", u, "{}", "text/plain").status, 415);
    // A body that does not parse is a 400, apart from the 422 for a parsed value of the wrong
    // kind.
    EXPECT_EQ(app().send_raw("PUT", "/api/settings", u, "{", "application/json").status, 400);
    // Same user id with a credential that is not accepted. The PUT body is malformed as well, so
    // the 401 shows that the sign-in is checked before the body is parsed.
    ToolsApp::User nobody{u.id, "bad"};
    EXPECT_EQ(app().send("PUT", "/api/settings", nobody, "[").status, 401);
    EXPECT_EQ(app().send("GET", "/api/settings", nobody).status, 401);
}

TEST(SettingsRoutes, StoredSizeLimit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("set_size");
    // Pads the stored text with one progress entry to an exact byte length.
    auto put_of_size = [&](std::size_t target) {
        // Measures the stored form of the same settings with an empty s. Each x adds exactly one
        // byte, so target minus this size is the padding needed. target must not be below the base
        // size, or the unsigned subtraction wraps.
        std::string base = services::stored_settings_text(services::sanitize_settings(
            *services::parse_json_value(R"({"reader":{"progress":{"k":{"s":""}}}})")));
        std::string pad(target - base.size(), 'x');
        return app().send("PUT", "/api/settings", u, R"({"reader":{"progress":{"k":{"s":")" + pad + R"("}}}})");
    };
    // 65000 bytes is the last size accepted. The limit applies to the full stored text, defaults
    // included, and not to the shorter request body.
    auto ok = put_of_size(65000);
    ASSERT_EQ(ok.status, 200) << ok.body.substr(0, 200);
    EXPECT_EQ(stored(u)->size(), 65000u);
    std::string before = *stored(u);
    // One byte more is refused and the earlier row stays. The merge does not add the two paddings
    // together, since a new reader replaces the stored one whole.
    auto over = put_of_size(65001);
    EXPECT_EQ(over.status, 422);
    EXPECT_EQ(over.body, R"({"detail":"设置数据超过存储上限"})");
    EXPECT_EQ(*stored(u), before);
}

TEST(SettingsRoutes, UnreadableAndNullStoredText) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("set_bad");
    auto id = std::to_string(u.id);
    std::string expected = defaults_text();
    expected.replace(expected.find(R"("updated_at":null)"), 17, R"("updated_at":"2025-02-03T04:05:06")");
    // The values are SQL literals with their own quotes, so that NULL can stand bare beside the
    // strings. Broken text, a JSON array and NULL all read as defaults, yet the answer keeps the
    // row's updated_at.
    for (std::string_view value : {"'not json'", "'[1]'", "NULL"}) {
        app().exec("REPLACE INTO user_settings (user_id, settings, updated_at) VALUES (" + id + ", " + std::string(value) +
                   ", '2025-02-03 04:05:06')");
        auto r = app().send("GET", "/api/settings", u);
        EXPECT_EQ(r.status, 200) << value;
        EXPECT_EQ(r.body, expected) << value;
    }
    // A font scale stored as the integer 1 is answered as 1.0, and a NULL time as null.
    app().exec("UPDATE user_settings SET settings = '{\"theme\":\"dark\",\"ui_font_scale\":1}', updated_at = NULL WHERE user_id = " + id);
    auto r = app().send("GET", "/api/settings", u);
    EXPECT_NE(r.body.find(R"("theme":"dark")"), std::string::npos);
    EXPECT_TRUE(r.body.ends_with(R"("ui_font_scale":1.0,"updated_at":null})")) << r.body;
    // The next PUT starts from an empty base when the stored text is unreadable.
    app().exec("UPDATE user_settings SET settings = '{oops' WHERE user_id = " + id);
    ASSERT_EQ(app().send("PUT", "/api/settings", u, R"({"note_sort":"title"})").status, 200);
    EXPECT_NE(stored(u)->find(R"("note_sort":"title")"), std::string::npos);
}

TEST(SettingsRoutes, ConcurrentPutsKeepEachOthersMembers) {
    PAGELARK_REQUIRE_TEST_DB();
    const char* bodies[] = {R"({"theme":"dark"})", R"({"note_sort":"title"})", R"({"language":"en"})",
                            R"({"ui_density":"compact"})", R"({"privacy_mode":true})", R"({"net_data_saver":true})"};
    for (int round = 0; round < 3; ++round) {
        // Each round takes a user without a row, so the six requests also compete to create it.
        // Every PUT rewrites the whole text, so a merge based on a stale read would lose another
        // request's member.
        auto u = app().user("set_race");
        // The index runs over 0 to 5 and picks the body, so the count has to match the number of
        // entries in bodies.
        auto answers = concurrently(6, [&](std::size_t i) { return app().send("PUT", "/api/settings", u, bodies[i]); });
        for (const auto& a : answers) EXPECT_EQ(a.status, 200) << a.body;
        std::string text = *stored(u);
        for (std::string_view want : {R"("theme":"dark")", R"("note_sort":"title")", R"("language":"en")",
                                      R"("ui_density":"compact")", R"("privacy_mode":true)", R"("net_data_saver":true)"})
            EXPECT_NE(text.find(want), std::string::npos) << want;
    }
}

}  // namespace
}  // namespace pagelark::test
