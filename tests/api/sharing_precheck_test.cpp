/*
 * Checks the warnings an author gets before sharing a note and the cleaned text offered for a
 * shareable copy. Three tests call the service functions directly: a scan collects references from
 * the text, and the issue builder turns such a scan, an optional upload folder and a map of known
 * note titles into ordered records. The last test sends requests through the router to the test
 * database. Its order matters, because it runs the precheck unshared, then shared, then with a
 * stored snapshot, and makes the copy last.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/record_writer.hpp"
#include "routers/sharing_precheck.hpp"
#include "services/sharing/share_precheck.hpp"
#include "support/sharing_app.hpp"

namespace pagelark::test {
namespace {

namespace svc = services::sharing;

// The router is built on the first call and never deleted, so it stays valid until the process
// ends. Building it calls notes_app(), whose state it needs.
const http::Router& precheck_routes() {
    static http::Router* r = new http::Router(routers::sharing_precheck_router(notes_app().state));
    return *r;
}

TestResponse p_send(const std::string& method, const std::string& target, const NotesApp::User& as) {
    return send_as(precheck_routes(), method, target, &as);
}

TEST(SharePrecheckScan, CollectsReferencesOutsideCode) {
    auto s = svc::scan_share_content(
        "note://12 and note://12 `note://13`\n```\nnote://14 [[X]]\n```\n"
        "> [!quote src=note://15] 标题\n> body\n[[目标|别名]] [[ |x]] ![](D:\\pics\\a.png) [doc](file:///C:/a.txt)\n"
        "/uploads/users/1/notes/a.png note://007\n```MERMAID\n```\n``` gantt\n~~~kanban\n");
    EXPECT_EQ(s.note_ids, (std::vector<std::string>{"12", "007"}));
    EXPECT_EQ(s.wikilinks, (std::vector<std::string>{"目标"}));
    EXPECT_EQ(s.local_files, (std::vector<std::string>{"D:\\pics\\a.png", "file:///C:/a.txt"}));
    EXPECT_EQ(s.uploads, (std::vector<std::string>{"users/1/notes/a.png"}));
    // The language name is lowercased. The gantt fence, with a space before its name, is not
    // reported.
    EXPECT_EQ(s.plugin_langs, (std::vector<std::string>{"mermaid"}));
    EXPECT_EQ(s.quote_titles, (std::vector<std::string>{"标题"}));
    // Twenty digits do not make a linked quote.
    auto big = svc::scan_share_content("> [!quote src=note://12345678901234567890] t\n");
    EXPECT_TRUE(big.quote_titles.empty());
    // The id is still reported as a plain note reference, so the author gets a warning either way.
    EXPECT_EQ(big.note_ids, (std::vector<std::string>{"12345678901234567890"}));
}

TEST(SharePrecheckScan, IssuesSummariesAndOrder) {
    auto root = std::filesystem::temp_directory_path() / ("pagelark-precheck-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "u");
    for (auto n : {"a", "b", "c", "d"}) std::ofstream(root / "u" / n) << "x";
    svc::ShareScan scan;
    scan.note_ids = {"7", "8"};
    scan.wikilinks = {"Plan"};
    scan.local_files = {std::string(81, 'p')};
    // Only a, b, c and d exist on disk. The path with dot-dot is reported missing although it
    // would resolve to the existing u/a.
    scan.uploads = {"u/a", "u/gone", "u/b", "u/../u/a", "u/c", "u/d"};
    scan.plugin_langs = {"abc", "math", "chem", "quiz", "gantt", "habit", "video"};
    scan.quote_titles = {"", "二", "三", "四"};
    auto issues = svc::build_precheck_issues(scan, root, {{"7", "七"}});
    std::filesystem::remove_all(root);
    std::vector<std::string> kinds;
    for (const auto& i : issues) kinds.push_back(i.kind);
    // Issues for single references come before the three summaries. The indexes used below rely on
    // this order.
    EXPECT_EQ(kinds, (std::vector<std::string>{"local_file", "missing_upload", "missing_upload", "note_ref", "note_ref",
                                               "wikilink", "uploads", "plugin_block", "quote_ref"}));
    // A reference of 81 characters is cut to 77 plus an ellipsis.
    EXPECT_EQ(issues[0].ref, std::string(77, 'p') + "…");
    EXPECT_EQ(issues[2].ref, "/uploads/u/../u/a");
    EXPECT_EQ(record_text<record_style::py>(issues[3]),
              R"({"kind":"note_ref","level":"warn","ref":"note://7","target":"七","message":"内部笔记链接「七」：接收方打开分享页不会跳转，内容也不会泄露"})");
    EXPECT_EQ(record_text<record_style::py>(issues[4]),
              R"({"kind":"note_ref","level":"warn","ref":"note://8","target":null,"message":"内部笔记链接 note://8 指向的笔记不存在或不是你的笔记，接收方无法访问"})");
    EXPECT_EQ(issues[6].ref, "/uploads/u/a、/uploads/u/b、/uploads/u/c");
    EXPECT_EQ(issues[6].message.rfind("正文含/uploads/u/a、/uploads/u/b、/uploads/u/c 等 4 个站内附件，", 0), 0u);
    EXPECT_EQ(issues[7].ref, "abc, math, chem, quiz, gantt, habit");
    EXPECT_EQ(issues[7].message.rfind("正文含需插件的渲染块（abc、math、chem、quiz、gantt、habit等）", 0), 0u);
    // The untitled quote counts towards the total of 4 but adds no empty brackets to the list.
    EXPECT_EQ(issues[8].ref, "《二》、《三》");
    EXPECT_EQ(issues[8].message.rfind("正文含关联引用块（《二》、《三》 等 4 处）", 0), 0u);
    // A summary leaves the target key out, whereas an unknown note above has it as null.
    EXPECT_EQ(record_text<record_style::py>(issues[6]).find("target"), std::string::npos);

    svc::ShareScan one;
    one.quote_titles = {""};
    auto q = svc::build_precheck_issues(one, std::nullopt, {});
    ASSERT_EQ(q.size(), 1u);
    // With no title to show, the reference falls back to a count.
    EXPECT_EQ(q[0].ref, "关联引用 × 1");
    EXPECT_EQ(q[0].message.rfind("正文含关联引用块（）", 0), 0u);
}

TEST(SharePrecheckScan, SanitisedContentAndTitle) {
    EXPECT_EQ(svc::sanitize_share_content(""), "");
    // The header line goes, and its title returns as a credit after the last quoted line, before
    // the body text.
    EXPECT_EQ(svc::sanitize_share_content("> [!quote src=note://3] 读书笔记\n> 引文\n正文"),
              "> 引文\n> —— 引用自《读书笔记》\n正文");
    // The credit copies the quote's own prefix, here without a space, and a missing title gets a
    // default name.
    EXPECT_EQ(svc::sanitize_share_content(">[!quote src=note://3]\n>a"), ">a\n>—— 引用自《来源笔记》");
    // The backtick line does not close a tilde fence, so the header is still code: it stays, and
    // only the note link is cut.
    EXPECT_EQ(svc::sanitize_share_content("~~~\n> [!quote src=note://3] t\n```\n~~~"),
              "~~~\n> [!quote src=] t\n```\n~~~");
    // Aliases replace link targets, and labels replace internal or local links. Bare references
    // vanish but their spaces remain, hence the three spaces before the code span, which is left
    // alone.
    EXPECT_EQ(svc::sanitize_share_content("[[Plan|this week]] [[ Solo ]] ![](D:\\pics\\a.png)![n](note://4) "
                                          "[doc](file:///C:/a.txt) [web](https://x) note://9 file:///tmp/x `note://5`"),
              "this week Solo n doc [web](https://x)   `note://5`");
    // The suffix is 6 characters, so 194 are kept and the total is 200.
    EXPECT_EQ(svc::share_copy_title(std::string(200, 'a')), std::string(194, 'a') + "（分享副本）");
    EXPECT_EQ(svc::share_copy_title(std::string("  ")), "无标题（分享副本）");
}

TEST(SharePrecheckRoutes, PrecheckAndCopy) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("precheck");
    auto other = app.user("precheck_other");
    auto linked = test_db().insert_note({.user_id = u.id, .title = "被链"});
    auto note = test_db().insert_note({.user_id = u.id, .title = "源", .content = "note://" + id_text(linked) + " [[W]]",
                                       .category = std::string("读书")});
    auto path = "/api/notes/" + id_text(note);
    EXPECT_EQ(p_send("GET", path + "/share/precheck", other).body, R"({"detail":"笔记未找到"})");
    auto res = p_send("GET", path + "/share/precheck", u);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"shared":false,"mode":"live","issue_count":2,"error_count":0,"issues":[)"
                        R"({"kind":"note_ref","level":"warn","ref":"note://)" +
                            id_text(linked) +
                            R"(","target":"被链","message":"内部笔记链接「被链」：接收方打开分享页不会跳转，内容也不会泄露"},)"
                            R"({"kind":"wikilink","level":"info","ref":"[[W]]","target":"W","message":"双链 [[W]] 在分享页按原样文字显示，不会跳转到对应笔记"}]})");
    auto token = s_share(u, note);
    sql_exec("UPDATE note_shares SET use_snapshot = 1 WHERE token = '" + token + "'");
    // The flag alone does not switch the mode: with no snapshot stored, the live note is still
    // checked.
    EXPECT_EQ(p_send("GET", path + "/share/precheck", u).body.rfind(R"({"shared":true,"mode":"live","issue_count":2,)", 0), 0u);
    sql_exec("UPDATE note_shares SET snapshot_content = 'file://x', snapshot_at = NOW() WHERE token = '" + token + "'");
    // Now the stored snapshot text is scanned, so its one file link replaces the two issues of the
    // live note.
    EXPECT_EQ(p_send("GET", path + "/share/precheck", u).body.rfind(R"({"shared":true,"mode":"snapshot","issue_count":1,"error_count":1,)", 0),
              0u);

    auto copy = p_send("POST", path + "/share/sanitize-copy", u);
    ASSERT_EQ(copy.status, 201) << copy.body;
    auto copy_id = json_int(copy.body, "note_id");
    EXPECT_EQ(copy.body, R"({"note_id":)" + id_text(copy_id) + R"(,"title":"源（分享副本）","category":"读书"})");
    // The copy is made from the live note, not from the snapshot: the note link is removed and
    // [[W]] becomes W, leaving the space between them.
    EXPECT_EQ(sql_text("SELECT CONCAT(content, '|', category) FROM notes WHERE id = " + id_text(copy_id)), " W|读书");
    // The category must be linked through note_categories as well as written in the note's own
    // column.
    EXPECT_EQ(sql_text("SELECT c.name FROM note_categories nc JOIN categories c ON c.id = nc.category_id WHERE nc.note_id = " +
                       id_text(copy_id)),
              "读书");
    EXPECT_EQ(p_send("POST", path + "/share/sanitize-copy", other).status, 404);
}

}  // namespace
}  // namespace pagelark::test
