/*
 * Exercises push, pull and wipe of per-user JSON documents, each stored as a user_data row under
 * its key. Push answers 200 with an errors object that names the refused keys, while a body of the
 * wrong shape is refused as a whole with 422. Ordinary keys are replaced depending on their times;
 * vocab and calendar are merged with what is stored. The tests compare answers as exact text, so
 * member order and number format count, and they read or write rows by SQL to check or set up what
 * an answer doesn't show.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <thread>

#include "sync_fixture.hpp"

namespace pagelark::test {
namespace {

using SyncData = SyncTest;
using namespace std::chrono_literals;

// The errors argument is ready JSON text, not a message: "{}" stands for no errors. The members
// are in sorted order because callers compare the whole body.
std::string ok_answer(const std::string& errors, const std::string& server_time) {
    return R"({"errors":)" + errors + R"(,"ok":true,"server_time":")" + server_time + "\"}";
}

TEST_F(SyncData, KeysAndDocumentsChecked) {
    auto u = user();
    // The two keys sit on either side of the length limit: 65 characters is refused, 1 + 63 = 64
    // is accepted. The second also shows that underscores are fine after a leading letter.
    std::string long_key(65, 'k');
    std::string widest_key = "a" + std::string(63, '_');
    // Every item has at most one fault: the bad keys carry a valid object, and the bad data sits
    // under valid keys. So each error below has a single cause.
    auto body = R"({"items":{"Abc":{"data":{}},"1a":{"data":{}},"a-b":{"data":{}},"":{"data":{}},")" + long_key +
                R"(":{"data":{}},")" + widest_key + R"(":{"data":{}},"a":{"data":{"z":1,"b":{"y":2,"x":[1.50]}}},)" +
                R"("arr":{"data":[1]},"txt":{"data":"x"},"num":{"data":1},"nul":{"data":null}}})";
    auto res = post("/api/sync/data/push", u, body);
    ASSERT_EQ(res.status, 200) << res.body;
    // Errors come in byte order of the keys: the empty key, then digits, capitals and small
    // letters. A null data is reported here per key, unlike an absent data member, which refuses
    // the whole body.
    EXPECT_EQ(res.body,
              ok_answer(R"({"":"非法键名","1a":"非法键名","Abc":"非法键名","a-b":"非法键名","arr":"data 必须是 JSON 对象",")" +
                            long_key + R"(":"非法键名","nul":"data 必须是 JSON 对象","num":"data 必须是 JSON 对象",)"
                            R"("txt":"data 必须是 JSON 对象"})",
                        now_text()));
    auto uid = std::to_string(u.id);
    // Only the two good items are stored; nine refused neighbours in the same request don't hold
    // them back.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_data WHERE user_id = " + uid), 2);
    // Stored compact with sorted members, and pulled back that way.
    EXPECT_EQ(text("SELECT data FROM user_data WHERE `key` = 'a' AND user_id = " + uid), R"({"b":{"x":[1.5],"y":2},"z":1})");
    // Built by hand to send a body that is neither JSON nor labelled as such: pull must answer all
    // the same.
    TestRequest pull("POST", "/api/sync/data/pull");
    pull.header("authorization", "Bearer " + u.token).body("whatever", "text/plain");
    auto pulled = call(router_, pull.build());
    ASSERT_EQ(pulled.status, 200);
    EXPECT_EQ(pulled.body, R"({"items":{"a":{"data":{"b":{"x":[1.5],"y":2},"z":1},"updated_at":")" + now_text() +
                               R"("},")" + widest_key + R"(":{"data":{},"updated_at":")" + now_text() +
                               R"("}},"server_time":")" + now_text() + "\"}");
}

// More documents than one statement reads: one answer, its keys in
// ascending byte order across the pages.
TEST_F(SyncData, PullOfManyDocumentsKeepsKeyOrder) {
    auto u = user();
    auto uid = std::to_string(u.id);
    // Inserted out of order, so the sorted answer can't come from insertion order. The row for m
    // has NULL data; the others have unsorted members and the number 1.50.
    const std::vector<std::string> stored = {"zeta", "a_b", "a1", "a", "b9", "b", "c_", "aa", "a0", "m", "x_y_z"};
    for (const auto& key : stored)
        exec("INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES (" + uid + ", '" + key + "', " +
             (key == "m" ? std::string("NULL") : "'{\"k\":\"" + key + "\",\"a\":[1.50]}'") +
             ", '2024-05-01 10:00:00')");
    // Another user's key that would sort between a1 and a_b if the query let it through.
    exec("INSERT INTO user_data (user_id, `key`, data) VALUES (" + std::to_string(user().id) + ", 'a2', '{}')");
    std::string expected = R"({"items":{)";
    bool first = true;
    // In byte order the underscore comes after digits and before small letters, which gives a1,
    // a_b, aa.
    for (const char* key : {"a", "a0", "a1", "a_b", "aa", "b", "b9", "c_", "m", "x_y_z", "zeta"}) {
        if (!first) expected += ',';
        first = false;
        // Pull rewrites the stored text: members are sorted, 1.50 becomes 1.5, and NULL data reads
        // as an empty object.
        expected += "\"" + std::string(key) + "\":{\"data\":" +
                    (std::string(key) == "m" ? std::string("{}") : R"({"a":[1.5],"k":")" + std::string(key) + "\"}") +
                    R"(,"updated_at":"2024-05-01T10:00:00"})";
    }
    expected += R"(},"server_time":")" + now_text() + "\"}";
    auto res = post("/api/sync/data/pull", u, "");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, expected);
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");
}

TEST_F(SyncData, SizeLimitOnTheCompactText) {
    auto u = user();
    // 2 * 1024 * 1024 bytes, and the limit itself is still allowed.
    const std::size_t limit = 2'097'152;
    // {"k":"..."} is 8 bytes around the text.
    auto doc = [](std::size_t total, bool spaced) {
        std::string inner(total - 8, 'x');
        return spaced ? R"({ "k" :   ")" + inner + "\" }" : R"({"k":")" + inner + "\"}";
    };
    // The spaced document is 6 bytes over the limit as sent but exactly at it once compact, and
    // must pass. The other has no spaces to lose and is one byte too long.
    auto res = post("/api/sync/data/push", u,
                    R"({"items":{"exact":{"data":)" + doc(limit, true) + R"(},"over":{"data":)" + doc(limit + 1, false) +
                        "}}}");
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    EXPECT_EQ(res.body, ok_answer(R"({"over":"单键数据超过 2MB 上限"})", now_text()));
    // LENGTH counts bytes, so this shows that the compact text was stored in full.
    EXPECT_EQ(count("SELECT LENGTH(data) FROM user_data WHERE `key` = 'exact' AND user_id = " + std::to_string(u.id)),
              static_cast<std::int64_t>(limit));

    // A merge that outgrows the limit leaves the row as it was (a first
    // push is stored as pushed).
    std::string half(limit / 2, 'w');
    // A vocab document with a single word, whose length sets the size of the whole.
    auto words = [&](const std::string& w) {
        return R"({"items":{"vocab":{"data":{"items":[{"word":")" + w + R"("}]}}}})";
    };
    // Each push is about half the limit and fits alone. The two words together have 2 * 1,048,577
    // = 2,097,154 letters, already more than 2,097,152 before any JSON around them.
    ASSERT_EQ(post("/api/sync/data/push", u, words("a" + half)).body, ok_answer("{}", now_text()));
    res = post("/api/sync/data/push", u, words("b" + half));
    EXPECT_EQ(res.body, ok_answer(R"({"vocab":"合并后数据超过 2MB 上限"})", now_text()));
    // The text up to and including the letter a is 20 characters, so 20 of the w's fill up the 40.
    // A stored merge would show here as a different start.
    EXPECT_EQ(text("SELECT LEFT(data, 40) FROM user_data WHERE `key` = 'vocab' AND user_id = " + std::to_string(u.id)),
              R"({"items":[{"word":"a)" + std::string(40 - 20, 'w'));
}

TEST_F(SyncData, TimesOfOrdinaryKeys) {
    auto u = user();
    auto row = [&] {
        return text("SELECT CONCAT_WS('|', data, IFNULL(updated_at, 'NULL')) FROM user_data WHERE `key` = 'doc' AND user_id = " +
                    std::to_string(u.id));
    };
    // The time member is pasted behind the data and so brings its own comma, or is empty. A
    // skipped push answers just like a stored one, so only row() tells them apart.
    auto push = [&](const std::string& data, const std::string& time_member) {
        auto res = post("/api/sync/data/push", u, R"({"items":{"doc":{"data":)" + data + time_member + "}}}");
        EXPECT_EQ(res.body, ok_answer("{}", now_text())) << res.body;
    };
    push(R"({"v":1})", R"(,"updated_at":"not a time")");  // first row: the server's time
    EXPECT_EQ(row(), R"({"v":1}|)" + now_text().replace(10, 1, " "));
    exec("UPDATE user_data SET updated_at = '2024-05-01 10:00:00' WHERE `key` = 'doc' AND user_id = " + std::to_string(u.id));
    push(R"({"v":2})", R"(,"updated_at":"2024-05-01T10:00:00")");  // equal: skipped, no error
    EXPECT_EQ(row(), R"({"v":1}|2024-05-01 10:00:00)");
    // Older by a tenth of a second: skipped as well.
    push(R"({"v":3})", R"(,"updated_at":"2024-05-01T09:59:59.9")");
    EXPECT_EQ(row(), R"({"v":1}|2024-05-01 10:00:00)");
    // One second newer is enough to win, and the row takes both the data and the pushed time.
    push(R"({"v":4})", R"(,"updated_at":"2024-05-01T10:00:01")");
    EXPECT_EQ(row(), R"({"v":4}|2024-05-01 10:00:01)");
    push(R"({"v":5})", "");  // no time: replaced, time kept
    EXPECT_EQ(row(), R"({"v":5}|2024-05-01 10:00:01)");
    push(R"({"v":6})", R"(,"updated_at":"2099-01-01T00:00:00")");  // a clock ahead counts as ours
    EXPECT_EQ(row(), R"({"v":6}|)" + now_text().replace(10, 1, " "));
    // The row now carries the current time, and an equal time is skipped. Without this step the
    // next push would change nothing.
    process().clock.advance(1s);
    push(R"({"v":7})", R"(,"updated_at":")" + now_text() + "\"");
    EXPECT_EQ(row(), R"({"v":7}|)" + now_text().replace(10, 1, " "));

    // Merged keys merge whatever the time and keep the later one.
    exec("INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES (" + std::to_string(u.id) +
         R"(, 'calendar', '{"events":[{"id":"a","updatedAt":"2024-05-01T10:00:00"}]}', '2024-05-03 10:00:00'))");
    auto res = post("/api/sync/data/push", u,
                    R"({"items":{"calendar":{"data":{"events":[{"id":"b"}]},"updated_at":"2024-05-02T10:00:00"}}})");
    EXPECT_EQ(res.body, ok_answer("{}", now_text()));
    // The pushed time is a day older than the row's, which would have skipped an ordinary key.
    // Here event b is added, a is kept and the later time stays. The merge also writes an empty
    // deleted list and v.
    EXPECT_EQ(text("SELECT CONCAT_WS('|', data, updated_at) FROM user_data WHERE `key` = 'calendar' AND user_id = " +
                   std::to_string(u.id)),
              R"({"deleted":[],"events":[{"id":"a","updatedAt":"2024-05-01T10:00:00"},{"id":"b"}],"v":2}|2024-05-03 10:00:00)");
}

TEST_F(SyncData, StoredTextsThatAreNotObjects) {
    auto u = user();
    auto uid = std::to_string(u.id);
    // Written by SQL because push accepts only objects. This way pull and push meet broken JSON, a
    // list and NULL.
    exec("INSERT INTO user_data (user_id, `key`, data, updated_at) VALUES (" + uid + ", 'bad', '{oops', NULL), (" + uid +
         ", 'list', '[1,2]', NULL), (" + uid + ", 'gone', NULL, NULL), (" + uid + ", 'vocab', NULL, NULL)");
    auto res = post("/api/sync/data/pull", u, "");
    ASSERT_EQ(res.status, 200) << res.body;
    // Text that doesn't parse and NULL both read as an empty object, while a valid list is handed
    // out as it is. One bad row doesn't spoil the answer for the others.
    EXPECT_EQ(res.body, R"({"items":{"bad":{"data":{},"updated_at":null},"gone":{"data":{},"updated_at":null},)"
                        R"("list":{"data":[1,2],"updated_at":null},"vocab":{"data":{},"updated_at":null}},"server_time":")" +
                            now_text() + "\"}");
    // The vocab row exists, though with NULL data, so this push is merged and gets the value
    // wrapper, unlike a first push without a row. The ordinary key bad is simply replaced.
    res = post("/api/sync/data/push", u, R"({"items":{"vocab":{"data":{"items":[{"word":"w"}]}},"bad":{"data":{"ok":1}}}})");
    EXPECT_EQ(res.body, ok_answer("{}", now_text()));
    EXPECT_EQ(text("SELECT data FROM user_data WHERE `key` = 'vocab' AND user_id = " + uid),
              R"({"value":{"deleted":[],"items":[{"word":"w"}],"seq":1}})");
    EXPECT_EQ(text("SELECT data FROM user_data WHERE `key` = 'bad' AND user_id = " + uid), R"({"ok":1})");

    EXPECT_EQ(post("/api/sync/data/wipe", u, "").body, R"({"ok":true})");
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_data WHERE user_id = " + uid), 0);
    // Wiping again with no rows left is not an error.
    EXPECT_EQ(post("/api/sync/data/wipe", u, "").body, R"({"ok":true})");
}

TEST_F(SyncData, ConcurrentPushesOfOneKeyLoseNothing) {
    auto u = user();
    constexpr int kWriters = 8;
    std::vector<std::thread> threads;
    // i is captured by value because the loop changes it while the threads run. The other captures
    // are references, which hold because the threads are joined before the test ends.
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] {
            auto w = std::to_string(i);
            // Each writer brings a word, a deletion and an event of its own, so a merge based on
            // an outdated row would show as a lower count.
            auto res = post("/api/sync/data/push", u,
                            R"({"items":{"vocab":{"data":{"items":[{"word":"w)" + w +
                                R"("}],"deleted":[{"word":"d)" + w + R"(","at":"1"}]}},)"
                                R"("calendar":{"data":{"events":[{"id":"e)" + w + R"("}]}}}})");
            EXPECT_EQ(res.status, 200) << res.body;
            EXPECT_EQ(res.body.rfind(R"({"errors":{},)", 0), 0u) << res.body;
        });
    // The rows are read only after all writers have finished.
    for (auto& t : threads) t.join();
    auto uid = std::to_string(u.id);
    // One row per key, even though the first inserts may race.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_data WHERE user_id = " + uid), 2);
    auto vocab = boost::json::parse(text("SELECT data FROM user_data WHERE `key` = 'vocab' AND user_id = " + uid));
    EXPECT_EQ(vocab.at("value").at("items").as_array().size(), static_cast<std::size_t>(kWriters));
    EXPECT_EQ(vocab.at("value").at("deleted").as_array().size(), static_cast<std::size_t>(kWriters));
    // The counter ends at 8, one for each writer.
    EXPECT_EQ(vocab.at("value").at("seq").as_int64(), kWriters);
    auto calendar = boost::json::parse(text("SELECT data FROM user_data WHERE `key` = 'calendar' AND user_id = " + uid));
    EXPECT_EQ(calendar.at("events").as_array().size(), static_cast<std::size_t>(kWriters));
}

TEST_F(SyncData, BodyRefusals) {
    auto u = user();
    const std::string prefix = "Failed to deserialize the JSON body into the target type: ";
    // starts is what must follow the common prefix: the path to the faulty member, then the
    // reason. The rest of the message is left open.
    struct Case {
        std::string body;
        std::string starts;
    } cases[] = {
        {R"({"items":[]})", "items: invalid type: sequence"},
        {R"({"items":{"a":5}})", "items.a: invalid type: integer `5`"},
        {R"({"items":{"a":{"updated_at":"2024-05-01T10:00:00"}}})", "items.a: missing field `data`"},
        {R"({"items":{"a":{"data":{},"updated_at":5}}})", "items.a.updated_at: invalid type: integer `5`"},
    };
    for (const auto& c : cases) {
        auto res = post("/api/sync/data/push", u, c.body);
        EXPECT_EQ(res.status, 422) << c.body;
        EXPECT_EQ(res.body.rfind(prefix + c.starts, 0), 0u) << res.body;
    }
    // items may be left out altogether, which counts as a push of nothing.
    EXPECT_EQ(post("/api/sync/data/push", u, "{}").body, ok_answer("{}", now_text()));
    // Covers the refused bodies too: none of them left a row behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_data WHERE user_id = " + std::to_string(u.id)), 0);
}

// Many JSON parsers quietly keep the last of two equal members. Here the repeat must be refused,
// so that neither document is picked silently.
TEST_F(SyncData, DataGivenTwiceInOneItemIsRefused) {
    auto u = user();
    auto res = post("/api/sync/data/push", u, R"({"items":{"a":{"data":{},"data":{"x":1}}}})");
    EXPECT_EQ(res.status, 422) << res.body;
    EXPECT_NE(res.body.find("duplicate field `data`"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace pagelark::test
