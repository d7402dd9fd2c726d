/*
 * Drives the recall card and study log routes with requests and compares the answers, mostly as
 * whole JSON texts, so key order, null fields and number format are part of what is fixed here.
 * Starting rows come either from direct SQL, which can set past dates, boxes and lapses at will,
 * or from earlier requests in the same test. Requests go through one shared router; afterwards
 * several tests read the tables again to see what was stored. The tests share a database but each
 * signs in users of its own, which keeps their cards and minutes apart. Where an answer depends on
 * the current time, the clock is pinned first.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "core/time.hpp"
#include "routers/recall.hpp"
#include "routers/study.hpp"
#include "support/wordbook_app.hpp"

namespace pagelark::test {
namespace {

// The router is built on the first call and then shared by all tests. Initialisation of a
// function-local static is thread-safe, so parallel requests could even make that first call. The
// object is not deleted, so there is no destruction at exit that could run after the state it
// refers to is gone.
const http::Router& routes() {
    static http::Router* router = [] {
        auto* r = new http::Router;
        r->merge(routers::recall_router(notes_app().state));
        r->merge(routers::study_router(notes_app().state));
        return r;
    }();
    return *router;
}

// Leaving json out sends the request without a JSON body, as the GET and DELETE calls do.
TestResponse r_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                    std::optional<std::string> json = std::nullopt) {
    return send_to(routes(), method, target, as, std::move(json));
}

// The id as text, ready to be joined into an SQL statement.
std::string uid(const NotesApp::User& u) { return id_text(u.id); }

// Inserts a card directly, since a test needs boxes, due days and lapses that requests could reach
// only step by step. The values are joined into the statement unescaped, so a topic must not
// contain a single quote. An empty topic becomes SQL NULL. due is quoted here, but created is
// taken as an SQL expression: a caller passes NULL or a literal with its own quotes, such as
// '2024-03-07 07:00:00'.
std::int64_t add_card(const NotesApp::User& u, const std::string& topic, int box, const std::string& due,
                      const std::string& created = "NULL", int lapses = 0) {
    sql_exec("INSERT INTO recall_cards (user_id, topic, question, answer, `box`, due, lapses, asked_count, created_at) "
             "VALUES (" + uid(u) + ", " + (topic.empty() ? "NULL" : "'" + topic + "'") + ", 'q', 'a', " +
             std::to_string(box) + ", '" + due + "', " + std::to_string(lapses) + ", 0, " + created + ")");
    // The highest id is the new card's only as long as nothing else inserts cards between the two
    // statements, so cards must be added one at a time.
    return sql_int("SELECT MAX(id) FROM recall_cards");
}

// The copies run the same callable, so whatever it captures by reference is shared between the
// parallel calls and must outlive them.
std::vector<std::function<TestResponse()>> copies(int n, const std::function<TestResponse()>& f) {
    return std::vector<std::function<TestResponse()>>(static_cast<std::size_t>(n), f);
}

// Follows two cards through their life: listed, answered, refused, deleted. The steps build on
// each other, as the box, the lapses and the final count of deleted attempts depend on the answers
// given before.
TEST(RecallRoutes, QueueAnswerDelete) {
    PAGELARK_REQUIRE_TEST_DB();
    PinnedClock pin(std::chrono::sys_days{std::chrono::year{2024} / 3 / 10});  // 08:00 at +08:00
    auto u = notes_app().user("r_queue");
    // Created three days before the pinned day and not asked yet, which gives gap_days 3. The next
    // card has no creation time and gets 0.
    auto c1 = add_card(u, "t", 2, "2024-03-01", "'2024-03-07 07:00:00'");
    auto c2 = add_card(u, "t", 1, "2024-03-01");
    // Due one day after the requested day, so it must be absent from the queue below.
    add_card(u, "t", 0, "2024-03-11");
    auto q = r_send("GET", "/api/recall/queue?day=2024-03-10", u);
    ASSERT_EQ(q.status, 200) << q.body;
    // Both cards are due on the same day, and c2 comes first although c1 has the lower id: box 1
    // goes before box 2.
    EXPECT_EQ(q.body, R"([{"id":)" + id_text(c2) + R"(,"question":"q","hint":null,"answer":"a","note_id":null,)"
                          R"("note_title":null,"topic":"t","due":"2024-03-01","box":1,"asked_count":0,"last_asked_at":null,"gap_days":0},)"
                          R"({"id":)" + id_text(c1) + R"(,"question":"q","hint":null,"answer":"a","note_id":null,)"
                          R"("note_title":null,"topic":"t","due":"2024-03-01","box":2,"asked_count":0,"last_asked_at":null,"gap_days":3}])");
    // The day in the query decides what is due, not the pinned clock: in February neither card is
    // due yet.
    EXPECT_EQ(r_send("GET", "/api/recall/queue?day=2024-02-01", u).body, "[]");
    // Both faults of the query are reported in one answer, the missing day before the limit that
    // is too small.
    EXPECT_EQ(r_send("GET", "/api/recall/queue?limit=0", u).body,
              R"({"detail":[{"type":"missing","loc":["query","day"],"msg":"Field required","input":null},)"
              R"({"type":"greater_than_equal","loc":["query","limit"],"msg":"Input should be greater than or equal to 1","input":"0","ctx":{"ge":1}}]})");
    // The date has the right form but does not exist, and the detail is a plain string here
    // instead of a list of field errors.
    EXPECT_EQ(r_send("GET", "/api/recall/queue?day=2024-02-30", u).body, R"({"detail":"day is out of range for month"})");

    // The new due day counts from the day in the body: box 2 goes up to 3 and 2024-01-01 plus 4
    // days gives 2024-01-05.
    auto ans = r_send("POST", "/api/recall/cards/" + id_text(c1) + "/answer", u,
                      R"({"result":"correct","day":"2024-01-01"})");
    EXPECT_EQ(ans.body, R"({"card_id":)" + id_text(c1) + R"(,"due":"2024-01-05","box":3,"counted":true})");
    // last_asked_at, in contrast, comes from the pinned clock, written as +08:00 local time, and
    // not from the January day in the body.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', `box`, due, lapses, asked_count, last_asked_at, last_result) FROM "
                       "recall_cards WHERE id = " + id_text(c1)),
              "3|2024-01-05|0|1|2024-03-10 08:00:00|correct");
    // The delay of 3 days runs from the card's creation on 03-07 to the pinned 03-10. Measured
    // from the due day 03-01 it would be 9.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', topic, result, hint_used, delay_days) FROM recall_attempts WHERE card_id = " +
                       id_text(c1)),
              "t|correct|0|3");
    // A wrong answer drops the card from box 3 to 0, makes it due the next day and adds a lapse.
    // The text "yes" is accepted as a true hint_used.
    auto wrong = r_send("POST", "/api/recall/cards/" + id_text(c1) + "/answer", u,
                        R"({"result":"wrong","hint_used":"yes","day":"2024-03-10"})");
    EXPECT_EQ(wrong.body, R"({"card_id":)" + id_text(c1) + R"(,"due":"2024-03-11","box":0,"counted":true})");
    EXPECT_EQ(sql_int("SELECT lapses FROM recall_cards WHERE id = " + id_text(c1)), 1);

    // Past the calendar: 500 and nothing written.
    auto late = r_send("POST", "/api/recall/cards/" + id_text(c2) + "/answer", u,
                       R"({"result":"skipped","day":"9999-12-31"})");
    EXPECT_EQ(late.status, 500);
    // An answer writes an attempt and updates the card. Both are checked, because one without the
    // other would leave the history and the counter in disagreement.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM recall_attempts WHERE card_id = " + id_text(c2)), 0);
    EXPECT_EQ(sql_int("SELECT asked_count FROM recall_cards WHERE id = " + id_text(c2)), 0);

    // Errors of the path and of the body are gathered into one list, path first. A missing body
    // field echoes the whole body as its input.
    EXPECT_EQ(r_send("POST", "/api/recall/cards/abc/answer", u, "{}").body,
              R"({"detail":[{"type":"int_parsing","loc":["path","card_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"},)"
              R"({"type":"missing","loc":["body","result"],"msg":"Field required","input":{}},{"type":"missing","loc":["body","day"],"msg":"Field required","input":{}}]})");
    // This id is larger than a signed 64-bit integer can hold, yet it is still a number, so the
    // answer is that the card does not exist and not a parse error.
    EXPECT_EQ(r_send("POST", "/api/recall/cards/99999999999999999999/answer", u, R"({"result":"wrong","day":"2024-01-01"})").body,
              R"({"detail":"回忆卡不存在"})");
    auto other = notes_app().user("r_other");
    // Someone else's card gets the same answer as one that does not exist, so its existence is not
    // given away. The owner's delete that follows shows that the card was still there.
    EXPECT_EQ(r_send("DELETE", "/api/recall/cards/" + id_text(c1), other).body, R"({"detail":"回忆卡不存在"})");
    // The two attempts are the correct and the wrong answer above. c2 has none, since its only
    // answer failed.
    EXPECT_EQ(r_send("DELETE", "/api/recall/cards/" + id_text(c1), u).body, R"({"deleted_attempts":2})");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM recall_cards WHERE id = " + id_text(c1)), 0);
    EXPECT_EQ(r_send("DELETE", "/api/recall/cards/" + id_text(c2), u).body, R"({"deleted_attempts":0})");
}

// Ten simultaneous answers to one card must each build on the box the previous one stored. If two
// of them read the same box, a step would be lost.
TEST(RecallRoutes, ParallelCorrectAnswersApplyInTurn) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("r_race");
    auto c = add_card(u, "t", 0, "2024-01-01");
    auto results = w_together(copies(10, [&] {
        return r_send("POST", "/api/recall/cards/" + id_text(c) + "/answer", u, R"({"result":"correct","day":"2024-01-01"})");
    }));
    std::vector<std::int64_t> boxes;
    for (const auto& r : results) {
        ASSERT_EQ(r.status, 200) << r.body;
        boxes.push_back(parse_json(r.body).at("box").as_int64());
    }
    // The order in which the requests finish is not fixed, so the boxes are sorted before
    // comparing. From box 0, five answers give 1 to 5 and the other five stay at the top box, 5.
    std::sort(boxes.begin(), boxes.end());
    EXPECT_EQ(boxes, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 5, 5, 5, 5, 5}));
    // Staying at box 5 does not stop the counting: all ten answers raise asked_count and leave an
    // attempt.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', `box`, asked_count) FROM recall_cards WHERE id = " + id_text(c)), "5|10");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM recall_attempts WHERE card_id = " + id_text(c)), 10);
}

TEST(RecallRoutes, Summary) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("r_summary");
    // Without cards or attempts the rates and the average are 0.0, not null or a division by zero,
    // and are marked insufficient.
    auto empty = r_send("GET", "/api/recall/summary?day=2024-03-31", u);
    EXPECT_EQ(empty.body,
              R"({"cards_total":0,"due_count":0,"mastered_cards":0,"attempts_window":0,)"
              R"("independent":{"n":0,"ok":0,"value":0.0,"lo":0.0,"hi":0.0,"insufficient":true},)"
              R"("with_hint":{"n":0,"ok":0,"value":0.0,"lo":0.0,"hi":0.0,"insufficient":true},"avg_gap_days":0.0,"topics":[]})");
    // On 2024-03-31 the first and third cards are due and the second, due 04-09, is not, which
    // gives due_count 2. Only the first, in box 5, counts as mastered.
    auto a = add_card(u, "weak", 5, "2024-03-01", "NULL", 1);
    add_card(u, "weak", 0, "2024-04-09", "NULL", 3);
    add_card(u, "", 1, "2024-03-05");
    // Every attempt is stored under card a, whatever its topic. The topic is kept in the attempt
    // row itself, so a topic's attempts need not match the card's own topic.
    auto attempt = [&](const std::string& topic, const std::string& result, int hint, int delay,
                       const std::string& at = "2024-03-20 10:00:00") {
        sql_exec("INSERT INTO recall_attempts (user_id, card_id, topic, result, hint_used, delay_days, created_at) "
                 "VALUES (" + uid(u) + ", " + id_text(a) + ", " + (topic.empty() ? "NULL" : "'" + topic + "'") + ", '" +
                 result + "', " + std::to_string(hint) + ", " + std::to_string(delay) + ", '" + at + "')");
    };
    for (int i = 0; i < 5; ++i) attempt("weak", i < 3 ? "correct" : "wrong", 0, 2);
    attempt("weak", "correct", 1, 100);   // with hint: not in the gap average
    attempt("", "correct", 0, 5);
    // Revealed answers count neither as attempts nor in the gap average: its 50 days would show in
    // the 2.5 expected below.
    attempt("weak", "revealed", 0, 50);
    // Thirty days ending on 03-31, that day included, begin on 03-02, so this attempt is one
    // second too early.
    attempt("weak", "wrong", 0, 9, "2024-03-01 23:59:59");  // before the window
    auto res = r_send("GET", "/api/recall/summary?day=2024-03-31&days=30", u);
    ASSERT_EQ(res.status, 200) << res.body;
    auto doc = parse_json(res.body);
    EXPECT_EQ(doc.at("cards_total").as_int64(), 3);
    EXPECT_EQ(doc.at("due_count").as_int64(), 2);
    EXPECT_EQ(doc.at("mastered_cards").as_int64(), 1);
    // Five plain answers, one with a hint and one without a topic make 7. The independent figure
    // leaves out the one with the hint and is 6.
    EXPECT_EQ(doc.at("attempts_window").as_int64(), 7);
    EXPECT_EQ(doc.at("independent").at("n").as_int64(), 6);
    EXPECT_EQ(doc.at("avg_gap_days").as_double(), 2.5);  // (5 x 2 + 5) / 6
    auto topics = doc.at("topics").as_array();
    ASSERT_EQ(topics.size(), 2u);
    EXPECT_EQ(topics[0].at("topic").as_string(), "weak");
    EXPECT_TRUE(topics[0].at("weak").as_bool());
    EXPECT_EQ(topics[0].at("cards").as_int64(), 2);
    // A topic's cards are listed with the most lapses first, so the card with 3 comes before the
    // one with 1.
    EXPECT_EQ(topics[0].at("sources").as_array()[0].at("lapses").as_int64(), 3);
    EXPECT_EQ(topics[1].at("topic").as_string(), "未分类");
    EXPECT_EQ(r_send("GET", "/api/recall/summary?days=6", u).status, 422);
}

TEST(RecallRoutes, SummaryWholeAnswer) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("r_summary_whole");
    auto first = add_card(u, "词汇", 2, "2024-03-01", "NULL", 4);
    // Boxes and lapses run from 0 to 2 and the due days from 03-02 to 03-04. With the first card
    // the topic has four cards, but the expected sources stop at three: lapses 4, 2 and 1. Having
    // no lapses does not itself exclude a card, as the card without a topic shows.
    for (int i = 0; i < 3; ++i) add_card(u, "词汇", i, "2024-03-0" + std::to_string(i + 2), "NULL", i);
    add_card(u, "", 1, "2024-03-05");
    // No attempt carries this topic, so it adds to cards_total but does not appear among the
    // topics.
    add_card(u, "unasked", 1, "2024-03-05");
    // The source title is read from the card row, and its double quotes check the escaping in the
    // answer.
    sql_exec("UPDATE recall_cards SET note_id = 42, note_title = '来源 \"甲\"' WHERE id = " + id_text(first));
    auto attempt = [&](const std::string& topic, const std::string& result, int hint, int delay) {
        sql_exec("INSERT INTO recall_attempts (user_id, card_id, topic, result, hint_used, delay_days, created_at) "
                 "VALUES (" + uid(u) + ", " + id_text(first) + ", " + (topic.empty() ? "NULL" : "'" + topic + "'") +
                 ", '" + result + "', " + std::to_string(hint) + ", " + std::to_string(delay) + ", '2024-03-20 10:00:00')");
    };
    // Delays of 0 to 6 add up to 21. With the 1 of the attempt without a topic that is 22 / 8 =
    // 2.75, shown as 2.8; the hinted attempt's 9 days are left out. Accuracy is 2 / 7 = 0.2857. lo
    // and hi agree with a 95% Wilson interval: for 1 of 1 the lower end is 1 / (1 + 1.96²) =
    // 0.2065.
    for (int i = 0; i < 7; ++i) attempt("词汇", i < 2 ? "correct" : "wrong", 0, i);
    attempt("词汇", "correct", 1, 9);
    attempt("", "correct", 0, 1);
    // The two queries differ only in due_count, 6 against 1. The attempts of 03-20 are counted
    // even for day 2024-03-01, so the window has a start but does not end at the given day.
    struct Case {
        std::string query;
        std::string body;
    } cases[] = {
        {"day=2024-03-31&days=30", R"({"cards_total":6,"due_count":6,"mastered_cards":0,"attempts_window":9,"independent":{"n":8,"ok":3,"value":0.37)"
         R"(5,"lo":0.1368,"hi":0.6943,"insufficient":false},"with_hint":{"n":1,"ok":1,"value":1.0,"lo":0.2065,"hi":1.0,"in)"
         R"(sufficient":true},"avg_gap_days":2.8,"topics":[{"topic":"词汇","cards":4,"accuracy":{"n":7,"ok":2,"value":0.2857)"
         R"(,"lo":0.0822,"hi":0.6411,"insufficient":false},"weak":true,"sources":[{"note_id":42,"note_title":"来源 \"甲\"","l)"
         R"(apses":4,"box":2,"due":"2024-03-01"},{"note_id":null,"note_title":null,"lapses":2,"box":2,"due":"2024-03-04"},)"
         R"({"note_id":null,"note_title":null,"lapses":1,"box":1,"due":"2024-03-03"}]},{"topic":"未分类","cards":1,"accuracy")"
         R"(:{"n":1,"ok":1,"value":1.0,"lo":0.2065,"hi":1.0,"insufficient":true},"weak":false,"sources":[{"note_id":null,")"
         R"(note_title":null,"lapses":0,"box":1,"due":"2024-03-05"}]}]})"},
        {"day=2024-03-01&days=7", R"({"cards_total":6,"due_count":1,"mastered_cards":0,"attempts_window":9,"independent":{"n":8,"ok":3,"value":0.37)"
         R"(5,"lo":0.1368,"hi":0.6943,"insufficient":false},"with_hint":{"n":1,"ok":1,"value":1.0,"lo":0.2065,"hi":1.0,"in)"
         R"(sufficient":true},"avg_gap_days":2.8,"topics":[{"topic":"词汇","cards":4,"accuracy":{"n":7,"ok":2,"value":0.2857)"
         R"(,"lo":0.0822,"hi":0.6411,"insufficient":false},"weak":true,"sources":[{"note_id":42,"note_title":"来源 \"甲\"","l)"
         R"(apses":4,"box":2,"due":"2024-03-01"},{"note_id":null,"note_title":null,"lapses":2,"box":2,"due":"2024-03-04"},)"
         R"({"note_id":null,"note_title":null,"lapses":1,"box":1,"due":"2024-03-03"}]},{"topic":"未分类","cards":1,"accuracy")"
         R"(:{"n":1,"ok":1,"value":1.0,"lo":0.2065,"hi":1.0,"insufficient":true},"weak":false,"sources":[{"note_id":null,")"
         R"(note_title":null,"lapses":0,"box":1,"due":"2024-03-05"}]}]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(r_send("GET", "/api/recall/summary?" + c.query, u).body, c.body) << c.query;
}

TEST(StudyRoutes, LogAndStats) {
    PAGELARK_REQUIRE_TEST_DB();
    // At 16:00 UTC the local date has just changed, so a day taken from UTC would be 03-09 and
    // fail the first check.
    PinnedClock pin(std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + std::chrono::hours{16});  // 03-10 at +08:00
    auto u = notes_app().user("s_log");
    // The subject is trimmed, and a day's sum does not go below 0.
    EXPECT_EQ(r_send("POST", "/api/study/log", u, R"({"subject":" 数学 ","minutes":-30})").body,
              R"({"day":"2024-03-10","day_minutes":0,"subject":"数学","subject_minutes":0})");
    // A blank day means today. The sum is 50 and not 20, because the earlier -30 was cut to 0 when
    // stored and is not carried over.
    EXPECT_EQ(r_send("POST", "/api/study/log", u, R"({"subject":"数学","minutes":50,"day":" "})").body,
              R"({"day":"2024-03-10","day_minutes":50,"subject":"数学","subject_minutes":50})");
    EXPECT_EQ(r_send("POST", "/api/study/log", u, R"({"subject":"en","minutes":1440,"day":"2024-03-09"})").status, 200);
    EXPECT_EQ(r_send("POST", "/api/study/log", u, R"({"subject":"en","minutes":20,"day":"2024-03-08"})").status, 200);
    // Length and range faults answer 422, a day that is in the future or not in the full two-digit
    // form answers 400. The blank subject fails because its length is taken after trimming.
    struct Case {
        std::string body;
        int status;
        std::string detail;
    } cases[] = {
        {R"({"subject":"   ","minutes":1})", 422, R"({"detail":"subject 长度需在 1~32 之间"})"},
        {R"({"subject":"x","minutes":1441})", 422, R"({"detail":"minutes 需在 -1440~1440 之间"})"},
        {R"({"subject":"x","minutes":1,"day":"2024-03-11"})", 400, R"({"detail":"日期不合法"})"},
        {R"({"subject":"x","minutes":1,"day":"2024-3-01"})", 400, R"({"detail":"日期不合法"})"},
    };
    for (const auto& c : cases) {
        auto r = r_send("POST", "/api/study/log", u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.detail) << c.body;
    }
    EXPECT_EQ(r_send("POST", "/api/study/log", u, R"({"subject":"x","minutes":30.5})").status, 422);

    // Read before the parallel logs below, which would add 70 minutes to today. The total is 50 +
    // 1440 + 20 = 1510, and 03-08 to 03-10 make a streak of 3.
    auto stats = parse_json(r_send("GET", "/api/study/stats?days=7", u).body);
    EXPECT_EQ(stats.at("days").as_array().size(), 7u);
    EXPECT_EQ(stats.at("days").as_array().back().at("day").as_string(), "2024-03-10");
    EXPECT_EQ(stats.at("streak").as_int64(), 3);
    EXPECT_EQ(stats.at("today_minutes").as_int64(), 50);
    EXPECT_EQ(stats.at("total_minutes").as_int64(), 1510);
    EXPECT_EQ(boost::json::serialize(stats.at("best")), R"({"day":"2024-03-09","minutes":1440})");
    EXPECT_EQ(r_send("GET", "/api/study/stats?days=6", u).body, R"({"detail":"days 需在 7~366 之间"})");
    EXPECT_EQ(r_send("GET", "/api/study/stats?days=abc", u).status, 400);

    // Parallel logs add up in one row; the stored sum never overflows.
    auto results = w_together(copies(10, [&] { return r_send("POST", "/api/study/log", u, R"({"subject":"par","minutes":7})"); }));
    for (const auto& r : results) EXPECT_EQ(r.status, 200) << r.body;
    // Ten logs of 7 minutes must end as one row of 70. A lost update would lower the sum, and a
    // double insert would raise the row count.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', COUNT(*), SUM(minutes)) FROM study_logs WHERE subject = 'par' AND user_id = " + uid(u)),
              "1|70");
    // Set by SQL, as one request adds at most 1440 minutes. 2147483000 + 1440 would pass the
    // 32-bit maximum, so the sum stays at 2147483647.
    sql_exec("UPDATE study_logs SET minutes = 2147483000 WHERE subject = 'par' AND user_id = " + uid(u));
    auto capped = r_send("POST", "/api/study/log", u, R"({"subject":"par","minutes":1440})");
    EXPECT_EQ(parse_json(capped.body).at("subject_minutes").as_int64(), 2147483647);
}

TEST(StudyRoutes, StatsWholeAnswers) {
    PAGELARK_REQUIRE_TEST_DB();
    PinnedClock pin(std::chrono::sys_days{std::chrono::year{2024} / 3 / 9} + std::chrono::hours{16});  // 03-10 at +08:00
    auto u = notes_app().user("s_whole");
    auto empty = notes_app().user("s_whole_empty");
    // The negative entry leaves a row with 0 minutes on 03-09. It appears among the records but
    // breaks the streak, which is therefore 1. 03-07 and 03-08 tie at 30 minutes and the later day
    // is the best.
    for (const char* body : {R"({"subject":"数学","minutes":30,"day":"2024-03-08"})",
                             R"({"subject":"en \"x\"","minutes":30,"day":"2024-03-07"})",
                             R"({"subject":"数学","minutes":15})", R"({"subject":"zero","minutes":-5,"day":"2024-03-09"})"})
        ASSERT_EQ(r_send("POST", "/api/study/log", u, body).status, 200) << body;
    struct Case {
        // A pointer to one of the two locals above. The user without logs still gets all seven
        // days, filled with zeros, and null as the best day.
        const NotesApp::User* user;
        std::string body;
    } cases[] = {
        {&u, R"({"best":{"day":"2024-03-08","minutes":30},"days":[{"day":"2024-03-04","minutes":0},)"
             R"({"day":"2024-03-05","minutes":0},{"day":"2024-03-06","minutes":0},{"day":"2024-03-07","minutes":30},)"
             R"({"day":"2024-03-08","minutes":30},{"day":"2024-03-09","minutes":0},{"day":"2024-03-10","minutes":15}],)"
             R"("records":[{"day":"2024-03-07","minutes":30,"subject":"en \"x\""},)"
             R"({"day":"2024-03-08","minutes":30,"subject":"数学"},{"day":"2024-03-09","minutes":0,"subject":"zero"},)"
             R"({"day":"2024-03-10","minutes":15,"subject":"数学"}],"streak":1,"today_minutes":15,"total_minutes":75})"},
        {&empty, R"({"best":null,"days":[{"day":"2024-03-04","minutes":0},{"day":"2024-03-05","minutes":0},)"
                 R"({"day":"2024-03-06","minutes":0},{"day":"2024-03-07","minutes":0},{"day":"2024-03-08","minutes":0},)"
                 R"({"day":"2024-03-09","minutes":0},{"day":"2024-03-10","minutes":0}],"records":[],"streak":0,)"
                 R"("today_minutes":0,"total_minutes":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(r_send("GET", "/api/study/stats?days=7", *c.user).body, c.body);
}

}  // namespace
}  // namespace pagelark::test
