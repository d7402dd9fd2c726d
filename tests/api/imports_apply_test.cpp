// Apply and retry of staged imports, the ledger they write, history and report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "services/imports/import_apply.hpp"
#include "support/held_link.hpp"
#include "support/imports_app.hpp"

namespace pagelark::test {
namespace {

using User = ImportsApp::User;

// Stages an archive and returns the token that apply needs. The status check is an EXPECT because
// gtest's ASSERT macros return without a value and cannot be used in a function that returns a
// string.
std::string preview_zip(const User& u, const std::vector<ZipFile>& files, std::string root = "") {
    auto res = imports_app().preview_file(u, "in.zip", make_zip(files), "", std::move(root));
    EXPECT_EQ(res.status, 200) << res.body;
    return json_string_member(res.body, "token");
}

// Joins the arguments into the JSON unescaped, so they must hold no quotes or backslashes. The
// status is left to the caller, because some tests expect a refusal.
TestResponse apply(const User& u, const std::string& token, const std::string& strategy) {
    return imports_app().post_json(u, "/api/import/apply",
                                   R"({"token":")" + token + R"(","strategy":")" + strategy + R"("})");
}

std::string uid(const User& u) { return std::to_string(u.id); }

// A plain text scan, not a JSON parser: it takes the first match, nested or not. For
// "batch_id":12, it skips 8 + 3 characters (the key, two quotes and a colon) and returns 12,
// stopping at the comma or brace. A missing key gives an empty string.
std::string int_member(const std::string& body, const std::string& key) {
    auto at = body.find("\"" + key + "\":");
    if (at == std::string::npos) return {};
    at += key.size() + 3;
    return body.substr(at, body.find_first_of(",}", at) - at);
}

void exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

// Malformed bodies answer 422 with a list of errors, and one body can yield several, in field
// order. Well-formed bodies that name no usable token or batch answer 400 with a plain text.
// Leaving out the strategy is no error, as the first case shows.
TEST(ImportApply, BodyChecksAndRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user();
    // The batch ids mark the limits of integer parsing. " +12 " and "1_000" are read as 12 and
    // 1000 and reach the lookup, while "1__0" and "12." fail to parse. The number
    // 1180591620717411303424 is 2^70, too big for 64 bits, yet it is answered as an unknown batch
    // and not as a parse error. False counts as 0 and so fails the greater-than-zero rule, unlike
    // null, which fails on type.
    struct Case {
        std::string target, body;
        int status;
        std::string answer;
    } cases[] = {
        {"/api/import/apply", "{}", 422,
         R"({"detail":[{"type":"missing","loc":["body","token"],"msg":"Field required","input":{}}]})"},
        {"/api/import/apply", R"({"token":5,"strategy":"Skip"})", 422,
         R"({"detail":[{"type":"string_type","loc":["body","token"],"msg":"Input should be a valid string","input":5},)"
         R"({"type":"string_pattern_mismatch","loc":["body","strategy"],"msg":"String should match pattern '^(skip|overwrite|copy)$'",)"
         R"("input":"Skip","ctx":{"pattern":"^(skip|overwrite|copy)$"}}]})"},
        {"/api/import/apply", R"({"token":")" + std::string(65, 'a') + R"("})", 422,
         R"({"detail":[{"type":"string_too_long","loc":["body","token"],"msg":"String should have at most 64 characters",)"
         R"("input":")" + std::string(65, 'a') + R"(","ctx":{"max_length":64}}]})"},
        {"/api/import/apply", R"({"token":"neverIssued"})", 400, R"({"detail":"导入预览已过期或不存在，请重新上传解析"})"},
        {"/api/import/apply", R"({"token":"../etc/passwd"})", 400, R"({"detail":"导入预览已过期或不存在，请重新上传解析"})"},
        {"/api/import/retry", R"({"batch_id":" +12 "})", 400, R"({"detail":"导入批次不存在"})"},
        {"/api/import/retry", R"({"batch_id":"1_000"})", 400, R"({"detail":"导入批次不存在"})"},
        {"/api/import/retry", R"({"batch_id":1180591620717411303424})", 400, R"({"detail":"导入批次不存在"})"},
        {"/api/import/retry", R"({"batch_id":"1__0"})", 422,
         R"({"detail":[{"type":"int_parsing","loc":["body","batch_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"1__0"}]})"},
        {"/api/import/retry", R"({"batch_id":"12."})", 422,
         R"({"detail":[{"type":"int_parsing","loc":["body","batch_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"12."}]})"},
        {"/api/import/retry", R"({"batch_id":12.5})", 422,
         R"({"detail":[{"type":"int_from_float","loc":["body","batch_id"],"msg":"Input should be a valid integer, got a number with a fractional part","input":12.5}]})"},
        {"/api/import/retry", R"({"batch_id":false})", 422,
         R"({"detail":[{"type":"greater_than","loc":["body","batch_id"],"msg":"Input should be greater than 0","input":false,"ctx":{"gt":0}}]})"},
        {"/api/import/retry", R"({"batch_id":null})", 422,
         R"({"detail":[{"type":"int_type","loc":["body","batch_id"],"msg":"Input should be a valid integer","input":null}]})"},
    };
    for (const auto& c : cases) {
        auto res = app.post_json(u, c.target, c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, c.answer) << c.body;
    }
    // The id in the path follows the same parsing rules, but the error location says "path"
    // instead of "body". Twenty nines exceed 64 bits and again read as an unknown batch.
    auto res = app.get(u, "/api/import/report/abc");
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body, R"({"detail":[{"type":"int_parsing","loc":["path","batch_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}]})");
    EXPECT_EQ(app.get(u, "/api/import/report/99999999999999999999").body, R"({"detail":"导入批次不存在"})");
    // An empty history shows that none of the refused requests left a batch behind.
    EXPECT_EQ(app.get(u, "/api/import/batches").body, "[]");
}

// Two of the three files share the title T, so the second meets a note that the same import has
// just created. Strategies therefore have to see earlier drafts of the batch as well as notes that
// existed before.
TEST(ImportApply, StrategiesWithDuplicateTitles) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    struct Case {
        std::string strategy;
        std::string titles;  // of the user's notes afterwards, by id
        std::string answer_part;
    } cases[] = {
        {"skip", "T|U", R"("created":2,"updated":0,"skipped":1,)"},
        {"overwrite", "T|U", R"("created":2,"updated":1,"skipped":0,)"},
        {"copy", "T|T (2)|U", R"("created":3,"updated":0,"skipped":0,)"},
    };
    for (const auto& c : cases) {
        // A new user per strategy keeps notes from one round from counting as taken titles in the
        // next.
        auto u = app.user(c.strategy);
        auto token = preview_zip(u, {{"a.md", "# T\none"}, {"b.md", "# T\ntwo"}, {"c.md", "# U\n"}});
        auto res = apply(u, token, c.strategy);
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_NE(res.body.find(c.answer_part), std::string::npos) << res.body;
        EXPECT_EQ(app.text("SELECT GROUP_CONCAT(title ORDER BY id SEPARATOR '|') FROM notes WHERE user_id = " + uid(u)),
                  c.titles);
        if (c.strategy == "overwrite")
            EXPECT_EQ(app.text("SELECT content FROM notes WHERE user_id = " + uid(u) + " AND title = 'T'"), "# T\ntwo");
        // No failures: the staged document is gone and the token is spent.
        EXPECT_FALSE(std::filesystem::exists(app.data_dir / "imports" / (token + ".json")));
        // A spent token gets the same answer as one that was never issued.
        EXPECT_EQ(apply(u, token, c.strategy).body, R"({"detail":"导入预览已过期或不存在，请重新上传解析"})");
    }
    // Copy against taken titles: T and T (2) are draft titles, so the next copy is T (3).
    auto u = app.user("copy3");
    test_db().insert_note({.user_id = u.id, .title = "T"});
    test_db().insert_note({.user_id = u.id, .title = "T (2)"});
    auto token = preview_zip(u, {{"a.md", "# T\n"}, {"b.md", "# T (2)\n"}});
    auto res = apply(u, token, "copy");
    // The suffix goes on the whole title: "T (2)" is taken, so its copy is "T (2) (2)" and not "T
    // (4)". The raw string needs the delimiter x because the text itself contains a closing
    // parenthesis followed by a quote, which would end a plain one.
    EXPECT_NE(res.body.find(R"x("created_titles":["T (3)","T (2) (2)"])x"), std::string::npos) << res.body;
}

// An overwrite relinks the notes it writes by their links' keys: while it
// waits for one of them, a new link of another user's note that lies between
// them in the table goes in.
TEST(ImportApply, OverwriteLocksOnlyTheLinksItChanges) {
    PAGELARK_REQUIRE_TEST_DB();
    using namespace std::chrono_literals;
    auto& app = imports_app();
    auto a = app.user("relink");
    auto b = app.user("relink_other");
    // The insertion order matters: the other user's note z goes between x and y, so that its id
    // falls between the two that the import relinks. A lock over the range from x to y would also
    // cover z.
    const auto x = test_db().insert_note({.user_id = a.id, .title = "tx"});
    const auto z = test_db().insert_note({.user_id = b.id, .title = "tz"});
    const auto y = test_db().insert_note({.user_id = a.id, .title = "ty"});
    const auto around = link_around(a.id, x, y, b.id);
    auto token = preview_zip(a, {{"x.md", "# tx\nnew x"}, {"y.md", "# ty\nnew y"}}, "Root");

    HeldLink held(y, around.held_category);
    TestResponse res;
    // The import runs inside the helper while the link of y is held, and the helper tries the new
    // link for z meanwhile. The response is set by the callback and may be read only after this
    // call returns.
    held.expect_writer_locks_only_its_links([&] { res = apply(a, token, "overwrite"); }, z, around.other_category, "the import");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_NE(res.body.find(R"("created":0,"updated":2,)"), std::string::npos) << res.body;
    // Concatenating the category names shows that the earlier links were replaced and not added
    // to: a surviving old link would put a third name in the result.
    EXPECT_EQ(app.text("SELECT GROUP_CONCAT(c.name ORDER BY nc.note_id) FROM note_categories nc JOIN categories c ON "
                       "c.id = nc.category_id WHERE nc.note_id IN (" + std::to_string(x) + ", " + std::to_string(y) + ")"),
              "Root,Root");
}

TEST(ImportApply, NotesFoldersTimesAndWordCounts) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user("fields");
    // A note written at 16:30 UTC counts under the next +08:00 day.
    app.process().clock.pin(std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(16) +
                         std::chrono::minutes(30));
    // Only p.md has a usable time. The date in top.md does not exist, as 2023 was not a leap year,
    // and q.md gives none, hence one time kept and two lost. The three categories created are
    // Root, Work and Plans.
    auto token = preview_zip(u, {{"Work/Plans/p.md",
                                  "---\ncreated: 2024-05-01T08:00:00+00:00\nproperties:\n  n: 0\n  s: x\n---\nhello world 你好"},
                                 {"top.md", "---\nupdated: 2023-02-29\n---\n"},
                                 {"Work/q.md", "see [p](Plans/p.md) and [[top]] and ![img](a.png)"}},
                             "Root");
    auto res = apply(u, token, "skip");
    // Undone before the assertion, because a failing ASSERT leaves the test at once and would keep
    // the clock pinned for later tests that use the same application.
    app.process().clock.reset();
    ASSERT_EQ(res.status, 200) << res.body;
    auto batch = int_member(res.body, "batch_id");
    EXPECT_NE(res.body.find(R"("created":3,"updated":0,"skipped":0,"categories_created":3,"truncated":0,"strategy":"skip","source":"markdown",)"),
              std::string::npos)
        << res.body;
    // Both links in q.md resolve, the path link and the [[top]] link, but only the path link is
    // rewritten. The image a.png is counted as a relative asset and not as a broken link.
    EXPECT_NE(res.body.find(R"("summary":{"time_kept":1,"time_lost":2,"links_resolved":2,"links_broken":0,"links_rewritten":1,"rel_assets":1,"notes_with_issues":1}})"),
              std::string::npos)
        << res.body;
    // The cast makes dates, JSON and ids all arrive as text. The column is pasted into the SQL, so
    // an expression such as IFNULL works too, and a title must contain no single quote.
    auto note = [&](const std::string& title, const std::string& col) {
        return app.text("SELECT CAST(" + col + " AS CHAR) FROM notes WHERE user_id = " + uid(u) + " AND title = '" + title + "'");
    };
    EXPECT_EQ(note("p", "created_at"), "2024-05-01 08:00:00");
    // The category column holds the topmost folder, Root, while the link table checked below
    // points to the deepest one, Plans. A change to folder handling has to keep both.
    EXPECT_EQ(note("p", "category"), "Root");
    EXPECT_EQ(note("p", "properties"), R"({"n": 0, "s": "x"})");
    EXPECT_EQ(note("top", "IFNULL(properties, 'NULL')"), "NULL");
    auto p_id = note("p", "id");
    EXPECT_EQ(note("q", "content"), "see [p](note://" + p_id + ") and [[top]] and ![img](a.png)");
    EXPECT_EQ(app.text("SELECT GROUP_CONCAT(c.name) FROM note_categories nc JOIN categories c ON c.id = nc.category_id "
                       "WHERE nc.note_id = " + p_id),
              "Plans");
    // The 15 words cover the whole import. Of these p has 4, two English words and two Chinese
    // characters with its front matter left out, so the other two notes account for 11.
    EXPECT_EQ(app.text("SELECT CONCAT(day, '=', words) FROM writing_daily WHERE user_id = " + uid(u)), "2024-05-02=15");
    EXPECT_EQ(app.count("SELECT words FROM note_word_counts WHERE note_id = " + p_id), 4);

    res = app.get(u, "/api/import/report/" + batch);
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(res.body.find(R"("items":[{"ix":0,"src":"Work/Plans/p.md","title":"p","final_title":"p","note_id":)" + p_id +
                            R"(,"path":"Root/Work/Plans","category_path":"Root/Work/Plans","action":"created","time_preserved":true,"truncated":false,)"
                            R"("checks":{"resolved":0,"broken":0,"broken_list":[],"assets":0,"asset_samples":[],"rewritten":0},"error":null})"),
              std::string::npos)
        << res.body;
    EXPECT_NE(res.body.find(R"("warnings":[],"items")"), std::string::npos);
    // The pattern spells the members out in sequence, so it fixes their order as well as their
    // names. Ids, counts and times vary and are matched by shape only.
    EXPECT_TRUE(std::regex_search(res.body, std::regex(R"(^\{"id":)" + batch + R"(,"source":"[a-z]+","filename":"[^"]+",)"
                                                       R"("root_category":"Root","strategy":"[a-z]+","total":\d+,"created":\d+,)"
                                                       R"("updated":0,"skipped":0,"failed":0,"categories_created":\d+,)"
                                                       R"("truncated":0,"status":"completed","retriable":false,)"
                                                       R"("created_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d","summary":\{)")))
        << res.body;
}

TEST(ImportApply, FailedItemsRetryAndLedger) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user("retry");
    // The trigger fails just the inserts whose title begins with "fail", so drafts of one batch
    // can succeed and fail side by side. The doubled apostrophe is SQL escaping; the message reads
    // it's "refused", with both kinds of quote to exercise the escaping of the error text.
    exec("CREATE TRIGGER import_fail BEFORE INSERT ON notes FOR EACH ROW BEGIN "
         "IF NEW.title LIKE 'fail%' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'it''s \"refused\"'; END IF; END");
    auto token = preview_zip(u, {{"A/a.md", "# ok1\n"},
                                 {"A/b.md", "# fail1\n"},
                                 {"A/c.md", "# ok2\n"},
                                 {"B/d.md", "# fail2\n"},
                                 {"A/e.md", "# ok3\n"}});
    auto res = apply(u, token, "copy");
    ASSERT_EQ(res.status, 200) << res.body;
    auto batch = int_member(res.body, "batch_id");
    EXPECT_NE(res.body.find(R"("created":3,"updated":0,"skipped":0,"categories_created":1,)"), std::string::npos) << res.body;
    // The quotes in the message are escaped twice, first inside the error text and then by the
    // JSON around it. A quote therefore appears as three backslashes and a quote, while the outer
    // quotes of the text have one backslash.
    std::string err = R"((pymysql.err.OperationalError) (1644, \"it's \\\"refused\\\"\"))";
    EXPECT_NE(res.body.find(R"("failed":2,"failed_items":[{"src":"A/b.md","title":"fail1","error":")" + err +
                            R"("},{"src":"B/d.md","title":"fail2","error":")" + err + R"("}],)"),
              std::string::npos)
        << res.body;
    EXPECT_NE(res.body.find(R"("retriable":true)"), std::string::npos);
    // The folder B made for a failed draft was rolled back.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM categories WHERE user_id = " + uid(u)), 1);
    std::string staged;
    {
        std::ifstream in(app.data_dir / "imports" / (token + ".json"));
        staged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // With failures left, the staged document is written back with the outcome of each draft.
    // Failed ones keep their error, and finished ones record the action, final title and note id.
    // Unlike the response bodies, this JSON has a space after colons and commas.
    EXPECT_NE(staged.find(R"("src": "A/b.md", "cf": false, "st": "failed", "err": ")"), std::string::npos) << staged;
    EXPECT_TRUE(std::regex_search(staged, std::regex(R"(^\{"token": ")" + token + R"(", "source": "markdown", "root": "", )"
                                                     R"("filename": "[^"]+", "at": \d+\.\d+, "drafts": \[\{"t": "ok1", "c": )")))
        << staged.substr(0, 300);
    EXPECT_NE(staged.find(R"("src": "A/a.md", "cf": false, "tp": 0, "st": "ok", "act": "created", "ft": "ok1", "nid": )"),
              std::string::npos);
    auto hist = app.get(u, "/api/import/batches");
    EXPECT_NE(hist.body.find(R"("total":5,"created":3,"updated":0,"skipped":0,"failed":2,"categories_created":1,"truncated":0,"status":"partial","retriable":true,)"),
              std::string::npos)
        << hist.body;
    EXPECT_TRUE(std::regex_search(hist.body, std::regex(R"(^\[\{"id":)" + batch + R"(,"source":"[a-z]+","filename":"[^"]+",)"
                                                        R"("root_category":"[^"]*","strategy":"copy","total":5,)")))
        << hist.body;
    EXPECT_NE(hist.body.find(R"("retriable":true,"created_at":")"), std::string::npos) << hist.body;

    // Another user's batch reads as missing.
    auto other = app.user("retry_other");
    EXPECT_EQ(app.post_json(other, "/api/import/retry", R"({"batch_id":)" + batch + "}").body,
              R"({"detail":"导入批次不存在"})");
    // The cause has to go before the retry, or the same two drafts would fail again. The other
    // user's refused attempt comes first, so the success below also shows that it did not use up
    // the batch.
    exec("DROP TRIGGER import_fail");
    // The id is sent as a string here and as a number elsewhere; both forms are accepted.
    res = app.post_json(u, "/api/import/retry", R"({"batch_id":")" + batch + R"("})");
    ASSERT_EQ(res.status, 200) << res.body;
    // The counts cover the whole batch, 3 + 2 notes and the folders A and B, but the title lists
    // name only what this retry did. Cutting at batch_id leaves out the part that differs between
    // runs.
    EXPECT_EQ(res.body.substr(0, res.body.find(R"(,"batch_id")")),
              R"({"created":5,"updated":0,"skipped":0,"categories_created":2,"truncated":0,"strategy":"copy","source":"markdown",)"
              R"("created_titles":["fail1","fail2"],"updated_titles":[],"skipped_titles":[],"failed":0,"failed_items":[])");
    EXPECT_NE(res.body.find(R"(,"batch_id":)" + batch + R"(,"retriable":false,"summary":{)"), std::string::npos) << res.body;
    EXPECT_FALSE(std::filesystem::exists(app.data_dir / "imports" / (token + ".json")));
    // Five and not seven: the retry updates the two failed items in place and adds no rows.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM import_batch_items WHERE batch_id = " + batch), 5);
    // The expected text is the status followed by 0 failures and 2 categories, with nothing
    // between them.
    EXPECT_EQ(app.text("SELECT CONCAT(status, failed_count, cats_created) FROM import_batches WHERE id = " + batch),
              "completed02");
    // The batch still exists, so the answer speaks of the expired preview and not of a missing
    // batch: the staged document was removed when the last draft succeeded.
    EXPECT_EQ(app.post_json(u, "/api/import/retry", R"({"batch_id":)" + batch + "}").body,
              R"({"detail":"导入预览已过期或不存在，请重新上传解析"})");
}

TEST(ImportApply, RetentionKeepsTwentyBatches) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user("keep");
    // One more import than is kept. With a single note in each, batches and items must both come
    // to 20.
    for (int i = 0; i < 21; ++i) {
        auto token = preview_zip(u, {{"n.md", "# n" + std::to_string(i) + "\n"}});
        ASSERT_EQ(apply(u, token, "copy").status, 200);
    }
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM import_batches WHERE user_id = " + uid(u)), 20);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM import_batch_items i JOIN import_batches b ON b.id = i.batch_id WHERE b.user_id = " + uid(u)), 20);
    // Checks the whole table for items whose batch is gone, since dropping the oldest batch must
    // take its items along.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM import_batch_items WHERE batch_id NOT IN (SELECT id FROM import_batches)"), 0);
    auto list = app.get(u, "/api/import/batches").body;
    std::size_t shown = 0;
    // Counts the batches by their "id" members. The opening quote is part of the search, so a key
    // such as batch_id would not match, and the increment moves past the match just found.
    for (std::size_t p = 0; (p = list.find("\"id\":", p)) != std::string::npos; ++p) ++shown;
    // The list shows at most ten batches, although twenty are kept.
    EXPECT_EQ(shown, 10u);
}

// The copy strategy makes a double apply visible: it would rename the titles and leave four notes,
// where skip would hide it. Each thread writes its own response, and both are read only after the
// joins.
TEST(ImportApply, OneTokenAppliedOnceUnderConcurrency) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user("twice");
    auto token = preview_zip(u, {{"a.md", "# a\n"}, {"b.md", "# b\n"}});
    TestResponse r1, r2;
    std::thread t1([&] { r1 = apply(u, token, "copy"); });
    std::thread t2([&] { r2 = apply(u, token, "copy"); });
    t1.join();
    t2.join();
    EXPECT_EQ((r1.status == 200) + (r2.status == 200), 1) << r1.body << r2.body;
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid(u)), 2);
}

TEST(ImportApply, RestagingFailureAfterCommit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = imports_app();
    auto u = app.user("restage");
    // The first draft fails, so there is something to stage again, and the second holds the import
    // open for 1.5 seconds. The result of SLEEP goes into a variable because a trigger may not
    // return a result set.
    exec("CREATE TRIGGER import_slow BEFORE INSERT ON notes FOR EACH ROW BEGIN "
         "IF NEW.title = 'restage-slow' THEN SET @pause = SLEEP(1.5); END IF; "
         "IF NEW.title = 'restage-fail' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no'; END IF; END");
    auto token = preview_zip(u, {{"a.md", "# restage-fail\n"}, {"b.md", "# restage-slow\n"}});
    auto staged = app.data_dir / "imports" / (token + ".json");
    TestResponse res;
    std::thread t([&] { res = apply(u, token, "copy"); });
    // While the apply runs, the staged document becomes something that cannot be replaced.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    std::filesystem::remove(staged);
    std::filesystem::create_directory(staged);
    // The file inside makes the directory non-empty, so a rename over it fails. The temporary
    // stream closes at the end of the statement.
    std::ofstream(staged / "keep") << "x";
    t.join();
    // The trigger and the directory are removed before the first assertion, so a failure leaves
    // neither behind for later tests.
    exec("DROP TRIGGER import_slow");
    std::filesystem::remove_all(staged);
    ASSERT_EQ(res.status, 200) << res.body;
    // The slow note is already committed, so failing to write the staged document back must not
    // turn the answer into an error. The batch is recorded with its one failure but reported as
    // not retriable, because there is nothing left to retry from.
    EXPECT_NE(res.body.find(R"("failed":1,)"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(R"("retriable":false)"), std::string::npos) << res.body;
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid(u)), 1);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM import_batches WHERE user_id = " + uid(u)), 1);
}

// Needs no database: the error is built by hand from a message and a code. The code picks the
// class name, for example 1062 gives IntegrityError and 1644 gives OperationalError. The message
// stays in double quotes with its single quotes untouched, and a tab is written as a backslash and
// a t.
TEST(ImportApply, ErrorTextsOfDatabaseFailures) {
    struct Case {
        unsigned code;
        std::string message, text;
    } cases[] = {
        {1062, "Duplicate entry 'x' for key 'PRIMARY'",
         "(pymysql.err.IntegrityError) (1062, \"Duplicate entry 'x' for key 'PRIMARY'\")"},
        {1064, "You have an error", "(pymysql.err.OperationalError) (1064, \"You have an error\")"},
        {999, "odd\ttab", "(pymysql.err.InternalError) (999, \"odd\\ttab\")"},
        {1644, "refused", "(pymysql.err.OperationalError) (1644, \"refused\")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(services::imports::format_item_db_error(db::DbError(c.message, c.code)), c.text);
}

}  // namespace
}  // namespace pagelark::test
