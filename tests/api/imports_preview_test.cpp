// The import preview: form checks, kind recognition, the readers it runs
// and the staged document it leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "services/imports/imports_state.hpp"
#include "state.hpp"
#include "support/imports_app.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

std::string staged_text(const std::string& token) {
    std::ifstream in(imports_app().data_dir / "imports" / (token + ".json"), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ImportPreview, FormRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user();
    // A JSON body has no file part: 422, not 400.
    auto res = app.post_json(u, "/api/import/preview", "{}");
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body, R"({"detail":[{"type":"missing","loc":["body","file"],"msg":"Field required","input":null}]})");

    TestRequest nb("POST", "/api/import/preview");
    nb.header("authorization", "Bearer " + u.token).body("x", "multipart/form-data");
    res = call(app.router, nb.build());
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"detail":"There was an error parsing the body"})");

    res = app.preview(u, {{"file", "plain text", std::nullopt}});
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body, R"({"detail":[{"type":"is_instance_of","loc":["body","file"],)"
                        R"("msg":"Input should be an instance of UploadFile","input":"plain text"}]})");

    struct Case {
        std::string name, data, detail;
    } cases[] = {
        {"a.txt", "", "文件内容为空"},
        {"report.pdf", "%PDF-1.4", "无法识别的文件类型：请上传 .zip（md 文件夹 / Notion 导出）、.md、.txt、.enex 或 .epub"},
        {"x.zip", "not a zip", "文件已损坏或不是有效的压缩包"},
        {"book.epub", "whatever", "无法解析 epub 文件（结构不完整）"},
    };
    for (const auto& c : cases) {
        res = app.preview_file(u, c.name, c.data);
        EXPECT_EQ(res.status, 400) << c.name;
        EXPECT_EQ(res.body, R"({"detail":")" + c.detail + R"("})") << c.name;
    }
    res = app.preview_file(u, "n.txt", "x", "notion");
    EXPECT_EQ(res.body, R"({"detail":"Notion 导入需要上传它导出的 zip 包"})");

    TestRequest anon("POST", "/api/import/preview");
    anon.body(multipart_body({{"file", "x", "a.txt"}}, "b"), "multipart/form-data; boundary=b");
    EXPECT_EQ(call(app.router, anon.build()).status, 401);
}

TEST(ImportPreview, FileSizeLimit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user();
    std::string big(209'715'200, 'a');
    auto res = app.preview_file(u, "big.txt", big);
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    EXPECT_NE(res.body.find(R"("notes_total":1,"conflict_total":0,"truncated_total":1)"), std::string::npos);
    EXPECT_NE(res.body.find(R"("chars":209715200)"), std::string::npos);
    big.push_back('a');
    res = app.preview_file(u, "big.txt", big);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"detail":"文件过大（上限 200MB）"})");
    // Past the body cap the form is cut: the same answer, never a spooled overflow.
    big.append(2 << 20, 'a');
    res = app.preview_file(u, "big.txt", big);
    EXPECT_EQ(res.body, R"({"detail":"文件过大（上限 200MB）"})");
    std::error_code ec;
    std::size_t left = 0;
    for (auto it = std::filesystem::directory_iterator(app.data_dir / "imports" / "incoming", ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
        ++left;
    EXPECT_EQ(left, 0u);
}

TEST(ImportPreview, AnswerAndStagedDocument) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user();
    auto& db = test_db();
    db.insert_note({.user_id = u.id, .title = "Existing"});
    db.run(db.pool().execute("INSERT INTO categories (user_id, name, kind) VALUES (?, 'A', 'folder'), (?, 'B', 'folder')",
                             u.id, u.id));
    std::string md = "---\ntitle: Existing\ncategories: [A, B]\ntags: x, y，z\n---\n\n\nBody";
    auto zip = make_zip({{"one.md", md}, {"two.md", "# Fresh  \ntext"}, {"C/three.md", "---\ncategories: A, C\n---\nq"},
                         {"C/four.md", "# Fresh\n"}});
    auto res = app.preview_file(u, "notes.zip", zip, "", "  Root  ");
    ASSERT_EQ(res.status, 200) << res.body;
    auto token = json_string_member(res.body, "token");
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(res.body,
              R"({"token":")" + token + R"(","source":"markdown","notes_total":4,"conflict_total":2,)"
              R"("truncated_total":0,"categories_total":4,"categories":[)"
              R"({"path":["Root","C"],"notes":1,"exists":false},)"
              R"({"path":["Root","A","C"],"notes":1,"exists":false},)"
              R"({"path":["Root","A","B"],"notes":1,"exists":false},)"
              R"({"path":["Root"],"notes":1,"exists":false}],"notes":[)"
              R"({"title":"Fresh","path":["Root","C"],"tags":"","chars":8,"conflict":false,"truncated":false},)"
              R"({"title":"three","path":["Root","A","C"],"tags":"","chars":1,"conflict":false,"truncated":false},)"
              R"({"title":"Existing","path":["Root","A","B"],"tags":"x,y,z","chars":4,"conflict":true,"truncated":false},)"
              R"({"title":"Fresh","path":["Root"],"tags":"","chars":14,"conflict":true,"truncated":false}],)"
              R"("notes_list_truncated":false,"warnings":[]})");
    // Entries are walked in name order; a draft without title or heading takes its file's stem.
    std::string staged = staged_text(token);
    EXPECT_NE(staged.find(R"("token": ")" + token + R"(", "source": "markdown", "root": "Root", "filename": "notes.zip", "at": )"),
              std::string::npos);
    EXPECT_NE(staged.find(R"({"t": "Existing", "c": "Body", "tags": "x,y,z", "path": ["Root", "A", "B"], "props": null, "cr": null, "up": null, "sz": 4, "tr": false, "src": "one.md", "cf": true})"),
              std::string::npos)
        << staged;
}

TEST(ImportPreview, ExistingFoldersAndSourceOverride) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user();
    auto& db = test_db();
    db.run(db.pool().execute(
        "INSERT INTO categories (user_id, name, kind, parent_id) VALUES (?, 'A', 'folder', NULL), (?, 'B', 'folder', 7)",
        u.id, u.id));
    auto zip = make_zip({{"A/B/x.md", "x"}, {"A/C/y.md", "y"}});
    // source "markdown" reads the zip without recognition; "TXT" lets it be recognised.
    for (std::string source : {"markdown", "TXT", "zip"}) {
        auto res = app.preview_file(u, "archive.bin", zip, source);
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_NE(res.body.find(R"({"path":["A","B"],"notes":1,"exists":true},{"path":["A","C"],"notes":1,"exists":false})"),
                  std::string::npos)
            << res.body;
    }
    auto res = app.preview_file(u, "a.zip", zip, "txt");
    EXPECT_NE(res.body.find(R"("source":"txt")"), std::string::npos);
}

TEST(ImportPreview, DraftLimitsAndWarnings) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user();
    std::vector<ZipFile> files;
    for (int i = 0; i < 3200; ++i) files.push_back({"n" + std::to_string(10000 + i) + ".md", "t", false});
    auto res = app.preview_file(u, "many.zip", make_zip(files));
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(R"("notes_total":3000,)"), std::string::npos);
    EXPECT_NE(res.body.find(R"("notes_list_truncated":true,"warnings":["共 3200 篇，超出单次导入上限 3000 篇，已只保留前 3000 篇"]})"),
              std::string::npos);
    std::size_t listed = 0;
    for (std::size_t p = 0; (p = res.body.find("\"chars\":", p)) != std::string::npos; ++p) ++listed;
    EXPECT_EQ(listed, 500u);

    // The zip walk itself stops at 6,000 drafts.
    files.clear();
    for (int i = 0; i < 6001; ++i) files.push_back({"m" + std::to_string(10000 + i) + ".md", "t", false});
    res = app.preview_file(u, "more.zip", make_zip(files));
    EXPECT_NE(res.body.find(R"("warnings":["文件较多，已只解析前一部分","共 6000 篇，超出单次导入上限 3000 篇，已只保留前 3000 篇"]})"),
              std::string::npos);

    // 25 unreadable entries give 25 warnings; 20 are answered.
    files.clear();
    files.push_back({"ok.md", "fine"});
    for (int i = 0; i < 25; ++i) files.push_back({"bad" + std::to_string(10 + i) + ".md", std::string(100, 'z')});
    std::string zip = make_zip(files);
    // Damage every bad entry's data (its CRC no longer matches).
    for (std::size_t p = 0; (p = zip.find("PK\x03\x04", p)) != std::string::npos; p += 4) {
        std::size_t name_len = static_cast<unsigned char>(zip[p + 26]) | (static_cast<unsigned char>(zip[p + 27]) << 8);
        std::size_t extra = static_cast<unsigned char>(zip[p + 28]) | (static_cast<unsigned char>(zip[p + 29]) << 8);
        if (zip.compare(p + 30, 3, "bad") == 0) zip[p + 30 + name_len + extra + 2] ^= 0x55;
    }
    res = app.preview_file(u, "bad.zip", zip);
    ASSERT_EQ(res.status, 200) << res.body;
    std::size_t warned = 0;
    for (std::size_t p = 0; (p = res.body.find("无法读取文件，已跳过：bad", p)) != std::string::npos; ++p) ++warned;
    EXPECT_EQ(warned, 20u);
    EXPECT_NE(res.body.find("无法读取文件，已跳过：bad10.md"), std::string::npos);
    EXPECT_NE(res.body.find(R"("notes_total":1,)"), std::string::npos);
}

TEST(ImportPreview, ZipWalkNamesAndSkips) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user();
    std::string gbk_name = "\xD6\xD0\xCE\xC4/\xB1\xCA\xBC\xC7.md";  // 中文/笔记.md in GBK
    auto zip = make_zip({{"b.md", "b"},
                         {"a/c.md", "c"},
                         {"A.md", "a"},
                         {"notes\\sub\\x.md", "x"},
                         {"__MACOSX/._x.md", "m"},
                         {".git/a.md", "g"},
                         {"docs/.hidden.md", "h"},
                         {"~$report.md", "r"},
                         {"Image.PNG", "p"},
                         {"data.csv", "c"},
                         {"README.MD", "readme"},
                         {gbk_name, "gbk", true, false},
                         {"g.md", "\xD6\xD0\xCE\xC4", true, true}});
    auto res = app.preview_file(u, "walk.zip", zip);
    ASSERT_EQ(res.status, 200) << res.body;
    auto token = json_string_member(res.body, "token");
    std::string staged = staged_text(token);
    std::vector<std::string> srcs;
    for (std::size_t p = 0; (p = staged.find("\"src\": \"", p)) != std::string::npos;) {
        p += 8;
        srcs.push_back(staged.substr(p, staged.find('"', p) - p));
    }
    // Byte order of the stored names; the GBK name sorts by its code page 437 reading.
    EXPECT_EQ(srcs, (std::vector<std::string>{"A.md", "README.MD", "a/c.md", "b.md", "g.md", "notes/sub/x.md",
                                              "中文/笔记.md"}));
    EXPECT_NE(staged.find(R"("t": "笔记", "c": "gbk", "tags": "", "path": ["中文"])"), std::string::npos);
    // GBK text in a zip entry keeps its characters.
    EXPECT_NE(staged.find(R"("t": "g", "c": "中文")"), std::string::npos);
    EXPECT_NE(staged.find(R"("path": ["notes", "sub"])"), std::string::npos);
}

// Bounded by two previews of files of the same size in ordinary short
// lines, measured in the same case: linear work over a long line costs a
// few times what it costs over short ones, while a quadratic pattern over
// 64 MiB would take hours.
TEST(ImportPreview, ArchiveBombsAnswerPromptly) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user();
    auto ordinary = [](std::size_t size) {
        std::string text = "# a\n";
        while (text.size() < size) text += "a line of words, [a link](x) and more\n";
        return text;
    };
    const auto alone = time_of([&] {
        ASSERT_EQ(app.preview_file(u, "ordinary.md", ordinary(64u << 20)).status, 200);
        ASSERT_EQ(app.preview_file(u, "ordinary.md", ordinary(64u << 20)).status, 200);
    });

    TestResponse res;
    const auto took = time_of([&] {
        // 300 MiB of zeros deflate to about 300 KB: the entry is over its cap and skipped.
        auto zip = make_zip({{"bomb.md", std::string(300u << 20, '\0')}, {"fine.md", "ok"}});
        EXPECT_LT(zip.size(), 2u << 20);
        res = app.preview_file(u, "bomb.zip", zip);
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_NE(res.body.find(R"("warnings":["无法读取文件，已跳过：bomb.md"])"), std::string::npos) << res.body;
        EXPECT_NE(res.body.find(R"("notes_total":1,)"), std::string::npos);

        // Long lines that quadratic patterns would choke on.
        std::string blanks = "# a" + std::string(64u << 20, ' ');
        res = app.preview_file(u, "blank.md", blanks);
        ASSERT_EQ(res.status, 200);
        EXPECT_NE(res.body.find(R"("title":"a")"), std::string::npos);
        std::string brackets(64u << 20, '[');
        res = app.preview_file(u, "brackets.md", brackets);
        ASSERT_EQ(res.status, 200);
    });
    EXPECT_TRUE(at_most_alone_plus(took, 4 * alone, std::chrono::seconds(10))) << "the bomb and the long lines";
}

TEST(ImportPreview, OneUserHoldsOneParseSlot) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto a = app.user();
    auto b = app.user();
    // A parse of a's is running: a's next upload waits, b's still finds a slot.
    auto running = app.state->imports->parses.try_acquire(a.id).lease;
    ASSERT_TRUE(running);
    auto second = std::async(std::launch::async, [&] { return app.preview_file(a, "a.txt", "from a"); });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    auto other = app.preview_file(b, "b.txt", "from b");
    EXPECT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    running = {};
    ASSERT_EQ(second.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(second.get().status, 200);
    // Both slots are free again.
    auto first_slot = app.state->imports->parses.try_acquire(a.id);
    auto second_slot = app.state->imports->parses.try_acquire(b.id);
    EXPECT_TRUE(first_slot.lease && second_slot.lease);
    auto third = app.state->imports->parses.try_acquire(a.id + b.id);
    EXPECT_FALSE(third.lease);
    EXPECT_TRUE(third.all_full);
}

}  // namespace
}  // namespace pagelark::test
