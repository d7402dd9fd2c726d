/*
 * Plants notes that are already in the trash, calls the list, restore, purge and empty routes, and
 * checks both the answers and the rows left in the notes table and the tables that refer to it.
 * Nearly every case also plants neighbours that must survive: live notes, another user's notes or
 * a second trashed note with the same attachments. The last part reads a large list piece by piece
 * from its body stream and compares the joined text with one built in a single pass from the same
 * rows.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>
#include <thread>

#include "core/record_writer.hpp"
#include "routers/notes.hpp"
#include "routers/notes_batch.hpp"
#include "services/notes/note_lookup.hpp"
#include "support/held_link.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {
namespace {

// deleted_at is set at insertion, so the order of the list is chosen by the caller and no delete
// request is needed. The title is repeated in the content, which lets a search of the answer find
// either.
std::int64_t trashed(std::int64_t owner, const std::string& title, const std::string& when) {
    return test_db().insert_note({.user_id = owner, .title = title, .content = "正文 " + title, .deleted_at = when});
}

// Table and column are spliced into the statement as they are, so they must be names fixed in the
// code.
std::int64_t count_where(const std::string& table, const std::string& column, std::int64_t id) {
    return sql_int("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = " + id_text(id));
}

TEST(NoteTrash, ListAndRestore) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("trash");
    auto other = app.user("trash_other");
    EXPECT_EQ(batch_send("GET", "/api/notes/trash", u).body, "[]");

    auto live = test_db().insert_note({.user_id = u.id, .title = "live"});
    auto older = trashed(u.id, "older", "2024-01-01 08:00:00");
    auto newer = trashed(u.id, "newer", "2024-02-01 08:00:00");
    // This has the latest deletion time of all, so a list that did not filter by owner would begin
    // with it.
    auto foreign = trashed(other.id, "foreign", "2024-03-01 08:00:00");
    sql_exec("INSERT INTO categories (user_id, name, color, kind, created_at) VALUES (" + id_text(u.id) +
             ", '读书', '#112233', 'folder', NOW())");
    auto cat_id = sql_int("SELECT id FROM categories WHERE user_id = " + id_text(u.id) + " AND name = '读书'");
    sql_exec("INSERT INTO note_categories (note_id, category_id) VALUES (" + id_text(older) + ", " + id_text(cat_id) + ")");

    auto list = batch_send("GET", "/api/notes/trash", u);
    ASSERT_EQ(list.status, 200);
    // Typed form: members in declaration order, newest deletion first, full content.
    auto p_new = list.body.find("{\"id\":" + id_text(newer));
    auto p_old = list.body.find("{\"id\":" + id_text(older));
    ASSERT_NE(p_new, std::string::npos) << list.body;
    ASSERT_NE(p_old, std::string::npos);
    // Both notes were found, so comparing the two offsets compares their places in the array: the
    // February deletion before the January one.
    EXPECT_LT(p_new, p_old);
    EXPECT_NE(list.body.find("\"content\":\"正文 newer\""), std::string::npos);
    EXPECT_NE(list.body.find(R"("categories":[{"name":"读书","color":"#112233"}])"), std::string::npos);
    EXPECT_NE(list.body.find("\"deleted_at\":\"2024-02-01T08:00:00\""), std::string::npos);
    // The comma ends the number, so an id that merely begins with the same digits does not count
    // as a match.
    EXPECT_EQ(list.body.find("\"id\":" + id_text(live) + ","), std::string::npos);
    EXPECT_EQ(list.body.find("foreign"), std::string::npos);

    auto restored = batch_send("POST", "/api/notes/trash/restore/" + id_text(older), u);
    ASSERT_EQ(restored.status, 200) << restored.body;
    // rfind with position 0 can match only at the start, which makes this a prefix test: the
    // answer must be the note itself and begin with id and title.
    EXPECT_EQ(restored.body.rfind("{\"id\":" + id_text(older) + ",\"title\":\"older\"", 0), 0u) << restored.body;
    EXPECT_NE(restored.body.find("\"is_public\":false"), std::string::npos);
    EXPECT_NE(restored.body.find("\"deleted_at\":null"), std::string::npos);
    EXPECT_NE(restored.body.find("\"读书\""), std::string::npos);
    EXPECT_EQ(sql_text("SELECT deleted_at FROM notes WHERE id = " + id_text(older)), "<null>");

    const std::string missing = R"({"detail":"回收站中未找到该笔记"})";
    // The first note is in the list because it was restored just above, so a second restore finds
    // nothing. A live note, another user's note, a negative id and an unknown one get the same
    // answer, so the caller cannot learn from it which of them exist.
    for (auto id : {older, live, foreign, std::int64_t{-5}, std::int64_t{999999999}}) {
        auto res = batch_send("POST", "/api/notes/trash/restore/" + id_text(id), u);
        EXPECT_EQ(res.status, 404) << id;
        EXPECT_EQ(res.body, missing);
    }
    // A segment that is not a number is turned away while the path is parsed, with 400 and plain
    // text, and does not reach the 404 of the cases above.
    auto bad = batch_send("POST", "/api/notes/trash/restore/abc", u);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Invalid URL: Cannot parse `abc` to a `i64`");
    // This request is built without an authorization header, so it must stop at 401.
    TestRequest anon("GET", "/api/notes/trash");
    EXPECT_EQ(call(notes_batch_router(), anon.build()).status, 401);
}

TEST(NoteTrash, PurgeRemovesWhatOnlyTheNoteUsed) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("purge");
    auto friend_user = app.user("purge_friend");
    auto gone = trashed(u.id, "gone", "2024-01-01 08:00:00");
    auto kept = trashed(u.id, "kept", "2024-01-01 08:00:00");
    auto live = test_db().insert_note({.user_id = u.id, .title = "live"});
    sql_exec("INSERT INTO categories (user_id, name, kind, created_at) VALUES (" + id_text(u.id) + ", 'c', 'folder', NOW())");
    auto cat = sql_int("SELECT id FROM categories WHERE user_id = " + id_text(u.id) + " AND name = 'c'");
    // Both trashed notes get identical rows in every dependent table. A delete that was not
    // limited to the purged note would then show up as missing rows of the other one.
    for (auto note : {gone, kept}) {
        auto n = id_text(note);
        for (int s = 0; s < 2; ++s) {
            sql_exec("INSERT INTO note_shares (token, note_id, owner_id, created_at) VALUES ('t" + n + "_" +
                     std::to_string(s) + "', " + n + ", " + id_text(u.id) + ", NOW())");
            // The highest id is the share inserted one statement earlier. This holds only while
            // nothing else adds shares at the same time.
            auto share = sql_int("SELECT MAX(id) FROM note_shares");
            sql_exec("INSERT INTO note_share_likes (share_id, user_id, created_at) VALUES (" + id_text(share) + ", " +
                     id_text(friend_user.id) + ", NOW())");
        }
        sql_exec("INSERT INTO flowchart_shares (token, note_id, owner_id, created_at) VALUES ('f" + n + "', " + n +
                 ", " + id_text(u.id) + ", NOW())");
        sql_exec("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) VALUES (" + n + ", " +
                 id_text(u.id) + ", 'v', 'v', 'edit', NOW())");
        sql_exec("INSERT INTO note_categories (note_id, category_id) VALUES (" + n + ", " + id_text(cat) + ")");
        sql_exec("INSERT INTO note_word_counts (note_id, user_id, words) VALUES (" + n + ", " + id_text(u.id) + ", 3)");
        sql_exec("INSERT INTO note_comments (note_id, user_id, body, created_at) VALUES (" + n + ", " +
                 id_text(friend_user.id) + ", 'hi', NOW())");
        sql_exec("INSERT INTO note_collaborators (note_id, user_id, permission, created_at) VALUES (" + n + ", " +
                 id_text(friend_user.id) + ", 'edit', NOW())");
    }
    // Likes hang on a share and not on a note, so they are reached through the join. Once a share
    // is gone the join no longer sees its likes, whether or not they were deleted.
    auto shares_of = [](std::int64_t note) {
        return sql_int("SELECT COUNT(*) FROM note_share_likes l JOIN note_shares s ON s.id = l.share_id WHERE s.note_id = " +
                       id_text(note));
    };
    ASSERT_EQ(shares_of(gone), 2);

    auto res = batch_send("DELETE", "/api/notes/trash/" + id_text(gone), u);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"message":"已彻底删除"})");

    // per_note is the number of rows the surviving note must still have: two shares, and one row
    // in each of the other tables.
    struct Table {
        const char* name;
        std::int64_t per_note;
    } tables[] = {{"note_shares", 2},    {"flowchart_shares", 1}, {"note_versions", 1},     {"note_categories", 1},
                  {"note_word_counts", 1}, {"note_comments", 1},  {"note_collaborators", 1}};
    for (const auto& t : tables) {
        EXPECT_EQ(count_where(t.name, "note_id", gone), 0) << t.name;
        EXPECT_EQ(count_where(t.name, "note_id", kept), t.per_note) << t.name;
    }
    EXPECT_EQ(shares_of(kept), 2);
    // Counts the friend's likes without the join, so likes left without a share would be noticed.
    // There were four, two per note, and two must remain.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_share_likes WHERE user_id = " + id_text(friend_user.id)), 2);
    EXPECT_EQ(count_where("notes", "id", gone), 0);
    // The category belongs to the user and the other trashed note still uses it; only the link
    // goes with the purge.
    EXPECT_EQ(count_where("categories", "id", cat), 1);

    const std::string missing = R"({"detail":"回收站中未找到该笔记"})";
    // The purged note is no longer found, and a live note cannot be purged by this route: it must
    // first be in the trash.
    for (auto id : {gone, live, std::int64_t{-1}}) {
        auto again = batch_send("DELETE", "/api/notes/trash/" + id_text(id), u);
        EXPECT_EQ(again.status, 404) << id;
        EXPECT_EQ(again.body, missing);
    }
    EXPECT_EQ(count_where("notes", "id", live), 1);
    // Another user cannot purge the note.
    EXPECT_EQ(batch_send("DELETE", "/api/notes/trash/" + id_text(kept), friend_user).status, 404);
    EXPECT_EQ(count_where("notes", "id", kept), 1);
}

TEST(NoteTrash, FailedPurgeChangesNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("purge_fail");
    auto id = trashed(u.id, "purge-boom-sentinel", "2024-01-01 08:00:00");
    // The share and the version are rows that a purge removes besides the note itself. They show
    // whether those deletions are undone when the deletion of the note fails.
    sql_exec("INSERT INTO note_shares (token, note_id, owner_id, created_at) VALUES ('pb" + id_text(id) + "', " +
             id_text(id) + ", " + id_text(u.id) + ", NOW())");
    sql_exec("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) VALUES (" + id_text(id) +
             ", " + id_text(u.id) + ", 'v', 'v', 'edit', NOW())");
    // Matching on an unusual title limits the error to this note, so deletions elsewhere are not
    // disturbed.
    sql_exec("CREATE TRIGGER purge_boom BEFORE DELETE ON notes FOR EACH ROW BEGIN IF OLD.title = "
             "'purge-boom-sentinel' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'boom'; END IF; END");
    auto res = batch_send("DELETE", "/api/notes/trash/" + id_text(id), u);
    // Both ways to purge run while the trigger is in place: the single note first, then the whole
    // trash, which still holds that note.
    auto empty = batch_send("DELETE", "/api/notes/trash", u);
    // Dropped before the expectations, so that the trigger is gone whatever they find.
    sql_exec("DROP TRIGGER purge_boom");
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    EXPECT_EQ(empty.status, 500);
    // After two failed purges the note, its share and its version must each still be there exactly
    // once.
    EXPECT_EQ(count_where("notes", "id", id), 1);
    EXPECT_EQ(count_where("note_shares", "note_id", id), 1);
    EXPECT_EQ(count_where("note_versions", "note_id", id), 1);
}

TEST(NoteTrash, EmptyTrash) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto u = app.user("empty");
    auto other = app.user("empty_other");
    // An empty trash is not an error: the answer is 200 with a count of zero.
    auto res = batch_send("DELETE", "/api/notes/trash", u);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"message":"已清空 0 条笔记"})");

    std::vector<std::int64_t> ids;
    // The deletion days run from 2024-01-01 to 2024-01-03.
    for (int i = 0; i < 3; ++i) ids.push_back(trashed(u.id, "t" + std::to_string(i), "2024-01-0" + std::to_string(i + 1) + " 08:00:00"));
    sql_exec("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) VALUES (" + id_text(ids[0]) +
             ", " + id_text(u.id) + ", 'v', 'v', 'edit', NOW())");
    auto live = test_db().insert_note({.user_id = u.id, .title = "live"});
    auto theirs = trashed(other.id, "theirs", "2024-01-01 08:00:00");

    res = batch_send("DELETE", "/api/notes/trash", u);
    // The number is that of the user's trashed notes: three, without the live note, the other
    // user's note or the version row removed along with them.
    EXPECT_EQ(res.body, R"({"message":"已清空 3 条笔记"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + id_text(u.id)), 1);
    EXPECT_EQ(count_where("notes", "id", live), 1);
    EXPECT_EQ(count_where("notes", "id", theirs), 1);
    EXPECT_EQ(count_where("note_versions", "note_id", ids[0]), 0);
    EXPECT_EQ(batch_send("GET", "/api/notes/trash", u).body, "[]");
}

// Emptying the trash removes the notes' links by their keys: while it waits
// for one of them, a new link of another user's note that lies between them
// in the table goes in.
TEST(NoteTrash, EmptyingLocksOnlyTheLinksItRemoves) {
    PAGELARK_REQUIRE_TEST_DB();
    using namespace std::chrono_literals;
    auto& app = notes_app();
    auto a = app.user("empty_links");
    auto b = app.user("empty_links_other");
    // The order of these three inserts matters. The other user's note is created between the two
    // trashed ones, so its id, and with it its link, falls between theirs.
    const auto x = trashed(a.id, "x", "2024-01-01 08:00:00");
    const auto z = test_db().insert_note({.user_id = b.id, .title = "z"});
    const auto y = trashed(a.id, "y", "2024-01-01 08:00:00");
    const auto around = link_around(a.id, x, y, b.id);

    HeldLink held(y, around.held_category);
    TestResponse res;
    // The purge runs inside the helper, and its answer is stored through the captured reference to
    // be checked after the helper returns.
    held.expect_writer_locks_only_its_links([&] { res = batch_send("DELETE", "/api/notes/trash", a); }, z, around.other_category, "the purge");
    // Waiting for the held link must only delay the purge: in the end both notes are counted and
    // neither has a link left.
    EXPECT_EQ(res.body, R"({"message":"已清空 2 条笔记"})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM note_categories WHERE note_id IN (" + id_text(x) + ", " + id_text(y) + ")"), 0);
}

// Next to the rest of the notes group, literal segments win over a note id.
TEST(NoteTrash, RoutesBesideTheNotesGroup) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto router = routers::notes_router(app.state);
    // Both groups are put into one router, because the question is which route wins when "trash"
    // stands where the other group expects a note id.
    routers::add_notes_batch_routes(router, app.state);
    auto u = app.user("trash_routes");
    auto live = test_db().insert_note({.user_id = u.id, .title = "live"});
    // Calls go to the combined router built above, so that both groups compete for each path.
    auto send = [&](const std::string& method, const std::string& target) {
        TestRequest req(method, target);
        req.header("authorization", "Bearer " + u.token);
        return call(router, req.build());
    };
    EXPECT_EQ(send("GET", "/api/notes/trash").body, "[]");
    EXPECT_EQ(send("DELETE", "/api/notes/trash").body, R"({"message":"已清空 0 条笔记"})");
    // The note is live, so this 404 comes from the trash route. Its survival matters for the next
    // lines, which still use it.
    EXPECT_EQ(send("DELETE", "/api/notes/trash/" + id_text(live)).status, 404);
    EXPECT_EQ(send("GET", "/api/notes/" + id_text(live) + "/versions").body, R"({"items":[]})");
    // The plain delete moves the note to the trash, and the restore that follows proves it: a
    // purged or untouched note would answer 404 there.
    EXPECT_EQ(send("DELETE", "/api/notes/" + id_text(live)).status, 200);
    EXPECT_EQ(send("POST", "/api/notes/trash/restore/" + id_text(live)).status, 200);
}

// The trash as it was written before it came in pages: every trashed note in
// order, the whole text at once.
std::string whole_trash(std::int64_t uid) {
    auto& db = test_db();
    // The id breaks ties between notes deleted in the same second. The paged list must follow the
    // same order for the two texts to be equal.
    auto rows = db.run(db.pool().fetch_all<db::NoteRow>(
        "SELECT " + std::string(db::kNoteColumns) +
            " FROM notes WHERE user_id = ? AND deleted_at IS NOT NULL ORDER BY deleted_at DESC, id DESC",
        uid));
    services::NoteCategoryMap links;
    // Category links are loaded for at most 1000 ids at a time; the 2,430 trashed notes of the
    // large fixture take three rounds of 1000, 1000 and 430. No id occurs in two rounds, so
    // assigning into the map overwrites nothing.
    for (std::size_t i = 0; i < rows.size(); i += 1000) {
        std::vector<NoteId> ids;
        for (std::size_t k = i; k < std::min(rows.size(), i + 1000); ++k) ids.push_back(NoteId{rows[k].id});
        for (auto& [id, list] : db.run(services::load_note_categories_map(db.pool(), ids))) links[id] = std::move(list);
    }
    std::vector<db::NoteOut> out;
    for (const auto& r : rows) out.push_back(services::build_note_out(r, links, false));
    // The same record style as the route's is needed here, since the result is compared byte for
    // byte.
    return record_text<record_style::py>(out);
}

std::vector<std::string> trash_titles(const std::string& body) {
    std::vector<std::string> out;
    // Parsing throws on malformed text, so this also shows that the joined pieces form one
    // complete JSON array with its commas and brackets in place.
    const auto doc = boost::json::parse(body);
    for (const auto& n : doc.as_array()) out.emplace_back(n.at("title").as_string());
    return out;
}

// A trash of many pages and several batches of places: 2,430 notes of 1-30 KB
// and one of 1.5 MiB, deleted three to a second (as a batch deletes them),
// some with tags, properties and a category, beside live notes and another
// user's trash.
class LargeTrash : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& app = notes_app();
        u_ = app.user("trash_large");
        auto other = app.user("trash_large_other");
        const auto uid = id_text(u_.id);
        sql_exec("INSERT INTO categories (user_id, name, color, kind, created_at) VALUES (" + uid +
                 ", 'c', '#123456', 'folder', NOW())");
        // Every tenth note stays live, which leaves 2700 - 270 = 2430 in the trash. Integer
        // division gives three neighbours one deletion second: 2697, 2698 and 2699 all fall on
        // second 899. Every seventh title contains quotes and a backslash, so the text needs JSON
        // escapes as well as characters outside ASCII.
        sql_exec("INSERT INTO notes (user_id, title, content, tags, properties, created_at, updated_at, deleted_at) "
                 "SELECT " + uid + ", CONCAT('t', seq, IF(seq % 7 = 0, ' \\\"周\\\"\\\\', '')), "
                 "CONCAT('line\\n', seq, ' é ', REPEAT('x', IF(seq % 50 = 0, 30000, 1000 + seq % 300))), "
                 "IF(seq % 3 = 0, 'a,b', NULL), IF(seq % 13 = 0, '{\"b\":1,\"a\":[1,2.0]}', NULL), "
                 "'2024-01-01 08:00:00', '2024-05-01 00:00:00' + INTERVAL seq SECOND, "
                 "IF(seq % 10 = 0, NULL, '2024-06-01 00:00:00' + INTERVAL (seq DIV 3) SECOND) FROM seq_1_to_2700");
        // 1.5 times 1024 * 1024 bytes in one note. 1234 is no multiple of 10, so the note is in
        // the trash, and no multiple of 7, so its title is the bare "t1234" this statement looks
        // for.
        sql_exec("UPDATE notes SET content = REPEAT('y', 1572864) WHERE user_id = " + uid + " AND title = 't1234'");
        sql_exec("INSERT INTO note_categories (note_id, category_id) SELECT n.id, c.id FROM notes n JOIN categories c "
                 "ON c.user_id = n.user_id WHERE n.user_id = " + uid + " AND n.id % 4 = 0");
        // Deleted in July, after all of the user's notes, so it would lead the list if the owner
        // were not checked.
        trashed(other.id, "foreign", "2024-07-01 08:00:00");
    }

    // Hands back the response with its body still unread, so a case can pull the stream itself and
    // change rows between two pieces.
    http::Response open_list() const {
        return call_raw(notes_batch_router(),
                        TestRequest("GET", "/api/notes/trash").header("authorization", "Bearer " + u_.token).build());
    }

    NotesApp::User u_;
};

TEST_F(LargeTrash, ComesInPagesThatMakeTheWholeList) {
    auto res = open_list();
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.get("content-type").value_or(""), "application/json");
    // get_if yields null when the body is held in another form. The assertion then ends the case
    // before the stream is used.
    auto* stream = std::get_if<std::shared_ptr<http::BodyStream>>(&res.body);
    ASSERT_TRUE(stream) << "the list is held whole before it is sent";
    // Taken at the pace of held answers.
    EXPECT_EQ((*stream)->held_by().value_or(""), "user " + id_text(u_.id));
    auto first = sync_wait((*stream)->next());
    ASSERT_TRUE(first);
    // The whole list is several times this size, so a first piece below 1 MiB cannot be all of it.
    EXPECT_LT(first->size(), 1u << 20) << "the first piece is a page, not the list";
    std::string body = *first;
    while (auto more = sync_wait((*stream)->next())) body += *more;

    const auto expected = whole_trash(u_.id);
    // The sizes are compared first, and the texts inside EXPECT_TRUE, so that a mismatch reports
    // two numbers instead of printing megabytes of text.
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(body == expected);
    EXPECT_EQ(trash_titles(body).size(), 2430u);
    // The same through the whole route.
    EXPECT_TRUE(batch_send("GET", "/api/notes/trash", u_).body == expected);
}

// Notes that leave the trash while it is sent are left out if not yet sent; a
// note trashed meanwhile comes with the next list, not in this one.
TEST_F(LargeTrash, ChangesWhileItIsSent) {
    auto res = open_list();
    ASSERT_EQ(res.status, 200);
    auto stream = std::get<std::shared_ptr<http::BodyStream>>(res.body);
    // One piece is taken before any row changes. That fixes the starting point: what it contains
    // is already sent, and everything else is still open to the updates below.
    auto first = sync_wait(stream->next());
    ASSERT_TRUE(first);
    std::string body = *first;
    const auto uid = id_text(u_.id);
    // t2699 is in the first page, t2001 in the first batch of places, t3 in the last.
    for (const char* title : {"t2699", "t2001", "t3"})
        sql_exec("UPDATE notes SET deleted_at = NULL WHERE user_id = " + uid + " AND title = '" + title + "'");
    // 2690 is a multiple of 10 and therefore live until now. With the current time as its deletion
    // it belongs at the very top, ahead of the page already taken.
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE user_id = " + uid + " AND title = 't2690'");
    while (auto more = sync_wait(stream->next())) body += *more;

    auto titles = trash_titles(body);
    const std::set<std::string> sent(titles.begin(), titles.end());
    // The set drops repeats, so equal sizes mean that no title was sent twice across the page
    // boundaries.
    EXPECT_EQ(sent.size(), titles.size()) << "a note came twice";
    // Three notes were restored but only two are missing, t2001 and t3. t2699 is the newest of its
    // second and heads the list, so it had gone out with the first piece.
    EXPECT_EQ(titles.size(), 2430u - 2);
    EXPECT_TRUE(sent.contains("t2699"));
    for (const char* gone : {"t2001", "t3", "t2690"}) EXPECT_FALSE(sent.contains(gone)) << gone;
    // A list opened afterwards starts with the newly trashed note, which shows that it was left
    // out above only because that list had already begun.
    EXPECT_EQ(trash_titles(batch_send("GET", "/api/notes/trash", u_).body).front(), "t2690");
}

}  // namespace
}  // namespace pagelark::test
