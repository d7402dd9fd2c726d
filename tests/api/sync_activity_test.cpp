/*
 * Sends requests to the activity endpoints and compares both the answers and the database rows. A
 * device reports what it is reading or editing, and the peers list shows what the user's other
 * sessions reported. The first two tests look at the report: its checks, and the login_sessions
 * columns it fills. The other two look at the list: how a reported note is resolved, then its
 * order, length and age window. States that requests alone would not produce, such as an old
 * activity time, are written by SQL.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.hpp"
#include "sync_fixture.hpp"

namespace pagelark::test {
namespace {

using SyncActivity = SyncTest;
using namespace std::chrono_literals;

TEST_F(SyncActivity, ReportChecksKindAndCutsValues) {
    auto u = user();
    auto dev = device(u);
    auto sid = std::to_string(*dev.session_id);
    // The kind is matched exactly: a capital, a trailing space or an empty text gets the same
    // fixed refusal.
    for (std::string kind : {"Read", "edit ", "", "write"}) {
        auto res = post("/api/sync/activity", dev, R"({"kind":")" + kind + "\"}");
        EXPECT_EQ(res.status, 422) << kind;
        EXPECT_EQ(res.body, R"({"detail":"kind 必须是 read 或 edit"})");
    }
    // activity_at is still NULL here, so none of the refused reports set it.
    EXPECT_EQ(text("SELECT IFNULL(activity_at, 'never') FROM login_sessions WHERE id = " + sid), "never");

    // CONCAT_WS drops NULL arguments, so the nullable columns are spelled out as 'NULL'. Otherwise
    // an absent title would shift the later fields, and different rows could read the same.
    auto stored = [&] {
        return text("SELECT CONCAT_WS('|', activity_kind, IFNULL(activity_title, 'NULL'), IFNULL(activity_ref, 'NULL'), "
                    "IFNULL(activity_note_id, 'NULL'), activity_local, activity_at) FROM login_sessions WHERE id = " + sid);
    };
    // The row text holds everything but the time. Limits count characters, not bytes: the title
    // loses its outer spaces and is cut from 250 characters to 200, the ref from 40 to 36. A blank
    // title (the ideographic space counts as blank), an empty ref and a note_id of 0 or -5 become
    // NULL.
    struct Case {
        std::string body;
        std::string row;
    } cases[] = {
        {R"({"kind":"read","title":"  )" + repeat("题", 250) + R"(  ","ref":")" + std::string(40, 'r') +
             R"(","note_id":7,"local_only":true})",
         "read|" + repeat("题", 200) + "|" + std::string(36, 'r') + "|7|1"},
        {R"({"kind":"edit","title":" \u3000 ","ref":"","note_id":0})", "edit|NULL|NULL|NULL|0"},
        {R"({"kind":"edit","ref":null,"note_id":-5,"extra":1})", "edit|NULL|NULL|NULL|0"},
    };
    // The cases write the same row in turn, so the NULLs of the second also prove that a report
    // clears the title, ref and note_id left by the one before.
    for (const auto& c : cases) {
        auto res = post("/api/sync/activity", dev, c.body);
        ASSERT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(res.body, R"({"ok":true,"recorded":true})");
        EXPECT_EQ(stored(), c.row + "|" + now_text().replace(10, 1, " ")) << c.body;
    }
    // The same report again within the second still counts as recorded.
    EXPECT_EQ(post("/api/sync/activity", dev, R"({"kind":"edit"})").body, R"({"ok":true,"recorded":true})");

    // No session in the token, or a revoked one: nothing recorded.
    EXPECT_EQ(post("/api/sync/activity", u, R"({"kind":"read"})").body, R"({"ok":true,"recorded":false})");
    // These bodies fail as JSON of the wrong shape, hence a message other than the one about kind.
    // A null title is refused although a null ref passed above. rfind at position 0 is a prefix
    // test.
    for (std::string body : {R"({"title":"x"})", R"({"kind":"read","title":null})", R"({"kind":"read","note_id":1.5})",
                             R"({"kind":"read","local_only":null})"}) {
        auto res = post("/api/sync/activity", dev, body);
        EXPECT_EQ(res.status, 422) << body;
        EXPECT_EQ(res.body.rfind("Failed to deserialize the JSON body into the target type: ", 0), 0u) << res.body;
    }
}

TEST_F(SyncActivity, RevokedSessionIsNotRecorded) {
    auto u = user();
    auto dev = device(u);
    ASSERT_EQ(post("/api/sync/activity", dev, R"({"kind":"read"})").body, R"({"ok":true,"recorded":true})");
    // Revoked behind the session cache's back: the token still passes for a while.
    exec("UPDATE login_sessions SET revoked_at = NOW() WHERE id = " + std::to_string(*dev.session_id));
    // The token is still accepted, so the status is 200, and only the recorded flag tells that the
    // report was not kept.
    auto res = post("/api/sync/activity", dev, R"({"kind":"edit"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, R"({"ok":true,"recorded":false})");
}

TEST_F(SyncActivity, PeersResolveTheirNotes) {
    auto u = user();
    auto me = device(u, "mine");
    auto other = user();
    auto live = note(u, "live-ref", "2024-05-01 10:00:00", "live title");
    auto trashed = note(u, "trash-ref", "2024-05-01 10:00:00", "in trash");
    exec("UPDATE notes SET deleted_at = '2024-05-02 10:00:00' WHERE id = " + std::to_string(trashed));
    auto foreign = note(other, "foreign-ref", "2024-05-01 10:00:00", "not yours");
    // Inserted without a client_ref. Listing the note has to give it one, which the last check of
    // this test looks up.
    auto noref = db_->insert_note({.user_id = u.id, .title = "gets a ref"});

    // Each case pairs a report with the parts of the listed item it must lead to. An own note
    // supplies its current title and ref, whatever was reported. local_only wins over a valid id,
    // another user's note counts as missing, and an unknown id falls back to the ref: 999999999
    // with live-ref finds the live note. For the note inserted without a ref, the expected text
    // stops at the opening quote, as the new value can't be known beforehand.
    struct Peer {
        std::string report;
        std::string middle;  // "note_id" .. "ref", which sit between last_active_at and session_id
        std::string title;
    } peers[] = {
        {R"({"kind":"read","note_id":)" + std::to_string(live) + R"(,"title":"old title"})",
         R"("note_id":)" + std::to_string(live) + R"(,"openable":true,"reason":null,"ref":"live-ref")", R"("live title")"},
        {R"({"kind":"edit","note_id":)" + std::to_string(trashed) + "}",
         R"("note_id":)" + std::to_string(trashed) + R"(,"openable":false,"reason":"trashed","ref":"trash-ref")",
         R"("in trash")"},
        {R"({"kind":"read","note_id":)" + std::to_string(live) + R"(,"local_only":true,"title":"local"})",
         R"("note_id":null,"openable":false,"reason":"local_only","ref":null)", R"("local")"},
        {R"({"kind":"read","note_id":)" + std::to_string(foreign) + R"(,"ref":"foreign-ref","title":"t"})",
         R"("note_id":null,"openable":false,"reason":"missing","ref":null)", R"("t")"},
        {R"({"kind":"read","note_id":999999999,"ref":"live-ref"})",
         R"("note_id":)" + std::to_string(live) + R"(,"openable":true,"reason":null,"ref":"live-ref")", R"("live title")"},
        {R"({"kind":"read","note_id":)" + std::to_string(noref) + "}",
         R"("note_id":)" + std::to_string(noref) + R"(,"openable":true,"reason":null,"ref":")", R"("gets a ref")"},
        {R"({"kind":"read","title":"   "})", R"("note_id":null,"openable":false,"reason":"missing","ref":null)", "null"},
    };
    std::vector<User> devices;
    for (std::size_t i = 0; i < std::size(peers); ++i) {
        devices.push_back(device(u, "dev" + std::to_string(i)));
        ASSERT_EQ(post("/api/sync/activity", devices.back(), peers[i].report).body, R"({"ok":true,"recorded":true})");
        // Device i is moved i minutes back, so the newest-first list follows the order of the
        // cases and can be compared by index. The fixed last_active_at serves the full-text
        // comparison below.
        exec("UPDATE login_sessions SET activity_at = activity_at - INTERVAL " + std::to_string(i) +
             " MINUTE, last_active_at = '2024-05-03 10:00:00' WHERE id = " + std::to_string(*devices.back().session_id));
    }
    // The caller gets an activity too, so its absence from the list comes from being the caller,
    // not from having nothing to show.
    ASSERT_EQ(post("/api/sync/activity", me, R"({"kind":"read"})").body, R"({"ok":true,"recorded":true})");

    auto res = send("GET", "/api/sync/activity/peers", me);
    ASSERT_EQ(res.status, 200) << res.body;
    auto doc = boost::json::parse(res.body);
    const auto& items = doc.at("items").as_array();
    ASSERT_EQ(items.size(), std::size(peers)) << res.body;
    for (std::size_t i = 0; i < std::size(peers); ++i) {
        // Sorted members put title last, so the closing brace in the search text ties the match to
        // the end of the item.
        auto item = json::write_sorted(items[i]);
        EXPECT_NE(item.find(peers[i].middle), std::string::npos) << item;
        EXPECT_NE(item.find(R"("title":)" + peers[i].title + "}"), std::string::npos) << item;
        EXPECT_EQ(items[i].at("activity_at").as_string(), now_text(-std::chrono::minutes(i)));
        EXPECT_EQ(items[i].at("session_id").as_int64(), *devices[i].session_id);
    }
    EXPECT_EQ(json::write_sorted(items[1]),
              R"({"activity_at":")" + now_text(-1min) + R"(","device":"dev1","ip":"127.0.0.1","kind":"edit",)"
              R"("last_active_at":"2024-05-03T10:00:00",)" + peers[1].middle + R"(,"session_id":)" +
                  std::to_string(*devices[1].session_id) + R"(,"title":"in trash"})");
    // The tail is 38 bytes: 17 from the closing bracket to the quote that opens the time, 19 for
    // the time, 2 for the last quote and brace.
    EXPECT_EQ(res.body.substr(res.body.size() - 38), R"(],"server_time":")" + now_text() + "\"}");
    // The new ref must be stored in the note, not just made up for the answer.
    EXPECT_NE(text("SELECT IFNULL(client_ref, 'none') FROM notes WHERE id = " + std::to_string(noref)), "none");
}

TEST_F(SyncActivity, PeersWindowLimitAndSessionlessCaller) {
    auto u = user();
    auto me = device(u);
    std::vector<User> devices;
    auto set_at = [&](const User& d, std::chrono::seconds shift) {
        exec("UPDATE login_sessions SET activity_kind = 'read', activity_local = 0, activity_at = " + sql_time(shift) +
             " WHERE id = " + std::to_string(*d.session_id));
    };
    // Device i was active i + 1 seconds ago, so index order is also list order, d0 first.
    for (int i = 0; i < 22; ++i) {
        devices.push_back(device(u, "d" + std::to_string(i)));
        set_at(devices.back(), -std::chrono::seconds(i + 1));
    }
    set_at(devices[5], -2592000s);  // exactly 30 days
    set_at(devices[6], -2592001s);  // a second older
    // The newest activity of all, so the caller would lead its own list if it weren't left out.
    set_at(me, 0s);

    auto ids = [&](const User& as) {
        std::vector<std::int64_t> out;
        auto doc = boost::json::parse(send("GET", "/api/sync/activity/peers", as).body);
        for (const auto& item : doc.at("items").as_array()) out.push_back(item.at("session_id").as_int64());
        return out;
    };
    auto sessions = [&](std::initializer_list<int> which) {
        std::vector<std::int64_t> out;
        for (int i : which) out.push_back(*devices[i].session_id);
        return out;
    };
    // Newest first, the caller left out, the 21st (here the 30-day-old one) cut.
    EXPECT_EQ(ids(me), sessions({0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}));

    // A token without a session sees every recent session, its own device's too.
    auto all = sessions({0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    // The limit of 20 holds here as well: this session takes the first place, 19 others follow,
    // and both d21 and the 30-day-old d5 fall off the end.
    all.insert(all.begin(), *me.session_id);
    EXPECT_EQ(ids(u), all);

    // With fewer sessions the 30-day boundary shows: exactly 30 days is listed.
    for (int i = 8; i < 22; ++i)
        exec("UPDATE login_sessions SET revoked_at = NOW() WHERE id = " + std::to_string(*devices[i].session_id));
    // Revoked sessions drop out, which makes room for d5, last because it is the oldest. d6 stays
    // out although there is room.
    EXPECT_EQ(ids(me), sessions({0, 1, 2, 3, 4, 7, 5}));
}

}  // namespace
}  // namespace pagelark::test
