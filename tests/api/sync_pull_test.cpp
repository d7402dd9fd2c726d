#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "core/record_writer.hpp"
#include "db/models.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/sync/sync_notes.hpp"
#include "support/timing.hpp"
#include "sync_fixture.hpp"

namespace pagelark::test {
namespace {

using SyncPull = SyncTest;
using namespace std::chrono_literals;

std::vector<std::string> titles(const std::string& body) {
    std::vector<std::string> out;
    auto doc = boost::json::parse(body);
    for (const auto& n : doc.at("notes").as_array())
        out.emplace_back(n.at("title").as_string());
    return out;
}

std::vector<std::string> refs(const std::string& body) {
    std::vector<std::string> out;
    auto doc = boost::json::parse(body);
    for (const auto& n : doc.at("notes").as_array()) out.emplace_back(n.at("ref").as_string());
    return out;
}

// The pull's answer as it was written before it came in pages: one statement
// of every note in order, the whole text at once.
std::string whole_answer(TestDb& db, std::int64_t uid, const std::string& categories,
                         const std::optional<std::string>& since, const std::string& server_time) {
    std::string sql = "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE user_id = ?";
    db::Params params{db::Param(uid)};
    if (since) {
        sql += " AND (updated_at > ? OR sync_pushed_at > ?)";
        params.emplace_back(*since);
        params.emplace_back(*since);
    }
    sql += " ORDER BY updated_at, id";
    auto rows = db.run(db.pool().fetch_all<db::NoteRow>(sql, std::move(params)));
    services::NoteCategoryMap links;
    for (std::size_t i = 0; i < rows.size(); i += 1000) {
        std::vector<NoteId> ids;
        for (std::size_t k = i; k < std::min(rows.size(), i + 1000); ++k) ids.push_back(NoteId{rows[k].id});
        for (auto& [id, list] : db.run(services::load_note_categories_map(db.pool(), ids))) links[id] = std::move(list);
    }
    std::string out = "{\"categories\":" + categories + ",\"notes\":[";
    const std::vector<db::NoteCategoryRef> none;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i) out += ',';
        auto found = links.find(rows[i].id);
        write_record<record_style::sorted>(
            services::sync::sync_note_out(rows[i], found == links.end() ? none : found->second), out);
    }
    return out + "],\"server_time\":\"" + server_time + "\"}";
}

TEST_F(SyncPull, EmptyLibrary) {
    auto u = user();
    const auto from = db_now();
    auto res = post("/api/sync/pull", u, "{}");
    const auto to = db_now();
    ASSERT_EQ(res.status, 200) << res.body;
    const auto cursor = server_time_of(res.body);
    EXPECT_TRUE(db_cursor_between(cursor, from, to));
    EXPECT_EQ(res.body, R"({"categories":[],"notes":[],"server_time":")" + cursor + "\"}");
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
}

TEST_F(SyncPull, AnswerIsSortedCompactAndGivesReferences) {
    auto u = user();
    auto uid = std::to_string(u.id);
    exec("INSERT INTO categories (user_id, name, color, parent_id, is_pinned, sort_order, icon, kind, config) VALUES (" +
         uid + ", 'a-parent', NULL, NULL, 0, 0, NULL, '', 'not json')");
    exec("INSERT INTO categories (user_id, name, color, parent_id, is_pinned, sort_order, icon, kind, config) SELECT " +
         uid + ", 'b-child', '#fff', id, 1, 3, 'i', 'canvas', '{\"b\":2,\"a\":1.50}' FROM categories WHERE user_id = " +
         uid + " AND name = 'a-parent'");
    auto id = db_->insert_note({.user_id = u.id, .title = "t", .content = std::nullopt, .category = std::nullopt,
                                .tags = std::nullopt, .is_pinned = std::nullopt, .importance = 2,
                                .properties = R"({"z":{"y":"é","x":1e3},"a":[1,2.0]})"});
    auto nid = std::to_string(id);
    exec("UPDATE notes SET created_at = NULL, updated_at = '2024-05-01 10:00:00' WHERE id = " + nid);
    exec("INSERT INTO note_categories (note_id, category_id) SELECT " + nid +
         ", id FROM categories WHERE name = 'b-child' AND user_id = " + uid);

    const auto from = db_now();
    auto res = post("/api/sync/pull", u, R"({"since":null,"other":1})");
    const auto to = db_now();
    ASSERT_EQ(res.status, 200) << res.body;
    const auto cursor = server_time_of(res.body);
    EXPECT_TRUE(db_cursor_between(cursor, from, to));
    auto ref = text("SELECT client_ref FROM notes WHERE id = " + nid);
    EXPECT_TRUE(std::regex_match(ref, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << ref;
    EXPECT_EQ(res.body,
              R"({"categories":[{"color":"#6c757d","config":null,"icon":null,"is_pinned":false,"kind":"folder",)"
              R"("name":"a-parent","parent_name":null,"sort_order":0},{"color":"#fff","config":{"a":1.5,"b":2},)"
              R"("icon":"i","is_pinned":true,"kind":"canvas","name":"b-child","parent_name":"a-parent","sort_order":3}],)"
              R"("notes":[{"categories":[{"color":"#fff","name":"b-child"}],"category":"默认分类","content":"",)"
              R"("created_at":null,"deleted_at":null,"icon":null,"importance":2,"is_pinned":false,)"
              R"("properties":{"a":[1,2.0],"z":{"x":1000.0,"y":"é"}},"ref":")" +
                  ref + R"(","tags":"","title":"t","updated_at":"2024-05-01T10:00:00"}],"server_time":")" +
                  cursor + "\"}");

    // A reference once given stays; properties that are not an object read as null.
    exec("UPDATE notes SET properties = '[1]' WHERE id = " + nid);
    res = post("/api/sync/pull", u, "{}");
    EXPECT_NE(res.body.find("\"properties\":null,\"ref\":\"" + ref + "\""), std::string::npos) << res.body;
    exec("UPDATE notes SET properties = '{bad' WHERE id = " + nid);
    res = post("/api/sync/pull", u, "{}");
    EXPECT_NE(res.body.find("\"properties\":null,\"ref\":\"" + ref + "\""), std::string::npos) << res.body;
}

TEST_F(SyncPull, SinceForms) {
    auto u = user();
    note(u, "ra", "2024-05-01 10:00:00", "A");
    note(u, "rb", "2024-05-01 12:00:00", "B");
    auto c = note(u, "rc", "2024-05-01 10:00:00", "C");
    exec("UPDATE notes SET updated_at = NULL WHERE id = " + std::to_string(c));
    auto d = note(u, "rd", "2024-05-01 11:00:00", "D");
    exec("UPDATE notes SET deleted_at = '2024-05-01 11:00:00' WHERE id = " + std::to_string(d));
    auto other = user();
    note(other, "rx", "2024-05-01 12:00:00", "X");

    using V = std::vector<std::string>;
    struct Case {
        std::string body;
        V expected;
    } cases[] = {
        {R"({})", {"C", "A", "D", "B"}},
        {R"({"since":null})", {"C", "A", "D", "B"}},
        {R"({"since":""})", {"C", "A", "D", "B"}},
        {R"({"since":"   "})", {"C", "A", "D", "B"}},
        {R"({"since":"yesterday"})", {"C", "A", "D", "B"}},
        {R"({"since":"2024-05-01"})", {"C", "A", "D", "B"}},
        {R"({"since":"2024-05-01T10:00:00"})", {"D", "B"}},
        {R"({"since":"2024-05-01 09:59:59"})", {"A", "D", "B"}},
        {R"({"since":"2024-05-01T09:59:59.999"})", {"A", "D", "B"}},
        {R"({"since":"2024-05-01T02:00:00Z"})", {"D", "B"}},
        {R"({"since":"2024-05-01T03:00:00+01:00"})", {"D", "B"}},
        {R"({"since":"2024-05-01T12:00:00"})", {}},
    };
    for (const auto& tc : cases) {
        auto res = post("/api/sync/pull", u, tc.body);
        ASSERT_EQ(res.status, 200) << tc.body << " " << res.body;
        EXPECT_EQ(titles(res.body), tc.expected) << tc.body;
    }
}

TEST_F(SyncPull, ChangeInTheCursorSecondComesNextTime) {
    auto u = user();
    auto first = post("/api/sync/pull", u, "{}");
    ASSERT_EQ(first.status, 200);
    auto cursor = boost::json::parse(first.body).at("server_time").as_string();
    // Saved in the very second the pull ran, after it read its notes.
    auto late = note(u, "late", "2024-05-01 10:00:00", "late");
    exec("UPDATE notes SET updated_at = NOW() WHERE id = " + std::to_string(late));
    auto next = post("/api/sync/pull", u, R"({"since":")" + std::string(cursor) + "\"}");
    EXPECT_EQ(titles(next.body), std::vector<std::string>{"late"}) << next.body;
}

// A write that commits seconds after its stamps (a long import in one write,
// one that waits on a lock) while the user's other device pulls back to
// back from each answer's server_time: that device ends with every note the
// write left, the one it trashed and the one it added among them.
TEST_F(SyncPull, WriteCommittedLateReachesADevicePullingMeanwhile) {
    process().clock.reset();  // each pull's server_time moves on with the time
    auto u = user();
    std::vector<NoteId> ids;
    for (int i = 0; i < 4; ++i)
        ids.push_back(NoteId{note(u, "held" + std::to_string(i), "2024-05-01 10:00:00", "before")});
    // The device: what it holds of each note, by reference.
    std::map<std::string, std::pair<std::string, bool>> device;
    std::string cursor;
    auto pull = [&] {
        auto res = post("/api/sync/pull", u, cursor.empty() ? "{}" : R"({"since":")" + cursor + "\"}");
        ASSERT_EQ(res.status, 200) << res.body;
        auto doc = boost::json::parse(res.body);
        for (const auto& n : doc.at("notes").as_array())
            device[std::string(n.at("ref").as_string())] = {std::string(n.at("title").as_string()),
                                                             !n.at("deleted_at").is_null()};
        cursor = std::string(doc.at("server_time").as_string());
    };
    pull();
    ASSERT_EQ(device.size(), 4u);

    std::atomic<bool> stamped{false}, committed{false};
    services::NoteWriteBody body = [&](db::Transaction& tx, const services::LockedNotes& notes) -> Task<void> {
        for (const auto& row : notes.rows())
            co_await tx.execute("UPDATE notes SET title = 'after', updated_at = NOW() WHERE id = ?", row.id);
        co_await tx.execute("UPDATE notes SET deleted_at = NOW(), updated_at = NOW() WHERE id = ?", ids.back());
        services::NoteInsert added;
        added.title = "after";
        added.content = "";
        added.client_ref = "added";
        co_await services::insert_note(process(), tx, added);
        stamped = true;
        // The commit comes well after the stamps.
        co_await process().runtime.sleep(3500ms);
    };
    std::thread writer([&] {
        sync_wait(services::write_notes(process(), UserId{u.id}, ids, body));
        committed = true;
    });
    int during = 0;
    while (!committed) {
        pull();
        if (stamped && !committed) ++during;
        std::this_thread::sleep_for(100ms);
    }
    writer.join();
    pull();
    ASSERT_GT(during, 5) << "the pulls ran while the write was open";
    std::map<std::string, std::pair<std::string, bool>> expected{{"added", {"after", false}}};
    for (int i = 0; i < 4; ++i) expected["held" + std::to_string(i)] = {"after", i == 3};
    EXPECT_EQ(device, expected);
}

// A save waiting for a row another connection holds has written nothing, so
// it holds the user's sync cursor back only once it has the row: each pull
// of a device beside it carries the changes since the last one, not them
// all again, and the save comes with the pull after it took.
TEST_F(SyncPull, PullsBesideASaveWaitingForAHeldRowCarryOnlyTheChangesSinceTheLast) {
    process().clock.reset();
    auto u = user();
    const NoteId held{note(u, "held", "2024-05-01 10:00:00", "held")};
    std::vector<NoteId> others;
    for (int i = 0; i < 3; ++i) others.push_back(NoteId{note(u, "o" + std::to_string(i), "2024-05-01 10:00:00", "o")});
    std::string cursor;
    auto pull = [&] {
        auto res = post("/api/sync/pull", u, cursor.empty() ? "{}" : R"({"since":")" + cursor + "\"}");
        EXPECT_EQ(res.status, 200) << res.body;
        cursor = server_time_of(res.body);
        return titles(res.body);
    };
    auto retitle = [&](NoteId id, const std::string& title) {
        sync_wait(services::write_note(process(), UserId{u.id}, id,
                                       "UPDATE notes SET title = ?, updated_at = NOW() WHERE id = ?",
                                       {db::Param(title), db::Param(id)}));
    };
    pull();

    auto holder = db_->run(db_->pool().begin());
    db_->run(holder.fetch_all<std::int64_t>("SELECT id FROM notes WHERE id = ? FOR UPDATE", held));
    std::string refused;
    std::thread save([&] {
        try {
            retitle(held, "saved");
        } catch (const std::exception& e) {
            refused = e.what();
        }
    });
    std::this_thread::sleep_for(1500ms);  // the save waits for the row
    std::vector<std::vector<std::string>> pulled;
    for (std::size_t i = 0; i < others.size(); ++i) {
        retitle(others[i], "edit" + std::to_string(i));
        // Past the second of the edit, so that the cursor may pass it.
        std::this_thread::sleep_for(1500ms);
        pulled.push_back(pull());
    }
    db_->run(holder.rollback());
    save.join();
    EXPECT_EQ(refused, "");
    std::this_thread::sleep_for(1500ms);
    pulled.push_back(pull());
    const std::vector<std::vector<std::string>> expected{{"edit0"}, {"edit1"}, {"edit2"}, {"saved"}};
    EXPECT_EQ(pulled, expected);
}

// A library of many pages and several batches of places: 2,500 notes of
// 1-30 KB and one of 1.5 MiB (more than a page is meant to hold), stamps
// shared by three notes and running against the ids, notes without a stamp
// or a reference, properties that are no object, half of them trashed
// (notes of one stamp in the trash and out of it), links to two categories,
// and edits pushed with an old time.
class SyncPullLarge : public SyncTest {
protected:
    void SetUp() override {
        SyncTest::SetUp();
        if (IsSkipped()) return;
        u_ = user();
        uid_ = std::to_string(u_.id);
        exec("INSERT INTO categories (user_id, name, color, kind) VALUES (" + uid_ + ", 'a', '#111', ''), (" + uid_ +
             ", 'b', NULL, 'canvas')");
        exec("INSERT INTO notes (user_id, title, content, tags, client_ref, properties, created_at, updated_at, "
             "deleted_at, sync_pushed_at) SELECT " + uid_ +
             ", CONCAT('n', seq, IF(seq % 7 = 0, ' \\\"周\\\"\\\\', '')), "
             "CONCAT('line\\n', seq, ' é ', REPEAT('x', IF(seq % 50 = 0, 30000, 1000 + seq % 300))), "
             "IF(seq % 3 = 0, 'a,b', NULL), IF(seq % 11 = 0, NULL, CONCAT('r', seq)), "
             "CASE WHEN seq % 13 = 0 THEN '{\"b\":1,\"a\":[1,2.0]}' WHEN seq % 17 = 0 THEN 'not json' END, "
             "'2024-01-01 08:00:00', "
             "IF(seq % 97 = 0, NULL, '2024-05-01 00:00:00' + INTERVAL ((2500 - seq) DIV 3) SECOND), "
             "IF(seq % 2 = 0, '2024-06-01 00:00:00', NULL), "
             "IF(seq % 23 = 0, '2024-07-01 00:00:00', NULL) FROM seq_1_to_2500");
        exec("UPDATE notes SET content = REPEAT('y', 1572864) WHERE user_id = " + uid_ + " AND title = 'n1234'");
        exec("INSERT INTO note_categories (note_id, category_id) SELECT n.id, c.id FROM notes n JOIN categories c ON "
             "c.user_id = n.user_id WHERE n.user_id = " + uid_ +
             " AND (c.name = 'a' AND n.id % 5 = 0 OR c.name = 'b' AND n.id % 10 = 0)");
        auto other = user();
        note(other, "rx", "2024-05-01 00:10:00", "X");
    }
    static constexpr std::string_view kCategories =
        R"([{"color":"#111","config":null,"icon":null,"is_pinned":false,"kind":"folder","name":"a",)"
        R"("parent_name":null,"sort_order":null},{"color":"#6c757d","config":null,"icon":null,"is_pinned":false,)"
        R"("kind":"canvas","name":"b","parent_name":null,"sort_order":null}])";

    // A full pull of u_ whose first piece is read: the rest comes from `stream`.
    void start_pull(std::shared_ptr<http::BodyStream>& stream, std::string& body) {
        auto res = call_raw(router_, TestRequest("POST", "/api/sync/pull")
                                         .header("authorization", "Bearer " + u_.token)
                                         .json("{}")
                                         .build());
        ASSERT_EQ(res.status, 200);
        stream = std::get<std::shared_ptr<http::BodyStream>>(res.body);
        auto first = sync_wait(stream->next());
        ASSERT_TRUE(first);
        body = *first;
    }

    User u_;
    std::string uid_;
};

TEST_F(SyncPullLarge, PagesMakeTheWholeAnswer) {
    struct Case {
        std::string body;
        std::optional<std::string> since;
        std::size_t notes;
    } cases[] = {
        {"{}", std::nullopt, 2500},
        {R"({"since":"2024-05-01T00:10:00"})", "2024-05-01 00:10:00", 0},
        {R"({"since":"2024-05-01T00:13:00"})", "2024-05-01 00:13:00", 0},
        // Changes of more than one batch of places, in both streams.
        {R"({"since":"2024-04-30T00:00:00"})", "2024-04-30 00:00:00", 2478},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.body);
        const auto from = db_now();
        auto res = post("/api/sync/pull", u_, tc.body);
        const auto to = db_now();
        ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
        EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
        // Every note has its reference by now: the expected text reads them back.
        EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE client_ref IS NULL AND user_id = " + uid_), 0);
        const auto cursor = server_time_of(res.body);
        EXPECT_TRUE(db_cursor_between(cursor, from, to));
        const auto expected = whole_answer(*db_, u_.id, std::string(kCategories), tc.since, cursor);
        EXPECT_EQ(res.body.size(), expected.size());
        EXPECT_TRUE(res.body == expected);
        if (tc.notes) EXPECT_EQ(refs(res.body).size(), tc.notes);
    }
}

// Notes saved while a pull is sent: none comes twice in the answer, and the
// next pull from its server_time brings each of them.
TEST_F(SyncPullLarge, NotesSavedDuringThePullComeOnceAndAgainNextTime) {
    // Every note with a reference: one given by the pull is marked for sync,
    // and would come again too.
    exec("UPDATE notes SET client_ref = CONCAT('q', id) WHERE client_ref IS NULL AND user_id = " + uid_);
    std::shared_ptr<http::BodyStream> stream;
    std::string body;
    ASSERT_NO_FATAL_FAILURE(start_pull(stream, body));
    ASSERT_LT(body.size(), 4u << 20) << "the first piece is a page, not the answer";
    // One note of the first page, one of the page being read meanwhile (or
    // of the next), one near the end, and a new one.
    // Stamped by the database's clock, as every save is.
    const auto stamp = "'" + text("SELECT CAST(NOW() AS CHAR)") + "'";
    for (const char* title : {"n2498", "n1600", "n3"})
        exec("UPDATE notes SET title = CONCAT(title, ' saved'), updated_at = " + stamp + " WHERE user_id = " + uid_ +
             " AND title = '" + title + "'");
    note(u_, "new-during-pull", stamp.substr(1, 19), "new");
    while (auto more = sync_wait(stream->next())) body += *more;

    auto sent = refs(body);
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size()) << "a note came twice";
    // A note is sent as it was read: one saved before it was read moved past
    // the pull's end and comes next time only (the one near the end, the new
    // one, and the one of the page read meanwhile if its read came after the
    // save).
    const auto now_titles = titles(body);
    const std::set<std::string> sent_titles(now_titles.begin(), now_titles.end());
    for (const char* title : {"n2498 saved", "n1600 saved", "n3 saved", "new-during-pull", "n3"})
        EXPECT_EQ(sent_titles.count(title), 0u) << title;
    EXPECT_EQ(sent_titles.count("n2498"), 1u);
    EXPECT_EQ(sent.size(), 2498u + sent_titles.count("n1600"));
    const auto cursor = std::string(boost::json::parse(body).at("server_time").as_string());
    auto next = post("/api/sync/pull", u_, R"({"since":")" + cursor + "\"}");
    auto again = titles(next.body);
    std::sort(again.begin(), again.end());
    EXPECT_EQ(again, (std::vector<std::string>{"n1600 saved", "n2498 saved", "n3 saved", "new"})) << next.body.substr(0, 500);
}

// A note made while a pull runs, after the pull gave the references and with
// its place among those still to be sent (a stamp before the pull's end), has
// no reference of its own: it is sent with the one it is given then, as the
// notes it is written beside, and keeps it.
TEST_F(SyncPullLarge, NoteMadeDuringThePullIsSentWithItsReference) {
    std::shared_ptr<http::BodyStream> stream;
    std::string body;
    ASSERT_NO_FATAL_FAILURE(start_pull(stream, body));
    // Among the live notes' last batch of places, not read yet.
    const auto id = db_->insert_note({.user_id = u_.id, .title = "made-during-pull"});
    exec("UPDATE notes SET client_ref = NULL, updated_at = '2024-05-01 00:13:00' WHERE id = " + std::to_string(id));
    while (auto more = sync_wait(stream->next())) body += *more;

    std::vector<boost::json::value> sent;
    const auto doc = boost::json::parse(body);
    for (const auto& n : doc.at("notes").as_array())
        if (n.at("title").as_string() == "made-during-pull") sent.push_back(n);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].at("ref").is_string()) << boost::json::serialize(sent[0]).substr(0, 200);
    EXPECT_EQ(sent[0].at("ref").as_string(), text("SELECT client_ref FROM notes WHERE id = " + std::to_string(id)));
}

// References for every note without one, a chunk of notes at a time, beside
// a row another connection holds: that note is passed over at once (it keeps
// none until a later call), the others are given theirs and marked for sync,
// and no note's stamp moves.
TEST_F(SyncPullLarge, ReferencesAreGivenAroundAHeldRow) {
    exec("UPDATE notes SET client_ref = NULL WHERE user_id = " + uid_ + " AND title NOT LIKE 'n2%'");
    const auto missing = count("SELECT COUNT(*) FROM notes WHERE client_ref IS NULL AND user_id = " + uid_);
    ASSERT_GT(missing, static_cast<std::int64_t>(services::sync::kClientRefChunk));
    const auto stamps = text("SELECT CONCAT(COUNT(*), ':', SUM(COALESCE(UNIX_TIMESTAMP(updated_at), 1) * (id % 997))) FROM notes "
        "WHERE user_id = " + uid_);
    const auto held_id = count("SELECT id FROM notes WHERE user_id = " + uid_ + " AND title = 'n1500'");

    auto holder = db_->run(db_->pool().begin());
    db_->run(holder.fetch_all<std::int64_t>("SELECT id FROM notes WHERE id = ? FOR UPDATE", held_id));
    const auto took = time_of([&] { sync_wait(services::sync::ensure_note_client_refs(process(), CallerId{u_.id})); });
    EXPECT_LT(took, 5s) << "waited for the held row";
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE client_ref IS NULL AND user_id = " + uid_), 1);
    EXPECT_EQ(text("SELECT IFNULL(client_ref, 'none') FROM notes WHERE id = " + std::to_string(held_id)), "none");
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid_ + " AND title NOT LIKE 'n2%' AND id != " +
                    std::to_string(held_id) +
                    " AND (sync_pushed_at IS NULL OR sync_pushed_at < NOW() - INTERVAL 60 SECOND)"),
              0)
        << "every note given a reference is marked for sync";
    db_->run(holder.rollback());

    sync_wait(services::sync::ensure_note_client_refs(process(), CallerId{u_.id}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE client_ref IS NULL AND user_id = " + uid_), 0);
    EXPECT_EQ(text("SELECT client_ref FROM notes WHERE title = 'n2498' AND user_id = " + uid_), "r2498");
    EXPECT_EQ(count("SELECT COUNT(DISTINCT client_ref) FROM notes WHERE user_id = " + uid_), 2500);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid_ +
                    " AND client_ref NOT REGEXP '^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$' AND title NOT LIKE 'n2%'"),
              0);
    EXPECT_EQ(text("SELECT CONCAT(COUNT(*), ':', SUM(COALESCE(UNIX_TIMESTAMP(updated_at), 1) * (id % 997))) FROM notes "
        "WHERE user_id = " + uid_),
              stamps);
}

// The sync router over a pool of one connection, so that the session
// counters read through that pool are those of the pull's own statements.
struct CountedApp {
    using Counts = std::map<std::string, std::int64_t>;

    explicit CountedApp(TestDb& db) : app(make(db)) {}

    static TestApp make(TestDb& db) {
        db::PoolOptions o;
        o.database_url = db.url();
        o.lazy = true;
        o.max_connections = 1;
        Config config;
        config.secret->secret_key = "sync-test-secret";
        return build_test_app(std::move(config), {routers::sync_router}, open_test_pool(o));
    }

    Counts read(TestDb& db, const std::string& names) {
        Counts out;
        for (auto& [name, value] : db.run(app.process().pool.fetch_all<std::tuple<std::string, std::int64_t>>(
                 "SELECT VARIABLE_NAME, CAST(VARIABLE_VALUE AS SIGNED) FROM information_schema.SESSION_STATUS WHERE "
                 "VARIABLE_NAME IN (" + names + ")")))
            out[name] = value;
        return out;
    }
    static Counts minus(Counts a, const Counts& b) {
        for (auto& [k, v] : a) v -= b.at(k);
        return a;
    }
    // The counters' change over `work`, less what reading them adds.
    template <class F>
    Counts during(TestDb& db, const std::string& names, F&& work) {
        const auto first = read(db, names);
        const auto before = read(db, names);
        const auto reading = minus(before, first);
        work();
        return minus(minus(read(db, names), before), reading);
    }

    TestApp app;
};

// A full pull of several batches of places, with notes whose links fall
// across a batch's end and one with more links than a batch holds rows: the
// answer is the whole one, and the places and links are read in the order of
// the notes' index, none copied into a temporary table or sorted. Counted on
// the one connection of a pool of the pull's own.
TEST_F(SyncPull, PlacesAreReadInTheIndexOrder) {
    auto u = user();
    const auto uid = std::to_string(u.id);
    exec("INSERT INTO categories (user_id, name, color) SELECT " + uid +
         ", CONCAT('c', seq), IF(seq % 3 = 0, NULL, '#123456') FROM seq_1_to_1300");
    exec("INSERT INTO notes (user_id, title, content, client_ref, created_at, updated_at) SELECT " + uid +
         ", CONCAT('n', seq), REPEAT('x', 200 + seq % 50), CONCAT('r', seq), '2024-01-01 08:00:00', "
         "IF(seq = 7, NULL, '2024-05-01 00:00:00' + INTERVAL (seq DIV 3) SECOND) FROM seq_1_to_2600");
    // Links to one, two or three categories; note n1500 to 1,200 of them.
    exec("INSERT INTO note_categories (note_id, category_id) SELECT n.id, c.id FROM notes n JOIN categories c ON "
         "c.user_id = n.user_id WHERE n.user_id = " + uid +
         " AND (n.title = 'n1500' AND c.name REGEXP '^c[0-9]+$' AND CAST(SUBSTRING(c.name, 2) AS UNSIGNED) <= 1200"
         " OR n.title != 'n1500' AND n.id % 4 = 0 AND c.name IN ('c1', 'c2', 'c3')"
         " OR n.title != 'n1500' AND n.id % 4 = 1 AND c.name IN ('c5', 'c4'))");
    // Names with the characters a list of links could be cut at, and an empty colour.
    exec("INSERT INTO categories (user_id, name, color) VALUES (" + uid + ", 'a,b;c 周', ''), (" + uid +
         ", ';', NULL), (" + uid + ", ',', '#0,;')");
    exec("INSERT INTO note_categories (note_id, category_id) SELECT n.id, c.id FROM notes n JOIN categories c ON "
         "c.user_id = n.user_id WHERE n.user_id = " + uid + " AND n.id % 7 = 0 AND c.name IN ('a,b;c 周', ';', ',')");
    exec("ANALYZE TABLE notes, note_categories, categories");

    CountedApp counted(*db_);
    TestResponse res;
    auto pulled = counted.during(*db_, "'HANDLER_TMP_WRITE', 'SORT_ROWS'",
                                 [&] { res = counted.app.send("POST", "/api/sync/pull", u, "{}"); });
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    // The one row written to a temporary table is the single row the
    // categories are joined to (a page's links, read by one join, are
    // written to none).
    EXPECT_EQ(pulled, (CountedApp::Counts{{"HANDLER_TMP_WRITE", 1}, {"SORT_ROWS", 0}}));

    // The categories as answered: the notes are what is read in batches.
    const auto head = std::string_view(res.body).substr(0, res.body.find(",\"notes\":["));
    const std::string categories(head.substr(std::string_view("{\"categories\":").size()));
    const auto expected = whole_answer(*db_, u.id, categories, std::nullopt, server_time_of(res.body));
    EXPECT_EQ(res.body.size(), expected.size());
    EXPECT_TRUE(res.body == expected);
}

// The first full pull writes each note's row once, as it gives it its
// reference and marks it for sync. A full pull reads each note's row once,
// in the order of the notes' index, and then each page's links by their
// notes: a note's row is not looked up again by its key after its place was
// read.
TEST_F(SyncPull, FullPullsWriteAndReadEachNoteOnce) {
    auto u = user();
    const auto uid = std::to_string(u.id);
    exec("INSERT INTO categories (user_id, name, color) VALUES (" + uid + ", 'a', '#111'), (" + uid + ", 'b', NULL)");
    // 3,000 notes, 40 of them in the trash, one in ten linked.
    exec("INSERT INTO notes (user_id, title, content, client_ref, created_at, updated_at, deleted_at) SELECT " + uid +
         ", CONCAT('n', seq), REPEAT('x', 100 + seq % 30), NULL, '2024-01-01 08:00:00', "
         "IF(seq % 500 = 0, NULL, '2024-05-01 00:00:00' + INTERVAL (seq DIV 2) SECOND), "
         "IF(seq % 75 = 0, '2024-06-01 00:00:00', NULL) FROM seq_1_to_3000");
    exec("INSERT INTO note_categories (note_id, category_id) SELECT n.id, c.id FROM notes n JOIN categories c ON "
         "c.user_id = n.user_id WHERE n.user_id = " + uid + " AND n.id % 10 = 0 AND (c.name = 'a' OR n.id % 20 = 0)");
    exec("ANALYZE TABLE notes, note_categories, categories");
    const auto links = count("SELECT COUNT(*) FROM note_categories nc JOIN notes n ON n.id = nc.note_id WHERE "
                             "n.user_id = " + uid);

    CountedApp counted(*db_);
    TestResponse res;
    auto writes = counted.during(*db_, "'HANDLER_UPDATE'",
                                 [&] { res = counted.app.send("POST", "/api/sync/pull", u, "{}"); });
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    EXPECT_EQ(refs(res.body).size(), 3000u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid +
                    " AND (client_ref IS NULL OR sync_pushed_at IS NULL)"),
              0);
    EXPECT_EQ(writes.at("HANDLER_UPDATE"), 3000) << "a note's row written more than once";

    auto reads = counted.during(*db_, "'HANDLER_READ_KEY'",
                                [&] { res = counted.app.send("POST", "/api/sync/pull", u, "{}"); });
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    const auto head = std::string_view(res.body).substr(0, res.body.find(",\"notes\":["));
    const std::string categories(head.substr(std::string_view("{\"categories\":").size()));
    EXPECT_TRUE(res.body == whole_answer(*db_, u.id, categories, std::nullopt, server_time_of(res.body)));
    EXPECT_EQ(refs(res.body).size(), 3000u);
    // One look-up of each note's links and of each link's category, and a
    // few for the sign-in, the categories and each batch's start: not a
    // second one of each note by its key.
    EXPECT_LT(reads.at("HANDLER_READ_KEY"), 3000 + links + 200) << ::testing::PrintToString(reads);
}

// A pull since a moment reads the index entries of what changed since then
// (by its stamp, or pushed with an older one), not those of the whole
// library: a device pulls every few seconds.
TEST_F(SyncPull, PullSinceReadsTheChangesNotTheLibrary) {
    auto u = user();
    const auto uid = std::to_string(u.id);
    // 3,000 live notes and 40 in the trash, all older than the cursor.
    exec("INSERT INTO notes (user_id, title, content, client_ref, created_at, updated_at, deleted_at) SELECT " + uid +
         ", CONCAT('n', seq), 'x', CONCAT('r', seq), '2024-01-01 08:00:00', "
         "'2024-05-01 00:00:00' + INTERVAL seq SECOND, IF(seq % 75 = 0, '2024-06-01 00:00:00', NULL) "
         "FROM seq_1_to_3000");
    // Changed since: four by their stamp, three pushed with an older one, one trashed of each kind.
    exec("UPDATE notes SET updated_at = '2024-08-01 00:00:00' + INTERVAL id % 60 SECOND WHERE user_id = " + uid +
         " AND title IN ('n10', 'n1200', 'n2999', 'n150')");
    exec("UPDATE notes SET sync_pushed_at = '2024-08-01 00:00:00' WHERE user_id = " + uid +
         " AND title IN ('n20', 'n2500', 'n225')");
    auto other = user();
    note(other, "rx", "2024-09-01 00:00:00", "X");
    exec("ANALYZE TABLE notes");

    CountedApp counted(*db_);
    TestResponse res;
    const std::string body = R"({"since":"2024-07-01T00:00:00"})";
    auto reads = counted.during(
        *db_,
        "'HANDLER_READ_FIRST', 'HANDLER_READ_KEY', 'HANDLER_READ_LAST', 'HANDLER_READ_NEXT', 'HANDLER_READ_PREV', "
        "'HANDLER_READ_RND', 'HANDLER_READ_RND_NEXT'",
        [&] { res = counted.app.send("POST", "/api/sync/pull", u, body); });
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    auto got = titles(res.body);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"n10", "n1200", "n150", "n20", "n225", "n2500", "n2999"}));
    EXPECT_TRUE(res.body == whole_answer(*db_, u.id, "[]", "2024-07-01 00:00:00", server_time_of(res.body)));
    std::int64_t entries = 0;
    for (const auto& [name, n] : reads) entries += n;
    // The changes, the trash's entries and the few rows of the sign-in and
    // the categories: far below the library's 3,000.
    EXPECT_LT(entries, 300) << ::testing::PrintToString(reads);
}

// A device back after its whole library changed: the pull reads index
// entries in proportion to the changes, whether each note was saved and
// marked pushed since the cursor (as a first pull marks every note) or
// pushed with an edit older than the cursor. Five times the changes may
// cost about five times the entries; a walk of every change for each batch
// of places costs about nine.
TEST_F(SyncPull, PullSinceAnOldCursorReadsEntriesInProportionToTheChanges) {
    struct Case {
        const char* name;
        const char* changed;  // the SET of every note, changed after the cursor
    } cases[] = {
        {"saved and marked pushed",
         "updated_at = '2024-08-01 00:00:00' + INTERVAL (id % 9000) SECOND, sync_pushed_at = '2024-08-02 00:00:00'"},
        {"pushed with an older edit", "sync_pushed_at = '2024-08-01 00:00:00' + INTERVAL (id % 7) SECOND"},
    };
    const std::string since = "2024-07-01 00:00:00";
    const std::string names =
        "'HANDLER_READ_FIRST', 'HANDLER_READ_KEY', 'HANDLER_READ_LAST', 'HANDLER_READ_NEXT', 'HANDLER_READ_PREV', "
        "'HANDLER_READ_RND', 'HANDLER_READ_RND_NEXT'";
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        std::map<int, std::int64_t> entries;
        for (int n : {2000, 10000}) {
            SCOPED_TRACE(n);
            auto u = user();
            const auto uid = std::to_string(u.id);
            // Stamps shared by a few notes and running against the ids; one
            // note in fifty in the trash.
            exec("INSERT INTO notes (user_id, title, content, client_ref, created_at, updated_at, deleted_at) SELECT " +
                 uid + ", CONCAT('n', seq), 'x', CONCAT('r', seq), '2024-01-01 08:00:00', "
                 "'2024-05-01 00:00:00' + INTERVAL ((" + std::to_string(n) + " - seq) DIV 3) SECOND, "
                 "IF(seq % 50 = 0, '2024-06-01 00:00:00', NULL) FROM seq_1_to_" + std::to_string(n));
            exec(std::string("UPDATE notes SET ") + tc.changed + " WHERE user_id = " + uid);
            exec("ANALYZE TABLE notes");

            CountedApp counted(*db_);
            TestResponse res;
            auto reads = counted.during(*db_, names, [&] {
                res = counted.app.send("POST", "/api/sync/pull", u, R"({"since":"2024-07-01T00:00:00"})");
            });
            ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
            EXPECT_EQ(refs(res.body).size(), static_cast<std::size_t>(n));
            EXPECT_TRUE(res.body == whole_answer(*db_, u.id, "[]", since, server_time_of(res.body)));
            for (const auto& [name, count] : reads) entries[n] += count;
        }
        EXPECT_LT(entries[10000], 6 * entries[2000])
            << entries[2000] << " entries for 2,000 changes, " << entries[10000] << " for 10,000";
    }
}

// Notes pushed with an older edit, saved while a pull since a cursor before
// them is sent: none comes twice in the answer, one saved before it was
// read is not sent as it was read, and the next pull brings each saved one.
TEST_F(SyncPull, PushedNotesSavedDuringAPullSinceComeOnceAndAgainNextTime) {
    auto u = user();
    const auto uid = std::to_string(u.id);
    exec("INSERT INTO notes (user_id, title, content, client_ref, created_at, updated_at, sync_pushed_at) SELECT " +
         uid + ", CONCAT('n', seq), REPEAT('x', 300), CONCAT('r', seq), '2024-01-01 08:00:00', "
         "'2024-05-01 00:00:00' + INTERVAL seq SECOND, '2024-08-01 00:00:00' FROM seq_1_to_3000");
    auto res = call_raw(router_, TestRequest("POST", "/api/sync/pull")
                                     .header("authorization", "Bearer " + u.token)
                                     .json(R"({"since":"2024-07-01T00:00:00"})")
                                     .build());
    ASSERT_EQ(res.status, 200);
    auto stream = std::get<std::shared_ptr<http::BodyStream>>(res.body);
    auto first = sync_wait(stream->next());
    ASSERT_TRUE(first);
    std::string body = *first;
    ASSERT_EQ(body.find("\"n1500\""), std::string::npos) << "the first piece is a page, not the answer";
    const auto stamp = "'" + text("SELECT CAST(NOW() AS CHAR)") + "'";
    exec("UPDATE notes SET title = CONCAT(title, ' saved'), updated_at = " + stamp + " WHERE user_id = " + uid +
         " AND title IN ('n1500', 'n2990')");
    while (auto more = sync_wait(stream->next())) body += *more;

    auto sent = refs(body);
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size()) << "a note came twice";
    const auto now_titles = titles(body);
    const std::set<std::string> sent_titles(now_titles.begin(), now_titles.end());
    for (const char* title : {"n1500", "n2990", "n1500 saved", "n2990 saved"})
        EXPECT_EQ(sent_titles.count(title), 0u) << title;
    EXPECT_EQ(sent.size(), 2998u);
    auto next = post("/api/sync/pull", u, R"({"since":")" + server_time_of(body) + "\"}");
    EXPECT_EQ(titles(next.body), (std::vector<std::string>{"n1500 saved", "n2990 saved"})) << next.body.substr(0, 300);
}

// A note saved while a pull is sent, with a stamp in the second of the
// pull's last note and so before its end, stands again past the cursor once
// sent: the answer carries it once, full or since a moment, with the notes'
// places read in more than one batch.
TEST_F(SyncPull, NoteSavedBeforeThePullsEndComesOnce) {
    for (const char* body : {"{}", R"({"since":"2024-04-30T00:00:00"})"}) {
        SCOPED_TRACE(body);
        auto u = user();
        const auto uid = std::to_string(u.id);
        exec("INSERT INTO notes (user_id, title, content, client_ref, created_at, updated_at) SELECT " + uid +
             ", CONCAT('n', seq), REPEAT('x', 200), CONCAT('r', seq), '2024-01-01 08:00:00', "
             "'2024-05-01 00:00:00' + INTERVAL seq SECOND FROM seq_1_to_2100");
        auto res = call_raw(router_, TestRequest("POST", "/api/sync/pull")
                                         .header("authorization", "Bearer " + u.token)
                                         .json(body)
                                         .build());
        ASSERT_EQ(res.status, 200);
        auto stream = std::get<std::shared_ptr<http::BodyStream>>(res.body);
        auto first = sync_wait(stream->next());
        ASSERT_TRUE(first);
        std::string answer = *first;
        ASSERT_NE(answer.find("\"n1\""), std::string::npos);
        ASSERT_EQ(answer.find("\"n1500\""), std::string::npos) << "the first piece is a page, not the answer";
        // Saved in the second of the last note, whose id is higher.
        exec("UPDATE notes SET title = 'n1 saved', updated_at = '2024-05-01 00:00:00' + INTERVAL 2100 SECOND "
             "WHERE user_id = " + uid + " AND title = 'n1'");
        while (auto more = sync_wait(stream->next())) answer += *more;

        auto sent = refs(answer);
        EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), sent.size()) << "a note came twice";
        EXPECT_EQ(sent.size(), 2100u);
    }
}

TEST_F(SyncPull, Refusals) {
    auto u = user();
    TestRequest anon("POST", "/api/sync/pull");
    anon.body("not json at all", "text/plain");
    EXPECT_EQ(call(router_, anon.build()).status, 401);

    TestRequest plain("POST", "/api/sync/pull");
    plain.header("authorization", "Bearer " + u.token).body("{}", "text/plain");
    auto res = call(router_, plain.build());
    EXPECT_EQ(res.status, 415);
    EXPECT_EQ(res.body, "Expected request with `Content-Type: application/json`");

    res = post("/api/sync/pull", u, "{");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body.rfind("Failed to parse the request body as JSON", 0), 0u) << res.body;

    for (std::string body : {R"({"since":5})", R"({"since":["2024-05-01T10:00:00"]})"}) {
        res = post("/api/sync/pull", u, body);
        EXPECT_EQ(res.status, 422) << body;
        EXPECT_EQ(res.body.rfind("Failed to deserialize the JSON body into the target type: since: invalid type", 0), 0u)
            << res.body;
    }
    res = post("/api/sync/pull", u, R"({"since":"2024-05-01T10:00:00","since":null})");
    EXPECT_EQ(res.status, 422) << res.body;
    EXPECT_NE(res.body.find("duplicate field `since`"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace pagelark::test
