#include <gtest/gtest.h>

#include <string>

#include "support/collections_app.hpp"

namespace pagelark::test {
namespace {

using User = CollectionsApp::User;

CollectionsApp& app() { return collections_app(); }
std::string s(std::int64_t v) { return std::to_string(v); }

std::string source_columns(std::int64_t id) {
    return app().text(
        "SELECT CONCAT_WS('|', IFNULL(source_url, '-'), source_status, IFNULL(source_checked_at, '-'), "
        "IFNULL(source_ok_at, '-'), IFNULL(source_new_url, '-')) FROM notes WHERE id = " +
        s(id));
}

TEST(SourceApply, CopiesTheNewAddressAndResetsTheCheck) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("apply");
    auto moved = app().note(u, {.source_url = std::string("http://old.example/a")});
    app().exec("UPDATE notes SET source_status = 'moved', source_checked_at = NOW(), source_ok_at = NOW(), "
               "source_new_url = 'https://new.example/b?x=1' WHERE id = " +
               s(moved));
    auto r = app().send("POST", "/api/collections/source-check/apply-url", u, R"({"note_id":)" + s(moved) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(source_columns(moved), "https://new.example/b?x=1||-|-|-");
    EXPECT_TRUE(r.body.starts_with(R"({"archived_at":null,)")) << r.body;
    EXPECT_NE(r.body.find(R"("source_url":"https://new.example/b?x=1")"), std::string::npos);

    // Nothing left to apply now, and the usual refusals.
    auto other = app().user("apply_other");
    struct Case {
        const User& as;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {u, R"({"note_id":)" + s(moved) + "}", 404, R"({"detail":"没有可应用的新地址"})"},
        {other, R"({"note_id":)" + s(moved) + "}", 404, R"({"detail":"笔记不存在或无权访问"})"},
        {u, R"({"note_id":0})", 422, R"({"detail":"note_id 不能小于 1"})"},
    };
    for (const auto& c : cases) {
        auto res = app().send("POST", "/api/collections/source-check/apply-url", c.as, c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, c.answer) << c.body;
    }
    auto res = app().send("POST", "/api/collections/source-check/apply-url", u, R"({"note_id":"x"})");
    EXPECT_EQ(res.status, 422);
    EXPECT_TRUE(res.body.starts_with("Failed to deserialize the JSON body into the target type")) << res.body;
    EXPECT_EQ(app().send_raw("/api/collections/source-check/apply-url", u, R"({"note_id":1})", "text/plain").status,
              415);
}

}  // namespace
}  // namespace pagelark::test
