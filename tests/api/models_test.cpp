/*
 * Checks how database rows become records, how records become the values the API sends, and how
 * those become JSON text. Most cases insert rows through the shared test database, read them back
 * into a typed row, convert that row and compare the exact bytes. Typed rows keep NULL for many
 * columns; the conversion to the outgoing form then fills in defaults. Notes have two key orders,
 * declared and sorted, and the direct writers and the generic value path must agree on them. The
 * last two tests use no fixture and work on values built in memory.
 */
#include <gtest/gtest.h>

#include <string>

#include "db/models.hpp"
#include "db/pool.hpp"
#include "services/wordbook/word_cards.hpp"
#include "support/test_db.hpp"

namespace pagelark::db {
namespace {

using test::test_db;

// The fixture borrows the shared test database and lets coroutine queries be called like plain
// functions. The tests filter their users, notes and sources by ids they have just created, so
// rows left by other tests do not disturb the results.
class Models : public ::testing::Test {
protected:
    void SetUp() override {
        // Must stay ahead of the next line: db_ may be set only once the macro has let the test go
        // on.
        PAGELARK_REQUIRE_TEST_DB();
        db_ = &test_db();
    }
    // Blocks the test thread until the task ends. An error inside the task comes out of this call,
    // which is what lets the tests catch DbError around run(). The task is taken by value and
    // moved on, so it can be awaited only once.
    template <class T>
    T run(Task<T> t) {
        return sync_wait(std::move(t));
    }
    Pool& pool() { return db_->pool(); }
    // Not owned: it points at the object behind test_db(). It is null until SetUp has run, so
    // pool() must not be called earlier, for example from a constructor.
    test::TestDb* db_ = nullptr;
};

TEST_F(Models, UserRowAndItsJsonForm) {
    auto name = db_->unique_name("alice");
    auto id = db_->insert_user({.username = name, .nickname = "小艾", .email = "a@example.com",
                                .points = 12, .bio = "line\n\"quoted\"", .token_version = 3});
    // The creation time is set to a fixed moment so that the JSON below can be compared as a
    // whole. The 2 is there to show that the flag is read as non-zero and not as equal to 1.
    run(pool().execute(
        "UPDATE users SET email_verified = 2, created_at = '2024-05-01 18:30:05' WHERE id = ?", id));
    auto row = run(pool().fetch_one<UserRow>(
        std::string("SELECT ") + std::string(db::kUserColumns) + " FROM users WHERE id = ?", id));
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(row.username, name);
    EXPECT_TRUE(row.email_verified);  // 2 reads as true
    EXPECT_EQ(row.token_version, 3);
    // The insert gave no avatar, and the NULL stays distinct from an empty text. It reappears as
    // null in the JSON.
    EXPECT_EQ(row.avatar_url, std::nullopt);
    EXPECT_EQ(row.totp_secret, std::nullopt);

    // The second argument is the administrator's user name. is_admin is worked out by comparing it
    // with the row's user name; it is not a stored column.
    auto out = user_out_from_row(row, name);
    EXPECT_TRUE(out.is_admin);
    // Pins the key order, the escaping of the line break and quotes in bio, and the change of the
    // space in the timestamp to a T. The password hash, the TOTP secret and the token version are
    // in the row but must not show up here; a new key in the output breaks this comparison.
    EXPECT_EQ(user_out_json(out),
              "{\"id\":" + std::to_string(id) + ",\"username\":\"" + name +
                  "\",\"nickname\":\"小艾\",\"avatar_url\":null,\"email\":\"a@example.com\","
                  "\"email_verified\":true,\"is_admin\":true,\"points\":12,"
                  "\"bio\":\"line\\n\\\"quoted\\\"\",\"totp_enabled\":false,"
                  "\"created_at\":\"2024-05-01T18:30:05\"}");
    // The administrator name is compared byte for byte.
    std::string upper = name;
    // Only the case of the first letter changes, so a comparison that ignored case would still
    // report an administrator.
    upper[0] = 'A';
    EXPECT_FALSE(user_out_from_row(row, upper).is_admin);
}

TEST_F(Models, ReadersTakeColumnsByNameAndFailOnMissingOnes) {
    auto uid = db_->insert_user({});
    // The columns come in a shuffled order with one the record does not know. A reader that went
    // by position would put updated_at into id; a column that is not needed must be ignored.
    auto row = run(pool().fetch_one<UserRow>(
        "SELECT updated_at, created_at, token_version, totp_enabled, totp_secret, bio, invited_by, "
        "invite_code, points, email_verified, email, avatar_url, password_hash, nickname, "
        "username, id, 'extra' AS extra FROM users WHERE id = ?",
        uid));
    EXPECT_EQ(row.id, uid);
    // EXPECT_THROW could not look at the message, hence the explicit try and catch. FAIL() does
    // not throw, it records the failure and returns, so the handler below cannot swallow it.
    try {
        // id and username are present, so the error has to name nickname, not merely say that
        // something is missing.
        run(pool().fetch_all<UserRow>("SELECT id, username FROM users WHERE id = ?", uid));
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_NE(std::string(e.what()).find("no column named \"nickname\""), std::string::npos)
            << e.what();
    }
    // A NULL where text is required reads as the empty text.
    auto nameless = run(pool().fetch_one<UserRow>(
        "SELECT id, NULL AS username, nickname, password_hash, avatar_url, email, email_verified, "
        "points, invite_code, invited_by, bio, totp_secret, totp_enabled, token_version, "
        "created_at, updated_at FROM users WHERE id = ?",
        uid));
    EXPECT_EQ(nameless.username, "");
    // ...but a NULL integer still fails the read.
    EXPECT_THROW(run(pool().fetch_one<UserRow>(
                     "SELECT id, username, nickname, password_hash, avatar_url, email, "
                     "email_verified, NULL AS points, invite_code, invited_by, bio, totp_secret, "
                     "totp_enabled, token_version, created_at, updated_at FROM users WHERE id = ?",
                     uid)),
                 DbError);
}

TEST_F(Models, NoteWithNullsBecomesItsDefaults) {
    auto uid = db_->insert_user({});
    // The nullopt members are stored as NULL, which is a different case from leaving them out and
    // getting the helper's own defaults.
    auto nid = db_->insert_note({.user_id = uid, .title = "标题", .content = std::nullopt,
                                 .category = std::nullopt, .tags = std::nullopt,
                                 .is_pinned = std::nullopt});
    // Fixes both times for the byte comparison, one second apart so that swapped columns would
    // show. The folder is set to an empty text, not NULL, for the check further down.
    run(pool().execute(
        "UPDATE notes SET created_at = '2024-01-02 03:04:05', updated_at = '2024-01-02 03:04:06', "
        "collect_folder = '' WHERE id = ?",
        nid));
    auto row = run(pool().fetch_one<NoteRow>(
        std::string("SELECT ") + std::string(kNoteColumns) + " FROM notes WHERE id = ?", nid));
    // The row still tells NULL from an empty value. Defaults are put in by note_out_from_row, so
    // code that works on rows has to handle the missing case itself.
    EXPECT_EQ(row.content, std::nullopt);
    EXPECT_EQ(row.is_pinned, std::nullopt);
    // The arguments after the row are the categories, the public flag and the collaborators. They
    // are not part of the row, so the caller has to supply them.
    auto out = note_out_from_row(row, {}, false, {});
    EXPECT_EQ(out.content, "");
    // This default comes from the conversion: a NoteOut built directly has an empty category, as
    // the defaults case in NoteOutText shows.
    EXPECT_EQ(out.category, "默认分类");
    EXPECT_EQ(out.tags, "");
    EXPECT_FALSE(out.is_pinned);
    // An empty folder in the database counts as no folder, so clients see null and never an empty
    // text.
    EXPECT_EQ(out.collect_folder, std::nullopt);
    EXPECT_EQ(note_out_json(out),
              "{\"id\":" + std::to_string(nid) +
                  ",\"title\":\"标题\",\"content\":\"\",\"category\":\"默认分类\",\"tags\":\"\","
                  "\"is_pinned\":false,\"importance\":0,\"icon\":null,"
                  "\"created_at\":\"2024-01-02T03:04:05\",\"updated_at\":\"2024-01-02T03:04:06\","
                  "\"categories\":[],\"is_public\":false,\"is_locked\":false,\"deleted_at\":null,"
                  "\"archived_at\":null,\"properties\":null,\"source_url\":null,\"cover_url\":null,"
                  "\"read_status\":\"\",\"origin\":\"\",\"process_status\":\"\","
                  "\"source_status\":\"\",\"source_checked_at\":null,\"source_ok_at\":null,"
                  "\"source_new_url\":null,\"collect_folder\":null,\"collab_members\":[]}");
}

TEST_F(Models, NoteOutWritersAndProperties) {
    // The row is filled by hand and no query runs, but being a TEST_F it still goes through the
    // database check in SetUp.
    NoteRow row;
    row.id = 7;
    row.title = "t";
    // Keys are out of order on both levels, and 1.0 is a whole number written as a float. Both
    // matter for the expected text below.
    row.properties = R"({"b":1,"a":{"z":true,"y":1.0}})";
    auto out = note_out_from_row(row, {{"工作", "#f00"}}, true, {{5, "小明", "edit"}});
    auto direct = note_out_json(out);
    // rfind with position 0 can match only at the start, so this is a prefix test that does not
    // scan the text.
    EXPECT_EQ(direct.rfind("{\"id\":7,", 0), 0u);
    EXPECT_NE(direct.find("\"categories\":[{\"name\":\"工作\",\"color\":\"#f00\"}]"), std::string::npos);
    // Properties come out with sorted keys even from the writer that keeps declared order: b
    // before a on input becomes a before b, and z before y becomes y before z. The 1.0 must not
    // shrink to 1.
    EXPECT_NE(direct.find("\"properties\":{\"a\":{\"y\":1.0,\"z\":true},\"b\":1}"), std::string::npos)
        << direct;
    EXPECT_NE(direct.find("\"collab_members\":[{\"user_id\":5,\"display_name\":\"小明\",\"permission\":\"edit\"}]"),
              std::string::npos);

    // The generic value sorts its keys on each level, so color now comes before name inside a
    // category and archived_at opens the note.
    auto value = py_json_text(note_out_to_py_value(out), PyJsonStyle::Compact);
    EXPECT_EQ(value.rfind("{\"archived_at\":null,\"categories\":[{\"color\":\"#f00\",\"name\":\"工作\"}],", 0), 0u)
        << value;
    EXPECT_NE(value.find("\"collab_members\":[{\"display_name\":\"小明\",\"permission\":\"edit\",\"user_id\":5}]"),
              std::string::npos);
    EXPECT_NE(value.find("\"is_public\":true"), std::string::npos);

    struct Case {
        std::optional<std::string> text;
        bool kept;
    };
    // Only a JSON object is kept. Arrays, numbers, strings, broken text, an empty text and NULL
    // all give no value, without an error. An empty object is still an object and is kept, so {}
    // and null stay different.
    std::vector<Case> cases = {
        {std::nullopt, false}, {"", false},      {"[1,2]", false}, {"3", false},
        {"{bad", false},       {"\"x\"", false}, {"{}", true},     {R"({"k":"v"})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_note_properties(c.text).has_value(), c.kept) << c.text.value_or("<null>");
}

TEST_F(Models, AttachmentWithoutOriginalNameStillReads) {
    auto uid = db_->insert_user({});
    // Both the note and the original name are NULL here. The two are treated differently: the name
    // is a required text and reads as empty, while note_id is optional and stays absent.
    run(pool().execute(
        "INSERT INTO note_attachments (user_id, note_id, rel_path, original_name, ext, mime_type, "
        "size, created_at) VALUES (?, NULL, ?, NULL, '.pdf', 'application/pdf', 10, NOW())",
        uid, "users/1/attachments/a.pdf"));
    auto rows = run(pool().fetch_all<NoteAttachmentRow>(
        "SELECT id, user_id, note_id, rel_path, original_name, ext, mime_type, size, created_at "
        "FROM note_attachments WHERE user_id = ?",
        uid));
    // An ASSERT, since the lines below index rows[0] and must not run on an empty result.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].original_name, "");
    EXPECT_EQ(rows[0].note_id, std::nullopt);
    EXPECT_EQ(rows[0].size, 10);
    EXPECT_TRUE(rows[0].created_at.has_value());
}

TEST_F(Models, BookSourcesReadByPositionAndOtherRecords) {
    auto uid = db_->insert_user({});
    // enabled is 1 and supported is 0, and sort is NULL beside an explore_count of 4. Neighbouring
    // columns thus hold different values, and a reader that is off by one column fails.
    run(pool().execute(
        "INSERT INTO book_sources (user_id, name, url, group_name, `type`, enabled, supported, "
        "unsupported_reason, json, sort, explore_count, created_at, updated_at) "
        "VALUES (?, '源', 'https://b.example', NULL, 'text', 1, 0, '原因', '{}', NULL, 4, NOW(), NOW())",
        uid));
    auto src = run(pool().fetch_one<BookSourceRow>(
        std::string("SELECT ") + std::string(kBookSourceColumns) +
        " FROM book_sources WHERE user_id = ?", uid));
    EXPECT_EQ(src.name, "源");
    EXPECT_TRUE(src.enabled);
    EXPECT_FALSE(src.supported);
    EXPECT_EQ(src.sort, std::nullopt);
    EXPECT_EQ(src.explore_count, 4);

    run(pool().execute(
        "INSERT INTO habit_schedules (habit_id, effective_from, kind, target, unit, plan_type, "
        "weekdays, pauses, created_at) VALUES ('h1', '2024-03-01', 'count', 2.5, NULL, 'daily', "
        "NULL, NULL, NOW())"));
    auto plan = run(pool().fetch_one<HabitPlanVersionRow>(
        "SELECT id, habit_id, effective_from, kind, target, unit, plan_type, weekdays, pauses "
        "FROM habit_schedules WHERE habit_id = 'h1'"));
    // This date is read into a calendar type, while the due date of a word further down stays
    // text. Code that compares the two kinds has to convert first.
    EXPECT_EQ(plan.effective_from, std::chrono::year_month_day(std::chrono::year{2024},
                                                               std::chrono::month{3},
                                                               std::chrono::day{1}));
    EXPECT_DOUBLE_EQ(plan.target, 2.5);

    run(pool().execute(
        "INSERT INTO words (user_id, word, source, due, easiness, `interval`, repetitions, lapses, "
        "example_generated, created_at, updated_at) VALUES (?, 'apple', 'manual', '2024-05-02', "
        "2.5, 3, 1, 0, 0, NOW(), NOW())",
        uid));
    auto word = run(pool().fetch_one<services::wordbook::WordRow>(
        std::string("SELECT ") + std::string(services::wordbook::kWordColumns) + " FROM words WHERE user_id = ?", uid));
    EXPECT_EQ(word.word, "apple");
    EXPECT_FLOAT_EQ(word.easiness, 2.5f);
    EXPECT_EQ(word.interval, 3);
    EXPECT_EQ(word.due, "2024-05-02");
}

// Every member of a note in both key orders, nested records included: the
// direct writers and the value must give these bytes.
TEST(NoteOutText, EveryMemberInBothOrders) {
    // Starts from the defaults and sets each member to something else, so a writer that drops a
    // member or mixes up two of them cannot pass. A new member of NoteOut should be added here and
    // to both expected texts.
    NoteOut full;
    full.id = 42;
    full.title = "标题 \"q\"";
    full.content = "line\nnext\t\\";
    full.category = "工作";
    full.tags = "a,b";
    full.is_pinned = true;
    full.importance = -3;
    full.icon = "star";
    full.created_at = "2024-01-02T03:04:05";
    full.updated_at = "2024-01-02T03:04:06";
    // The second category has an empty colour, which must be written as an empty text and not left
    // out.
    full.categories = {{"工作", "#f00"}, {"b", ""}};
    full.is_public = true;
    full.is_locked = true;
    full.deleted_at = "2024-02-01T00:00:00";
    full.archived_at = "2024-03-01T00:00:00";
    full.properties = parse_note_properties(std::string(R"({"z":[1,2.5,null],"a":{"y":"\u00e9","x":false}})"));
    full.source_url = "https://a.example/?q=1&r=2";
    full.cover_url = "/c.png";
    full.read_status = "read";
    full.origin = "clip";
    full.process_status = "done";
    full.source_status = "ok";
    full.source_checked_at = "2024-04-01T01:02:03";
    full.source_ok_at = "2024-04-01T01:02:04";
    full.source_new_url = "https://b.example/";
    full.collect_folder = "inbox";
    full.collab_members = {{5, "小明", "edit"}, {6, "x", "view"}};

    // declared holds the text in member order, sorted the text with keys in byte order. Both are
    // compared in full.
    struct Case {
        const char* name;
        NoteOut note;
        std::string declared;
        std::string sorted;
    };
    // In sorted order categories comes before category, because i is less than y at the first
    // difference, and source_new_url comes before source_ok_at. In a hand-written sorted writer
    // such near neighbours are easy to swap.
    const std::vector<Case> cases = {
        {"every member set", full,
         R"({"id":42,"title":"标题 \"q\"","content":"line\nnext\t\\","category":"工作","tags":"a,b",)"
         R"("is_pinned":true,"importance":-3,"icon":"star","created_at":"2024-01-02T03:04:05",)"
         R"("updated_at":"2024-01-02T03:04:06","categories":[{"name":"工作","color":"#f00"},{"name":"b",)"
         R"("color":""}],"is_public":true,"is_locked":true,"deleted_at":"2024-02-01T00:00:00",)"
         R"("archived_at":"2024-03-01T00:00:00","properties":{"a":{"x":false,"y":"é"},"z":[1,2.5,null]},)"
         R"("source_url":"https://a.example/?q=1&r=2","cover_url":"/c.png","read_status":"read",)"
         R"("origin":"clip","process_status":"done","source_status":"ok",)"
         R"("source_checked_at":"2024-04-01T01:02:03","source_ok_at":"2024-04-01T01:02:04",)"
         R"("source_new_url":"https://b.example/","collect_folder":"inbox","collab_members":[{"user_id":5,)"
         R"("display_name":"小明","permission":"edit"},{"user_id":6,"display_name":"x","permission":"view"}]})",
         R"({"archived_at":"2024-03-01T00:00:00","categories":[{"color":"#f00","name":"工作"},{"color":"",)"
         R"("name":"b"}],"category":"工作","collab_members":[{"display_name":"小明","permission":"edit",)"
         R"("user_id":5},{"display_name":"x","permission":"view","user_id":6}],"collect_folder":"inbox",)"
         R"("content":"line\nnext\t\\","cover_url":"/c.png","created_at":"2024-01-02T03:04:05",)"
         R"("deleted_at":"2024-02-01T00:00:00","icon":"star","id":42,"importance":-3,"is_locked":true,)"
         R"("is_pinned":true,"is_public":true,"origin":"clip","process_status":"done",)"
         R"("properties":{"a":{"x":false,"y":"é"},"z":[1,2.5,null]},"read_status":"read",)"
         R"("source_checked_at":"2024-04-01T01:02:03","source_new_url":"https://b.example/",)"
         R"("source_ok_at":"2024-04-01T01:02:04","source_status":"ok",)"
         R"("source_url":"https://a.example/?q=1&r=2","tags":"a,b","title":"标题 \"q\"",)"
         R"("updated_at":"2024-01-02T03:04:06"})"},
        {"defaults", NoteOut{},
         R"({"id":0,"title":"","content":"","category":"","tags":"","is_pinned":false,"importance":0,)"
         R"("icon":null,"created_at":null,"updated_at":null,"categories":[],"is_public":false,)"
         R"("is_locked":false,"deleted_at":null,"archived_at":null,"properties":null,"source_url":null,)"
         R"("cover_url":null,"read_status":"","origin":"","process_status":"","source_status":"",)"
         R"("source_checked_at":null,"source_ok_at":null,"source_new_url":null,"collect_folder":null,)"
         R"("collab_members":[]})",
         R"({"archived_at":null,"categories":[],"category":"","collab_members":[],"collect_folder":null,)"
         R"("content":"","cover_url":null,"created_at":null,"deleted_at":null,"icon":null,"id":0,)"
         R"("importance":0,"is_locked":false,"is_pinned":false,"is_public":false,"origin":"",)"
         R"("process_status":"","properties":null,"read_status":"","source_checked_at":null,)"
         R"("source_new_url":null,"source_ok_at":null,"source_status":"","source_url":null,"tags":"",)"
         R"("title":"","updated_at":null})"},
    };
    for (const auto& c : cases) {
        // The buffer starts non-empty to prove that the writer appends. One that cleared or
        // overwrote its target would lose the prefix.
        std::string declared = "prefix:";
        write_note_out(c.note, declared);
        EXPECT_EQ(declared, "prefix:" + c.declared) << c.name;
        EXPECT_EQ(note_out_json(c.note), c.declared) << c.name;
        std::string sorted = "prefix:";
        write_note_out_sorted(c.note, sorted);
        EXPECT_EQ(sorted, "prefix:" + c.sorted) << c.name;
        // The sorted writer and the route through the generic value are separate code for the same
        // bytes; this line keeps them from drifting apart.
        EXPECT_EQ(py_json_text(note_out_to_py_value(c.note), PyJsonStyle::Compact), c.sorted) << c.name;
    }
}

TEST(DisplayName, Cases) {
    using O = std::optional<std::string>;
    struct Case {
        O nickname, username;
        std::string want;
    };
    // A non-empty nickname wins and is not trimmed, so three spaces are kept. Otherwise the user
    // name is used, and 13800138000 is masked to its first three and last four digits:
    // 138****8000. Ten digits, or eleven characters with a letter, stay as they are. With both
    // empty or absent a fixed word is returned.
    std::vector<Case> cases = {
        {"小明", "13800138000", "小明"},
        {"   ", "bob", "   "},
        {std::nullopt, "13800138000", "138****8000"},
        {"", "13800138000", "138****8000"},
        {std::nullopt, "1380013800", "1380013800"},
        {std::nullopt, "1380013800a", "1380013800a"},
        {std::nullopt, "bob", "bob"},
        {"", std::nullopt, "用户"},
        {std::nullopt, "", "用户"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(display_name(c.nickname, c.username), c.want)
            << c.nickname.value_or("<none>") << " / " << c.username.value_or("<none>");
}

}  // namespace
}  // namespace pagelark::db
