/*
 * Checks the sync push endpoint from outside: a JSON body of notes and categories is posted, and
 * the answer, the stored rows and sometimes another device's pull or a captured log show what
 * became of it. A pushed note meets its stored row by user and ref, and the later updated_at wins.
 * Tests share the fixture's database and a process clock they move by hand, so queries are
 * narrowed by user or note id and steps depend on their order. Several tests add threads or a
 * second connection to check locks, retries and waiting.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <random>
#include <thread>

#include "routers/notes.hpp"
#include "secret_settings.hpp"
#include "support/held_link.hpp"
#include "support/log_capture.hpp"
#include "support/timing.hpp"
#include "sync_fixture.hpp"

namespace pagelark::test {
namespace {

using SyncPush = SyncTest;
using namespace std::chrono_literals;

// Both arguments are JSON text pasted in as they are, with no escaping, so a test can send records
// of the wrong type or shape. Without a second argument the body holds "categories":[].
std::string push_body(const std::string& notes, const std::string& categories = "[]") {
    return R"({"notes":)" + notes + R"(,"categories":)" + categories + "}";
}

// Results are read in the order of the answer, so tests can compare the whole vector with the
// order of the notes they sent. An answer without a results array makes at() throw, so check the
// HTTP status first where a refusal is possible.
std::vector<std::string> statuses(const std::string& body) {
    std::vector<std::string> out;
    auto doc = boost::json::parse(body);
    for (const auto& r : doc.at("results").as_array()) out.emplace_back(r.at("status").as_string());
    return out;
}

// An empty object is a complete request, as both lists may be absent. The body is compared as a
// whole, so an added member or another member order in the answer fails here.
TEST_F(SyncPush, EmptyPush) {
    auto u = user();
    std::string cursor;
    auto res = post_for_cursor("/api/sync/push", u, "{}", cursor);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"results":[],"server_time":")" + cursor + "\"}");
}

// Takes one ref through an insert, a tie, and then older and newer times. Each push is judged
// against the row the one before it left, so the pushes cannot be reordered.
TEST_F(SyncPush, InsertThenTieThenNewerAndOlder) {
    auto u = user();
    auto uid = std::to_string(u.id);
    // Several values are stored differently from how they are sent: importance 7 becomes 3, the
    // empty icon becomes NULL and the property keys are sorted. The record names no category, so
    // the default one is expected in the row.
    auto body = push_body(
        R"([{"ref":"r1","title":"first","content":"c1","updated_at":"2024-05-01T10:00:00","created_at":"2024-04-01 09:00:00","tags":"a,b","is_pinned":true,"importance":7,"icon":"","properties":{"b":1,"a":"x"},"id":99}])");
    std::string cursor;
    auto res = post_for_cursor("/api/sync/push", u, body, cursor);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"results":[{"ref":"r1","status":"applied"}],"server_time":")" + cursor + "\"}");
    auto where = " FROM notes WHERE user_id = " + uid + " AND client_ref = 'r1'";
    // CONCAT_WS leaves out NULL arguments, which would shift every later column, so the nullable
    // ones go through IFNULL to hold their place.
    EXPECT_EQ(text("SELECT CONCAT_WS('|', title, content, category, tags, is_pinned, importance, IFNULL(icon, 'NULL'), "
                   "properties, created_at, updated_at, IFNULL(deleted_at, 'NULL'), read_status, is_locked)" + where),
              "first|c1|默认分类|a,b|1|3|NULL|{\"a\":\"x\",\"b\":1}|2024-04-01 09:00:00|2024-05-01 10:00:00|NULL||0");
    // With no categories pushed, the note is linked to its main category, made when missing.
    EXPECT_EQ(text("SELECT CONCAT_WS('|', c.name, c.color, c.kind) FROM note_categories nc JOIN categories c ON c.id = "
                   "nc.category_id JOIN notes n ON n.id = nc.note_id WHERE n.client_ref = 'r1' AND n.user_id = " + uid),
              "默认分类|#6c757d|folder");

    // The same time again: the server's copy wins the tie and nothing is written.
    res = post_for_cursor("/api/sync/push", u,
                          push_body(R"([{"ref":"r1","title":"tie","updated_at":"2024-05-01T10:00:00"}])"), cursor);
    ASSERT_EQ(res.status, 200) << res.body;
    // A conflict answers with the full stored note, so the device can see what won. The times are
    // back in the form with a T, and importance shows the stored 3, not the 7 first sent.
    EXPECT_EQ(res.body,
              R"({"results":[{"note":{"categories":[{"color":"#6c757d","name":"默认分类"}],"category":"默认分类",)"
              R"("content":"c1","created_at":"2024-04-01T09:00:00","deleted_at":null,"icon":null,"importance":3,)"
              R"("is_pinned":true,"properties":{"a":"x","b":1},"ref":"r1","tags":"a,b","title":"first",)"
              R"("updated_at":"2024-05-01T10:00:00"},"ref":"r1","status":"conflict"}],"server_time":")" +
                  cursor + "\"}");
    EXPECT_EQ(text("SELECT title" + where), "first");

    // The stored time starts at 10:00:00. One second earlier loses, and half a second later wins.
    // 02:00:02Z wins only because it is read as 10:00:02 in a local time eight hours ahead; taken
    // as written it would be older. The last case repeats the first stored time, which now loses
    // to the zoned one.
    struct Case {
        std::string updated_at;
        std::string status;
        std::string stored_title;
    } cases[] = {
        {"2024-05-01T09:59:59", "conflict", "first"},
        {"2024-05-01T10:00:00.5", "applied", "fraction"},
        {"2024-05-01T02:00:02Z", "applied", "zoned"},
        {"2024-05-01T10:00:00", "conflict", "zoned"},
    };
    for (const auto& c : cases) {
        // A push that should lose sends a title no case expects, so a write made in spite of the
        // conflict status shows up in the stored title.
        auto title = c.status == "applied" ? c.stored_title : std::string("ignored");
        res = post("/api/sync/push", u,
                   push_body(R"([{"ref":"r1","title":")" + title + R"(","updated_at":")" + c.updated_at + "\"}]"));
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(statuses(res.body), std::vector<std::string>{c.status}) << c.updated_at;
        EXPECT_EQ(text("SELECT title" + where), c.stored_title) << c.updated_at;
    }
    // Applied pushes must update the row of their ref; a second row for r1 would make this 2.
    EXPECT_EQ(count("SELECT COUNT(*)" + where), 1);
}

// Covers notes whose times cannot simply be compared: one with unreadable text for a time, one
// whose stored time is NULL, and a new one with no time at all.
TEST_F(SyncPush, TimesTrashAndNullStoredTime) {
    auto u = user();
    auto uid = std::to_string(u.id);
    auto id = std::to_string(note(u, "old", "2024-05-01 10:00:00"));
    auto nul = std::to_string(note(u, "nul", "2024-05-01 10:00:00"));
    // With no stored time there is nothing to lose against, so even a push stamped in the year
    // 2000 must be applied and keep its own stamp.
    exec("UPDATE notes SET updated_at = NULL WHERE id = " + nul);

    // No usable time: applied, and stamped with the push's clock.
    auto res = post("/api/sync/push", u,
                    push_body(R"([{"ref":"old","title":"t","updated_at":"soon","deleted_at":"2024-06-01T08:00:00"},)"
                              R"({"ref":"nul","title":"t","updated_at":"2000-01-01T00:00:00"},)"
                              R"({"ref":"new","title":"t","importance":-2}])"));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(statuses(res.body), (std::vector<std::string>{"applied", "applied", "applied"}));
    // CONCAT_WS yields times with a space between date and time, while now_text() has a T there,
    // at index 10. The clock must not move between the push and this line, or the stamps would no
    // longer match.
    auto clock = now_text().replace(10, 1, " ");
    EXPECT_EQ(text("SELECT CONCAT_WS('|', updated_at, deleted_at, created_at) FROM notes WHERE id = " + id),
              clock + "|2024-06-01 08:00:00|2024-01-01 08:00:00");
    // Here the column is selected on its own, and text() gives it with a T, unlike the CONCAT_WS
    // results around it.
    EXPECT_EQ(text("SELECT updated_at FROM notes WHERE id = " + nul), "2000-01-01T00:00:00");
    // A new note with no times takes the push's clock for both updated_at and created_at, and
    // importance -2 is raised to 0, the low end of the range whose high end is 3.
    EXPECT_EQ(text("SELECT CONCAT_WS('|', updated_at, created_at, importance) FROM notes WHERE client_ref = 'new' AND "
                   "user_id = " + uid),
              clock + "|" + clock + "|0");

    // Pushed again without deleted_at, the trashed note is restored.
    process().clock.advance(5s);
    res = post("/api/sync/push", u, push_body(R"([{"ref":"old","title":"t2"}])"));
    EXPECT_EQ(statuses(res.body), std::vector<std::string>{"applied"});
    EXPECT_EQ(text("SELECT IFNULL(deleted_at, 'live') FROM notes WHERE id = " + id), "live");
}

// A time later than the server's clock is lowered to that clock before it is stored. Kept as sent,
// the 2099 stamp would win against every correct edit until that year.
TEST_F(SyncPush, DeviceClockAheadCountsAsServerClock) {
    auto u = user();
    auto res = post("/api/sync/push", u, push_body(R"([{"ref":"skew","title":"a","updated_at":"2099-01-01T00:00:00"}])"));
    ASSERT_EQ(statuses(res.body), std::vector<std::string>{"applied"});
    auto where = " FROM notes WHERE client_ref = 'skew' AND user_id = " + std::to_string(u.id);
    EXPECT_EQ(text("SELECT updated_at" + where), now_text());
    // A correct device saving a second later is not refused for good.
    process().clock.advance(1s);
    // This stamp is one second past the stored one, so it wins as an ordinary newer edit.
    res = post("/api/sync/push", u, push_body(R"([{"ref":"skew","title":"b","updated_at":")" + now_text() + "\"}]"));
    EXPECT_EQ(statuses(res.body), std::vector<std::string>{"applied"});
    EXPECT_EQ(text("SELECT title" + where), "b");
}

// A pull has to find notes by when they were pushed, not only by updated_at. The edit carries a
// stamp from long before the laptop's cursor, so a pull that compared that stamp with since would
// skip it for good.
TEST_F(SyncPush, LateOfflineEditReachesPeer) {
    auto phone = user();
    auto laptop = device(phone);
    note(phone, "shared", "2024-05-01 10:00:00", "before");
    auto first = post("/api/sync/pull", laptop, "{}");
    // The laptop's cursor is taken before the phone pushes, so the edit can only arrive through
    // the second pull.
    auto cursor = std::string(boost::json::parse(first.body).at("server_time").as_string());
    process().clock.advance(60s);
    // Edited offline long ago, pushed only now.
    auto res = post("/api/sync/push", phone,
                    push_body(R"([{"ref":"shared","title":"offline edit","updated_at":"2024-05-02T10:00:00"}])"));
    ASSERT_EQ(statuses(res.body), std::vector<std::string>{"applied"});
    auto next = post("/api/sync/pull", laptop, R"({"since":")" + cursor + "\"}");
    // The note must arrive with the device's own edit time. Replacing it with the time of the push
    // would make the old edit look new to later comparisons.
    EXPECT_NE(next.body.find(R"("title":"offline edit","updated_at":"2024-05-02T10:00:00")"), std::string::npos)
        << next.body;
}

// One push carries categories that refer to each other in awkward ways, and notes that link to
// them. The rows are then read back through two small queries, one for a category with its parent
// and one for a note's links.
TEST_F(SyncPush, CategoriesLinksAndProperties) {
    auto u = user();
    auto uid = std::to_string(u.id);
    // This category exists before the push, with a value other than the default in each column, so
    // it shows which attributes a push replaces and which it leaves alone.
    exec("INSERT INTO categories (user_id, name, color, is_pinned, sort_order, kind, config) VALUES (" + uid +
         ", 'keep', '#123456', 1, 5, 'canvas', '{\"x\":1}')");
    auto res = post(
        "/api/sync/push", u,
        push_body(
            R"([{"ref":"p1","title":"t","category":"","categories":["  tag ","tag",""],"properties":{"k":1}},)"
            R"({"ref":"p2","title":"t","category":"main","categories":["  "]},)"
            R"({"ref":"p3","title":"t","categories":["kid"]}])",
            R"([{"name":"root","icon":"","config":{"b":[1],"a":null}},{"name":"kid","parent_name":"root","kind":"canvas","sort_order":2},)"
            R"({"name":"orphan","parent_name":"later"},{"name":"later"},)"
            R"({"name":"keep","color":"","is_pinned":false,"config":{}},{"name":"root","parent_name":"kid"},)"
            R"({"name":"kid","parent_name":"kid"},{"name":"keep ","color":"#000000"},{"name":"under-keep","parent_name":"keep "}])"));
    ASSERT_EQ(res.status, 200) << res.body;
    // The LEFT JOIN keeps categories that have no parent, shown as '-'. The IFNULL on icon tells a
    // NULL from an empty text, which both occur below.
    auto cat = [&](const std::string& name) {
        return text("SELECT CONCAT_WS('|', c.color, IFNULL(p.name, '-'), c.is_pinned, c.sort_order, IFNULL(c.icon, "
                    "'NULL'), c.kind, IFNULL(c.config, 'NULL')) FROM categories c LEFT JOIN categories p ON p.id = "
                    "c.parent_id WHERE c.user_id = " +
                    uid + " AND c.name = '" + name + "'");
    };
    // The later record naming kid as root's parent would close a loop, as kid already lies under
    // root, so root stays at the top. Its empty icon is stored as empty text, while a note's empty
    // icon becomes NULL.
    EXPECT_EQ(cat("root"), "#6c757d|-|0|0||folder|{\"a\":null,\"b\":[1]}");
    // The second record for kid names kid as its own parent; that is ignored and root remains the
    // parent.
    EXPECT_EQ(cat("kid"), "#6c757d|root|0|2|NULL|canvas|NULL");
    // Parents are looked up among the categories known so far. "later" comes after "orphan" in the
    // list, so orphan gets no parent even though the row for later exists in the end.
    EXPECT_EQ(cat("orphan"), "#6c757d|-|0|0|NULL|folder|NULL");
    // An empty colour and absent members keep the stored values, here #123456, sort order 5 and
    // canvas. Members that are given replace them, even when false or an empty object.
    EXPECT_EQ(cat("keep"), "#123456|-|0|5|NULL|canvas|{}");
    // "keep " is the same name to the table: no row, its attributes not applied, but it serves as a parent.
    EXPECT_EQ(cat("under-keep"), "#6c757d|keep|0|0|NULL|folder|NULL");
    // The pushed names give root, kid, orphan, later, keep and under-keep, and the links add tag.
    // The "main" of p2 gets no row, since that note sends its own list of categories, though a
    // blank one.
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE user_id = " + uid), 7);  // with "tag" of the links

    // GROUP_CONCAT over no links is NULL, so IFNULL turns it into empty text. The LEFT JOINs keep
    // the note's row when it has no links at all.
    auto links = [&](const std::string& ref) {
        return text("SELECT IFNULL(GROUP_CONCAT(c.name ORDER BY c.name), '') FROM notes n LEFT JOIN note_categories nc "
                    "ON nc.note_id = n.id LEFT JOIN categories c ON c.id = nc.category_id WHERE n.user_id = " +
                    uid + " AND n.client_ref = '" + ref + "'");
    };
    // Link names are trimmed, then blanks and repeats are dropped: "  tag ", "tag" and "" leave
    // one link.
    EXPECT_EQ(links("p1"), "tag");
    // A list with nothing but blanks counts as a list, so the note ends up with no links and is
    // not linked to its main category either. The category text itself is still stored, as checked
    // below.
    EXPECT_EQ(links("p2"), "");
    EXPECT_EQ(links("p3"), "kid");
    EXPECT_EQ(text("SELECT category FROM notes WHERE client_ref = 'p2' AND user_id = " + uid), "main");

    // Properties: absent keeps the stored text, an empty object or an array clears it.
    struct Case {
        std::string member;
        std::string stored;
    } cases[] = {{"", R"({"k":1})"}, {R"(,"properties":null)", R"({"k":1})"}, {R"(,"properties":{"b":2,"a":1})", R"({"a":1,"b":2})"},
                 {R"(,"properties":{})", "<null>"}, {R"(,"properties":{"k":1})", R"({"k":1})"}, {R"(,"properties":[1])", "<null>"}};
    // Each case starts from what the one before it stored. That is why {"k":1} is put back after
    // the empty object clears it: the array in the last case then has something to clear.
    for (const auto& c : cases) {
        process().clock.advance(1s);
        res = post("/api/sync/push", u, push_body(R"([{"ref":"p1","title":"t")" + c.member + "}]"));
        ASSERT_EQ(statuses(res.body), std::vector<std::string>{"applied"}) << c.member;
        EXPECT_EQ(text("SELECT properties FROM notes WHERE client_ref = 'p1' AND user_id = " + uid), c.stored) << c.member;
    }
}

// A category recoloured by a push changes what a pull carries of each note
// linked to it, though no note row changes: another device's next pull gets
// every one of them with the new colour. A push that leaves a colour as it is
// marks nothing.
TEST_F(SyncPush, RecolourReachesTheOtherDevicesNotes) {
    // The phone and the laptop belong to the same user, so what one pushes the other can pull.
    auto phone = user();
    auto laptop = device(phone);
    const auto uid = std::to_string(phone.id);
    exec("INSERT INTO categories (user_id, name, color, kind) VALUES (" + uid + ", 'PA', '#AA96DA', 'folder'), (" +
         uid + ", 'QB', '#123456', 'folder')");
    // Notes r0 to r19 are linked to PA, which gets a new colour, and r20 to QB, which is pushed
    // with the colour it already has.
    for (int i = 0; i < 21; ++i) {
        auto id = note(phone, "r" + std::to_string(i), "2024-05-01 10:00:00");
        exec("INSERT INTO note_categories (note_id, category_id) SELECT " + std::to_string(id) +
             ", id FROM categories WHERE user_id = " + uid + " AND name = '" + (i < 20 ? "PA" : "QB") + "'");
    }
    // The cursor comes after all the notes are in place, so whatever the next pull returns is
    // there because of the push.
    auto first = post("/api/sync/pull", laptop, "{}");
    auto cursor = server_time_of(first.body);
    const std::string pushed =
        push_body("[]", R"([{"name":"PA","color":"#00ff00"},{"name":"QB","color":"#123456"}])");
    ASSERT_EQ(post("/api/sync/push", phone, pushed).status, 200);

    auto next = boost::json::parse(post("/api/sync/pull", laptop, R"({"since":")" + cursor + "\"}").body);
    int recoloured = 0;
    for (const auto& n : next.at("notes").as_array()) {
        // r20 is the control: if pushing a category marked its notes without comparing colours, it
        // would be in this pull too.
        EXPECT_NE(n.at("ref").as_string(), "r20") << "its category kept its colour";
        if (boost::json::serialize(n.at("categories")) == R"([{"color":"#00ff00","name":"PA"}])") ++recoloured;
    }
    EXPECT_EQ(recoloured, 20);

    // The marks of the first push are cleared and the same body is sent again. PA is already
    // #00ff00 by now, so neither colour changes and no note may be marked.
    exec("UPDATE notes SET sync_pushed_at = NULL WHERE user_id = " + uid);
    ASSERT_EQ(post("/api/sync/push", phone, pushed).status, 200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE sync_pushed_at IS NOT NULL AND user_id = " + uid), 0);
}

// Records in one push are handled in order and see each other's writes. The second has the same
// time as the first, so it ties with the row just written and loses.
TEST_F(SyncPush, SameRefTwiceAndConflictShowsWhatTheFirstWrote) {
    auto u = user();
    auto res = post("/api/sync/push", u,
                    push_body(R"([{"ref":"d","title":"one","updated_at":"2024-05-01T10:00:00","categories":["x"]},)"
                              R"({"ref":"d","title":"two","updated_at":"2024-05-01T10:00:00"}])"));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(statuses(res.body), (std::vector<std::string>{"applied", "conflict"}));
    // The conflict must show the category link made earlier in the same push, not the state from
    // before it, when the note did not exist.
    EXPECT_NE(res.body.find(R"({"note":{"categories":[{"color":"#6c757d","name":"x"}])"), std::string::npos) << res.body;
    EXPECT_NE(res.body.find(R"("title":"one")"), std::string::npos);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE client_ref = 'd' AND user_id = " + std::to_string(u.id)), 1);
}

// A version keeps the text a push is about to replace, at most one per 300 seconds of the process
// clock. That clock moves only by advance(), so a version stamped with the database's own time
// would break the counts.
TEST_F(SyncPush, VersionsEveryFiveMinutesOnTheAppClock) {
    auto u = user();
    auto id = std::to_string(note(u, "v", "2024-05-01 10:00:00", "t0"));
    auto versions = [&] { return count("SELECT COUNT(*) FROM note_versions WHERE note_id = " + id); };
    int minute = 1;
    auto push = [&](const std::string& content) {
        int m = minute++;
        // Each push is stamped a minute after the last, 10:01, 10:02 and so on, so it always
        // counts as newer. These device times are separate from the process clock, which alone
        // decides whether a version is due.
        auto when = "2024-05-01T10:" + std::string(m < 10 ? "0" : "") + std::to_string(m) + ":00";
        auto res = post("/api/sync/push", u,
                        push_body(R"([{"ref":"v","title":"t0","content":")" + content + R"(","updated_at":")" + when + "\"}]"));
        EXPECT_EQ(statuses(res.body), std::vector<std::string>{"applied"}) << res.body;
    };
    push("c1");
    EXPECT_EQ(versions(), 1);
    // The version holds the note as it was before the push, so c1 does not appear in it.
    EXPECT_EQ(text("SELECT CONCAT_WS('|', title, content, reason) FROM note_versions WHERE note_id = " + id), "t0|正文|sync");
    // At 299 seconds after the first version c2 is applied without one. One second more makes 300,
    // and c3 gets the second version.
    process().clock.advance(299s);
    push("c2");
    EXPECT_EQ(versions(), 1);
    process().clock.advance(1s);
    push("c3");
    EXPECT_EQ(versions(), 2);
    push("c3");  // unchanged text records nothing
    EXPECT_EQ(versions(), 2);
}

// One refused note undoes the whole push, including the categories and notes that came before it
// in the body.
TEST_F(SyncPush, EbookRefusalLeavesNothing) {
    auto u = user();
    auto uid = std::to_string(u.id);
    const std::string ebook =
        R"({"ebook":{"format":"epub","sha256":"0000000000000000000000000000000000000000000000000000000000000000","size":10,"version":1}})";
    auto id = std::to_string(note(u, "book", "2024-05-01 10:00:00", "book", ebook));
    // The new note and the category stand ahead of the ebook, so there is earlier work that must
    // be undone when the ebook is refused. It is the non-empty content that the ebook does not
    // accept.
    auto res = post("/api/sync/push", u,
                    push_body(R"([{"ref":"fresh","title":"t"},{"ref":"book","title":"new title","content":"text"}])",
                              R"([{"name":"cat-of-refused-push"}])"));
    EXPECT_EQ(res.status, 409);
    EXPECT_EQ(res.body, R"({"detail":"电子书正文保存在独立文件中，请通过书架阅读；笔记和批注可正常编辑"})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE user_id = " + uid), 0);
    // Only the ebook's own row remains, so the note "fresh" was not kept.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_versions WHERE note_id = " + id), 0);
    EXPECT_EQ(text("SELECT title FROM notes WHERE id = " + id), "book");

    // Empty content and no properties: allowed, and a version is kept.
    res = post("/api/sync/push", u, push_body(R"([{"ref":"book","title":"new title"}])"));
    EXPECT_EQ(statuses(res.body), std::vector<std::string>{"applied"}) << res.body;
    EXPECT_EQ(count("SELECT COUNT(*) FROM note_versions WHERE note_id = " + id), 1);
}

// All six pushes carry the same new ref and the same time. Whichever inserts first is applied, and
// the others must then find its row and lose the tie, rather than insert another or fail on a
// duplicate.
TEST_F(SyncPush, ConcurrentPushesOfANewRefMakeOneRow) {
    auto u = user();
    constexpr int kPushes = 6;
    std::vector<std::thread> threads;
    std::atomic<int> applied{0}, conflicts{0};
    for (int i = 0; i < kPushes; ++i)
        threads.emplace_back([&, i] {
            auto res = post("/api/sync/push", u,
                            push_body(R"([{"ref":"race","title":"t)" + std::to_string(i) +
                                      R"(","updated_at":"2024-05-01T10:00:00"}])"));
            // A failed ASSERT returns from this lambda only, not from the test. Such a thread
            // counts as neither applied nor conflict, so the totals below fail as well.
            ASSERT_EQ(res.status, 200) << res.body;
            (statuses(res.body)[0] == "applied" ? applied : conflicts)++;
        });
    for (auto& t : threads) t.join();
    // The counters and rows are read only after every thread has been joined, so no push is still
    // running.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE client_ref = 'race' AND user_id = " + std::to_string(u.id)), 1);
    EXPECT_EQ(applied.load(), 1);
    EXPECT_EQ(conflicts.load(), kPushes - 1);
}

// Devices of many users pushing at the same moment, each a new note (named
// as clients name them, by a random reference) and the one it pushed last
// round moved to other categories: one user's push never waits for
// another's locks, so none of them meets a deadlock and starts over.
TEST_F(SyncPush, PushesOfManyUsersAtOnceNeverMeetEachOthersLocks) {
    constexpr int kUsers = 16;
    constexpr int kRounds = 12;
    LogCapture notes_log("pagelark_backend::services::notes");
    std::vector<User> users;
    for (int i = 0; i < kUsers; ++i) users.push_back(user());
    std::mt19937_64 random(std::random_device{}());
    // All refs are drawn before the threads start, because the generator is shared and must not be
    // called from several threads at once.
    auto new_ref = [&] { return fmt::format("{:016x}{:016x}", random(), random()); };
    std::vector<std::vector<std::string>> refs(kUsers);
    for (auto& r : refs)
        for (int round = 0; round < kRounds; ++round) r.push_back(new_ref());

    // The barrier lets the pushes of a round go together. Each thread has to arrive once in every
    // round: one that left early would keep the others waiting forever, so failures are collected
    // in a list and no ASSERT is used in the loop.
    std::barrier start(kUsers);
    std::mutex m;
    std::vector<std::string> faults;
    std::vector<std::thread> devices;
    for (int i = 0; i < kUsers; ++i)
        devices.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                // In round r the new note goes to c(r % 3) and the default category. In round 3,
                // for example, that is c0, with the time 10:00:03.
                std::string notes = R"([{"ref":")" + refs[i][round] + R"(","title":"new","updated_at":"2024-05-01T10:00:)" +
                                    fmt::format("{:02}", round) + R"(","categories":["c)" + std::to_string(round % 3) + R"(","默认分类"]})";
                // The note of the round before moves from c((r - 1) % 3) to c((r + 1) % 3), which
                // always differ; in round 3 it goes from c2 to c1. Its new time, 11:00:00, is
                // later than any 10:00 time, so it is applied.
                if (round > 0)
                    notes += R"(,{"ref":")" + refs[i][round - 1] + R"(","title":"moved","updated_at":"2024-05-01T11:00:00",)"
                             R"("categories":["c)" + std::to_string((round + 1) % 3) + R"("]})";
                notes += "]";
                start.arrive_and_wait();
                auto res = post("/api/sync/push", users[i], push_body(notes));
                std::vector<std::string> got = res.status == 200 ? statuses(res.body) : std::vector<std::string>{};
                // A refused push leaves got empty, which never equals the one or two "applied"
                // expected, so it is recorded along with wrong statuses.
                if (got != std::vector<std::string>(round > 0 ? 2 : 1, "applied")) {
                    std::lock_guard lock(m);
                    faults.push_back(fmt::format("user {} round {}: {} {}", i, round, res.status, res.body));
                }
            }
        });
    for (auto& d : devices) d.join();
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(faults.empty()) << faults.size() << " pushes not applied, the first: " << faults.front();

    std::size_t retries = 0;
    // A push that meets a deadlock and succeeds on a later try still answers "applied", so only
    // the log can show it. This text has to match the wording of the log, or the count says
    // nothing.
    for (const auto& line : notes_log.lines())
        if (line.find("deadlock or a lock wait time-out") != std::string::npos) ++retries;
    EXPECT_EQ(retries, 0u) << "a push started over after another's locks";

    // Each note is linked exactly as its last push said.
    for (int i = 0; i < kUsers; ++i) {
        const auto uid = std::to_string(users[i].id);
        auto links = [&](const std::string& ref) {
            return text("SELECT IFNULL(GROUP_CONCAT(c.name ORDER BY c.name), '') FROM notes n LEFT JOIN note_categories "
                        "nc ON nc.note_id = n.id LEFT JOIN categories c ON c.id = nc.category_id WHERE n.user_id = " +
                        uid + " AND n.client_ref = '" + ref + "'");
        };
        EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid), kRounds);
        // The last note was pushed only once, in round 11, so it still has its first links: 11 % 3
        // gives c2, plus the default category.
        EXPECT_EQ(links(refs[i][kRounds - 1]), "c" + std::to_string((kRounds - 1) % 3) + ",默认分类");
        // The first note was moved in round 1 to c2 alone, so its links to c0 and the default
        // category must be gone.
        EXPECT_EQ(links(refs[i][0]), "c" + std::to_string(2 % 3));
        // c0, c1, c2 and the default category, each made once although many rounds name it.
        EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE user_id = " + uid), 4);
    }
}

// A push relinking stored notes locks only the links it changes: while it
// waits for one of them, a new link of another user's note that lies between
// them in the table goes in.
TEST_F(SyncPush, RelinkingLocksOnlyTheLinksItChanges) {
    auto a = user();
    auto b = user();
    // The order of these three inserts matters: ids grow, so z of the other user falls between x
    // and y. A range lock from x's links to y's would cover z's.
    const auto x = note(a, "x", "2024-05-01 10:00:00");
    const auto z = note(b, "z", "2024-05-01 10:00:00");
    const auto y = note(a, "y", "2024-05-01 10:00:00");
    const auto around = link_around(a.id, x, y, b.id);
    // While this holds a link of y, the push has to wait there, which leaves time to try adding a
    // link for z.
    HeldLink held(y, around.held_category);
    TestResponse res;
    held.expect_writer_locks_only_its_links([&] {
        res = post("/api/sync/push", a,
                   push_body(R"([{"ref":"x","title":"x","updated_at":"2024-05-01T11:00:00","categories":["new"]},)"
                             R"({"ref":"y","title":"y","updated_at":"2024-05-01T11:00:00","categories":["new"]}])"));
    }, z, around.other_category, "the push");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(statuses(res.body), (std::vector<std::string>{"applied", "applied"}));
    // Both notes must have lost the links they started with and have only the new one; any
    // leftover link would add a name to this list.
    EXPECT_EQ(text("SELECT GROUP_CONCAT(c.name ORDER BY nc.note_id) FROM note_categories nc JOIN categories c ON c.id = "
                   "nc.category_id WHERE nc.note_id IN (" + std::to_string(x) + ", " + std::to_string(y) + ")"),
              "new,new");
}

// The push must compare times with the row as it is once it has the lock. Judged by the 10:00 it
// had when the push began, the 11:00 push would win and overwrite the 12:00 web save.
TEST_F(SyncPush, WebSaveDuringAnOlderPushSurvives) {
    auto u = user();
    auto id = std::to_string(note(u, "w", "2024-05-01 10:00:00", "stored"));
    // Another writer holds the note while the push starts.
    auto conn = db_->run(db_->pool().acquire());
    db_->run(conn.execute("START TRANSACTION"));
    db_->run(conn.execute("SELECT id FROM notes WHERE id = " + id + " FOR UPDATE"));
    TestResponse res;
    std::thread pusher([&] {
        res = post("/api/sync/push", u, push_body(R"([{"ref":"w","title":"push","updated_at":"2024-05-01T11:00:00"}])"));
    });
    // Gives the push time to reach the locked row. The web save then changes it and commits, which
    // lets the push go on.
    std::this_thread::sleep_for(300ms);
    db_->run(conn.execute("UPDATE notes SET title = 'web', updated_at = '2024-05-01 12:00:00' WHERE id = " + id));
    db_->run(conn.execute("COMMIT"));
    pusher.join();
    // res is written by the other thread, so it is read only after the join.
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(statuses(res.body), std::vector<std::string>{"conflict"});
    EXPECT_NE(res.body.find(R"("title":"web")"), std::string::npos) << res.body;
    EXPECT_EQ(text("SELECT title FROM notes WHERE id = " + id), "web");
}

// Sends 1005 records in one body, all linked to the same category, and expects each to be stored.
TEST_F(SyncPush, ManyNotesInOnePush) {
    auto u = user();
    std::string notes = "[";
    for (int i = 0; i < 1005; ++i)
        notes += std::string(i ? "," : "") + R"({"ref":"m)" + std::to_string(i) +
                 R"(","title":"t","updated_at":"2024-05-01T10:00:00","categories":["bulk"]})";
    notes += "]";
    auto res = post("/api/sync/push", u, push_body(notes));
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 1005);
    // The same body again ties on every note, so all 1005 rows have to be found and none written.
    res = post("/api/sync/push", u, push_body(notes));
    auto s = statuses(res.body);
    EXPECT_EQ(std::count(s.begin(), s.end(), "conflict"), 1005);
}

// Each bad record refuses the whole push with 422 and a message that gives the path to the member
// at fault, such as notes[0].categories[1]. The length cases go one past a limit, for example a
// title of 501.
TEST_F(SyncPush, RecordRefusals) {
    auto u = user();
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    struct Case {
        std::string body;
        int status;
        std::string starts;  // after the prefix
    } cases[] = {
        {push_body(R"([{"ref":"a","title":"t","content":null}])"), 422, "notes[0].content: invalid type: null"},
        {push_body(R"([{"title":"t"}])"), 422, "notes[0]: missing field `ref`"},
        {push_body(R"([{"ref":"a"}])"), 422, "notes[0]: missing field `title`"},
        {push_body(R"([{"ref":"a","title":"t","importance":3.0}])"), 422, "notes[0].importance: invalid type"},
        {push_body(R"([{"ref":"a","title":"t","importance":"3"}])"), 422, "notes[0].importance: invalid type"},
        {push_body(R"([{"ref":"a","title":"t","importance":2147483648}])"), 422, "notes[0].importance: invalid value"},
        {push_body(R"([{"ref":"a","title":"t","is_pinned":1}])"), 422, "notes[0].is_pinned: invalid type"},
        {push_body(R"([{"ref":"a","title":"t","categories":null}])"), 422, "notes[0].categories: invalid type"},
        {push_body(R"([{"ref":"a","title":"t","categories":["x",1]}])"), 422, "notes[0].categories[1]: invalid type"},
        {push_body("[]", R"([{"name":"c","sort_order":"1"}])"), 422, "categories[0].sort_order: invalid type"},
        {push_body("[]", R"([{"color":"#fff"}])"), 422, "categories[0]: missing field `name`"},
        {R"({"notes":{}})", 422, "notes: invalid type: map"},
        {push_body(R"([{"ref":"a","title":")" + std::string(501, 'x') + R"("}])"), 422, "notes[0].title: invalid length"},
        {push_body(R"([{"ref":")" + std::string(129, 'r') + R"(","title":"t"}])"), 422, "notes[0].ref: invalid length"},
        {push_body(R"([{"ref":"a","title":"t","categories":["ok",")" + std::string(65, 'c') + R"("]}])"), 422,
         "notes[0].categories[1]: invalid length"},
        {push_body(R"([{"ref":"a","title":"t","category":")" + std::string(65, 'c') + R"("}])"), 422,
         "notes[0].category: invalid length"},
        {push_body(R"([{"ref":"a","title":"t","icon":")" + std::string(256, 'i') + R"("}])"), 422,
         "notes[0].icon: invalid length"},
        {push_body(R"([{"ref":"a","title":"t","tags":")" + std::string(65536, 't') + R"("}])"), 422,
         "notes[0].tags: invalid length"},
        {push_body("[]", R"([{"name":")" + std::string(65, 'n') + R"("}])"), 422, "categories[0].name: invalid length"},
        {push_body("[]", R"([{"name":"c","color":")" + std::string(33, 'c') + R"("}])"), 422,
         "categories[0].color: invalid length"},
        {push_body("[]", R"([{"name":"c","kind":")" + std::string(17, 'k') + R"("}])"), 422,
         "categories[0].kind: invalid length"},
    };
    for (const auto& c : cases) {
        auto res = post("/api/sync/push", u, c.body);
        EXPECT_EQ(res.status, c.status) << c.body.substr(0, 200) << "\n" << res.body.substr(0, 300);
        // rfind with position 0 tests whether the body starts with the text, so the rest of the
        // message is free to vary.
        EXPECT_EQ(res.body.rfind(prefix + c.starts, 0), 0u) << res.body.substr(0, 300);
    }
    // None of the refused bodies may have left a note behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 0);

    // Accepted: the widest values, the smallest integer, null sort order and
    // an array as properties.
    auto res = post("/api/sync/push", u,
                    push_body(R"([{"ref":")" + std::string(128, 'r') + R"(","title":")" + repeat("é", 500) +
                                  R"(","importance":-2147483648,"properties":[1],"categories":["  )" +
                                  repeat("类", 64) + R"(  "]}])",
                              R"([{"name":")" + repeat("名", 64) + R"(","sort_order":null}])"));
    // Limits count characters, not bytes: 500 times "é" is 1000 bytes in UTF-8 and still fits.
    // Link names are measured after trimming, as this one has 64 characters plus four spaces
    // around them.
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    EXPECT_EQ(statuses(res.body), std::vector<std::string>{"applied"});
    // One category from the pushed list and one made for the link. The note names its own
    // categories, so the default one is not added.
    EXPECT_EQ(count("SELECT COUNT(*) FROM categories WHERE user_id = " + std::to_string(u.id)), 2);
}

// A member given twice is refused at each level: within a note, at the top of the body and within
// a category. Taking either value quietly could store something the device did not mean.
TEST_F(SyncPush, DuplicateMembersRefused) {
    auto u = user();
    for (std::string body : {push_body(R"([{"ref":"a","title":"t","title":"u"}])"), std::string(R"({"notes":[],"notes":[]})"),
                             push_body("[]", R"([{"name":"c","name":"d"}])")}) {
        auto res = post("/api/sync/push", u, body);
        EXPECT_EQ(res.status, 422) << body << "\n" << res.body;
        EXPECT_NE(res.body.find("duplicate field `"), std::string::npos) << res.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 0);
}

// The body and its records may also be arrays, with members told apart by position: notes then
// categories, a note as ref, title, content, and a category as name, colour. Members left off the
// end are treated as absent.
TEST_F(SyncPush, RecordsGivenAsArrays) {
    auto u = user();
    auto res = post("/api/sync/push", u,
                    R"([[["arr","array note","body"]],[["arrcat","#abcdef"]]])");
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    EXPECT_EQ(statuses(res.body), std::vector<std::string>{"applied"});
    auto uid = std::to_string(u.id);
    EXPECT_EQ(text("SELECT CONCAT_WS('|', title, content) FROM notes WHERE client_ref = 'arr' AND user_id = " + uid),
              "array note|body");
    EXPECT_EQ(text("SELECT color FROM categories WHERE name = 'arrcat' AND user_id = " + uid), "#abcdef");
    // A lone ref leaves out the title, which is required in this form too.
    res = post("/api/sync/push", u, R"({"notes":[["only-ref"]]})");
    EXPECT_EQ(res.status, 422) << res.body;
    res = post("/api/sync/push", u, R"({"notes":[["long",")" + std::string(501, 'x') + R"("]]})");
    EXPECT_EQ(res.status, 422);
    // The limits hold for arrays as well, and the message still names the member, although the
    // body gave only its position.
    EXPECT_EQ(res.body.rfind("Failed to deserialize the JSON body into the target type: notes[0].title: invalid length", 0),
              0u)
        << res.body.substr(0, 300);
}

// A device's edit stamped within the stored second still moves the note's
// stamp: a save checked against the stamp from before the push must fail,
// or it would replace the device's edit with nothing keeping it.
TEST_F(SyncPush, SaveCheckedAgainstTheStampBeforeAPushConflicts) {
    // This test builds its own app, because it needs the notes routes beside the sync ones to save
    // the same note from the web.
    Config config;
    config.secret->secret_key = "sync-test-secret";
    auto app = build_test_app(std::move(config), {routers::sync_router, routers::notes_router});
    auto u = app.user("pushsave");
    for (const char* fraction : {".001", ".5", ".500", ".999", ""}) {
        const std::string ref = db_->unique_name("ref");
        // The empty string stands for a whole second later, 10:00:01, as the plain case beside the
        // fractions.
        const std::string device_time =
            *fraction ? std::string("2024-05-01T10:00:00") + fraction : std::string("2024-05-01T10:00:01");
        auto id = db_->insert_note({.user_id = u.id, .title = "n", .content = std::string("stored")});
        exec("UPDATE notes SET client_ref = '" + ref + "', updated_at = '2024-05-01 10:00:00' WHERE id = " +
             std::to_string(id));
        auto res = app.send("POST", "/api/sync/push", u,
                            push_body(R"([{"ref":")" + ref + R"(","title":"n","content":"device edit","updated_at":")" +
                                      device_time + "\"}]"));
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(statuses(res.body), std::vector<std::string>{"applied"}) << device_time;
        const std::string path = "/api/notes/" + std::to_string(id);
        auto got = app.send("GET", path, u);
        ASSERT_EQ(got.status, 200) << got.body;
        auto stamp = std::string(boost::json::parse(got.body).at("updated_at").as_string());
        // An applied push must leave a stamp that reads differently. If 10:00:00.001 were cut back
        // to 10:00:00, the save below would still match its expected stamp and replace the
        // device's text.
        EXPECT_NE(stamp, "2024-05-01T10:00:00") << device_time;
        auto save = app.send("PUT", path, u, R"({"content":"web edit","expected_updated_at":"2024-05-01T10:00:00"})");
        EXPECT_EQ(save.status, 409) << device_time << " " << save.body;
        EXPECT_EQ(text("SELECT content FROM notes WHERE id = " + std::to_string(id)), "device edit") << device_time;
        // The holder of the new stamp saves as usual.
        save = app.send("PUT", path, u, R"({"content":"web edit","expected_updated_at":")" + stamp + "\"}");
        EXPECT_EQ(save.status, 200) << device_time << " " << save.body;
    }
}

// A push that keeps meeting deadlocks is refused as busy; the lines of its
// tries count the stored notes whose turns it took as it ran (it knew of
// none before its write began).
TEST_F(SyncPush, LockConflictLinesCountTheNotesThePushHolds) {
    auto u = user();
    auto a = note(u, "dl-a", "2024-05-01 10:00:00");
    note(u, "dl-b", "2024-05-01 10:00:00");
    // The trigger raises MySQL's deadlock error, 1213, whenever note dl-a is updated, so every try
    // of the push fails in the same way. It checks the id, so updates of other notes pass.
    exec("CREATE TRIGGER push_deadlock BEFORE UPDATE ON notes FOR EACH ROW BEGIN IF NEW.id = " + std::to_string(a) +
         " THEN SIGNAL SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found when trying to get "
         "lock'; END IF; END");
    LogCapture log("pagelark_backend::services::notes");
    auto res = post("/api/sync/push", u,
                    push_body(R"([{"ref":"dl-a","title":"a","updated_at":"2024-06-01T10:00:00"},)"
                              R"({"ref":"dl-b","title":"b","updated_at":"2024-06-01T10:00:00"}])"));
    // Dropped straight after the push and before any check, so that no later update of the note
    // meets it.
    exec("DROP TRIGGER push_deadlock");
    EXPECT_EQ(res.status, 503) << res.body;
    int counted = 0;
    for (const auto& line : log.lines()) {
        // Both notes have to be counted in every line, even though only dl-a causes the error.
        EXPECT_EQ(line.find("write of 0 notes"), std::string::npos) << line;
        if (line.find("write of 2 notes") != std::string::npos) ++counted;
    }
    EXPECT_EQ(counted, 5) << "four tries started over and the refusal";
}

// A push that includes a note open in an editor, which saves it 0.3 s after
// each answer: the push takes that note's turn in the queue, and does not
// wait for a second in which it happens to lock the note first. Bounded by
// the same push alone, before the editor starts and after it stops.
TEST_F(SyncPush, PushOfAnAutosavedNoteAnswersInTime) {
    // The web saves and the pushes go through one app, so both stand in the same queue for the
    // note.
    Config config;
    config.secret->secret_key = "sync-test-secret";
    auto app = build_test_app(std::move(config), {routers::sync_router, routers::notes_router});
    auto u = app.user("pushopen");
    const std::string ref = db_->unique_name("open");
    auto id = db_->insert_note({.user_id = u.id, .title = "open", .content = std::string("start")});
    exec("UPDATE notes SET client_ref = '" + ref + "' WHERE id = " + std::to_string(id));
    // The pushed note has no updated_at, so it is applied whatever stamp the editor's last save
    // left. Only the waiting time is in question.
    auto push = [&](const std::string& content) {
        return time_of([&] {
            auto res = app.send(
                "POST", "/api/sync/push", u,
                push_body(R"([{"ref":")" + ref + R"(","title":"open","content":")" + content + R"("}])"));
            EXPECT_EQ(res.status, 200) << res.body;
            EXPECT_EQ(statuses(res.body), std::vector<std::string>{"applied"}) << content << ": " << res.body;
        });
    };
    auto alone = push("device alone");

    std::atomic<bool> stop{false};
    std::atomic<int> saves{0}, faults{0};
    std::thread editor([&] {
        // The editor sends no expected_updated_at, so a push in between does not make its next
        // save a conflict, and any answer other than 200 counts as a fault.
        for (int k = 0; !stop; ++k) {
            auto res = app.send("PUT", "/api/notes/" + std::to_string(id), u,
                                R"({"content":"edit )" + std::to_string(k) + R"("})");
            if (res.status == 200) ++saves; else ++faults;
            std::this_thread::sleep_for(300ms);
        }
    });
    // Lets the editor get several saves in before the first timed push.
    std::this_thread::sleep_for(1500ms);
    std::vector<Elapsed> beside;
    for (int round = 0; round < 3; ++round) {
        beside.push_back(push("device " + std::to_string(round)));
        std::this_thread::sleep_for(500ms);
    }
    stop = true;
    editor.join();
    EXPECT_EQ(faults.load(), 0);
    // Shows that the editor really was saving during the pushes; without that the times would
    // prove nothing.
    EXPECT_GE(saves.load(), 3);
    // The slower of the two lone pushes is the measure, so a machine that slows down during the
    // test does not fail it.
    alone = std::max(alone, push("device alone again"));
    // Beside the editor a push waits at most for the one save ahead of it.
    for (std::size_t round = 0; round < beside.size(); ++round)
        EXPECT_TRUE(at_most_thrice_alone(beside[round], alone)) << "push " << round << " beside the editor";
}

}  // namespace
}  // namespace pagelark::test
