#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "routers/vocab.hpp"
#include "support/wordbook_app.hpp"

namespace pagelark::test {
namespace {

const http::Router& routes() {
    static http::Router* router = [] {
        auto* r = new http::Router;
        r->merge(routers::vocab_router(notes_app().state));
        return r;
    }();
    return *router;
}

TestResponse export_as(const NotesApp::User& u) { return send_to(routes(), "POST", "/api/vocab/export-note", u); }

void add_entry(const NotesApp::User& u, const std::string& word, const std::string& created_at,
               const std::string& rest_columns = "", const std::string& rest_values = "") {
    sql_exec("INSERT INTO vocab_entries (user_id, word, created_at" + rest_columns + ") VALUES (" + id_text(u.id) +
             ", '" + word + "', '" + created_at + "'" + rest_values + ")");
}

std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(VocabExport, WholeVocabularyBecomesOneNoteOldestFirst) {
    PAGELARK_REQUIRE_TEST_DB();
    // 16:30 UTC is already the next day at +08:00.
    PinnedClock pin(std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + std::chrono::hours{16} +
                    std::chrono::minutes{30});
    auto u = notes_app().user("vx_main");
    auto book = test_db().insert_note({.user_id = u.id, .title = "读书笔记"});
    auto plain = test_db().insert_note({.user_id = u.id, .title = "Plain"});
    auto trashed = test_db().insert_note({.user_id = u.id, .title = "回收站", .deleted_at = "2024-01-01 00:00:00"});
    std::string ctx120 = repeat("字", 120);
    std::string ctx121 = repeat("字", 121);

    // Inserted out of order: the note follows created_at.
    add_entry(u, "blank", "2024-01-03 00:00:00", ", translation, context, note_id",
              ", ' ', CONCAT('" + ctx120 + "', _utf8mb4 x'1F'), " + id_text(plain));
    add_entry(u, "serendipity", "2024-01-01 00:00:00", ", context, note_id, page",
              ", ' a happy accident ', " + id_text(book) + ", 3");
    add_entry(u, "empty", "2024-01-02 00:00:00", ", translation, page", ", '', 5");
    add_entry(u, "gone", "2024-01-04 00:00:00", ", translation, context, note_id, page",
              ", '走了', CONCAT(_utf8mb4 x'E38080', '" + ctx121 + " '), 999999999, 7");
    add_entry(u, "trash", "2024-01-05 00:00:00", ", translation, context, note_id", ", '垃圾', '   ', " + id_text(trashed));

    auto res = export_as(u);
    ASSERT_EQ(res.status, 200) << res.body;
    auto note_id = sql_int("SELECT id FROM notes WHERE user_id = " + id_text(u.id) + " AND icon = '🔤'");
    EXPECT_EQ(res.body, "{\"count\":5,\"note_id\":" + id_text(note_id) + "}");

    std::string expected = "# 🔤 生词本 · 2024-03-10\n"
                           "\n"
                           "> 共 5 词 · 阅读划词自动收集，装上「记忆抽认卡」插件可翻卡复习。\n"
                           "\n"
                           "Q: serendipity\n"
                           "A: （待查释义）\n"
                           "> a happy accident\n"
                           "> —— 《读书笔记》 · [↩ 回原文](note://" + id_text(book) + "?p=3)\n"
                           "\n"
                           "Q: empty\n"
                           "A: （待查释义）\n"
                           "\n"
                           "Q: blank\n"
                           "A:  \n"
                           "> " + ctx120 + "\n"
                           "> —— 《Plain》\n"
                           "\n"
                           "Q: gone\n"
                           "A: 走了\n"
                           "> " + ctx120 + "…\n"
                           "> —— [↩ 回原文](note://999999999?p=7)\n"
                           "\n"
                           "Q: trash\n"
                           "A: 垃圾\n"
                           "> —— 《回收站》\n"
                           "\n"
                           "---\n";
    auto where = " FROM notes WHERE id = " + id_text(note_id);
    EXPECT_EQ(sql_text("SELECT content" + where), expected);
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', title, tags, icon, user_id)" + where),
              "生词本 · 2024-03-10|生词本,单词本|🔤|" + id_text(u.id));

    // Every export is a new note; the vocabulary stays as it was.
    auto again = export_as(u);
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE title = '生词本 · 2024-03-10' AND user_id = " + id_text(u.id)), 2);
    EXPECT_NE(parse_json(again.body).at("note_id").as_int64(), note_id);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM vocab_entries WHERE user_id = " + id_text(u.id)), 5);
}

TEST(VocabExport, RefusalsCreateNoNote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("vx_refuse");
    auto other = notes_app().user("vx_other");
    add_entry(other, "theirs", "2024-01-01 00:00:00");
    auto empty = export_as(u);
    EXPECT_EQ(empty.status, 404);
    EXPECT_EQ(empty.body, R"({"detail":"生词本还是空的"})");

    // Translations are not cut, so a large book can outgrow what a note holds.
    for (int i = 0; i < 6; ++i)
        add_entry(u, "w" + std::to_string(i), "2024-01-01 00:00:0" + std::to_string(i), ", translation",
                  ", REPEAT('t', 60000)");
    auto big = export_as(u);
    EXPECT_EQ(big.status, 422);
    EXPECT_EQ(big.body, R"({"detail":"正文超过 300000 字上限"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + id_text(u.id)), 0);
}

}  // namespace
}  // namespace pagelark::test
