/*
 * Drives the split and merge endpoints over an in-process router and checks both the exact answers
 * and the rows left in the database. A test makes its own user and notes, posts a request, then
 * reads columns back with small SQL helpers. Splitting turns one note into chapter notes plus an
 * optional directory page, and the saved version and group record written then are what later
 * re-splits and undo work from, so the steps inside a test depend on their order. Merging goes the
 * other way and leaves a merge record that its undo needs. Ids are taken from answers or inserts,
 * while random group ids and times are masked before text is compared.
 */
#include <gtest/gtest.h>

#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/utf8.hpp"
#include "routers/notes_batch.hpp"
#include "routers/split_merge.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {

// Built on the first call and then shared by the tests here; the router is never deleted, so no
// destructor runs at exit. The batch routes are added because one merge test needs a note made by
// the batch merge.
const http::Router& router() {
    static http::Router* r = [] {
        auto* out = new http::Router;
        out->merge(routers::split_merge_router(notes_app().state));
        routers::add_notes_batch_routes(*out, notes_app().state);
        return out;
    }();
    return *r;
}

TestResponse send(const std::string& method, const std::string& target, const NotesApp::User& as,
                  std::optional<std::string> json = std::nullopt) {
    return send_to(router(), method, target, as, std::move(json));
}

// Inserts a note straight into the database, past the API. Owner, title and content overwrite
// whatever base holds, so base is for the other columns, such as tags or properties.
std::int64_t note_of(std::int64_t owner, std::string title, std::optional<std::string> content, NewNote base = {}) {
    base.user_id = owner;
    base.title = std::move(title);
    base.content = std::move(content);
    return test_db().insert_note(base);
}

// The column text is pasted into the query unescaped, which lets callers pass an expression such
// as CONCAT(title, '|', tags). Pass literals only. The tests expect a NULL column to read as
// "<null>".
std::string col(std::int64_t note, const std::string& column) {
    return sql_text("SELECT " + column + " FROM notes WHERE id = " + id_text(note));
}

boost::json::value parsed(const TestResponse& r) { return boost::json::parse(r.body); }

// Keeps the order of the answer, because the tests use position i as chapter i.
std::vector<std::int64_t> id_list(const boost::json::value& v) {
    std::vector<std::int64_t> out;
    for (const auto& e : v.as_array()) out.push_back(e.as_int64());
    return out;
}

// The rest must bring its own slash, as in "/preview" or "/undo"; left empty, the path is the
// split itself.
std::string split_path(std::int64_t note, const std::string& rest = "") {
    return "/api/notes/" + id_text(note) + "/split" + rest;
}

// The properties text with the group id and the time blanked out.
std::string masked(std::string text) {
    // A group id is "sp_" and twelve lower-case hex digits. An id of another shape is not fully
    // replaced, so the comparison fails, which makes this a check of the format too.
    text = std::regex_replace(text, std::regex("sp_[0-9a-f]{12}"), "sp_G");
    // Matches up to the seconds. A fraction or zone after them would stay in the text and fail the
    // comparison.
    return std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"), "T");
}

const std::string kBook =
    "intro line\n## A\na text[^1]\n## B\nb text\n## C\nc[^2] text\n\n[^1]: one\n[^2]: two\n[^9]: unused";

// ---------------------------------------------------------------- split

TEST(NoteSplit, FirstSplitWritesChaptersDirectoryAndRecords) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("sp_first");
    auto src = note_of(u.id, "Book", kBook, {.tags = "t1"});

    auto r = send("POST", split_path(src), u, R"({"level": 2})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto body = parsed(r);
    auto ids = id_list(body.at("chapter_ids"));
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(body.at("created"), 3);
    EXPECT_EQ(body.at("updated"), 0);
    EXPECT_EQ(body.at("removed"), 0);
    // The newest version of the source is the snapshot taken by the split.
    auto version = sql_int("SELECT MAX(id) FROM note_versions WHERE note_id = " + id_text(src));
    EXPECT_EQ(body.at("version_id"), version);
    // The snapshot must hold the full text from before the split, since the note itself is about
    // to become a directory page and undo puts this text back.
    EXPECT_EQ(sql_text("SELECT CONCAT(reason, '|', content) FROM note_versions WHERE id = " + id_text(version)),
              "split|" + kBook);
    EXPECT_TRUE(r.body.starts_with(R"({"group_id":"sp_)")) << r.body;
    std::vector<std::string> answer_keys;
    // Boost.JSON objects iterate in insertion order, so comparing the key list as a vector also
    // fixes the order of the members.
    for (const auto& kv : body.as_object()) answer_keys.emplace_back(kv.key());
    EXPECT_EQ(answer_keys, (std::vector<std::string>{"group_id", "version_id", "created", "updated", "removed",
                                                      "chapter_ids", "source", "chapters"}));

    // Builds the expected navigation line of chapter i. The first chapter has no previous link and
    // the last no next link: with three chapters, i = 1 links to ids[0], the source and ids[2].
    // Comparing i + 1 with the size avoids the wrap-around of size() - 1 on an empty list.
    auto nav = [&](std::size_t i) {
        std::string line = "> 📚 系列：";
        if (i > 0) line += "[← 上一章](note://" + id_text(ids[i - 1]) + ") ｜ ";
        line += "[📚 目录](note://" + id_text(src) + ")";
        if (i + 1 < ids.size()) line += " ｜ [下一章 →](note://" + id_text(ids[i + 1]) + ")";
        return line + "\n\n";
    };
    // Each chapter gets just the definitions its text refers to, in a fenced block at the end:
    // [^1] for A and [^2] for C. B refers to none and gets no block, and [^9] ends up in no
    // chapter.
    EXPECT_EQ(col(ids[0], "content"), nav(0) + "a text[^1]\n\n```footnotes\n[^1]: one\n```");
    EXPECT_EQ(col(ids[1], "content"), nav(1) + "b text");
    EXPECT_EQ(col(ids[2], "content"), nav(2) + "c[^2] text\n\n```footnotes\n[^2]: two\n```");
    // The chapter takes its title from the heading and its tags from the source note.
    EXPECT_EQ(col(ids[1], "CONCAT(title, '|', category, '|', tags)"), "B|默认分类|t1");
    // The index counts from 0, so B, the second of three chapters, has index 1 and total 3.
    EXPECT_EQ(masked(col(ids[1], "properties")),
              R"({"split": {"group_id": "sp_G", "source_id": )" + id_text(src) +
                  R"(, "index": 1, "total": 3, "level": 2}})");
    // The navigation line is not counted.
    EXPECT_EQ(sql_int("SELECT words FROM note_word_counts WHERE note_id = " + id_text(ids[1])), 2);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_categories WHERE note_id = " + id_text(ids[0])), 1);

    // The text before the first heading stays on top of the directory page, followed by the
    // numbered links and a notice with the chapter count.
    EXPECT_EQ(col(src, "content"), "intro line\n\n1. [A](note://" + id_text(ids[0]) + ")\n2. [B](note://" +
                                       id_text(ids[1]) + ")\n3. [C](note://" + id_text(ids[2]) +
                                       ")\n\n> 📚 本文已拆分为系列（3 章），原全文已存入历史版本，可在「历史版本」撤销拆分。");
    // This record ties the source to its chapters and to the snapshot. The version id is left
    // unmasked, so it must be the very version found above.
    EXPECT_EQ(masked(col(src, "properties")), R"({"split_source": {"group_id": "sp_G", "note_ids": [)" +
                                                  id_text(ids[0]) + ", " + id_text(ids[1]) + ", " + id_text(ids[2]) +
                                                  R"(], "version_id": )" + id_text(version) +
                                                  R"(, "split_at": "T", "as_index": true}})");

    // The notes of the answer in the split form.
    const auto& source = body.at("source").as_object();
    std::vector<std::string> keys;
    for (const auto& kv : source) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "id", "title", "content", "category", "tags", "is_pinned", "importance", "icon",
                        "created_at", "updated_at", "categories", "is_public", "is_locked", "deleted_at",
                        "archived_at", "properties", "source_url", "cover_url", "read_status", "origin",
                        "process_status", "source_status", "source_checked_at", "source_ok_at", "source_new_url",
                        "collect_folder", "collab_members"}));
    EXPECT_EQ(body.at("chapters").as_array().size(), 3u);
    EXPECT_EQ(body.at("chapters").as_array()[0].at("categories").as_array()[0].as_object().size(), 2u);
    EXPECT_TRUE(body.at("source").at("properties").at("split_source").is_object());
}

TEST(NoteSplit, PreviewOutlineAndChapters) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("sp_preview");
    auto src = note_of(u.id, "Book", kBook);
    // Without a level the preview gives the outline and level counts but no chapters. The split
    // itself refuses the same body with 422.
    auto outline = send("POST", split_path(src, "/preview"), u, "{}");
    ASSERT_EQ(outline.status, 200) << outline.body;
    EXPECT_EQ(outline.body, R"({"note":{"id":)" + id_text(src) +
                                R"(,"title":"Book"},"group":{"exists":false,"group_id":null,"chapter_count":0,)"
                                R"("as_index":null},"outline":[{"index":0,"level":2,"text":"A","line":1},)"
                                R"({"index":1,"level":2,"text":"B","line":3},{"index":2,"level":2,"text":"C","line":5}],)"
                                R"("level_counts":{"2":3},"chapters":[]})");

    // Skipping heading 1 makes no cut at B, so B's heading and text stay inside chapter A: 10 + 1
    // + 4 + 1 + 6 = 22 characters. C moves up to index 1 and has 10. The footnote definitions are
    // listed by label and are not part of these counts.
    auto first = send("POST", split_path(src, "/preview"), u, R"({"level": 2, "skip": [1], "nav": false})");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_NE(first.body.find(R"("chapters":[{"index":0,"title":"A","level":2,"chars":22,"footnotes":["1"],)"
                              R"("snippet":"a text[^1]\n## B\nb text","existing_note_id":null,"action":"create"},)"
                              R"({"index":1,"title":"C","level":2,"chars":10,"footnotes":["2"],"snippet":"c[^2] text",)"
                              R"("existing_note_id":null,"action":"create"}],"preamble_chars":10,"nav":false,)"
                              R"("reusing_version_id":null})"),
              std::string::npos)
        << first.body;

    // From here on the source is a directory page, which changes what the preview reads and
    // reports.
    ASSERT_EQ(send("POST", split_path(src), u, R"({"level": 2})").status, 200);
    auto version = sql_int("SELECT MAX(id) FROM note_versions WHERE note_id = " + id_text(src));
    auto again = parsed(send("POST", split_path(src, "/preview"), u, R"({"level": 2})"));
    EXPECT_EQ(again.at("reusing_version_id"), version);
    EXPECT_EQ(again.at("group").at("exists"), true);
    EXPECT_EQ(again.at("group").at("chapter_count"), 3);
    EXPECT_EQ(again.at("group").at("as_index"), true);
    // The chapters now exist, so a further split would reuse them instead of creating new ones.
    EXPECT_EQ(again.at("chapters").as_array()[2].at("action"), "update");
    // The directory page itself is not cut: its version is.
    EXPECT_EQ(again.at("outline").as_array().size(), 3u);
}

TEST(NoteSplit, ResplitReusesRemovesAndReplacesChapters) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("sp_resplit");
    // The big number has 21 digits, too many for a 64-bit integer, and a double would lose its
    // last digits. It shows that properties the split does not own are carried through unchanged.
    auto src = note_of(u.id, "Book", kBook, {.properties = R"({"keep": [1, 2.5], "big": 123456789012345678901})"});
    auto first = parsed(send("POST", split_path(src), u, R"({"level": 2})"));
    auto ids = id_list(first.at("chapter_ids"));

    // The steps build on each other, and the counts are for one request alone. Skipping C updates
    // A and B and removes C. Cutting at C again creates a new note, as the removed one stays in
    // the trash. Before the last step B is put in the trash, so B is created anew while A and the
    // second C are updated.
    struct Step {
        std::string body;
        std::function<void()> before;
        int created, updated, removed;
    } steps[] = {
        {R"({"level": 2, "skip": [2]})", [] {}, 0, 2, 1},
        {R"({"level": 2})", [] {}, 1, 2, 0},
        {R"({"level": 2})", [&] { sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(ids[1])); }, 1,
         2, 0},
    };
    // After the loop this holds the chapters of the third re-split; the earlier lists are
    // overwritten.
    std::vector<std::int64_t> last = ids;
    for (auto& s : steps) {
        s.before();
        auto r = send("POST", split_path(src), u, s.body);
        ASSERT_EQ(r.status, 200) << r.body;
        auto b = parsed(r);
        EXPECT_EQ(b.at("created"), s.created) << s.body;
        EXPECT_EQ(b.at("updated"), s.updated) << s.body;
        EXPECT_EQ(b.at("removed"), s.removed) << s.body;
        // The group and the snapshot outlive every re-split: the text cut is still that of the
        // first version, not the current directory page.
        EXPECT_EQ(b.at("group_id"), first.at("group_id"));
        EXPECT_EQ(b.at("version_id"), first.at("version_id"));
        last = id_list(b.at("chapter_ids"));
    }
    // A was live throughout and keeps its id, while the trashed B was replaced by a note with a
    // new one. The first C is still in the trash, as a removed chapter is not brought back.
    EXPECT_EQ(last[0], ids[0]);
    EXPECT_NE(last[1], ids[1]);
    EXPECT_NE(col(ids[2], "deleted_at"), "<null>");
    // Unknown members keep their places and values.
    EXPECT_TRUE(col(src, "properties").starts_with(R"({"keep": [1, 2.5], "big": 123456789012345678901, "split_source": )"))
        << col(src, "properties");
    // A re-used chapter whose text changed keeps its former text as a version.
    // With navigation lines the stored text always differs from the new one.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_versions WHERE reason = 'edit' AND note_id = " + id_text(ids[0])), 3);
    // The original B was updated by the first two re-splits only, because it was in the trash
    // before the third.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_versions WHERE reason = 'edit' AND note_id = " + id_text(ids[1])), 2);
    // Each of the three re-splits also saves the directory page it overwrites; the first split is
    // not counted, as its version has the reason 'split'.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_versions WHERE reason = 'edit' AND note_id = " + id_text(src)), 3);
}

TEST(NoteSplit, UndoRestoresAndRefusesWithoutASnapshot) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("sp_undo");
    auto src = note_of(u.id, "Book", kBook);
    auto ids = id_list(parsed(send("POST", split_path(src), u, R"({"level": 2})")).at("chapter_ids"));

    // Asked from a chapter, the answer names the source and all chapters, so a reader can move
    // through the series from any of them.
    auto info = send("GET", "/api/notes/" + id_text(ids[1]) + "/split-info", u);
    EXPECT_EQ(masked(info.body), R"({"role":"chapter","group_id":"sp_G","note":{"id":)" + id_text(ids[1]) +
                                     R"(,"title":"B"},"index":1,"total":3,"source":{"id":)" + id_text(src) +
                                     R"(,"title":"Book"},"chapters":[{"id":)" + id_text(ids[0]) +
                                     R"(,"title":"A"},{"id":)" + id_text(ids[1]) + R"(,"title":"B"},{"id":)" +
                                     id_text(ids[2]) + R"(,"title":"C"}]})");
    // A trashed chapter drops out of the list, leaving two of the three.
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(ids[2]));
    EXPECT_EQ(parsed(send("GET", "/api/notes/" + id_text(src) + "/split-info", u)).at("chapters").as_array().size(),
              2u);

    // Undo works from the record on the source note, so a chapter id is refused even though the
    // chapter belongs to a group.
    EXPECT_EQ(send("POST", split_path(ids[0], "/undo"), u).body, R"({"detail":"该笔记没有拆分记录，无需撤销"})");
    auto undo = send("POST", split_path(src, "/undo"), u);
    ASSERT_EQ(undo.status, 200) << undo.body;
    // C was already in the trash, so undo moves and counts just A and B.
    EXPECT_EQ(undo.body, R"({"source_id":)" + id_text(src) + R"(,"restored":true,"trashed":2})");
    EXPECT_EQ(col(src, "content"), kBook);
    // The split record was the only member, and removing it must leave NULL rather than an empty
    // object.
    EXPECT_EQ(col(src, "properties"), "<null>");
    EXPECT_NE(col(ids[0], "deleted_at"), "<null>");
    // The first undo removed the record, so a second has nothing to work on and answers with a
    // conflict.
    EXPECT_EQ(send("POST", split_path(src, "/undo"), u).status, 409);
    EXPECT_EQ(send("GET", "/api/notes/" + id_text(src) + "/split-info", u).body,
              R"({"role":null,"group_id":null,"note":{"id":)" + id_text(src) + R"(,"title":"Book"}})");

    // The snapshot pruned: neither a re-split nor an undo can go on.
    auto other = note_of(u.id, "Other", "## X\nx\n## Y\ny");
    auto other_ids = id_list(parsed(send("POST", split_path(other), u, R"({"level": 2})")).at("chapter_ids"));
    // Stands in for version retention: the note still has its split record, but the snapshot it
    // points to is gone.
    sql_exec("DELETE FROM note_versions WHERE note_id = " + id_text(other));
    const std::string gone = R"({"detail":"原始全文快照已被版本留存策略清理，无法在目录页上重跑拆分；请先撤销拆分"})";
    EXPECT_EQ(send("POST", split_path(other, "/preview"), u, "{}").body, gone);
    EXPECT_EQ(send("POST", split_path(other), u, R"({"level": 2})").body, gone);
    // The refusal must come before any chapter is trashed; otherwise the user would lose the
    // chapters and still not get the full text back. The first chapter is checked for that below.
    auto refused = send("POST", split_path(other, "/undo"), u);
    EXPECT_EQ(refused.body, R"({"detail":"拆分前的全文快照已被版本留存策略清理，无法自动还原；章节笔记未受影响"})");
    EXPECT_EQ(col(other_ids[0], "deleted_at"), "<null>");

    // Without a directory page nothing is restored; other members stay.
    auto plain = note_of(u.id, "Plain", "## X\nx", {.properties = R"({"x": 1})"});
    // With as_index off the source keeps its text, so no snapshot is taken and the version id is
    // null. Undo then has one chapter to trash and nothing to restore, and takes out its own
    // record while "x" stays.
    auto plain_split = parsed(send("POST", split_path(plain), u, R"({"level": 2, "as_index": false, "nav": false})"));
    EXPECT_TRUE(plain_split.at("version_id").is_null());
    EXPECT_EQ(col(plain, "content"), "## X\nx");
    EXPECT_EQ(send("POST", split_path(plain, "/undo"), u).body,
              R"({"source_id":)" + id_text(plain) + R"(,"restored":false,"trashed":1})");
    EXPECT_EQ(col(plain, "properties"), R"({"x": 1})");
}

TEST(NoteSplit, RequestChecksAndGuards) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("sp_checks");
    auto src = note_of(u.id, "Book", kBook);
    // Builds the list 0 to 500, which is 501 entries and one more than allowed.
    std::string skip501 = "[0";
    for (int i = 1; i < 501; ++i) skip501 += "," + std::to_string(i);
    skip501 += "]";
    // An empty body means the case is sent as GET. The answer is compared as a prefix. Level -3
    // with the long skip list shows that the level is checked first, and the unknown member
    // dry_run is ignored, so that request gets as far as finding no level 3 heading. The split
    // takes levels 1 to 6, the preview 0 to 6.
    struct Case {
        std::string path, body;
        int status;
        std::string answer;
    } cases[] = {
        {split_path(src), "{}", 422, "Failed to deserialize the JSON body into the target type"},
        {split_path(src), R"({"level": 0})", 422, R"({"detail":"level 需在 1~6 之间"})"},
        {split_path(src), R"({"level": -3, "skip": )" + skip501 + "}", 422, R"({"detail":"level 需在 1~6 之间"})"},
        {split_path(src), R"({"level": 2, "skip": )" + skip501 + "}", 422, R"({"detail":"skip 不能超过 500 项"})"},
        {split_path(src), R"({"level": 3, "dry_run": true})", 409,
         R"({"detail":"正文里没有找到 3 级章节标题，无法拆分（可换其它标题层级试试）"})"},
        {split_path(src, "/preview"), R"({"level": 7})", 422, R"({"detail":"level 需在 0~6 之间"})"},
        {split_path(src, "/preview"), "[", 400, "Failed to parse the request body as JSON"},
        {split_path(src + 1000000), R"({"level": 2})", 404, R"({"detail":"笔记未找到"})"},
        {"/api/notes/abc/split-info", "", 400, "Invalid URL"},
    };
    for (const auto& c : cases) {
        auto r = c.body.empty() ? send("GET", c.path, u) : send("POST", c.path, u, c.body);
        // The body is cut to 40 characters in the message because two cases carry the long skip
        // list.
        EXPECT_EQ(r.status, c.status) << c.path << " " << c.body.substr(0, 40) << " " << r.body;
        EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
    }
    // The body is valid JSON, so the content type alone causes the 415.
    TestRequest plain_text("POST", split_path(src));
    plain_text.header("authorization", "Bearer " + u.token).body("{\"level\":2}", "text/plain");
    EXPECT_EQ(call(router(), plain_text.build()).status, 415);
    // Just the source note exists: no refused request and no preview left a chapter behind.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + id_text(u.id)), 1);

    // An e-book note cannot be turned into a directory page, but with as_index off its text is not
    // replaced and the split goes through.
    auto ebook = note_of(u.id, "E", "## A\na", {.properties = R"({"ebook": {"format": "epub"}})"});
    EXPECT_EQ(send("POST", split_path(ebook), u, R"({"level": 2})").body,
              R"({"detail":"电子书正文保存在独立文件中，请通过书架阅读；笔记和批注可正常编辑"})");
    EXPECT_EQ(send("POST", split_path(ebook), u, R"({"level": 2, "as_index": false})").status, 200);

    std::string many;
    // Makes 201 headings, c0 to c200. The limit of 200 applies to the chapters left after
    // skipping, so leaving out heading 0 gives exactly 200, which is allowed.
    for (int i = 0; i < 201; ++i) many += "# c" + std::to_string(i) + "\ntext\n";
    auto big = note_of(u.id, "Big", many);
    EXPECT_EQ(send("POST", split_path(big), u, R"({"level": 1})").body,
              R"({"detail":"切出的章节数（201）超过上限 200"})");
    auto r = send("POST", split_path(big), u, R"({"level": 1, "skip": [0], "nav": false})");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parsed(r).at("created"), 200);
}

// ---------------------------------------------------------------- merge

TEST(NoteMerge, PreviewMergeAndUndo) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("mg_main");
    // Both notes use footnote label 1 and the same heading, so the merge has to rename one of
    // each. The differing importance values show which one the merged note takes.
    auto a = note_of(u.id, "First", "A[^1]\n[^1]: a\n## 小结", {.category = "工作", .tags = "x,y", .importance = 1});
    auto b = note_of(u.id, "Second", "B[^1]\n[^1]: b\n## 小结", {.importance = 3});
    // The second note is archived before the merge, yet the merge with archive_sources still
    // counts both notes as archived.
    sql_exec("UPDATE notes SET archived_at = NOW() WHERE id = " + id_text(b));
    const std::string ids = ids_json({a, b});

    auto preview = send("POST", "/api/notes/merge/preview", u, R"({"note_ids":)" + ids + "}");
    ASSERT_EQ(preview.status, 200) << preview.body;
    // The first note keeps its label and heading; the second gets "1-2" and a numbered heading,
    // and its reference changes along with its definition. The definitions leave the note bodies
    // and are gathered in one block at the end.
    const std::string content =
        "# First\n\nA[^1]\n## 小结\n\n---\n\n# Second\n\nB[^1-2]\n## 小结（2）\n\n```footnotes\n[^1]: a\n[^1-2]: b\n```";
    // Shared by the preview and the real merge, which must report the same changes.
    const std::string report = R"({"chapters":2,"footnotes_renamed":[{"note_id":)" + id_text(b) +
                               R"(,"from":"1","to":"1-2"}],"headings_renamed":[{"note_id":)" + id_text(b) +
                               R"(,"from":"小结","to":"小结（2）"}],"nav_lines_removed":0,"footnote_count":2})";
    // Serializing the string escapes its line breaks and quotes, so it can be placed inside the
    // expected JSON. The "chars" value counts characters, not bytes, which differ here because of
    // the Chinese text.
    boost::json::string content_json(content);
    EXPECT_EQ(preview.body, R"({"title":"First（合并稿）","content":)" + boost::json::serialize(content_json) +
                                R"(,"chars":)" + std::to_string(utf8::char_count(content)) +
                                R"(,"report":)" + report + "}");

    // The title comes back without its outer spaces, and a null option counts as not given:
    // insert_titles is stored as true below.
    auto merged = send("POST", "/api/notes/merge", u,
                       R"({"note_ids":)" + ids + R"(,"title":"  合并  ","archive_sources":true,"insert_titles":null})");
    ASSERT_EQ(merged.status, 200) << merged.body;
    auto body = parsed(merged);
    auto id = body.at("note").at("id").as_int64();
    EXPECT_EQ(std::string(body.at("note").at("content").as_string()), content);
    EXPECT_EQ(body.at("archived"), 2);
    EXPECT_TRUE(merged.body.ends_with(R"(,"report":)" + report + R"(,"archived":2})")) << merged.body;
    // Category and tags are those of the first note, and the importance is the higher of 1 and 3.
    EXPECT_EQ(col(id, "CONCAT(title, '|', category, '|', tags, '|', importance)"), "合并|工作|x,y|3");
    EXPECT_EQ(masked(col(id, "properties")),
              R"({"merge": {"note_ids": [)" + id_text(a) + ", " + id_text(b) +
                  R"(], "merged_at": "T", "options": {"insert_titles": true, "dedupe_headings": true, )"
                  R"("renumber_footnotes": true, "archive_sources": true}}})");
    EXPECT_GT(sql_int("SELECT words FROM note_word_counts WHERE note_id = " + id_text(id)), 0);
    EXPECT_NE(col(a, "archived_at"), "<null>");

    // With one source deleted for good, undo must still succeed: it trashes the merged note and
    // takes the one remaining source out of the archive.
    sql_exec("DELETE FROM notes WHERE id = " + id_text(b));
    auto undo = send("POST", "/api/notes/merge/" + id_text(id) + "/undo", u);
    EXPECT_EQ(undo.body, R"({"merged_note_id":)" + id_text(id) + R"(,"trashed":1,"unarchived":1})");
    EXPECT_EQ(col(a, "archived_at"), "<null>");
    EXPECT_NE(col(id, "deleted_at"), "<null>");
    // The merged note is in the trash by now, so a repeated undo does not find it.
    EXPECT_EQ(send("POST", "/api/notes/merge/" + id_text(id) + "/undo", u).body, R"({"detail":"笔记未找到"})");
}

TEST(NoteMerge, RefusalsAndTitles) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("mg_refuse");
    auto stranger = app.user("mg_stranger");
    // A has no category, so the merge that starts with it below has to fall back to the default
    // one.
    auto a = note_of(u.id, "A", "a", {.category = std::nullopt});
    auto b = note_of(u.id, "B", "b");
    auto foreign = note_of(stranger.id, "F", "f");
    // The limit is checked against the list as sent: 201 copies of one id are refused although
    // they name a single note.
    std::vector<std::int64_t> many(201, a);
    std::string long_title(201, 'x');
    // Another user's note is answered as not found, not as forbidden, so the answer does not
    // reveal that it exists.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"note_ids":[)" + id_text(a) + "]}", 422, R"({"detail":"note_ids 数量需在 2~200 之间"})"},
        {R"({"note_ids":)" + ids_json(many) + "}", 422, R"({"detail":"note_ids 数量需在 2~200 之间"})"},
        {R"({"note_ids":)" + ids_json({a, foreign}) + "}", 404, R"({"detail":"笔记未找到"})"},
        {R"({"note_ids":)" + ids_json({a, b}) + R"(,"title":")" + long_title + R"("})", 422,
         R"({"detail":"title 不能超过 200 字符"})"},
        {R"({"note_ids":"x"})", 422, "Failed to deserialize the JSON body into the target type"},
    };
    for (const auto& c : cases) {
        auto r = send("POST", "/api/notes/merge", u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 60) << " " << r.body;
        EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
    }
    // Still just A and B: no refused merge wrote a note.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + id_text(u.id)), 2);

    // A title of spaces counts as missing and gives the default title. The repeated id is not
    // dropped, so three chapters are reported.
    auto blank = parsed(send("POST", "/api/notes/merge", u, R"({"note_ids":)" + ids_json({a, a, b}) + R"(,"title":"   "})"));
    EXPECT_EQ(blank.at("note").at("title"), "合并稿");
    EXPECT_EQ(blank.at("note").at("category"), "默认分类");
    EXPECT_EQ(blank.at("report").at("chapters"), 3);
    EXPECT_EQ(blank.at("archived"), 0);
    auto blank_id = blank.at("note").at("id").as_int64();
    // Nothing was archived by this merge, so undo trashes the merged note and has no source to
    // bring back.
    EXPECT_EQ(send("POST", "/api/notes/merge/" + id_text(blank_id) + "/undo", u).body,
              R"({"merged_note_id":)" + id_text(blank_id) + R"(,"trashed":1,"unarchived":0})");

    // The journalled batch merge makes no merge record.
    auto batch = parsed(send("POST", "/api/notes/batch/merge", u, ids_json({a, b})));
    auto batch_id = batch.at("note").at("id").as_int64();
    // The note exists and belongs to the user, but undo needs the merge record in its properties
    // and refuses without it.
    EXPECT_EQ(send("POST", "/api/notes/merge/" + id_text(batch_id) + "/undo", u).body,
              R"({"detail":"该笔记不是合并稿（没有合并记录），无法撤回"})");

    TestRequest oversized("POST", "/api/notes/merge/preview");
    // The padding alone is 1 << 20 = 1048576 bytes, and the JSON around it takes the body past
    // that size. The answer is 413 whatever the note ids are.
    oversized.header("authorization", "Bearer " + u.token).json(R"({"note_ids":[1,2],"pad":")" + std::string(1 << 20, 'x') + "\"}");
    EXPECT_EQ(call(router(), oversized.build()).status, 413);

    // Either note alone is well under the limit, but together they have 300002 characters before
    // titles and separators are added, so the limit is on the merged text.
    std::string half(150001, 'x');
    auto h1 = note_of(u.id, "H1", half), h2 = note_of(u.id, "H2", half);
    EXPECT_EQ(send("POST", "/api/notes/merge/preview", u, R"({"note_ids":)" + ids_json({h1, h2}) + "}").body,
              R"({"detail":"合并后的正文超过 300000 字上限，请减少要合并的笔记"})");
}

}  // namespace
}  // namespace pagelark::test
