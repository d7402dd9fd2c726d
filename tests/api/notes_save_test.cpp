/*
 * Sends PUT requests for notes through a shared test application and compares each answer with
 * what the save left in the test database. Notes are planted by direct SQL, often with a fixed
 * updated_at, so that a request can name the exact state it starts from. Races are made with plain
 * threads whose results are read after the join. Failures inside a save's transaction come from
 * triggers that are created just before the request and dropped right after it, before the
 * expectations run. Later parts follow what a save does beyond its own row: versions, category
 * links, wiki links in other notes, word counts and the copy made of a demonstration note.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "routers/notes.hpp"
#include "secret_settings.hpp"
#include "services/accounts/accounts_state.hpp"
#include "support/http_client.hpp"
#include "support/notes_app.hpp"

namespace pagelark::test {
namespace {

// The statement is run for its effect and its result is dropped. It goes in as finished text with
// no bound parameters, so callers splice in only ids and literals they made themselves.
void exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

// Reads one column of one row. SQL NULL comes back as "<null>", so an expectation can tell a
// cleared column from one that holds an empty string; the collect_folder check depends on that.
std::string text_of(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::optional<std::string>>(sql)).value_or("<null>");
}

// The stamp is overwritten after the insert, so a request can carry 2024-05-01T10:00:00 as a
// literal without reading the note first. No content is given here, and later cases expect such a
// note to hold "正文" until a save changes it.
std::int64_t stamped_note(std::int64_t owner, std::string title = "n") {
    auto id = test_db().insert_note({.user_id = owner, .title = std::move(title)});
    exec("UPDATE notes SET updated_at = '2024-05-01 10:00:00' WHERE id = " + std::to_string(id));
    return id;
}

TEST(NoteSave, OptimisticCheck) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("occ");
    // The first three spellings name the planted second: a T or a space as separator, and a zero
    // fraction, all match. Half a second more is a well-formed stamp that differs from the row,
    // hence 409. Slashes and an empty string do not parse as a stamp and are refused with 422
    // instead of being taken as "no check".
    struct Case {
        std::string expected;
        int status;
    } cases[] = {
        {"2024-05-01T10:00:00", 200},  {"2024-05-01 10:00:00", 200}, {"2024-05-01T10:00:00.000", 200},
        {"2024-05-01T10:00:00.5", 409}, {"2024/05/01 10:00:00", 422}, {"", 422},
    };
    for (const auto& c : cases) {
        // Each case needs its own note: a save answered 200 moves updated_at on, and the next case
        // would then fail against a stamp that is no longer there.
        auto id = stamped_note(u.id);
        auto res = app.send("PUT", "/api/notes/" + std::to_string(id), u,
                            R"({"content":"x","expected_updated_at":")" + c.expected + "\"}");
        EXPECT_EQ(res.status, c.status) << c.expected << " " << res.body;
    }
    // An empty object names neither a field nor a stamp. It must be accepted, which shows that the
    // check applies only to requests that ask for it.
    auto id = stamped_note(u.id);
    EXPECT_EQ(app.send("PUT", "/api/notes/" + std::to_string(id), u, "{}").status, 200);
}

TEST(NoteSave, TwoConcurrentSavesFromOneStateOneWins) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("race");
    // Thread timing decides whether the two saves really overlap, so the race is run five times,
    // each on a new note that carries the planted stamp.
    for (int round = 0; round < 5; ++round) {
        auto id = stamped_note(u.id);
        // Each thread writes only its own element and the array is read after both joins, so no
        // lock is needed.
        int statuses[2] = {0, 0};
        std::thread threads[2];
        for (int i = 0; i < 2; ++i)
            threads[i] = std::thread([&, i] {
                statuses[i] = app.send("PUT", "/api/notes/" + std::to_string(id), u,
                                       R"({"content":"writer )" + std::to_string(i) +
                                           R"(","expected_updated_at":"2024-05-01T10:00:00"})")
                                  .status;
            });
        for (auto& t : threads) t.join();
        // The sum is 609 whichever thread wins. Two accepted saves would give 400 and two refused
        // ones 818, so this one comparison rules out both a lost update and a mutual refusal.
        EXPECT_EQ(statuses[0] + statuses[1], 200 + 409) << statuses[0] << " " << statuses[1];
        // The stored text must be the winner's. With statuses {409, 200} the row has to read
        // "writer 1"; "writer 0" would mean that the refused save had written all the same.
        auto content = text_of("SELECT content FROM notes WHERE id = " + std::to_string(id));
        EXPECT_EQ(content, "writer " + std::to_string(statuses[0] == 200 ? 0 : 1));
    }
}

using namespace std::chrono_literals;

// Stamps are whole seconds: a case that needs several writes within one
// second starts right after a second begins (the database shares our clock).
void wait_for_next_second() {
    // The remainder is the part of the current second already gone. At 12.300 s it is 300 ms, so
    // the sleep lasts 1000 - 300 + 20 = 720 ms and ends near 13.020, with the 20 ms keeping the
    // wake-up past the boundary.
    auto into = std::chrono::system_clock::now().time_since_epoch() % 1s;
    std::this_thread::sleep_for(1s - into + 20ms);
}

// Another client writes the note within the second of the stamp a client
// holds: that write must still fail the holder's checked save.
TEST(NoteSaveStamps, WriteWithinTheHeldStampsSecondFailsTheCheck) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("stampsec");
    // Each case is a different route by which the note's row can change. The last one never
    // addresses the held note: it renames the note that the held one links to, and the link
    // rewrite does the changing.
    struct Case {
        const char* name;
        std::string method;
        // The request's target, given the note and another note it links to.
        std::function<std::string(const std::string& note, const std::string& linked)> target;
        // An empty body means that the request is sent without one, as the pin case needs; see the
        // choice made where the other client's write is sent.
        std::string body;
    } cases[] = {
        {"plain save", "PUT", [](auto& note, auto&) { return note; }, R"({"content":"other"})"},
        {"save of the title only", "PUT", [](auto& note, auto&) { return note; }, R"({"title":"renamed"})"},
        {"pin", "PUT", [](auto& note, auto&) { return note + "/pin"; }, ""},
        {"canvas fence", "PATCH", [](auto& note, auto&) { return note + "/canvas-fence"; },
         R"({"doc":" drawn ","doc_id":"zz","index":0})"},
        {"rename of a linked note", "PUT", [](auto&, auto& linked) { return linked; }, R"({"title":"Moved"})"},
    };
    for (const auto& c : cases) {
        // The title has to match the [[Target]] link in the note below, otherwise the rename case
        // would leave the held note untouched and its stamp would rightly stay valid.
        auto linked = test_db().insert_note({.user_id = u.id, .title = "Target", .content = std::string("t")});
        // The text serves two cases: the wiki link is for the rename, and the single flowchart
        // block is for the fence request. That request sends doc_id "zz" with index 0 although the
        // block holds "d1", and must still be answered 200.
        auto id = test_db().insert_note(
            {.user_id = u.id,
             .title = "t",
             .content = std::string("see [[Target]]\n```flowchart\n{\"docId\":\"d1\",\"nodes\":[]}\n```\n")});
        auto path = "/api/notes/" + std::to_string(id);
        // From here the order matters: first save, read of its stamp, the other client's write.
        // Starting just after a second begins gives all three nearly a full second to share, which
        // is the situation under test.
        wait_for_next_second();
        ASSERT_EQ(app.send("PUT", path, u, R"({"tags":"first"})").status, 200);
        auto got = app.send("GET", path, u);
        ASSERT_EQ(got.status, 200);
        // The stamp is taken from a GET, as a client would hold it, and passed back unchanged in
        // the checked save.
        auto held = json_member(got.body, "updated_at");
        auto target = c.target(path, "/api/notes/" + std::to_string(linked));
        auto other = c.body.empty() ? app.send(c.method, target, u) : app.send(c.method, target, u, c.body);
        ASSERT_EQ(other.status, 200) << c.name << " " << other.body;
        auto checked = app.send("PUT", path, u, R"({"content":"mine","expected_updated_at":")" + held + "\"}");
        // If a save merely stored the current second, both writes would leave the same stamp and
        // this check would pass. The 409 requires that the second write's stamp differs from the
        // held one even though the clock's second has not changed.
        EXPECT_EQ(checked.status, 409) << c.name << " held " << held << " " << checked.body;
        // The status alone could hide a write that happened before the refusal, so the row is
        // looked at as well.
        EXPECT_NE(text_of("SELECT content FROM notes WHERE id = " + std::to_string(id)), "mine") << c.name;
        // Tidy: the next case's rename finds one note titled Target.
        exec("UPDATE notes SET title = 'done' WHERE id = " + std::to_string(linked));
    }
}

// Two clients save one note at once without the check: each answer is the
// note as that save left it, and no two answers carry one stamp.
TEST(NoteSaveStamps, AnswerIsTheRowTheSaveWrote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("stampans");
    auto id = test_db().insert_note({.user_id = u.id, .title = "t", .content = std::string("start")});
    auto path = "/api/notes/" + std::to_string(id);
    struct Answer {
        std::string sent, content, stamp;
    };
    std::mutex m;
    std::vector<Answer> answers;
    // The run lasts long enough to cross second boundaries more than once, so stamps are compared
    // both within a second and from one second to the next. The cap of 2000 saves per writer
    // bounds the list of answers.
    const auto until = std::chrono::steady_clock::now() + 2500ms;
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
        writers.emplace_back([&, w] {
            for (int k = 0; std::chrono::steady_clock::now() < until && k < 2000; ++k) {
                // Texts such as "w0-17" are never used twice, so an answer that shows the other
                // writer's row cannot pass for the sender's own.
                std::string sent = "w" + std::to_string(w) + "-" + std::to_string(k);
                auto res = app.send("PUT", path, u, R"({"content":")" + sent + "\"}");
                // The failure is recorded and only this writer stops; the other goes on, and the
                // joins and checks below still run on the answers collected so far.
                if (res.status != 200) {
                    ADD_FAILURE() << res.status << " " << res.body;
                    return;
                }
                // The lock covers the shared vector alone. Taking it before the request would make
                // the two writers save in turn, and there would be no race left to observe.
                std::lock_guard lock(m);
                answers.push_back({sent, json_member(res.body, "content"), json_member(res.body, "updated_at")});
            }
        });
    for (auto& t : writers) t.join();
    // With fewer than two answers the uniqueness check below would hold without proving anything.
    ASSERT_GE(answers.size(), 2u);
    std::set<std::string> stamps;
    for (const auto& a : answers) {
        EXPECT_EQ(a.content, a.sent);
        // insert reports false in second when the value is already in the set, so a repeated stamp
        // is caught at the first answer that repeats it.
        EXPECT_TRUE(stamps.insert(a.stamp).second) << "two answers carry " << a.stamp;
    }
}

// Saves of one note at once keep the state before them once: the version
// is written with the save, under its lock, so the second save finds it.
TEST(NoteSave, ConcurrentSavesWriteTheVersionBeforeThemOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("veronce");
    for (int round = 0; round < 3; ++round) {
        // The note is inserted directly and not through a save, so it starts without a version and
        // the count below begins at zero.
        auto id = test_db().insert_note({.user_id = u.id, .title = "t", .content = std::string("before")});
        const std::string path = "/api/notes/" + std::to_string(id);
        std::vector<std::thread> savers;
        // The vector is sized before the first thread starts and never grows, so each saver can
        // write its own element without a lock.
        std::vector<int> statuses(6, 0);
        for (int i = 0; i < 6; ++i)
            savers.emplace_back([&, i] {
                statuses[i] = app.send("PUT", path, u, R"({"content":"after )" + std::to_string(i) + R"("})").status;
            });
        for (auto& t : savers) t.join();
        // None of the six requests carries a stamp, so no save may be refused as stale; all of
        // them go through one after another.
        for (int s : statuses) EXPECT_EQ(s, 200);
        // Six accepted saves and one version: the first stored "before", and the other five added
        // nothing. A save that looked for a version before it held the lock could add a second
        // copy of "before".
        EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_versions WHERE note_id = " + std::to_string(id)), 1)
            << "round " << round;
        EXPECT_EQ(text_of("SELECT CONCAT(content, '|', reason) FROM note_versions WHERE note_id = " +
                          std::to_string(id) + " ORDER BY id LIMIT 1"),
                  "before|edit");
    }
}

TEST(NoteSave, OwnerFieldsAndCollaboratorLimits) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto owner = app.user("ownf");
    auto id = stamped_note(owner.id);
    auto path = "/api/notes/" + std::to_string(id);
    // One request with several values that are not stored as sent: importance 9 comes back as 3,
    // the empty icon as null, and a folder of blanks is stored as NULL. The first of the two
    // categories becomes the note's single category field.
    auto res = app.send("PUT", path, owner,
                        R"({"importance":9,"icon":"","collect_folder":"   ","read_status":"reading","process_status":"done","categories":["工作","学习"],"archived":true})");
    ASSERT_EQ(res.status, 200) << res.body;
    // The expected piece spans several neighbouring members, so it checks their order in the
    // answer as well as their values.
    EXPECT_NE(res.body.find(R"("category":"工作","tags":"","is_pinned":false,"importance":3,"icon":null)"),
              std::string::npos);
    EXPECT_NE(res.body.find(R"("process_status":"done")"), std::string::npos);
    EXPECT_EQ(text_of("SELECT collect_folder FROM notes WHERE id = " + std::to_string(id)), "<null>");
    EXPECT_NE(text_of("SELECT CAST(archived_at AS CHAR) FROM notes WHERE id = " + std::to_string(id)), "<null>");
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_categories WHERE note_id = " + std::to_string(id)), 2);

    auto editor = app.user("editor");
    auto viewer = app.user("viewer");
    exec("INSERT INTO note_collaborators (note_id, user_id, permission) VALUES (" + std::to_string(id) + ", " +
         std::to_string(editor.id) + ", 'edit'), (" + std::to_string(id) + ", " + std::to_string(viewer.id) +
         ", 'comment')");
    // The viewer holds only the 'comment' permission and gets 404, the answer for a note that does
    // not exist, and not a refusal that would confirm it does.
    EXPECT_EQ(app.send("PUT", path, viewer, R"({"content":"no"})").status, 404);
    // A collaborator's input is validated too: an icon of 33 characters is refused with 422.
    EXPECT_EQ(app.send("PUT", path, editor, R"({"icon":")" + std::string(33, 'i') + R"("})").status, 422);
    // Title and content are taken from a collaborator with 'edit'. The pin, the categories and the
    // properties are passed over without an error: the answer is 200, is_pinned stays false,
    // properties stay null and the empty list removes neither of the two links.
    auto collab = app.send("PUT", path, editor,
                           R"({"title":"by editor","content":"collab text","is_pinned":true,"categories":[],"properties":{"x":1}})");
    ASSERT_EQ(collab.status, 200) << collab.body;
    EXPECT_NE(collab.body.find(R"("title":"by editor")"), std::string::npos);
    EXPECT_NE(collab.body.find(R"("is_pinned":false)"), std::string::npos);
    EXPECT_NE(collab.body.find(R"("properties":null)"), std::string::npos);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_categories WHERE note_id = " + std::to_string(id)), 2);
    // The highest id is the latest version, so this reads the one written for the editor's save;
    // its reason sets it apart from an owner's 'edit'.
    EXPECT_EQ(text_of("SELECT reason FROM note_versions WHERE note_id = " + std::to_string(id) + " ORDER BY id DESC LIMIT 1"),
              "collab_edit");
    // Word counts are the owner's.
    EXPECT_EQ(app.count("SELECT user_id FROM note_word_counts WHERE note_id = " + std::to_string(id)), owner.id);
}

TEST(NoteSave, FailedCategoryLinkLeavesTheRowUnwritten) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("linkfail");
    auto id = stamped_note(u.id);
    auto sid = std::to_string(id);
    // This save gives the note a category and a link, so that there is something to lose if the
    // failing save below removes old links before it adds new ones.
    ASSERT_EQ(app.send("PUT", "/api/notes/" + sid, u, R"({"categories":["旧"]})").status, 200);
    auto links_before = text_of("SELECT GROUP_CONCAT(category_id) FROM note_categories WHERE note_id = " + sid);

    // The trigger fires for this note's links only, so inserts for other notes are unaffected.
    // SQLSTATE 45000 is the general user-defined error, not a lock conflict, so the save is
    // expected to fail and not to be tried again.
    exec("CREATE TRIGGER save_link_boom BEFORE INSERT ON note_categories FOR EACH ROW BEGIN IF NEW.note_id = " + sid +
         " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom'; END IF; END");
    auto res = app.send("PUT", "/api/notes/" + sid, u, R"({"content":"新正文","categories":["新"]})");
    exec("DROP TRIGGER save_link_boom");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    // CONCAT_WS skips NULL, so a category that had been cleared would show as "正文" alone. Both the
    // old category and the old text must be there.
    EXPECT_EQ(text_of("SELECT CONCAT_WS('|', category, content) FROM notes WHERE id = " + sid), "旧|正文");
    EXPECT_EQ(text_of("SELECT GROUP_CONCAT(category_id) FROM note_categories WHERE note_id = " + sid), links_before);
    // The row for the new category is made on the way to its link, so it has to vanish with the
    // rest of the transaction.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM categories WHERE name = '新' AND user_id = " + std::to_string(u.id)), 0);
}

// A deadlock or a lock wait time-out rolls the write's transaction back
// whole: the write starts over instead of answering 500, and one that keeps
// meeting them is refused as busy (503), never 500. The trigger's count is in
// a table that a rollback does not touch.
TEST(NoteSave, ALockConflictStartsTheSaveOverThenRefusesItAsBusy) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    struct Case {
        const char* name;
        // The underscore is needed because errno is a macro in the standard library and cannot
        // serve as a member name.
        int errno_;
        const char* fails;  // the tries that fail, as a condition on n
        int status;
        // Counts how often the trigger ran for the note, successful try included: "deadlock once"
        // fails at n = 1 and passes at n = 2, so two.
        int tries;
    } cases[] = {
        {"deadlock once", 1213, "n = 1", 200, 2},
        {"lock wait time-out once", 1205, "n = 1", 200, 2},
        {"deadlock at every try", 1213, "n >= 1", 503, 5},
    };
    exec("CREATE TABLE IF NOT EXISTS deadlock_tries (n INT NOT NULL) ENGINE=MyISAM");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Error number and tries together make the names differ: deadlock12132, deadlock12052 and
        // deadlock12135.
        auto u = app.user(std::string("deadlock") + std::to_string(c.errno_) + std::to_string(c.tries));
        auto id = stamped_note(u.id);
        auto sid = std::to_string(id);
        exec("DELETE FROM deadlock_tries");
        exec("INSERT INTO deadlock_tries VALUES (0)");
        // The counter goes up first and the condition is evaluated on the new value, so the first
        // try sees n = 1. Both errors are raised with SQLSTATE 40001, which leaves MYSQL_ERRNO as
        // the only thing that tells a deadlock from a lock wait time-out.
        exec("CREATE TRIGGER save_deadlock BEFORE UPDATE ON notes FOR EACH ROW BEGIN IF NEW.id = " + sid +
             " THEN UPDATE deadlock_tries SET n = n + 1; IF (SELECT " + c.fails + " FROM deadlock_tries) THEN SIGNAL "
             "SQLSTATE '40001' SET MYSQL_ERRNO = " + std::to_string(c.errno_) +
             ", MESSAGE_TEXT = 'Deadlock found when trying to get lock'; END IF; END IF; END");
        auto res = app.send("PUT", "/api/notes/" + sid, u, R"({"content":"after the deadlock"})");
        exec("DROP TRIGGER save_deadlock");
        EXPECT_EQ(res.status, c.status) << res.body;
        // With "n >= 1" every try fails, and the count of 5 fixes how many tries a save gets
        // before it answers 503.
        EXPECT_EQ(app.count("SELECT n FROM deadlock_tries"), c.tries);
        if (c.status == 200) {
            EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = " + sid), "after the deadlock");
            EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_versions WHERE note_id = " + sid), 1)
                << "the failed try's version went with it";
        } else {
            EXPECT_EQ(res.body, R"({"detail":"该笔记的写入正在排队，请稍后重试"})");
            EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = " + sid), "正文");
            EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_versions WHERE note_id = " + sid), 0);
        }
    }
    exec("DROP TABLE deadlock_tries");
}

TEST(NoteSave, OverlongCategoryNameRefusedBeforeAnyWrite) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("catlen");
    auto id = stamped_note(u.id);
    std::string name;
    // 65 characters, one more than the 64 named in the refusal. Each takes three bytes in UTF-8,
    // so the string is 195 bytes long.
    for (int i = 0; i < 65; ++i) name += "类";
    // The valid name "ok" comes first on purpose: a save that created categories while walking the
    // list would leave "ok" behind, and the count of categories below would be 1.
    auto res = app.send("PUT", "/api/notes/" + std::to_string(id), u,
                        R"({"content":"changed","categories":["ok",")" + name + R"("]})");
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body, R"({"detail":"分类名称不能超过 64 字符"})");
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM categories WHERE user_id = " + std::to_string(u.id)), 0);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_versions WHERE note_id = " + std::to_string(id)), 0);
    EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = " + std::to_string(id)), "正文");
}

TEST(NoteSave, TitleChangeRewritesWikiLinks) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("wiki");
    auto target = stamped_note(u.id, "Plan");
    // Only an exact title in a closed link counts. The plain link and the one with the label "see"
    // are rewritten; a longer title, a different letter case and a link without its second closing
    // bracket stay as they are.
    auto linking = test_db().insert_note(
        {.user_id = u.id, .title = "l", .content = std::string("[[Plan]] [[Plan|see]] [[Plan 2]] [[plan]] [[Plan]")});
    auto stranger = app.user("wiki_other");
    auto foreign = test_db().insert_note({.user_id = stranger.id, .title = "f", .content = std::string("[[Plan]]")});
    // The renamed note links to itself by its old title. The last expectation holds that the
    // rename leaves this text alone and rewrites other notes only.
    auto self_link = test_db().run(test_db().pool().execute(
        "UPDATE notes SET content = '[[Plan]]' WHERE id = " + std::to_string(target)));
    (void)self_link;
    auto res = app.send("PUT", "/api/notes/" + std::to_string(target), u, R"({"title":"Goal"})");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = " + std::to_string(linking)),
              "[[Goal]] [[Goal|see]] [[Plan 2]] [[plan]] [[Plan]");
    EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = " + std::to_string(foreign)), "[[Plan]]");
    EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = " + std::to_string(target)), "[[Plan]]");
}

// The links are found a page of the owner's notes at a time: notes without a
// stamp, many in one second across a page's edge, and the last note must all
// be met, and another user's note never.
TEST(NoteSave, TitleChangeRewritesLinksAcrossAWholeLibrary) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("wiki_many");
    auto other = app.user("wiki_many_other");
    auto target = stamped_note(u.id, "Atlas");
    const std::string uid = std::to_string(u.id);
    // The linking notes are the 13 multiples of 97 up to 1261 and the five listed numbers, none of
    // which is such a multiple. Notes 1 to 40 have no stamp, so note 1 is a linking note among
    // them; the other 1,260 share one second and can be told apart only by id.
    exec("INSERT INTO notes (user_id, title, content, created_at, updated_at) SELECT " + uid +
         ", CONCAT('n', seq), IF(seq % 97 = 0 OR seq IN (1, 499, 500, 501, 1300), CONCAT('see [[Atlas]] ', seq), "
         "CONCAT('plain ', seq)), NOW(), IF(seq <= 40, NULL, '2024-05-01 10:00:00') FROM seq_1_to_1300");
    exec("INSERT INTO notes (user_id, title, content, created_at, updated_at) VALUES (" + std::to_string(other.id) +
         ", 'o', '[[Atlas]]', NOW(), NOW())");
    exec("INSERT INTO notes (user_id, title, content, created_at, updated_at, deleted_at) VALUES (" + uid +
         ", 't', '[[Atlas]]', NOW(), NOW(), NOW())");
    const std::int64_t linking =
        app.count("SELECT COUNT(*) FROM notes WHERE deleted_at IS NULL AND user_id = " + uid +
                  " AND content LIKE 'see [[Atlas]]%'");
    // 13 + 5 = 18. Checking the planted number first keeps the later comparison with linking from
    // passing on a wrongly built library.
    ASSERT_EQ(linking, 18);

    auto res = app.send("PUT", "/api/notes/" + std::to_string(target), u, R"({"title":"Globe"})");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid + " AND content LIKE 'see [[Globe]]%'"),
              linking);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE deleted_at IS NULL AND user_id = " + uid +
                        " AND content LIKE '%[[Atlas]]%'"),
              0);
    // The stranger's note and the trashed one keep theirs.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE content = '[[Atlas]]' AND user_id IN (" + uid + ", " +
                        std::to_string(other.id) + ")"),
              2);
    // The other 1,282 notes must still be there with their text; a rewrite that touched the wrong
    // rows would lower this count.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid + " AND content LIKE 'plain %'"),
              1300 - linking);
}

// The rows a rename reads, counted on the one connection of a pool of its
// own (the session counters of its statements alone): the owner's notes, not
// a neighbour's library.
TEST(NoteSave, TitleChangeReadsTheOwnersNotesAlone) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("wiki_reads");
    auto neighbour = app.user("wiki_reads_other");
    auto target = stamped_note(u.id, "Orbit");
    exec("INSERT INTO notes (user_id, title, content, created_at, updated_at) SELECT " + std::to_string(u.id) +
         ", CONCAT('n', seq), IF(seq % 100 = 0, '[[Orbit]]', 'plain'), NOW(), '2024-05-01 10:00:00' + INTERVAL seq "
         "SECOND FROM seq_1_to_2000");
    exec("INSERT INTO notes (user_id, title, content, created_at, updated_at) SELECT " + std::to_string(neighbour.id) +
         ", CONCAT('n', seq), 'plain', NOW(), NOW() FROM seq_1_to_20000");
    // Refreshes the table's statistics after the bulk inserts, so the optimizer chooses its plan
    // from the real sizes of the two libraries.
    exec("ANALYZE TABLE notes");

    db::PoolOptions o;
    o.database_url = test_db().url();
    o.lazy = true;
    // Session counters belong to one connection. With a second one in the pool, a save could run
    // on a connection other than the one whose counters are read, and the difference would miss
    // its reads.
    o.max_connections = 1;
    Config config;
    config.secret->secret_key = "notes-test-secret";
    auto counted = build_test_app(std::move(config), {routers::notes_router}, open_test_pool(o));
    const std::string names =
        "'HANDLER_READ_FIRST', 'HANDLER_READ_KEY', 'HANDLER_READ_LAST', 'HANDLER_READ_NEXT', 'HANDLER_READ_PREV', "
        "'HANDLER_READ_RND', 'HANDLER_READ_RND_NEXT'";
    auto reads = [&] {
        return test_db().run(counted.process().pool.fetch_one<std::int64_t>(
            "SELECT CAST(SUM(VARIABLE_VALUE) AS SIGNED) FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME "
            "IN (" + names + ")"));
    };
    // The counters only add up, so a save's cost is the difference around it. The query that reads
    // them may be counted as well, but equally for both saves, and it drops out when the two costs
    // are subtracted.
    auto save = [&](const char* body) {
        const auto before = reads();
        auto res = counted.send("PUT", "/api/notes/" + std::to_string(target), u, body);
        EXPECT_EQ(res.status, 200) << res.body;
        return reads() - before;
    };
    // Sending the title the note already has measures a save without a rename. It has to come
    // before the real rename, and subtracting it leaves the reads that the link search and rewrite
    // add.
    const auto kept = save(R"({"title":"Orbit"})");
    const auto renamed = save(R"({"title":"Planet"})");
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE content = '[[Planet]]' AND user_id = " +
                        std::to_string(u.id)),
              20);
    // The owner's 2,000 notes, each through its index entry and its row, and
    // the 20 rewritten; far below the neighbour's 20,000.
    EXPECT_LT(renamed - kept, 6000) << "kept " << kept << ", renamed " << renamed;
}

TEST(NoteSave, EbookGuard) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("ebook");
    std::string ebook = R"({"format":"epub","sha256":")" + std::string(64, 'a') + R"(","size":10,"version":1})";
    // The properties are planted as raw JSON, which makes this an e-book note without going
    // through a save.
    auto id = test_db().insert_note({.user_id = u.id, .properties = R"({"ebook":)" + ebook + "}"});
    auto path = "/api/notes/" + std::to_string(id);
    struct Case {
        std::string body;
        int status;
    } cases[] = {
        {"{}", 200},
        {R"({"content":""})", 200},
        {R"({"content":"x"})", 409},
        {R"({"properties":{"ebook":)" + ebook + R"(,"k":"v"}})", 200},
        {R"({"properties":{}})", 409},
        {R"({"properties":{"ebook":null}})", 409},
    };
    // All cases run in order on one note. Empty content is accepted but text is refused; other
    // properties may be added as long as the ebook entry is sent along unchanged, while leaving it
    // out or setting it to null gives 409. The refused cases must leave the entry in place for the
    // next ones.
    for (const auto& c : cases) EXPECT_EQ(app.send("PUT", path, u, c.body).status, c.status) << c.body;
}

TEST(NoteSave, DemoNoteGoesToTheCallersCopy) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    // The account may be left from an earlier run, so it is looked up first and created only when
    // absent.
    auto demo = test_db().run(test_db().pool().fetch_optional<std::int64_t>(
        "SELECT id FROM users WHERE username = '__demo__'"));
    std::int64_t demo_id = demo ? *demo : test_db().insert_user({.username = "__demo__"});
    {
        // Earlier saves cached "no demonstration account".
        std::unique_lock lock(app.process().accounts->demo_user_mutex);
        // The entry is replaced under its own mutex by an empty one dated 60 seconds back, so that
        // the next save treats it as stale and looks the account up again.
        app.process().accounts->demo_user = {Process::Steady::now() - std::chrono::seconds(60), std::nullopt};
    }
    auto note = test_db().insert_note({.user_id = demo_id, .title = "demo", .content = std::string("demo text")});
    auto u = app.user("demo_user");
    auto path = "/api/notes/" + std::to_string(note);
    // The copy path checks properties like every other save.
    auto bad = app.send("PUT", path, u, R"({"properties":{"k":{"deep":1}}})");
    EXPECT_EQ(bad.status, 422);
    // The refusal has to come before the copy is made, otherwise a rejected request would leave
    // the caller with a note.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 0);
    auto first = app.send("PUT", path, u, R"({"content":"mine","categories":[]})");
    ASSERT_EQ(first.status, 200) << first.body;
    // The comma after the number keeps a longer id with the same leading digits from matching. The
    // answer must carry the copy's id and not the one in the path.
    EXPECT_EQ(first.body.find("\"id\":" + std::to_string(note) + ","), std::string::npos);
    EXPECT_NE(first.body.find(R"("category":"默认分类")"), std::string::npos);
    // An explicit empty list is respected: the copy shows the default category by name yet has no
    // category link, unlike the copy made further down.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_categories nc JOIN notes n ON n.id = nc.note_id WHERE n.user_id = " +
                        std::to_string(u.id)),
              0);
    // The path still names the demonstration note. The caller's existing copy is found and used,
    // so the count stays at one and no second copy appears.
    auto second = app.send("PUT", path, u, R"({"content":"mine again"})");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 1);
    EXPECT_EQ(text_of("SELECT content FROM notes WHERE id = " + std::to_string(note)), "demo text");

    // Neither the body nor the demonstration note names a category: the copy
    // is linked to the default one.
    auto other = app.user("demo_user_default");
    auto copied = app.send("PUT", path, other, R"({"content":"plain"})");
    ASSERT_EQ(copied.status, 200) << copied.body;
    EXPECT_NE(copied.body.find(R"("category":"默认分类")"), std::string::npos);
    EXPECT_NE(copied.body.find(R"("categories":[{"name":"默认分类",)"), std::string::npos) << copied.body;
    EXPECT_EQ(text_of("SELECT c.name FROM note_categories nc JOIN categories c ON c.id = nc.category_id JOIN notes n ON "
                      "n.id = nc.note_id WHERE n.user_id = " +
                      std::to_string(other.id)),
              "默认分类");
}

}  // namespace
}  // namespace pagelark::test
