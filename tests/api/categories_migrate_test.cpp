/*
 * Drives the preview and apply steps of a collection field's type migration through the category
 * routes, against a real test database. Each test makes its own user, creates a collection whose
 * single field is f, and writes notes straight into the tables, so that stored values can take
 * forms the routes would not write. It then compares the answers byte for byte and reads the rows
 * back. The last test holds a row lock from a second transaction to prove that apply works from
 * the note's current properties.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "routers/categories.hpp"
#include "support/test_app.hpp"
#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

using User = ToolsApp::User;

struct MigrateApp {
    http::Router router;
    MigrateApp() { router.merge(routers::categories_router(tools_app().state)); }
    TestResponse send(std::string method, std::string target, const User& as, std::optional<std::string> json) {
        return send_as(router, std::move(method), std::move(target), &as, std::move(json));
    }
};

// Built on the first call and reused by later tests, so tests stay apart by user and not by
// router.
MigrateApp& app() {
    static MigrateApp a;
    return a;
}

// The options are present whatever the type is, which is why the journal payload checked further
// down lists A and B for a text and a checkbox field alike.
std::string config_with(const std::string& type) {
    return R"({"fields":[{"key":"f","name":"状态","type":")" + type + R"(","options":["A","B"]}]})";
}

std::int64_t collection(const User& u, const std::string& name, const std::string& type) {
    auto r = app().send("POST", "/api/categories", u,
                        R"({"name":")" + name + R"(","kind":"collection","config":)" + config_with(type) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    // The answer opens with {"id": which is 6 characters long, so the number starts at index 6 and
    // stoll stops at the comma after it.
    return std::stoll(r.body.substr(6));
}

// props is spliced in as an SQL expression: callers pass NULL or a literal with its own single
// quotes. The other strings are quoted here but not escaped, so they must not contain a single
// quote.
std::int64_t note(const User& u, const std::string& title, const std::string& category, const std::string& props,
                  const std::string& origin = "") {
    tools_app().exec("INSERT INTO notes (user_id, title, content, category, origin, properties, created_at) VALUES (" +
                     std::to_string(u.id) + ", '" + title + "', '', '" + category + "', '" + origin + "', " + props +
                     ", NOW())");
    // Finds the row just inserted by the user's highest id, which holds as long as nothing else
    // adds notes for that user meanwhile.
    return tools_app().count("SELECT MAX(id) FROM notes WHERE user_id = " + std::to_string(u.id));
}

std::string route(std::int64_t id, const std::string& step) {
    return "/api/categories/" + std::to_string(id) + "/fields/f/migrate/" + step;
}

TEST(FieldMigrate, RefusalsInOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = tools_app().user("mig_refuse");
    auto c = collection(u, "库", "text");
    auto folder = std::stoll(app().send("POST", "/api/categories", u, R"({"name":"夹"})").body.substr(6));
    // The two 422 cases fail on the shape of the configuration. The next two bodies are well
    // formed, so the category itself decides: unknown id, then a folder. In the last one category
    // and stored field are fine, and only the new configuration lacks f.
    struct Case {
        std::int64_t id;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {c, R"({"config":{"fields":[{"key":"f"}]}})", 422, R"({"detail":"field.name 必须为 1~50 字符的字符串"})"},
        {c, R"({"config":{}})", 422, R"({"detail":"config 必须带 fields 数组"})"},
        {999999999, R"({"config":{"fields":[]}})", 404, R"({"detail":"分类未找到"})"},
        {folder, R"({"config":{"fields":[]}})", 409, R"({"detail":"该分类不是集合"})"},
        {c, R"({"config":{"fields":[]}})", 404, R"({"detail":"新配置中找不到该字段"})"},
    };
    for (const auto& k : cases) {
        auto r = app().send("POST", route(k.id, "apply"), u, k.body);
        EXPECT_EQ(r.status, k.status) << k.body;
        EXPECT_EQ(r.body, k.answer) << k.body;
    }
    // Field zz is missing from the stored configuration and from the new one. The answer names the
    // stored side, so that lookup has to come first.
    auto r = app().send("POST", "/api/categories/" + std::to_string(c) + "/fields/zz/migrate/preview", u,
                        R"({"config":{"fields":[]}})");
    EXPECT_EQ(r.body, R"({"detail":"字段不存在"})");
    EXPECT_EQ(app().send("POST", route(c, "preview"), u, R"({"x":1})").status, 422);
    // Same type: nothing to convert, the configuration is still stored.
    r = app().send("POST", route(c, "apply"), u, "[" + config_with("text") + "]");
    EXPECT_EQ(r.body, R"({"converted":0,"empty":0,"manual":0,"operation_id":null})");
}

TEST(FieldMigrate, PreviewScopeAndSampleCap) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = tools_app().user("mig_preview");
    auto c = collection(u, "书单", "text");
    // Expected sorting of the rows: NULL properties count as empty, while the array and the value
    // C, which is not an option, need manual work. The clip note and the one with an ebook
    // property are left out of all counts.
    note(u, "empty", "书单", "NULL");
    note(u, "bad", "书单", "'[1]'");
    note(u, "odd", "书单", R"('{"f":"C"}')");
    note(u, "clipped", "书单", R"('{"f":"A"}')", "clip");
    note(u, "ebook", "书单", R"('{"f":"A","ebook":1}')");
    // Its own category text names another place. Only the note_categories row ties it to the
    // collection, so it proves that linked notes are in scope.
    auto linked = note(u, "linked", "别处", R"('{"f":"B"}')");
    tools_app().exec("INSERT INTO note_categories (note_id, category_id) VALUES (" + std::to_string(linked) + ", " +
                     std::to_string(c) + ")");
    // The blanks around A are trimmed before it is matched to the options, so all 55 convert. With
    // the linked note that makes 56 convertible, and 56 + 1 empty + 2 manual gives the total of
    // 59.
    for (int i = 0; i < 55; ++i) note(u, "n" + std::to_string(i), "书单", R"('{"f":" A "}')");
    auto r = app().send("POST", route(c, "preview"), u, R"({"config":)" + config_with("select") + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"convertible":{"count":56,"items":[{"new":"B","note":"","note_id":)" +
                                   std::to_string(linked) + R"(,"old":"B","title":"linked"},)"))
        << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(R"("empty":{"count":1,"items":[{"note_id":)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("reason":"属性数据异常，无法解析","title":"bad"})"), std::string::npos);
    EXPECT_NE(r.body.find(R"("old":"C","reason":"「C」不在选项中","title":"odd"})"), std::string::npos);
    EXPECT_NE(r.body.find(R"("field_key":"f","field_name":"状态","manual":{"count":2,"items":[)"), std::string::npos);
    EXPECT_TRUE(r.body.ends_with(R"(]},"new_type":"select","old_type":"text","total":59})")) << r.body;
    // Keys are written in alphabetical order, so cutting at "empty": leaves just the convertible
    // part. Its count says 56, but its sample stops at 50 items.
    auto items = r.body.substr(0, r.body.find(R"("empty":)"));
    std::size_t n = 0;
    for (auto at = items.find("\"note_id\""); at != std::string::npos; at = items.find("\"note_id\"", at + 1)) ++n;
    EXPECT_EQ(n, 50u);
}

TEST(FieldMigrate, ApplyJournalsAndKeepsOthers) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = tools_app().user("mig_apply");
    auto c = collection(u, "任务", "text");
    // The 250-character title is longer than the journal keeps: the item row below must hold its
    // first 200 characters. The extra property g must survive the conversion.
    auto done = note(u, std::string(250, 't'), "任务", R"('{"f":"是","g":1}')");
    auto odd = note(u, "odd", "任务", R"('{"f":"maybe"}')");
    note(u, "none", "任务", "NULL");
    auto r = app().send("POST", route(c, "apply"), u, R"({"config":)" + config_with("checkbox") + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto op = tools_app().count("SELECT MAX(id) FROM batch_operations WHERE user_id = " + std::to_string(u.id));
    EXPECT_EQ(r.body, R"({"converted":1,"empty":1,"manual":1,"operation_id":)" + std::to_string(op) + "}");
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM notes WHERE id = " + std::to_string(done) +
                                R"( AND properties = '{"f":true,"g":1}')"),
              1);
    // A value that cannot be converted stays in the note as it was, though the field is now a
    // checkbox.
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM notes WHERE id = " + std::to_string(odd) +
                                R"( AND properties = '{"f":"maybe"}')"),
              1);
    // Totals cover converted notes only, so the empty and the manual note do not add to them. The
    // payload holds the whole field before and after, with sorted keys.
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM batch_operations WHERE id = " + std::to_string(op) +
                                " AND op_type = 'field_migrate' AND status = 'completed' AND total = 1 AND "
                                "success_count = 1 AND failed_count = 0 AND summary = '字段迁移：状态（text→checkbox），集合 任务' "
                                R"(AND payload = '{"category_id":)" + std::to_string(c) +
                                R"(,"field_key":"f","new_field":{"key":"f","name":"状态","options":["A","B"],"type":"checkbox"},"old_field":{"key":"f","name":"状态","options":["A","B"],"type":"text"}}')"),
              1);
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM batch_operation_items WHERE batch_id = " + std::to_string(op) +
                                " AND note_id = " + std::to_string(done) + " AND title = '" + std::string(200, 't') +
                                R"(' AND status = 'success' AND error IS NULL AND old_values = '{"has":true,"value":"是"}' )"
                                R"(AND new_values = '{"value":true}' AND undo_status = '')"),
              1);
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM categories WHERE id = " + std::to_string(c) +
                                R"( AND config LIKE '%"type":"checkbox"%')"),
              1);
    // Nothing left to convert: no journal entry, the configuration is stored.
    r = app().send("POST", route(c, "apply"), u, R"({"config":)" + config_with("date") + "}");
    EXPECT_EQ(r.body, R"({"converted":0,"empty":1,"manual":2,"operation_id":null})");
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM batch_operations WHERE user_id = " + std::to_string(u.id)), 1);
}

TEST(FieldMigrate, AnEditLandingDuringApplyIsKept) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = tools_app().user("mig_race");
    auto c = collection(u, "并发", "text");
    auto racy = note(u, "racy", "并发", R"('{"f":"是","g":1}')");
    auto& db = test_db();
    // Another writer has the note's row when the apply starts, and changes its
    // properties while the apply runs.
    auto edit = db.run(db.pool().begin());
    // The row lock lasts until this transaction commits, so it must be taken before the apply
    // starts.
    db.run(edit.fetch_all<std::int64_t>("SELECT id FROM notes WHERE id = ? FOR UPDATE", racy));
    auto apply = std::async(std::launch::async,
                            [&] { return app().send("POST", route(c, "apply"), u, R"({"config":)" + config_with("checkbox") + "}"); });
    // A statement of the apply on the notes that has run for a while waits for the row.
    auto waiting = [&] {
        // The query's own text contains notes, so it leaves out its own connection. The editing
        // transaction is idle between statements and does not show as Execute. The 300 ms floor
        // filters out statements that are merely passing through.
        return db.run(db.pool().fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> CONNECTION_ID() "
            "AND COMMAND = 'Execute' AND INFO LIKE '%notes%' AND TIME_MS >= 300"));
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GT(waiting(), 0) << "the apply never waited for the row";
    // Runs inside the transaction that owns the lock. Had the apply kept properties read before
    // its wait, it would write back g as 1 and lose h.
    db.run(edit.execute(R"(UPDATE notes SET properties = '{"f":"是","g":2,"h":"new"}' WHERE id = ?)", racy));
    db.run(edit.commit());

    // Must follow the commit, since the apply cannot finish while the row is locked.
    auto r = apply.get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.body.starts_with(R"({"converted":1,"empty":0,"manual":0,)")) << r.body;
    // The edit and the conversion are both there.
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM notes WHERE id = " + std::to_string(racy) +
                                R"( AND properties = '{"f":true,"g":2,"h":"new"}')"),
              1);
}

}  // namespace
}  // namespace pagelark::test
