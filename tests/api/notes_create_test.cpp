/*
 * Sends note-creating requests through test apps and checks both the answer and the rows left in
 * the test database. The first tests cover refused bodies, defaults and repeated client references
 * on notes_app(). The later ones run on whole_app(), where Held keeps a database row or range
 * locked, create_waits() reports that a create has reached that lock, and pull() shows what a
 * syncing device would receive; letting go of Held lets the create finish. creators() supplies the
 * routes that the parameterised test puts through the same steps. The apps and the database are
 * shared between tests, so counts of notes are tied to the user a test has taken.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "routers/attachments_diagram_trash.hpp"
#include "routers/notes.hpp"
#include "routers/sharing.hpp"
#include "routers/sharing_precheck.hpp"
#include "routers/sync.hpp"
#include "routers/web_capture_saver.hpp"
#include "secret_settings.hpp"
#include "services/notes/note_settings.hpp"
#include "support/http_client.hpp"
#include "support/notes_app.hpp"

namespace pagelark::test {
namespace {

// Counts copies of `s`, not bytes: repeat("字", 201) is 201 characters but 603 bytes in UTF-8. The
// title limit can therefore be tested in characters. A count of zero or less gives an empty
// string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Cuts the text between the first `"id":` and the next comma, so `{"id":42,"title":...` starts at
// offset 6 and gives `42`. The number stays text because callers paste it into SQL or compare it.
// The body must be a created note's answer, with its own id ahead of any nested one.
std::string note_id_of(const std::string& body) {
    auto at = body.find("\"id\":") + 5;
    return body.substr(at, body.find(',', at) - at);
}

// Each over-long field is exactly one past its limit, such as 201 for 200 or 256 for 255, so a
// limit that is off by one shows up here.
TEST(NoteCreate, Refusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("create_bad");
    // `detail` serves twice: as the message expected in the answer and as the label printed when a
    // case fails. The third case breaks both the title and the tags limit and expects the title's
    // message, which pins down the order of the checks.
    struct Case {
        std::string body;
        std::string detail;
    } cases[] = {
        {R"({"title":""})", "标题长度需在 1~200 字符之间"},
        {R"({"title":")" + repeat("字", 201) + R"("})", "标题长度需在 1~200 字符之间"},
        {R"({"title":")" + repeat("字", 201) + R"(","tags":")" + repeat("t", 300) + R"("})", "标题长度需在 1~200 字符之间"},
        {R"({"title":"t","content":")" + repeat("a", 300001) + R"("})", "正文超过 300000 字上限"},
        {R"({"title":"t","tags":")" + repeat("t", 256) + R"("})", "tags 不能超过 255 字符"},
        {R"({"title":"t","icon":")" + repeat("i", 33) + R"("})", "icon 不能超过 32 字符"},
        {R"({"title":"t","source_url":")" + repeat("u", 769) + R"("})", "source_url 不能超过 768 字符"},
        {R"({"title":"t","client_ref":")" + repeat("c", 37) + R"("})", "client_ref 不能超过 36 字符"},
        {R"({"title":"t","properties":[1]})", "properties 必须是对象"},
        {R"({"title":"t","properties":{"a":{"b":1}}})", "properties 值只能是 标量/字符串数组"},
        {R"({"title":"t","properties":{"ebook":{"version":1,"format":"EPUB","sha256":"x","size":1}}})",
         "Invalid ebook metadata"},
    };
    // Taken before the loop and compared after it, so a refusal that still stored a note would
    // fail the test even if its answer looked right.
    auto before = app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id));
    for (const auto& c : cases) {
        auto res = app.send("POST", "/api/notes", u, c.body);
        EXPECT_EQ(res.status, 422) << c.detail;
        // Compares the whole body, so the answer must hold this one message and nothing beside it.
        EXPECT_EQ(res.body, "{\"detail\":\"" + c.detail + "\"}");
    }
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), before);
    // The body reader's own refusals.
    EXPECT_EQ(app.send("POST", "/api/notes", u, R"({"content":"x"})").status, 422);
    // A body that parses but has the wrong shape, here a fraction for an integer, is 422; text
    // that is not complete JSON, as in the next case, is 400.
    EXPECT_EQ(app.send("POST", "/api/notes", u, R"({"title":"t","importance":2.5})").status, 422);
    EXPECT_EQ(app.send("POST", "/api/notes", u, "{").status, 400);
}

TEST(NoteCreate, ArrayBodyAndRepeatedMembers) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("create_forms");
    // A body may also be an array, read by position. This one gives seven of the 13 elements and
    // is accepted, so the trailing ones may be left out; the empty array further down is refused.
    auto res = app.send("POST", "/api/notes", u, R"(["数组", "正文", "工作", null, "a,b", true, 2])");
    ASSERT_EQ(res.status, 201) << res.body;
    // Reads the stored row rather than the answer, which shows that each position reached its own
    // column and that `true` is stored as 1.
    auto row = test_db().run(test_db().pool().fetch_one<std::tuple<std::string, std::string, std::string, std::string, int, int>>(
        "SELECT title, content, category, tags, is_pinned, importance FROM notes WHERE id = " + note_id_of(res.body)));
    EXPECT_EQ(row, std::make_tuple(std::string("数组"), std::string("正文"), std::string("工作"), std::string("a,b"), 1, 2));

    // The columns in these messages are where the reader stopped. The repeated `title` key covers
    // columns 28 to 34, so its error names 34, the closing quote; `null` after the bracket covers
    // 2 to 5, so its error names 5. A change to a body moves its number.
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    auto before = app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id));
    struct Case {
        std::string body;
        int status;
        std::string text;
    } cases[] = {
        {R"({"title":"a","content":"x","title":"b"})", 422, data + "duplicate field `title` at line 1 column 34"},
        {"[]", 422, data + "invalid length 0, expected struct NoteCreateIn with 13 elements at line 1 column 2"},
        {R"([null])", 422, data + "[0]: invalid type: null, expected a string at line 1 column 5"},
    };
    for (const auto& c : cases) {
        auto r = app.send("POST", "/api/notes", u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.text);
    }
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), before);
}

// Odd values are replaced here, not refused: importance 7 becomes 3 and the read status `Done`
// becomes empty. The blank title is kept as it was sent.
TEST(NoteCreate, DefaultsAndNormalisation) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("create");
    auto res = app.send("POST", "/api/notes", u,
                        R"({"title":"   ","importance":7,"read_status":"Done","origin":"clip","icon":"","source_url":"","properties":{}})");
    ASSERT_EQ(res.status, 201) << res.body;
    auto id = note_id_of(res.body);
    // Empty values do not all end up alike: an empty icon and empty properties are stored as NULL,
    // while an empty source_url stays an empty string. The optional types in the tuple keep the
    // two apart.
    auto row = test_db().run(test_db().pool().fetch_one<std::tuple<std::string, std::string, int, std::optional<std::string>,
                                                                   std::optional<std::string>, std::optional<std::string>, std::string>>(
        "SELECT title, category, importance, icon, properties, source_url, read_status FROM notes WHERE id = " + id));
    EXPECT_EQ(row, std::make_tuple(std::string("   "), std::string("默认分类"), 3, std::optional<std::string>(),
                                   std::optional<std::string>(), std::optional<std::string>(""), std::string()));
    EXPECT_NE(res.body.find(R"("categories":[{"name":"默认分类","color":"#6c757d"}])"), std::string::npos);

    // categories given (blank only) wins over category; names are cut to 64.
    auto blanks = app.send("POST", "/api/notes", u, R"({"title":"b","categories":[" ",""],"category":"工作"})");
    EXPECT_NE(blanks.body.find(R"("category":"默认分类")"), std::string::npos);
    std::string long_name = repeat("名", 70);
    // Shows that trimming comes before cutting. The name is two spaces, 70 characters and two
    // spaces; cutting to 64 first would leave only 62 of the characters, and the expected answer
    // has 64.
    auto cut = app.send("POST", "/api/notes", u, R"({"title":"c","category":"  )" + long_name + R"(  "})");
    EXPECT_NE(cut.body.find("\"category\":\"" + repeat("名", 64) + "\""), std::string::npos);
    auto dup = app.send("POST", "/api/notes", u, R"({"title":"d","categories":["学习"," 学习 ","Work"]})");
    // Names are compared after trimming, so `学习` and ` 学习 ` are one category, and three names make
    // two links.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_categories WHERE note_id = " + note_id_of(dup.body)), 2);
    EXPECT_NE(dup.body.find(R"({"name":"学习","color":"#34C759"})"), std::string::npos);
}

// The reference, not the rest of the body, decides whether a create is a retry, and a retry is
// answered 201 like the first create, so a client need not tell them apart.
TEST(NoteCreate, ClientRefRetryReturnsTheFirstNoteEvenTrashed) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("retry");
    std::string body = R"({"title":"once","client_ref":"ref-1"})";
    auto first = app.send("POST", "/api/notes", u, body);
    auto second = app.send("POST", "/api/notes", u, body);
    EXPECT_EQ(second.status, 201);
    EXPECT_EQ(note_id_of(first.body), note_id_of(second.body));
    // Moves the note to the trash directly in the database, so that the third create meets a
    // trashed note under its reference.
    test_db().run(test_db().pool().execute("UPDATE notes SET deleted_at = NOW() WHERE id = " + note_id_of(first.body)));
    auto third = app.send("POST", "/api/notes", u, body);
    EXPECT_EQ(note_id_of(third.body), note_id_of(first.body));
    // The quote after the colon matters: it matches a date string and not `null`, so the answer
    // must show that the note is in the trash.
    EXPECT_NE(third.body.find("\"deleted_at\":\""), std::string::npos);
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 1);
    // An empty reference never de-duplicates.
    app.send("POST", "/api/notes", u, R"({"title":"e","client_ref":""})");
    app.send("POST", "/api/notes", u, R"({"title":"e","client_ref":""})");
    // One note from the three tries with `ref-1`, plus one for each of the two creates with an
    // empty reference.
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 3);
}

// A client that sends its create again while the first try still runs: the
// tries of one reference take turns, so they make one note, and each answer
// is 201 with that note as it was made.
TEST(NoteCreate, SimultaneousCreatesWithOneReferenceMakeOneNote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("retry_at_once");
    // Every round takes a new reference, so its tries race to make a note instead of finding the
    // one from the round before.
    for (int round = 0; round < 5; ++round) {
        const std::string body = R"({"title":"at once","categories":["学习","Work"],"client_ref":"ref-)" +
                                 std::to_string(round) + "\"}";
        // Sized before the threads start, so each thread writes to its own element and the vector
        // never moves them. The joins come before the answers are read and before `body`, which
        // the threads hold by reference, goes out of scope.
        std::vector<TestResponse> answers(8);
        std::vector<std::thread> tries;
        for (auto& answer : answers) tries.emplace_back([&] { answer = app.send("POST", "/api/notes", u, body); });
        for (auto& t : tries) t.join();
        EXPECT_EQ(app.count("SELECT COUNT(*) FROM notes WHERE client_ref = 'ref-" + std::to_string(round) +
                            "' AND user_id = " + std::to_string(u.id)),
                  1)
            << "round " << round;
        for (const auto& answer : answers) {
            EXPECT_EQ(answer.status, 201) << answer.body;
            // Compares whole bodies and not just ids, so a try that answered before the categories
            // were linked would differ from the others.
            EXPECT_EQ(answer.body, answers.front().body);
        }
    }
}


// Creates, the sync pull beside them, and a write wait short enough to pass
// in a test.
constexpr std::chrono::seconds kWriteWait{4};

// Built on the first call and never deleted, so all callers share one app until the process ends.
// It is apart from notes_app() because the write wait is set in the config the app is built from,
// and because creators() and pull() need the routes of the other routers.
TestApp& whole_app() {
    static TestApp* a = [] {
        Config config;
        config.secret->secret_key = "notes-whole-secret";
        config.notes->note_write_wait_secs = kWriteWait.count();
        return new TestApp(
            build_test_app(std::move(config), {routers::notes_router, routers::sync_router,
                                               routers::sharing_router, routers::sharing_precheck_router,
                                               routers::web_capture_saver_router,
                                               routers::attachments_diagram_trash_router}));
    }();
    return *a;
}

// Runs on a connection from the pool, not on the one a Held keeps for its transaction, so it does
// not see rows that Held has inserted but not committed. The statement must return a row.
std::int64_t scalar(const std::string& sql) { return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql)); }

// Whether a statement of another connection on (note_)categories has waited
// a while: the create has come to the held row.
bool create_waits(std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < until) {
        if (scalar("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND ID <> "
                   "CONNECTION_ID() AND INFO LIKE '%categories%' AND TIME_MS > 300") > 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A device's pull since `since` (empty: all): its cursor, and the category
// names of the note titled `title` when the pull carries it.
struct Pulled {
    std::string cursor;
    // No value means the pull did not carry the note; an empty list means it came without
    // categories. The one-write test needs the difference, since a note that arrives without its
    // links is the failure it looks for.
    std::optional<std::vector<std::string>> categories;
};
// An empty `since` sends `{}` and so asks for everything. The returned cursor is meant to be
// passed to the next call, which makes a chain of calls act as one device. Titles must be unique
// for the user, as a later note with the same title replaces the categories found before.
Pulled pull(const TestUser& u, const std::string& since, const std::string& title) {
    auto res = whole_app().send("POST", "/api/sync/pull", u, since.empty() ? "{}" : R"({"since":")" + since + "\"}");
    EXPECT_EQ(res.status, 200) << res.body;
    auto doc = boost::json::parse(res.body).as_object();
    Pulled out{std::string(doc.at("server_time").as_string()), std::nullopt};
    for (const auto& n : doc.at("notes").as_array()) {
        if (n.at("title").as_string() != title) continue;
        std::vector<std::string> names;
        for (const auto& c : n.at("categories").as_array()) names.emplace_back(c.at("name").as_string());
        out.categories = std::move(names);
    }
    return out;
}

// A row a transaction of the test holds while a create runs: the index range
// where the create's category link goes in, or the category row it makes.
class Held {
public:
    enum Kind { link_range, category_row };
    Held(Kind kind, std::int64_t user, const std::string& category) : tx_(test_db().run(test_db().pool().begin())) {
        // The category must already be committed, because its id is looked up on another
        // connection. The locking read then covers the place in the index where a link to that
        // category would go, even when no link exists yet, so another transaction's insert there
        // has to wait.
        if (kind == link_range) {
            auto id = scalar("SELECT id FROM categories WHERE user_id = " + std::to_string(user) + " AND name = '" +
                             category + "'");
            test_db().run(tx_->fetch_all<std::int64_t>(
                "SELECT note_id FROM note_categories WHERE category_id = ? FOR UPDATE", id));
        } else {
            // Inserts the same user and name as the create will, and leaves the row uncommitted,
            // so the create's own insert has to wait for the outcome. The category must not exist
            // beforehand.
            test_db().run(tx_->execute(
                "INSERT INTO categories (user_id, name, color, kind) VALUES (?, ?, '#123456', 'folder')", user,
                category));
        }
    }
    ~Held() { release(); }
    void release() {
        // Rolls back and never commits, so a held category row vanishes and the waiting create
        // makes its own. Clearing `tx_` makes a second call do nothing, which is why the
        // destructor can follow an explicit release().
        if (tx_) test_db().run(tx_->rollback());
        tx_.reset();
    }

private:
    std::optional<db::Transaction> tx_;
};

// The creators of a note with category links: each makes one of `u` in
// `category` (the one it links when it takes none), titled `made`, and
// answers `status`.
struct Creator {
    std::string name;
    int status;
    std::function<TestResponse(const TestUser& u, const std::string& category, const std::string& made)> create;
    // What the test locks and later expects on the note. Creators whose route takes no category
    // ignore the argument and set this to `默认分类`, the one their note ends up in; the lock would
    // otherwise sit on a category they never touch.
    std::string category = "LR";
};

// Looks the user up before inserting, so repeated calls share one `__demo__` account.
std::int64_t demo_user() {
    auto found = test_db().run(
        test_db().pool().fetch_optional<std::int64_t>("SELECT id FROM users WHERE username = '__demo__'"));
    return found ? *found : test_db().insert_user({.username = "__demo__"});
}

std::vector<Creator> creators() {
    return {
        {"create", 201,
         [](const TestUser& u, const std::string& category, const std::string& made) {
             // The reference is built from the title, so the retry after a refusal repeats the
             // same reference and must still make the note.
             return whole_app().send("POST", "/api/notes", u,
                                     R"({"title":")" + made + R"(","categories":[")" + category +
                                         R"("],"client_ref":"ref-)" + made + "\"}");
         }},
        {"sanitize copy", 201,
         [](const TestUser& u, const std::string& category, const std::string& made) {
             // The copy is titled after its source.
             const std::string source = made.substr(0, made.size() - std::string("（分享副本）").size());
             // Removes the suffix by its length in bytes, so `made1（分享副本）` gives the source title
             // `made1`. `made` must end in that suffix, which made_title() sees to.
             auto id = test_db().insert_note({.user_id = u.id, .title = source, .category = category});
             return whole_app().send("POST", "/api/notes/" + std::to_string(id) + "/share/sanitize-copy", u);
         }},
        {"saver", 201,
         [](const TestUser& u, const std::string& category, const std::string& made) {
             return whole_app().send("POST", "/api/saver/notes", u,
                                     R"({"title":")" + made + R"(","categories":[")" + category + R"("]})");
         }},
        {"share save", 201,
         [](const TestUser& u, const std::string&, const std::string& made) {
             // The shared note belongs to a second user, so a note with this title under `u` can
             // only come from the save.
             auto sharer = whole_app().user("sharer");
             auto id = test_db().insert_note({.user_id = sharer.id, .title = made});
             auto shared = whole_app().send("POST", "/api/notes/" + std::to_string(id) + "/share", sharer);
             EXPECT_EQ(shared.status, 201) << shared.body;
             auto token = std::string(boost::json::parse(shared.body).at("token").as_string());
             return whole_app().send("POST", "/api/shares/" + token + "/save", u);
         },
         "默认分类"},
        {"diagram restore", 200,
         [](const TestUser& u, const std::string&, const std::string& made) {
             // The item has to be in the trash before it can be restored; the restore is the
             // request that makes the note and meets the lock.
             auto item = whole_app().send("POST", "/api/diagram-trash", u,
                                          R"({"kind":"mindmap","title":")" + made + R"(","fence_block":"M"})");
             EXPECT_EQ(item.status, 200) << item.body;
             auto id = boost::json::parse(item.body).at("id").as_int64();
             return whole_app().send("POST", "/api/diagram-trash/" + std::to_string(id) + "/restore", u);
         },
         "默认分类"},
        {"demo copy", 200,
         [](const TestUser& u, const std::string& category, const std::string& made) {
             // The source belongs to the demo user and the edit is sent by `u`. The test then
             // expects a note with this title under `u`, so the edit must have made a copy. Only
             // categories are sent, and the title comes from the source.
             auto id = test_db().insert_note({.user_id = demo_user(), .title = made});
             return whole_app().send("PUT", "/api/notes/" + std::to_string(id), u,
                                     R"({"categories":[")" + category + R"("]})");
         }},
    };
}

// The number keeps the note made under a short hold apart from the one first refused, so pulls and
// counts by title find the right one.
std::string made_title(const Creator& creator, int n) {
    std::string title = "made" + std::to_string(n);
    return creator.name == "sanitize copy" ? title + "（分享副本）" : title;
}

class NoteCreateWhole : public ::testing::TestWithParam<Creator> {};

// A create whose link or category waits for another transaction is one
// write: a device that pulls meanwhile gets nothing of it, and its next pull
// the note with its categories; past the write wait it is refused with
// nothing committed, and a retry makes it whole.
TEST_P(NoteCreateWhole, NoteAndItsLinksAreOneWrite) {
    PAGELARK_REQUIRE_TEST_DB();
    const Creator& creator = GetParam();
    int n = 0;
    for (auto kind : {Held::link_range, Held::category_row}) {
        const std::string what = creator.name + (kind == Held::link_range ? ", link range" : ", category row");
        const std::string& category = creator.category;
        auto u = whole_app().user("whole");
        // The two kinds need opposite starts: the link range needs a committed category to look
        // up, while the category row needs the name to be free so that the create has to insert
        // it.
        if (kind == Held::link_range)
            test_db().run(test_db().pool().execute(
                "INSERT INTO categories (user_id, name, color, kind) VALUES (?, ?, '#AA96DA', 'folder')", u.id,
                category));

        // Held for less than the wait.
        const std::string made = made_title(creator, ++n);
        // Fixes the device's cursor before the create begins, so the note counts as new for the
        // pulls that follow.
        auto first = pull(u, "", made);
        std::optional<Held> held;
        held.emplace(kind, u.id, category);
        // The later sleep is measured from here: 2.2 s after the start is past the stamping moment
        // yet inside the 4 s write wait, so the create can still succeed once the lock goes.
        const auto started = std::chrono::steady_clock::now();
        auto answer = std::async(std::launch::async, [&] { return creator.create(u, category, made); });
        // Without this check the pull might run before the create had reached the lock, and the
        // test would prove nothing about a half-done write.
        EXPECT_TRUE(create_waits(std::chrono::seconds(10))) << what;
        // Long enough that a note stamped when the create began lies
        // behind the cursor of a pull now.
        std::this_thread::sleep_until(started + std::chrono::milliseconds(2200));
        auto meanwhile = pull(u, first.cursor, made);
        held.reset();
        auto res = answer.get();
        EXPECT_EQ(res.status, creator.status) << what << ": " << res.body;
        auto next = pull(u, meanwhile.cursor, made);
        // Works out what the device is left with: the later pull wins if it carries the note,
        // otherwise the earlier one stands. If the note had shown up early without its link and
        // then been skipped, this would be an empty list and the next check would fail.
        auto kept = next.categories ? next.categories : meanwhile.categories;
        EXPECT_EQ(kept, std::optional(std::vector<std::string>{category})) << what;

        // Held past the wait.
        const std::string refused = made_title(creator, ++n);
        // A new user, so the counts below see nothing from the create that succeeded.
        auto v = whole_app().user("whole");
        if (kind == Held::link_range)
            test_db().run(test_db().pool().execute(
                "INSERT INTO categories (user_id, name, color, kind) VALUES (?, ?, '#AA96DA', 'folder')", v.id,
                category));
        held.emplace(kind, v.id, category);
        answer = std::async(std::launch::async, [&] { return creator.create(v, category, refused); });
        // Let go soon after the wait, so that a create that waits longer ends too.
        answer.wait_for(kWriteWait + std::chrono::seconds(2));
        held.reset();
        res = answer.get();
        EXPECT_EQ(res.status, 503) << what << ": " << res.body;
        EXPECT_EQ(res.body, R"({"detail":"该笔记的写入正在排队，请稍后重试"})") << what;
        const std::string of_v = " WHERE user_id = " + std::to_string(v.id);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes" + of_v + " AND title = '" + refused + "'"), 0) << what;
        // The link range case keeps the one category the test inserted itself. In the other case
        // zero shows that the refused create left no category behind, not just no note.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM categories" + of_v), kind == Held::link_range ? 1 : 0) << what;
        res = creator.create(v, category, refused);
        EXPECT_EQ(res.status, creator.status) << what << ": " << res.body;
        // Counts joined rows, so 1 means one note with one link to the category: a missing link
        // would give 0, and a second note or link would give 2.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes n JOIN note_categories nc ON nc.note_id = n.id JOIN "
                         "categories c ON c.id = nc.category_id WHERE n.user_id = " +
                         std::to_string(v.id) + " AND n.title = '" + refused + "' AND c.name = '" + category + "'"),
                  1)
            << what;
    }
}

// creators() is called before any test runs, so it may only build the list; its lambdas touch the
// database when a test calls them.
INSTANTIATE_TEST_SUITE_P(Creators, NoteCreateWhole, ::testing::ValuesIn(creators()),
                         [](const ::testing::TestParamInfo<Creator>& info) {
                             std::string name = info.param.name;
                             // GoogleTest does not accept spaces in parameter names, so `sanitize
                             // copy` becomes `sanitize_copy`. The names must stay distinct after
                             // this.
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// A create by client reference that waits for that reference's turn (a first
// try of it still in its write) keeps waiting when its client has gone: its
// request arrived whole, so it runs to its end and finds the first try's
// note, which stays the reference's one note.
TEST(NoteCreateByRef, AWaitForTheReferenceGoesOnWhenTheClientLeaves) {
    PAGELARK_REQUIRE_TEST_DB();
    using namespace std::chrono_literals;
    using Body = std::function<std::string(const std::string& ref, const std::string& title, const std::string& category)>;
    const Body note = [](const std::string& ref, const std::string& title, const std::string& category) {
        return R"({"title":")" + title + R"(","categories":[")" + category + R"("],"client_ref":")" + ref + "\"}";
    };
    // A push carries the reference as `ref` inside a list of notes, where the other two routes
    // take `client_ref` at the top level.
    const Body pushed = [](const std::string& ref, const std::string& title, const std::string& category) {
        return R"({"notes":[{"ref":")" + ref + R"(","title":")" + title + R"(","categories":[")" + category +
               R"("]}],"categories":[]})";
    };
    struct Case {
        const char* name;
        const char* path;
        Body body;
        int status;
    } cases[] = {
        {"create", "/api/notes", note, 201},
        {"saver", "/api/saver/notes", note, 201},
        {"push", "/api/sync/push", pushed, 200},
    };
    for (const auto& c : cases) {
        auto u = whole_app().user("ref_gone");
        // Builds the request by hand, including the bearer token, because the event that stands
        // for the client leaving has to be put on the built request before the router gets it.
        // Tries made with nullptr have no such event.
        auto send = [&](const std::string& ref, const std::string& title, const std::string& category,
                        std::shared_ptr<Event> gone) {
            TestRequest req("POST", c.path);
            req.json(c.body(ref, title, category));
            req.header("authorization", "Bearer " + u.token);
            http::Request built = req.build();
            built.client_gone = std::move(gone);
            return test::call(whole_app().router, std::move(built));
        };
        // Measures how long an unhindered try takes on this machine, as a yardstick for the wait
        // further down. It uses its own reference and the category `solo`, so it makes a separate
        // note and leaves `LR` free for the lock.
        const auto started = std::chrono::steady_clock::now();
        auto alone = send("ref-alone", "alone", "solo", nullptr);
        const auto alone_took = std::chrono::steady_clock::now() - started;
        ASSERT_EQ(alone.status, c.status) << c.name << ": " << alone.body;

        // The first try waits in its write for the category it makes.
        std::optional<Held> held;
        held.emplace(Held::category_row, u.id, "LR");
        auto first = std::async(std::launch::async, [&] { return send("ref-r", "first", "LR", nullptr); });
        EXPECT_TRUE(create_waits(10s)) << c.name;
        auto gone = std::make_shared<Event>();
        auto second = std::async(std::launch::async, [&] { return send("ref-r", "second", "LR", gone); });
        // No answer within 300 ms means the second try is queued behind the first. Only then is
        // its client made to leave, so the event arrives during the wait.
        EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout) << c.name << ": answered beside the first try";
        gone->set();
        // Allows the time of a full unhindered try plus 300 ms: a try that dropped out of the
        // queue on the event would have answered by then.
        EXPECT_EQ(second.wait_for(alone_took + 300ms), std::future_status::timeout)
            << c.name << ": gave up its place when its client left";
        // Has to come before the two get() calls, since both tries wait on this lock, the second
        // by way of the first, and would otherwise run into the write wait.
        held.reset();
        auto res = second.get();
        EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
        auto made = first.get();
        EXPECT_EQ(made.status, c.status) << c.name << ": " << made.body;
        // A create answers the first try's note; a push is an edit of the
        // reference's note, so the later one's title is the note's.
        const std::string kept = std::string_view(c.name) == "push" ? "second" : "first";
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE client_ref = 'ref-r' AND title = '" + kept +
                         "' AND user_id = " + std::to_string(u.id)),
                  1)
            << c.name;
        // Two notes: the one made by the timing try and the one shared by both tries of `ref-r`.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 2) << c.name;
    }
}

// A create queued on its reference's turn and its own write share one write
// wait: refused about when a create alone that waits out that wait is, not
// after the turn's wait and then a whole wait of its own.
TEST(NoteCreateByRef, ATryQueuedOnItsReferenceKeepsToOneWriteWait) {
    PAGELARK_REQUIRE_TEST_DB();
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    auto u = whole_app().user("ref_one_wait");
    auto create = [&](const std::string& ref) {
        return whole_app().send("POST", "/api/notes", u,
                                R"({"title":"waits","categories":["LR"],"client_ref":")" + ref + "\"}");
    };
    // Each waits in its write for the category row held here.
    Held held(Held::category_row, u.id, "LR");
    const auto started = Clock::now();
    // Waits out the whole write wait on the held row and is refused, which gives the real cost of
    // one wait, about 4 s, to measure the queued try against.
    auto alone = create("ref-alone");
    const auto alone_took = Clock::now() - started;
    ASSERT_EQ(alone.status, 503) << alone.body;

    auto first = std::async(std::launch::async, [&] { return create("ref-q"); });
    EXPECT_TRUE(create_waits(10s));
    // Read only after the first try is known to be waiting in its write, so the second is sure to
    // find the reference's turn taken.
    const auto queued = Clock::now();
    auto second = create("ref-q");
    const auto second_took = Clock::now() - queued;
    EXPECT_EQ(first.get().status, 503);
    EXPECT_EQ(second.status, 503) << second.body;
    // With a wait of about 4 s the bound is about 6 s. A try that spent some 3.7 s on the turn and
    // then a fresh 4 s on its write would take about 7.7 s and fail here, while the 2 s of slack
    // absorbs a slow machine.
    EXPECT_LE(second_took, alone_took + 2s)
        << "queued " << std::chrono::duration<double>(second_took).count() << " s, alone "
        << std::chrono::duration<double>(alone_took).count() << " s";
    held.release();
    // Covers all three tries, the lone one and the two with `ref-q`: each was refused, so none may
    // have left a note.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 0);
}

}  // namespace
}  // namespace pagelark::test
