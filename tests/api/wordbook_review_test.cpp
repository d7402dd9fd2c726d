/*
 * Sends review, undo, queue and stats requests to the word card API and checks both the JSON
 * answers and the rows left in words, review_logs, point_logs and users. Tests pin the clock where
 * dates matter, build cards through the API, and write history by SQL where it has to lie in the
 * past or lack fields. Each test works with user names of its own, so counts per user are not
 * disturbed by other tests. The reward setting is shared by the whole process, so tests change it
 * through a guard that puts the old value back. Raw body text is compared where key order or
 * number format matters.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "services/wordbook/word_rules.hpp"
#include "services/wordbook/wordbook_settings.hpp"
#include "support/wordbook_app.hpp"

namespace pagelark::test {
namespace {

namespace bj = boost::json;
using namespace std::chrono;

// Here n counts copies, not bytes: 64 copies of a Chinese character are 64 characters but 192
// bytes in UTF-8, which the length limit tests rely on.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string wpath(std::int64_t id, const std::string& rest = "") { return "/api/words/" + id_text(id) + rest; }

// Review state of a card: easiness|interval|repetitions|lapses|due|last_review_at|first_reviewed_on.
std::string card_state(std::int64_t id) {
    // CONCAT_WS drops NULL arguments together with their separator, so both nullable dates become
    // '-' to keep the seven fields in place. `interval` needs backquotes because it is a reserved
    // word in MySQL.
    return sql_text("SELECT CONCAT_WS('|', easiness, `interval`, repetitions, lapses, due, IFNULL(last_review_at, '-'), "
                    "IFNULL(first_reviewed_on, '-')) FROM words WHERE id = " +
                    id_text(id));
}

// Reads the table itself, so a replayed rating that still answers 200 shows up as an unchanged
// count.
std::int64_t log_count(std::int64_t word_id) {
    return sql_int("SELECT COUNT(*) FROM review_logs WHERE word_id = " + id_text(word_id));
}

// The body goes out as given, so tests can send missing, null or out-of-range fields.
TestResponse rate(const NotesApp::User& u, std::int64_t id, const std::string& body) {
    return w_send("POST", wpath(id, "/review"), u, body);
}

// Sets the daily check-in reward for one scope. The old value is read in the initializer list,
// before the body overwrites it. Guards nest: a guard of 0 inside a guard of 10 gives back 10 when
// its scope ends, so they must be destroyed in reverse order, as locals are.
struct RewardPoints {
    explicit RewardPoints(std::int64_t n) : saved(notes_app().process().config.wordbook->vocab_checkin_points) {
        notes_app().process().config.wordbook->vocab_checkin_points = n;
    }
    ~RewardPoints() { notes_app().process().config.wordbook->vocab_checkin_points = saved; }
    std::int64_t saved;
};

// 02:00 UTC, 10:00 at +08:00.
sys_seconds at_day(year_month_day d) { return sys_days(d) + hours(2); }

TEST(WordReview, RatingLogAndDailyReward) {
    PAGELARK_REQUIRE_TEST_DB();
    RewardPoints points(10);
    auto u = notes_app().user("r_basic");
    auto uid = id_text(u.id);
    // Pinned before the cards are created, because a new card is due on its creation day and the
    // log checked below expects prev_due 2025-03-01.
    PinnedClock pin(at_day(2025y / March / 1d));
    auto a = add_word(u, R"({"word":"alpha"})");
    auto b = add_word(u, R"({"word":"beta"})");

    auto first = rate(u, a, R"({"rating":3})");
    ASSERT_EQ(first.status, 200) << first.body;
    // Compared as text to fix the key order, awarded_points before word, which a lookup in parsed
    // JSON would not notice.
    EXPECT_EQ(first.body.substr(0, 28), R"({"awarded_points":10,"word":)");
    // Rating 3 on a new card keeps easiness at 2.5 and gives interval 1 and repetitions 1, so it
    // is due on 1 March + 1 day = 2 March. The timestamp is local time, 10:00 for 02:00 UTC.
    EXPECT_EQ(card_state(a), "2.5|1|1|0|2025-03-02|2025-03-01 10:00:00|2025-03-01");
    // The log row holds the schedule after the rating and, in the prev_* columns, the card as it
    // was before: interval 0, due on the creation day, no review dates.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', rating, mode, hint_used, easiness, `interval`, due, "
                       "IFNULL(client_event_id, '-'), created_at, prev_easiness, prev_interval, prev_due, "
                       "prev_repetitions, prev_lapses, IFNULL(prev_last_review_at, '-'), IFNULL(prev_first_reviewed_on, "
                       "'-')) FROM review_logs WHERE word_id = " +
                       id_text(a)),
              "3|flip|0|2.5|1|2025-03-02|-|2025-03-01 10:00:00|2.5|0|2025-03-01|0|0|-|-");
    // The reason carries the local date, so the reward can be looked up per user and day.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', amount, note) FROM point_logs WHERE user_id = " + uid +
                       " AND reason = 'vocab_checkin:2025-03-01'"),
              "10|完成今日记单词复习");

    // Later ratings that day earn nothing; the first rating date stays.
    auto second = rate(u, a, R"({"rating":4,"mode":"ce","hint_used":true})");
    EXPECT_EQ(parse_json(second.body).at("awarded_points").as_int64(), 0);
    EXPECT_EQ(sql_text("SELECT first_reviewed_on FROM words WHERE id = " + id_text(a)), "2025-03-01");
    // Another card earns nothing either: the reward is per user and day, not per card.
    EXPECT_EQ(parse_json(rate(u, b, R"({"rating":1})").body).at("awarded_points").as_int64(), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM point_logs WHERE user_id = " + uid), 1);

    {
        // The next day is needed here. On 1 March the reward has already been paid, so a 0 would
        // say nothing about the setting. With the setting at 0, no point_logs row is written at
        // all.
        RewardPoints off(0);
        PinnedClock next(at_day(2025y / March / 2d));
        EXPECT_EQ(parse_json(rate(u, b, R"({"rating":3})").body).at("awarded_points").as_int64(), 0);
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM point_logs WHERE user_id = " + uid), 1);
    }

    // The detail is matched as a prefix, since the deserialization messages are only fixed at
    // their start. The case with both a bad rating and a bad mode expects the rating message, so
    // rating is checked first.
    struct Refusal {
        std::string body;
        int status;
        std::string detail;
    } refusals[] = {
        {R"({"rating":0})", 422, R"({"detail":"rating 需在 1~4 之间"})"},
        {R"({"rating":5,"mode":"bad"})", 422, R"({"detail":"rating 需在 1~4 之间"})"},
        {R"({"rating":3,"mode":"Flip"})", 422, R"({"detail":"mode 只能是 flip / ec / ce / listen"})"},
        {R"({"rating":3,"mode":""})", 422, R"({"detail":"mode 只能是 flip / ec / ce / listen"})"},
        {R"({"rating":3,"client_event_id":")" + repeat("e", 65) + R"("})", 422,
         R"({"detail":"client_event_id 不能超过 64 字符"})"},
        {R"({"rating":null})", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"mode":"flip"})", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"rating":3,"hint_used":null})", 422, "Failed to deserialize the JSON body into the target type"},
    };
    // Taken before the refused requests, so the check after the loop shows that none of them wrote
    // a log row.
    auto logs = log_count(b);
    for (const auto& r : refusals) {
        auto res = rate(u, b, r.body);
        EXPECT_EQ(res.status, r.status) << r.body.substr(0, 50);
        EXPECT_EQ(res.body.substr(0, r.detail.size()), r.detail) << r.body.substr(0, 50);
    }
    EXPECT_EQ(log_count(b), logs);
    EXPECT_EQ(rate(u, 999999999, R"({"rating":3})").body, R"({"detail":"单词卡不存在"})");
    // 64 three-byte characters pass while 65 ASCII letters were refused above, so the limit counts
    // characters and not bytes.
    EXPECT_EQ(rate(u, b, R"({"rating":3,"client_event_id":")" + repeat("事", 64) + R"("})").status, 200);
}

TEST(WordReview, ReplayIsAppliedOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    RewardPoints points(10);
    auto u = notes_app().user("r_replay");
    PinnedClock pin(at_day(2025y / March / 1d));
    auto a = add_word(u, R"({"word":"again"})");
    auto b = add_word(u, R"({"word":"other"})");

    auto first = rate(u, a, R"({"rating":3,"client_event_id":"ev-1"})");
    auto state = card_state(a);
    // Same event id but a different rating: the stored first rating wins, the answer shows the
    // card unchanged, and the 10 points are not reported a second time.
    auto second = rate(u, a, R"({"rating":4,"client_event_id":"ev-1"})");
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(parse_json(second.body).at("awarded_points").as_int64(), 0);
    EXPECT_EQ(parse_json(second.body).at("word"), parse_json(first.body).at("word"));
    EXPECT_EQ(card_state(a), state);
    EXPECT_EQ(log_count(a), 1);
    // The same id sent with another card answers that card untouched.
    auto elsewhere = rate(u, b, R"({"rating":3,"client_event_id":"ev-1"})");
    // Repetitions 0 shows that the answer describes the card in the path, not the one the event id
    // was first used on.
    EXPECT_EQ(parse_json(elsewhere.body).at("word").at("repetitions").as_int64(), 0);
    EXPECT_EQ(log_count(b), 0);
    // An empty id is no id: applied twice.
    rate(u, b, R"({"rating":3,"client_event_id":""})");
    rate(u, b, R"({"rating":3,"client_event_id":""})");
    EXPECT_EQ(log_count(b), 2);

    // At once: the unique key lets one through.
    auto c = add_word(u, R"({"word":"racing"})");
    std::vector<std::function<TestResponse()>> calls;
    // The lambdas hold u and c by reference, so the calls must run while this test body is still
    // active.
    for (int i = 0; i < 6; ++i) calls.push_back([&] { return rate(u, c, R"({"rating":3,"client_event_id":"ev-race"})"); });
    // The five requests that lose the race must also answer 200, as a replay does, and not surface
    // the key conflict.
    for (const auto& res : w_together(calls)) EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(log_count(c), 1);
    // One log row alone would not prove this: the schedule must also have advanced only once.
    EXPECT_EQ(sql_int("SELECT repetitions FROM words WHERE id = " + id_text(c)), 1);
}

// The two ratings touch different cards, so a lock on the card row would not keep them apart. The
// reward has to be guarded per user and day.
TEST(WordReview, TwoFirstRatingsAtOnceEarnOneReward) {
    PAGELARK_REQUIRE_TEST_DB();
    RewardPoints points(10);
    auto u = notes_app().user("r_reward_race");
    auto a = add_word(u, R"({"word":"one"})");
    auto b = add_word(u, R"({"word":"two"})");
    PinnedClock pin(at_day(2025y / April / 1d));
    auto answers = w_together({[&] { return rate(u, a, R"({"rating":3})"); }, [&] { return rate(u, b, R"({"rating":3})"); }});
    // Either request may win the reward, so only the sum is fixed: 10 + 0 or 0 + 10.
    std::int64_t awarded = 0;
    for (const auto& res : answers) {
        ASSERT_EQ(res.status, 200) << res.body;
        awarded += parse_json(res.body).at("awarded_points").as_int64();
    }
    EXPECT_EQ(awarded, 10);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM point_logs WHERE user_id = " + id_text(u.id)), 1);
    // The balance is checked as well as the log, so a credit applied twice under a single log row
    // would fail here.
    EXPECT_EQ(sql_int("SELECT points FROM users WHERE id = " + id_text(u.id)), 10);
}

TEST(WordReview, ConcurrentRatingsChainThenUndoBoth) {
    PAGELARK_REQUIRE_TEST_DB();
    RewardPoints off(0);
    auto u = notes_app().user("r_chain");
    PinnedClock pin(at_day(2025y / March / 1d));
    auto a = add_word(u, R"({"word":"chain"})");
    // Snapshot of the unrated card, which two undos must restore field by field.
    auto original = card_state(a);
    auto answers = w_together({[&] { return rate(u, a, R"({"rating":3,"client_event_id":"c-1"})"); },
                               [&] { return rate(u, a, R"({"rating":3,"client_event_id":"c-2"})"); }});
    for (const auto& res : answers) ASSERT_EQ(res.status, 200) << res.body;
    // Scheduled one after the other: 1 day, then 6.
    EXPECT_EQ(card_state(a), "2.5|6|2|0|2025-03-07|2025-03-01 10:00:00|2025-03-01");
    // The second row's previous values, 1/1, are the first row's result. Had both requests read
    // the card before either wrote, both rows would start at 0/0 and end at interval 1.
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(CONCAT_WS('/', prev_interval, prev_repetitions, `interval`) ORDER BY id) FROM "
                       "review_logs WHERE word_id = " +
                       id_text(a)),
              "0/0/1,1/1/6");
    // The race decides which id was applied last, so the order is read back from the log ids.
    auto events = sql_text("SELECT GROUP_CONCAT(client_event_id ORDER BY id DESC) FROM review_logs WHERE word_id = " +
                           id_text(a));
    // Both ids are three characters long: "c-2,c-1" splits into "c-2" at 0 and "c-1" at 4, past
    // the comma.
    auto newest = events.substr(0, 3), older = events.substr(4, 3);
    // The older rating cannot be undone while a newer one rests on it. Undo works from the newest
    // back, so the same request succeeds once the newer one is gone.
    EXPECT_EQ(w_send("POST", wpath(a, "/review/undo"), u, R"({"client_event_id":")" + older + R"("})").status, 409);
    EXPECT_EQ(w_send("POST", wpath(a, "/review/undo"), u, R"({"client_event_id":")" + newest + R"("})").status, 200);
    auto last = w_send("POST", wpath(a, "/review/undo"), u, R"({"client_event_id":")" + older + R"("})");
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(last.body.substr(0, 9), R"({"word":{)");
    EXPECT_EQ(card_state(a), original);
    EXPECT_EQ(log_count(a), 0);
}

TEST(WordReview, UndoCases) {
    PAGELARK_REQUIRE_TEST_DB();
    RewardPoints off(0);
    auto u = notes_app().user("r_undo");
    auto uid = id_text(u.id);
    PinnedClock pin(at_day(2025y / March / 1d));

    // A: right after a rating, the card comes back exactly.
    auto a = add_word(u, R"({"word":"case_a"})");
    rate(u, a, R"({"rating":3,"client_event_id":"a-1"})");
    rate(u, a, R"({"rating":4,"client_event_id":"a-2"})");
    EXPECT_EQ(w_send("POST", wpath(a, "/review/undo"), u, R"({"client_event_id":"a-1"})").body,
              R"({"detail":"只能撤销这张卡最近一次评分"})");
    ASSERT_EQ(w_send("POST", wpath(a, "/review/undo"), u, R"({"client_event_id":"a-2"})").status, 200);
    // This is the state after a-1 alone: interval 1 and repetitions 1, due on 2 March.
    EXPECT_EQ(card_state(a), "2.5|1|1|0|2025-03-02|2025-03-01 10:00:00|2025-03-01");
    // Undo removes the log row, so repeating it finds nothing and gives 404, unlike a repeated
    // rating, which answers 200.
    auto again = w_send("POST", wpath(a, "/review/undo"), u, R"({"client_event_id":"a-2"})");
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(again.body, R"({"detail":"没有找到可撤销的复习记录"})");

    // B: rows without prev_* values (a restored backup): counted over the rest.
    auto b = add_word(u, R"({"word":"case_b"})");
    auto bid = id_text(b);
    // Columns are rating, easiness, interval and due.
    const char* rows[][4] = {{"3", "2.5", "1", "2025-01-02"}, {"1", "2.3", "0", "2025-01-03"},
                             {"4", "2.45", "4", "2025-01-08"}, {"3", "2.45", "9", "2025-01-17"}};
    int day = 1;
    for (const auto& r : rows) {
        // The day counter completes the fixed prefix '2025-01-0', giving 1 to 4 January; the
        // pattern only holds for one-digit days.
        sql_exec("INSERT INTO review_logs (user_id, word_id, rating, mode, easiness, `interval`, due, created_at) VALUES (" +
                 uid + ", " + bid + ", " + r[0] + ", 'flip', " + r[1] + ", " + r[2] + ", '" + r[3] + "', '2025-01-0" +
                 std::to_string(day++) + " 08:00:00')");
    }
    sql_exec("INSERT INTO review_logs (user_id, word_id, rating, mode, easiness, `interval`, due, client_event_id, "
             "created_at) VALUES (" +
             uid + ", " + bid + ", 4, 'flip', 2.6, 20, '2025-02-10', 'b-5', '2025-01-20 08:00:00')");
    // Rows written by SQL bypass the rating endpoint, so the card's first review date has to be
    // set by hand.
    sql_exec("UPDATE words SET first_reviewed_on = '2025-01-01' WHERE id = " + bid);
    ASSERT_EQ(w_send("POST", wpath(b, "/review/undo"), u, R"({"client_event_id":"b-5"})").status, 200);
    // After b-5 is removed, easiness 2.45, interval 9 and due come from the newest remaining row.
    // Repetitions is 2, the ratings 4 and 3 since the last rating of 1, and lapses is 1 for that
    // rating. The due date is the stored 17 January, not 4 January plus 9 days.
    EXPECT_EQ(card_state(b), "2.45|9|2|1|2025-01-17|2025-01-04 08:00:00|2025-01-01");

    // C: the only row, without prev_* values: back to a new card due on its creation day.
    auto c = add_word(u, R"({"word":"case_c"})");
    // Each schedule field except lapses gets a value other than the default, and creation lies on
    // another day than the pinned one, so the check below shows that they are really reset.
    sql_exec("UPDATE words SET created_at = '2024-12-25 09:00:00', easiness = 2.2, `interval` = 3, repetitions = 1, "
             "last_review_at = NOW(), first_reviewed_on = '2024-12-26' WHERE id = " + id_text(c));
    sql_exec("INSERT INTO review_logs (user_id, word_id, rating, client_event_id, created_at) VALUES (" + uid + ", " +
             id_text(c) + ", 3, 'c-1', NOW())");
    ASSERT_EQ(w_send("POST", wpath(c, "/review/undo"), u, R"({"client_event_id":"c-1"})").status, 200);
    EXPECT_EQ(card_state(c), "2.5|0|0|0|2024-12-25|-|-");

    // Rating treats an empty event id as none, but undo refuses it, because the id is how the log
    // row is found.
    struct Refusal {
        std::string body;
        int status;
        std::string detail;
    } refusals[] = {
        {R"({"client_event_id":""})", 422, R"({"detail":"client_event_id 长度需在 1~64 之间"})"},
        {R"({"client_event_id":")" + repeat("x", 65) + R"("})", 422, R"({"detail":"client_event_id 长度需在 1~64 之间"})"},
        {R"({})", 422, "Failed to deserialize the JSON body into the target type"},
    };
    for (const auto& r : refusals) {
        auto res = w_send("POST", wpath(c, "/review/undo"), u, r.body);
        EXPECT_EQ(res.status, r.status);
        EXPECT_EQ(res.body.substr(0, r.detail.size()), r.detail);
    }
    EXPECT_EQ(w_send("POST", wpath(999999999, "/review/undo"), u, R"({"client_event_id":"z"})").status, 404);
}

// Keeps the order of the array, so comparing two results checks the order of the cards as well as
// which cards are there.
std::vector<std::int64_t> ids_of(const bj::value& cards) {
    std::vector<std::int64_t> out;
    for (const auto& c : cards.as_array()) out.push_back(c.at("id").as_int64());
    return out;
}

TEST(WordQueue, SeededOrderAndCounts) {
    PAGELARK_REQUIRE_TEST_DB();
    RewardPoints off(0);
    auto u = notes_app().user("q_order");
    auto uid = id_text(u.id);
    PinnedClock pin(at_day(2025y / March / 1d));
    // Must match the pinned day, as this text goes into the shuffle seeds below.
    const std::string today = "2025-03-01";

    std::vector<std::int64_t> fresh, tie;
    for (int i = 0; i < 8; ++i) fresh.push_back(add_word(u, R"({"word":"new)" + std::to_string(i) + R"("})"));
    for (int i = 0; i < 4; ++i) tie.push_back(add_word(u, R"({"word":"tie)" + std::to_string(i) + R"(","book_key":"k"})"));
    auto early = add_word(u, R"({"word":"early"})");
    auto paused = add_word(u, R"({"word":"paused"})");
    // A last review date is what moves these cards from the new list to the due list. All four
    // share one due date and so form a tie.
    sql_exec("UPDATE words SET last_review_at = '2025-02-20 10:00:00', repetitions = 2, due = '2025-02-27' WHERE id IN (" +
             id_text(tie[0]) + "," + id_text(tie[1]) + "," + id_text(tie[2]) + "," + id_text(tie[3]) + ")");
    sql_exec("UPDATE words SET last_review_at = '2025-02-20 10:00:00', repetitions = 2, due = '2025-02-26' WHERE id = " +
             id_text(early));
    // A suspended card belongs in neither list. Were it not left out, it would be a ninth new
    // candidate and change the shuffle.
    sql_exec("UPDATE words SET suspended_at = NOW() WHERE id = " + id_text(paused));

    auto res = w_send("GET", "/api/words/queue?new_limit=5", u);
    ASSERT_EQ(res.status, 200) << res.body;
    auto q = parse_json(res.body);
    // Ties keep the due order and take their own day's seed.
    auto want_due = tie;
    // The expected order starts from creation order and uses the same seeded generator. The result
    // depends on the input order, so a change in how the service sorts candidates before shuffling
    // would fail here.
    services::wordbook::seed_text_generator("wn-queue:" + uid + ":" + today + ":due:2025-02-27").shuffle(want_due);
    // Due on 26 February, one day before the tied group, so it comes first whatever the shuffle
    // gives.
    want_due.insert(want_due.begin(), early);
    EXPECT_EQ(ids_of(q.at("due")), want_due);
    // All candidates are shuffled before the cut to five.
    auto want_new = fresh;
    services::wordbook::seed_text_generator("wn-queue:" + uid + ":" + today + ":new").shuffle(want_new);
    want_new.resize(5);
    EXPECT_EQ(ids_of(q.at("new")), want_new);
    // Four tied cards and the early one are due. There are eight new candidates, but new_count
    // follows the cut to five, and new_remaining is the limit of 5 less 0 introduced.
    EXPECT_EQ(q.at("due_count").as_int64(), 5);
    EXPECT_EQ(q.at("new_count").as_int64(), 5);
    EXPECT_EQ(q.at("new_remaining").as_int64(), 5);
    EXPECT_EQ(q.at("introduced_today").as_int64(), 0);
    EXPECT_EQ(res.body.substr(0, 8), R"({"due":[)");
    // Same day, same order.
    EXPECT_EQ(w_send("GET", "/api/words/queue?new_limit=5", u).body, res.body);

    // Rating a new card introduces it and counts as learned today.
    rate(u, want_new[0], R"({"rating":3})");
    // The second rating of the same card raises learned_today to 2 but leaves introduced_today at
    // 1, so new_remaining is 2 - 1 = 1.
    rate(u, want_new[0], R"({"rating":3})");
    // An empty book_key is a real filter, not a missing one. The introduced and learned counts
    // ignore it: the rated card has no book key and is still counted.
    auto after = parse_json(w_send("GET", "/api/words/queue?new_limit=2&book_key=", u).body);
    EXPECT_EQ(after.at("introduced_today").as_int64(), 1);
    EXPECT_EQ(after.at("learned_today").as_int64(), 2);
    EXPECT_EQ(after.at("new_remaining").as_int64(), 1);
    EXPECT_EQ(after.at("new_count").as_int64(), 0);  // no card has book_key ''
    auto books = parse_json(w_send("GET", "/api/words/queue?book_key=k&language=en", u).body);
    EXPECT_EQ(books.at("due_count").as_int64(), 4);
    EXPECT_EQ(books.at("new").as_array().size(), 0U);

    // Values that parse but break a rule give 422, while text that is no number gives 400. The
    // escape sequence is one encoded character, so 65 copies exceed the limit and the 64 sent
    // after the loop pass.
    struct Refusal {
        std::string query;
        int status;
        std::string body;
    } refusals[] = {
        {"?new_limit=0", 422, R"({"detail":"new_limit 需在 1~100 之间"})"},
        {"?new_limit=101", 422, R"({"detail":"new_limit 需在 1~100 之间"})"},
        {"?new_limit=-5", 422, R"({"detail":"new_limit 需在 1~100 之间"})"},
        {"?language=EN", 422, R"({"detail":"language 只能是 en / ko / ja"})"},
        {"?language=", 422, R"({"detail":"language 只能是 en / ko / ja"})"},
        {"?book_key=" + repeat("%E8%AF%8D", 65), 422, R"({"detail":"book_key 超出长度上限 64"})"},
        {"?new_limit=abc", 400, "Failed to deserialize query string"},
    };
    for (const auto& r : refusals) {
        auto bad = w_send("GET", "/api/words/queue" + r.query, u);
        EXPECT_EQ(bad.status, r.status) << r.query;
        EXPECT_EQ(bad.body.substr(0, r.body.size()), r.body) << r.query;
    }
    EXPECT_EQ(w_send("GET", "/api/words/queue?book_key=" + repeat("%E8%AF%8D", 64), u).status, 200);
}

TEST(WordQueue, DueListIsCappedAtTwoHundred) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("q_cap");
    auto uid = id_text(u.id);
    // The recursive query yields 1 to 250 and creates all cards in one statement. A due date in
    // 2020 lies in the past on any run, so no pinned clock is needed.
    sql_exec("INSERT INTO words (user_id, word, source, easiness, due, last_review_at, repetitions, created_at) WITH "
             "RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 250) SELECT " +
             uid + ", CONCAT('w', n), 'manual', 2.5, '2020-01-01', NOW(), 1, NOW() FROM s");
    auto q = parse_json(w_send("GET", "/api/words/queue", u).body);
    EXPECT_EQ(q.at("due").as_array().size(), 200U);
    // The count covers every due card, although the list stops at 200.
    EXPECT_EQ(q.at("due_count").as_int64(), 250);
}

TEST(WordStats, FixedClock) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("s_stats");
    auto uid = id_text(u.id);
    // 2024-03-01 is a Friday; the day before is 29 February.
    PinnedClock pin(at_day(2024y / March / 1d));
    auto x = add_word(u, R"({"word":"x"})");
    auto y = add_word(u, R"({"word":"y","language":"ko"})");
    auto z = add_word(u, R"({"word":"z"})");
    // The mode is pasted into the SQL as it stands, so callers pass it with its quotes, or NULL
    // without them.
    auto insert_log = [&](std::int64_t word, int rating, const std::string& mode, int hint, const std::string& at) {
        sql_exec("INSERT INTO review_logs (user_id, word_id, rating, mode, hint_used, created_at) VALUES (" + uid + ", " +
                 id_text(word) + ", " + std::to_string(rating) + ", " + mode + ", " + std::to_string(hint) + ", '" + at +
                 "')");
    };
    // 29 February: 1 correct of 32.
    insert_log(z, 3, "'flip'", 0, "2024-02-29 08:00:00");
    for (int i = 0; i < 31; ++i) insert_log(z, 1, "'ce'", 0, "2024-02-29 09:00:00");
    // Today: x three times (its earliest with a hint), y once, for the first time ever.
    insert_log(x, 4, "'listen'", 0, "2024-03-01 09:00:00");
    // Inserted after the 09:00 row although it is earlier, so the first attempt of the day must be
    // found by time and not by row id.
    insert_log(x, 2, "'listen'", 1, "2024-03-01 08:00:00");
    insert_log(x, 3, "NULL", 0, "2024-03-01 09:30:00");
    insert_log(y, 3, "'ec'", 0, "2024-03-01 07:00:00");
    // Earlier than the window: x's first rating ever; a run of three days.
    insert_log(x, 3, "'flip'", 0, "2023-12-01 10:00:00");
    insert_log(x, 3, "'flip'", 0, "2023-12-02 10:00:00");
    insert_log(x, 3, "'flip'", 0, "2023-12-03 10:00:00");
    // Another user's rating never counts.
    auto other = notes_app().user("s_stats_other");
    // Dated before y's own first rating: if other users' rows were counted, y would not be newly
    // learned today and today_new_learned would be 0.
    sql_exec("INSERT INTO review_logs (user_id, word_id, rating, created_at) VALUES (" + id_text(other.id) + ", " +
             id_text(y) + ", 3, '2023-01-01 10:00:00')");
    sql_exec("UPDATE words SET last_review_at = '2024-03-01 09:30:00', due = '2024-03-03' WHERE id = " + id_text(x));
    // x and y get a last review date but z does not, so learned is 2 even though z has 32 log
    // rows.
    sql_exec("UPDATE words SET last_review_at = '2024-03-01 07:00:00', due = '2024-03-01' WHERE id = " + id_text(y));
    sql_exec("UPDATE words SET created_at = '2024-03-01 09:00:00' WHERE user_id = " + uid);
    // Saturday (6) is a rest day; the rest of the list is skipped.
    sql_exec("INSERT INTO user_settings (user_id, settings) VALUES (" + uid +
             R"(, '{"review_reminder":{"rest_days":[6,0,0,9,2.5,"1"]}}'))");

    auto res = w_send("GET", "/api/words/stats?days=7", u);
    ASSERT_EQ(res.status, 200) << res.body;
    auto s = parse_json(res.body);
    auto retention = s.at("retention").as_array();
    ASSERT_EQ(retention.size(), 7U);
    // 1/32 is 0.03125, which is expected as 0.0312: an exact half goes to the even digit, where
    // rounding up would give 0.0313.
    EXPECT_NE(res.body.find(R"({"correct":1,"day":"2024-02-29","insufficient":false,"retention":0.0312,"reviews":32})"),
              std::string::npos);
    EXPECT_EQ(retention[0].at("day").as_string(), "2024-02-24");
    // A day without reviews has null retention, not 0, which would read as everything forgotten.
    EXPECT_TRUE(retention[0].at("retention").is_null());
    EXPECT_EQ(retention[6].at("reviews").as_int64(), 4);
    EXPECT_TRUE(retention[6].at("insufficient").as_bool());
    EXPECT_EQ(s.at("today_reviews").as_int64(), 4);
    EXPECT_EQ(s.at("today_unique_words").as_int64(), 2);
    EXPECT_EQ(s.at("today_first_attempts").as_int64(), 2);
    // Four ratings on two cards: two are first attempts, and the other two are repeats of x.
    EXPECT_EQ(s.at("today_reanswers").as_int64(), 2);
    EXPECT_EQ(s.at("today_hint_first").as_int64(), 1);
    // x's first rating today is a hinted 2 and does not lower this figure, though retention below
    // does not count it as correct.
    EXPECT_EQ(s.at("today_first_accuracy").as_double(), 1.0);
    EXPECT_EQ(s.at("today_new_learned").as_int64(), 1);
    // The list is sorted and stripped of duplicates: 0 and 6 stay, while 9, 2.5 and the string "1"
    // are dropped.
    EXPECT_EQ(bj::serialize(s.at("rest_days")), "[0,6]");
    EXPECT_FALSE(s.at("rest_today").as_bool());
    // The current run is 29 February and 1 March; the best run is 1 to 3 December, which lies
    // outside the seven days asked for.
    EXPECT_EQ(s.at("streak").as_int64(), 2);
    EXPECT_EQ(s.at("best_streak").as_int64(), 3);
    EXPECT_EQ(s.at("total").as_int64(), 3);
    EXPECT_EQ(s.at("learned").as_int64(), 2);
    EXPECT_EQ(s.at("due_today").as_int64(), 1);
    EXPECT_EQ(s.at("new_today").as_int64(), 3);
    EXPECT_FALSE(s.at("checkin_awarded").as_bool());
    // The forecast begins tomorrow, so index 0 is 2 March and x, due on 3 March, is at index 1.
    auto forecast = s.at("forecast").as_array();
    ASSERT_EQ(forecast.size(), 7U);
    EXPECT_EQ(bj::serialize(forecast[0]), R"({"count":0,"day":"2024-03-02"})");
    EXPECT_EQ(forecast[1].at("count").as_int64(), 1);
    EXPECT_EQ(forecast[6].at("day").as_string(), "2024-03-08");
    auto mastery = s.at("mastery").as_array();
    // The three attempts are z's flip, y's ec and x's rating without a mode, so NULL counts
    // towards this dimension.
    EXPECT_NE(res.body.find(R"({"accuracy":1.0,"attempts":3,"correct":3,"dim":"recognize","insufficient":true})"),
              std::string::npos);
    EXPECT_EQ(mastery[1].at("attempts").as_int64(), 31);
    EXPECT_EQ(mastery[1].at("accuracy").as_double(), 0.0);
    EXPECT_EQ(mastery[2].at("correct").as_int64(), 1);
    auto overall = s.at("retention_overall");
    // 32 ratings on 29 February plus 4 today. Correct are one of the former and today's 4, 3 and
    // 3, but not the 2.
    EXPECT_EQ(overall.at("n").as_int64(), 36);
    EXPECT_EQ(overall.at("ok").as_int64(), 4);

    // The language filter: only y's rating, and its card's days.
    auto ko = parse_json(w_send("GET", "/api/words/stats?language=ko", u).body);
    // Without a days parameter the window is 30 days.
    EXPECT_EQ(ko.at("retention").as_array().size(), 30U);
    EXPECT_EQ(ko.at("today_reviews").as_int64(), 1);
    EXPECT_EQ(ko.at("best_streak").as_int64(), 1);
    EXPECT_EQ(ko.at("total").as_int64(), 1);

    struct Refusal {
        std::string query;
        int status;
        std::string body;
    } refusals[] = {
        {"?days=6", 422, R"({"detail":"days 需在 7~120 之间"})"},
        {"?days=121", 422, R"({"detail":"days 需在 7~120 之间"})"},
        {"?language=JA", 422, R"({"detail":"language 只能是 en / ko / ja"})"},
        {"?days=x", 400, "Failed to deserialize query string"},
    };
    for (const auto& r : refusals) {
        auto bad = w_send("GET", "/api/words/stats" + r.query, u);
        EXPECT_EQ(bad.status, r.status) << r.query;
        EXPECT_EQ(bad.body.substr(0, r.body.size()), r.body) << r.query;
    }
}

TEST(WordStats, EmptyBookAndInterval) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("s_empty");
    // Settings that are not valid JSON must give an empty rest day list and not fail the request.
    sql_exec("INSERT INTO user_settings (user_id, settings) VALUES (" + id_text(u.id) + ", 'not json')");
    auto empty = w_send("GET", "/api/words/stats", u);
    ASSERT_EQ(empty.status, 200);
    auto s = parse_json(empty.body);
    // With no ratings these two figures are null, while the mastery entries report accuracy 0.0
    // with 0 attempts.
    EXPECT_TRUE(s.at("retention_overall").is_null());
    EXPECT_TRUE(s.at("today_first_accuracy").is_null());
    EXPECT_EQ(s.at("streak").as_int64(), 0);
    EXPECT_EQ(bj::serialize(s.at("rest_days")), "[]");
    EXPECT_NE(empty.body.find(R"({"accuracy":0.0,"attempts":0,"correct":0,"dim":"spell","insufficient":true})"),
              std::string::npos);

    auto v = notes_app().user("s_wilson");
    auto w = add_word(v, R"({"word":"w"})");
    PinnedClock pin(at_day(2025y / March / 1d));
    // Eight ratings of 4 and two of 2 give 8 correct of 10. They are dated two days before the
    // pinned day, inside the default window.
    for (int i = 0; i < 10; ++i)
        sql_exec("INSERT INTO review_logs (user_id, word_id, rating, created_at) VALUES (" + id_text(v.id) + ", " +
                 id_text(w) + ", " + (i < 8 ? "4" : "2") + ", '2025-02-27 12:00:00')");
    auto body = w_send("GET", "/api/words/stats", v).body;
    // These bounds are the 95% Wilson interval for 8 of 10: centre about 0.7167, half width about
    // 0.2266. The plain normal interval would reach about 1.05, above the possible maximum of 1.
    EXPECT_NE(body.find(R"("retention_overall":{"hi":0.9433,"lo":0.4902,"n":10,"ok":8,"value":0.8})"), std::string::npos)
        << body.substr(0, 400);
}

}  // namespace
}  // namespace pagelark::test
