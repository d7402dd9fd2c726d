/*
 * Sends requests to the question endpoints with q_send and compares status codes, exact answer
 * texts and the rows left in the database. Most tests take a user of their own, create questions
 * over the API, then set dates directly in SQL where order or due day matters, because the API
 * stamps rows with the current time. The tests follow a question through its life: it becomes a
 * card, is reviewed, is listed and queued, and is exported to a note. Answers are mostly checked
 * as raw text, so key order and number format are part of what is tested.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "support/questions_app.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono;

// Counts copies of s, not bytes: repeat("问", 60) is 60 characters but 180 bytes in UTF-8, which
// matters where a limit is measured in characters. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a wrong status
// the test goes on with whatever id json_int finds, so the first failure printed is the one to
// read.
std::int64_t create(const NotesApp::User& u, const std::string& body) {
    auto res = q_send("POST", "/api/questions", u, body);
    EXPECT_EQ(res.status, 201) << res.body;
    return json_int(res.body, "id");
}

// The rest is appended as it stands and may hold a sub-path, a query string or both, so callers
// must percent-encode it themselves.
std::string qpath(std::int64_t id, const std::string& rest = "") { return "/api/questions/" + id_text(id) + rest; }

// Ties the pinned time to a scope, so the application's shared clock is reset even when an ASSERT
// leaves the test early. The destructor resets instead of restoring an earlier pin, so two of
// these must not overlap.
struct PinnedClock {
    explicit PinnedClock(sys_seconds t) { notes_app().process().clock.pin(t); }
    ~PinnedClock() { notes_app().process().clock.reset(); }
};

TEST(QuestionCards, ToCard) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("card_add");
    auto a = create(u, R"({"question":"卡一"})");
    auto b = create(u, R"({"question":"卡二"})");
    {
        // 16:30 UTC is already the next day in +08:00.
        PinnedClock pin(sys_days(2024y / December / 31) + 16h + 30min);
        // Without a day in the query the due date comes from the clock: 2024-12-31 16:30 UTC plus
        // eight hours is 2025-01-01 00:30.
        auto added = q_send("POST", qpath(a, "/to-card"), u);
        EXPECT_EQ(added.status, 200);
        EXPECT_EQ(added.body, R"({"added":true,"due":"2025-01-01"})");
    }
    // Adding a card twice is not an error, but the second call changes nothing: the requested
    // 2030-01-01 is ignored and the first due date is answered.
    EXPECT_EQ(q_send("POST", qpath(a, "/to-card?day=2030-01-01"), u).body, R"({"added":false,"due":"2025-01-01"})");
    // CONCAT_WS leaves out NULL values, so finding all five fields also proves that none of these
    // columns is NULL on a fresh card.
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', card_due, card_easiness, card_interval, card_repetitions, card_lapses) FROM "
                       "reading_questions WHERE id = " +
                       id_text(a)),
              "2025-01-01|2.5|0|0|0");
    // An empty day is malformed and does not fall back to today, and February 30 has the right
    // shape but is no real date. "+2024-05-01" has 11 characters, so the length check answers
    // before the format check. A repeated parameter already fails in query parsing, hence the
    // plain text and the 400.
    struct Refusal {
        std::string query;
        int status;
        std::string body;
    } refusals[] = {
        {"?day=", 422, R"({"detail":"day 必须是 YYYY-MM-DD"})"},
        {"?day=2024-02-30", 422, R"({"detail":"day 必须是 YYYY-MM-DD"})"},
        {"?day=+2024-05-01", 422, R"({"detail":"day 不能超过 10 字符"})"},
        {"?day=2024-05-01&day=2024-05-02", 400, "Failed to deserialize query string: duplicate field `day`"},
    };
    for (const auto& r : refusals) {
        auto res = q_send("POST", qpath(b, "/to-card" + r.query), u);
        EXPECT_EQ(res.status, r.status) << r.query;
        EXPECT_EQ(res.body, r.body);
    }
    // IFNULL turns a missing date into visible text. None of the refused calls may have made b a
    // card, which is also why the next call can still answer "added":true.
    EXPECT_EQ(sql_text("SELECT IFNULL(card_due, '<null>') FROM reading_questions WHERE id = " + id_text(b)), "<null>");
    EXPECT_EQ(q_send("POST", qpath(b, "/to-card?day=2024-05-01"), u).body, R"({"added":true,"due":"2024-05-01"})");
    auto other = notes_app().user("card_add_other");
    // Another user's question is reported as not existing, so the answer does not reveal that the
    // id is in use.
    EXPECT_EQ(q_send("POST", qpath(b, "/to-card"), other).body, R"({"detail":"疑问不存在"})");
}

TEST(QuestionCards, Review) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("card_review");
    auto id = create(u, R"({"question":"复习"})");
    // The table must run before the question becomes a card, since the last row expects the "not
    // in the queue" answer for a question that does exist. An unknown id and a question that is no
    // card both give 404 and differ only in the detail.
    struct Refusal {
        std::int64_t id;
        std::string body;
        int status;
        std::string detail;
    } refusals[] = {
        // The rating is checked before the day and before the question.
        {999999999, R"({"rating":0,"day":"bad"})", 422, "rating 需在 1~4 之间"},
        {id, R"({"rating":5,"day":"2024-05-01"})", 422, "rating 需在 1~4 之间"},
        {id, R"({"rating":3,"day":" 2024-05-01"})", 422, "day 不能超过 10 字符"},
        {id, R"({"rating":3,"day":"2024-5-01"})", 422, "day 必须是 YYYY-MM-DD"},
        {999999999, R"({"rating":3,"day":"2024-05-01"})", 404, "疑问不存在"},
        {id, R"({"rating":3,"day":"2024-05-01"})", 404, "该疑问还未加入复习队列"},
    };
    for (const auto& r : refusals) {
        auto res = q_send("POST", qpath(r.id, "/review"), u, r.body);
        EXPECT_EQ(res.status, r.status) << r.body;
        EXPECT_EQ(res.body, "{\"detail\":\"" + r.detail + "\"}");
    }
    EXPECT_EQ(q_send("POST", qpath(id, "/review"), u, R"({"day":"2024-05-01"})").status, 422);
    ASSERT_EQ(q_send("POST", qpath(id, "/to-card?day=2024-05-01"), u).status, 200);
    // Stays pinned to the end of the test. The clock only feeds card_last_review_at, where
    // 01:02:03 UTC is stored as 09:02:03 local time; the due dates below are counted from the day
    // in the request.
    PinnedClock pin(sys_days(2024y / May / 1) + 1h + 2min + 3s);
    auto hard = q_send("POST", qpath(id, "/review"), u, R"({"rating":2,"day":"2024-05-01"})");
    EXPECT_EQ(hard.status, 200);
    // A rating of 2 lowers the easiness by 0.14, from 2.5 to 2.36, and sets the next review one
    // day later. The long fraction is the single-precision value nearest 2.36 printed as a double,
    // so computing or storing it in another precision would change this text.
    EXPECT_EQ(hard.body, R"({"due":"2024-05-02","easiness":2.359999895095825,"interval":1})");
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', card_repetitions, card_lapses, card_last_review_at) FROM "
                       "reading_questions WHERE id = " +
                       id_text(id)),
              "1|0|2024-05-01 09:02:03");
    // The leading space makes the day 11 characters long, so it is refused. The refused call must
    // leave the card alone: the next one drops the easiness by 0.2 just once, from 2.36 to 2.16.
    auto again = q_send("POST", qpath(id, "/review"), u, R"({"rating":1,"day":" 2024-05-02"})");
    EXPECT_EQ(again.status, 422);
    again = q_send("POST", qpath(id, "/review"), u, R"({"rating":1,"day":"2024-05-02"})");
    // A rating of 1 counts as a lapse: the interval falls to 0 and the card is due again on the
    // same day.
    EXPECT_EQ(again.body, R"({"due":"2024-05-02","easiness":2.1599998474121094,"interval":0})");
    EXPECT_EQ(sql_int("SELECT card_lapses FROM reading_questions WHERE id = " + id_text(id)), 1);
}

TEST(QuestionList, FiltersCountsAndTitles) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("list");
    EXPECT_EQ(q_send("GET", "/api/questions", u).body, R"({"items":[],"open_count":0,"resolved_count":0})");
    auto own = test_db().insert_note({.user_id = u.id, .title = "我的书"});
    auto other = notes_app().user("list_other");
    // A question may point to a note of another user. The checks at the end make sure that only
    // the title sent with the question is shown for it, never the real one.
    auto foreign = test_db().insert_note({.user_id = other.id, .title = "别人的书"});
    auto a = create(u, R"({"question":"价格涨了50元","note_id":)" + id_text(own) + R"(,"note_title":"旧名"})");
    auto b = create(u, R"({"question":"问b","sentence":"这句话有5元","note_id":)" + id_text(foreign) + R"(,"note_title":"记下的"})");
    auto c = create(u, R"({"question":"a_c 下划线"})");
    auto d = create(u, R"({"question":"已解决的","note_id":)" + id_text(own) + "}");
    q_send("PATCH", qpath(d, ""), u, R"({"status":"resolved"})");
    q_send("POST", qpath(a, "/steps"), u, R"({"content":"有一步"})");
    // The questions are created within moments of each other, so fixed dates are needed for a
    // predictable order. The ELSE branch gives d the newest date, which makes its last place in
    // the list the effect of being resolved and not of its age.
    sql_exec("UPDATE reading_questions SET created_at = CASE id WHEN " + id_text(a) + " THEN '2024-01-01 00:00:00' WHEN " +
             id_text(b) + " THEN '2024-01-03 00:00:00' WHEN " + id_text(c) + " THEN '2024-01-02 00:00:00' ELSE "
             "'2024-01-04 00:00:00' END WHERE user_id = " + id_text(u.id));
    // Reads the ids in answer order without a JSON parser. The searched text joins two
    // neighbouring keys, so note_id cannot match by mistake; it is 27 characters long, which puts
    // the position on the first digit, and stoll stops at the comma. It finds only questions that
    // have not been exported, as export_note_id must be null.
    auto ids_of = [&](const std::string& query) {
        auto res = q_send("GET", "/api/questions" + query, u);
        EXPECT_EQ(res.status, 200) << res.body;
        std::vector<std::int64_t> ids;
        for (std::size_t at = 0; (at = res.body.find("\"export_note_id\":null,\"id\":", at)) != std::string::npos;) {
            at += 27;
            ids.push_back(std::stoll(res.body.substr(at)));
        }
        return ids;
    };
    using V = std::vector<std::int64_t>;
    // Open before resolved, each newest first.
    EXPECT_EQ(ids_of(""), (V{b, c, a, d}));
    EXPECT_EQ(ids_of("?status=resolved"), (V{d}));
    EXPECT_EQ(ids_of("?status=open"), (V{b, c, a}));
    // The status is compared with case, and an unknown value means no filter instead of an error.
    EXPECT_EQ(ids_of("?status=OPEN"), (V{b, c, a, d}));
    // The query decodes to three spaces, and a blank search is treated as no search.
    EXPECT_EQ(ids_of("?q=+%20+"), (V{b, c, a, d}));
    // Unescaped: "%" and "_" are wildcards; the sentence is searched too.
    EXPECT_EQ(ids_of("?q=50%25"), (V{a}));
    // Decodes to "5%元". The wildcard may match nothing, as in the sentence "5元" of b, or more, as
    // in "50元" of a.
    EXPECT_EQ(ids_of("?q=5%25%E5%85%83"), (V{b, a}));
    EXPECT_EQ(ids_of("?q=a_c"), (V{c}));
    EXPECT_EQ(ids_of("?note_id=" + id_text(own)), (V{a, d}));

    // The counts follow the note filter but ignore the status and the search text: no item matches
    // "zzz", yet the open a and the resolved d of this note are both counted.
    auto by_note = q_send("GET", "/api/questions?note_id=" + id_text(own) + "&status=open&q=zzz", u);
    EXPECT_EQ(by_note.body, R"({"items":[],"open_count":1,"resolved_count":1})");
    auto all = q_send("GET", "/api/questions", u);
    EXPECT_NE(all.body.find(R"(,"open_count":3,"resolved_count":1})"), std::string::npos);
    // Own note: its current title; another user's: the stored one. No step counts.
    EXPECT_NE(all.body.find(R"("note_title":"我的书","page":null,"prefix":null,"question":"价格涨了50元")"),
              std::string::npos);
    EXPECT_NE(all.body.find(R"("note_title":"记下的")"), std::string::npos);
    EXPECT_EQ(all.body.find("别人的书"), std::string::npos);
    // Question a was given a step above, so this would fail as soon as the list began to count
    // steps.
    EXPECT_EQ(all.body.find("\"step_count\":1"), std::string::npos);
    auto bad = q_send("GET", "/api/questions?note_id=x", u);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Failed to deserialize query string: invalid digit found in string");
}

TEST(QuestionList, CappedAt500) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("list_cap");
    // seq_1_to_505 is a virtual table of MariaDB's sequence engine, which gives 505 rows in one
    // statement instead of 505 requests.
    sql_exec("INSERT INTO reading_questions (user_id, question, status, created_at, updated_at) SELECT " + id_text(u.id) +
             ", CONCAT('q', seq), 'open', NOW(), NOW() FROM seq_1_to_505");
    auto res = q_send("GET", "/api/questions", u);
    std::size_t items = 0;
    // Each listed item carries this key once, so the matches count the items. The open_count below
    // is not capped and still shows all 505.
    for (std::size_t at = 0; (at = res.body.find("\"step_count\":0", at)) != std::string::npos; ++at) ++items;
    EXPECT_EQ(items, 500u);
    EXPECT_NE(res.body.find(R"("open_count":505)"), std::string::npos);
}

TEST(QuestionQueue, DueCardsWithNewestAnswers) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("queue");
    auto own = test_db().insert_note({.user_id = u.id, .title = "队列书"});
    auto late = create(u, R"({"question":"逾期","note_id":)" + id_text(own) + R"(,"page":3,"quote":"引文","chapter":"一"})");
    auto today = create(u, R"({"question":"今天","note_title":"存的名"})");
    auto today_older = create(u, R"({"question":"今天更早"})");
    auto future = create(u, R"({"question":"明天"})");
    auto never = create(u, R"({"question":"不是卡"})");
    (void)never;
    // Due dates decide who is in the queue: one overdue, two due on the day and one a day too
    // late, while never keeps no date at all. today_older was created after today but is
    // backdated, so the expected order fails if ties are broken by id instead of creation time.
    sql_exec("UPDATE reading_questions SET card_due = CASE id WHEN " + id_text(late) + " THEN '2024-04-20' WHEN " +
             id_text(future) + " THEN '2024-05-02' ELSE '2024-05-01' END, created_at = CASE id WHEN " +
             id_text(today_older) + " THEN '2024-01-01 00:00:00' ELSE '2024-02-01 00:00:00' END WHERE user_id = " +
             id_text(u.id) + " AND id <> " + id_text(never));
    // Answers and thoughts alternate, so the queue has to pick by kind and cannot simply take the
    // latest steps. Of the five answers only the newest three, 5 to 3, may appear.
    for (int i = 1; i <= 5; ++i) {
        q_send("POST", qpath(late, "/steps"), u, "{\"kind\":\"answer\",\"content\":\"答" + std::to_string(i) + "\"}");
        q_send("POST", qpath(late, "/steps"), u, "{\"content\":\"想" + std::to_string(i) + "\"}");
    }
    q_send("POST", qpath(today, "/steps"), u, R"({"content":"只是想想"})");

    // The day is trimmed here: with its two spaces it has 12 characters and is accepted, while the
    // to-card and review calls refuse one of 11.
    auto res = q_send("GET", "/api/questions/queue?day=%202024-05-01%20", u);
    ASSERT_EQ(res.status, 200) << res.body;
    auto p_late = res.body.find("\"question\":\"逾期\"");
    auto p_older = res.body.find("\"question\":\"今天更早\"");
    auto p_today = res.body.find("\"question\":\"今天\"");
    EXPECT_LT(p_late, p_older);
    EXPECT_LT(p_older, p_today);
    EXPECT_EQ(res.body.find("明天"), std::string::npos);
    EXPECT_EQ(res.body.find("不是卡"), std::string::npos);
    // rfind with position 0 is a prefix test. The overdue card comes first, and its answer field
    // repeats the newest entry of answer_steps.
    EXPECT_EQ(res.body.rfind("[{\"answer\":\"答5\",\"answer_steps\":[{\"content\":\"答5\"", 0), 0u) << res.body;
    EXPECT_NE(res.body.find("\"答3\""), std::string::npos);
    EXPECT_EQ(res.body.find("\"答2\""), std::string::npos);
    EXPECT_EQ(res.body.find("想"), res.body.find("想想"));
    EXPECT_NE(res.body.find("\"chapter\":\"一\",\"due\":\"2024-04-20\",\"id\":" + id_text(late) +
                            ",\"interval\":0,\"note_id\":" + id_text(own) +
                            ",\"note_title\":\"队列书\",\"page\":3,\"question\":\"逾期\",\"quote\":\"引文\",\"repetitions\":0}"),
              std::string::npos);
    // A card whose only step is a thought has no answer: the field is null and the list is empty,
    // not left out. With no note attached, the title stored in the question is used.
    EXPECT_NE(res.body.find("{\"answer\":null,\"answer_steps\":[],\"chapter\":null,\"due\":\"2024-05-01\",\"id\":" +
                            id_text(today) + ",\"interval\":0,\"note_id\":null,\"note_title\":\"存的名\""),
              std::string::npos);
    EXPECT_EQ(q_send("GET", "/api/questions/queue?day=2024-04-19", u).body, "[]");

    // Missing or non-numeric parameters fail in query parsing with 400 and plain text; values that
    // parse but break a rule give 422 and JSON. In the last row both values are bad, which shows
    // that the day is checked before the limit.
    struct Refusal {
        std::string query;
        int status;
        std::string body;
    } refusals[] = {
        {"", 400, "Failed to deserialize query string: missing field `day`"},
        {"?day=2024-05-01&limit=x", 400, "Failed to deserialize query string: invalid digit found in string"},
        {"?day=2024-05-01&limit=0", 422, R"({"detail":"limit 需在 1~200 之间"})"},
        {"?day=2024-05-01&limit=201", 422, R"({"detail":"limit 需在 1~200 之间"})"},
        {"?day=2024-02-30&limit=0", 422, R"({"detail":"day 必须是 YYYY-MM-DD"})"},
    };
    for (const auto& r : refusals) {
        auto bad = q_send("GET", "/api/questions/queue" + r.query, u);
        EXPECT_EQ(bad.status, r.status) << r.query;
        EXPECT_EQ(bad.body, r.body);
    }
}

TEST(QuestionQueue, LimitDefaultsTo50) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("queue_limit");
    // Sixty due cards are more than the default of 50 and fewer than the maximum of 200, so both
    // the default and an unreached limit can be seen.
    sql_exec("INSERT INTO reading_questions (user_id, question, status, card_due, created_at, updated_at) SELECT " +
             id_text(u.id) + ", CONCAT('q', seq), 'open', '2024-05-01', NOW(), NOW() FROM seq_1_to_60");
    auto count = [&](const std::string& query) {
        auto body = q_send("GET", "/api/questions/queue?day=2024-05-01" + query, u).body;
        std::size_t n = 0;
        for (std::size_t at = 0; (at = body.find("\"repetitions\":", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count(""), 50u);
    EXPECT_EQ(count("&limit=7"), 7u);
    EXPECT_EQ(count("&limit=200"), 60u);
}

TEST(QuestionExport, MarkdownOnceOnly) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("export");
    auto book = test_db().insert_note({.user_id = u.id, .title = "示例书"});
    auto id = create(u, R"({"question":"为什么反复写到河流？","quote":"河水一直向东流","chapter":"第三章","page":45,"note_id":)" +
                            id_text(book) + "}");
    auto t = q_send("POST", qpath(id, "/steps"), u, R"({"content":"也许象征时间","ev_quote":"时间像河流","ev_page":3})");
    auto a = q_send("POST", qpath(id, "/steps"), u, R"({"kind":"answer","content":"河流象征记忆的延续"})");
    // The export prints each step's stored time as month, day, hour and minute, so 21:14:09
    // becomes 21:14. Fixed times make the Markdown predictable.
    sql_exec("UPDATE reading_question_steps SET created_at = '2024-05-06 21:14:09' WHERE id = " +
             id_text(json_int(t.body, "id")));
    sql_exec("UPDATE reading_question_steps SET created_at = '2024-05-07 08:02:00' WHERE id = " +
             id_text(json_int(a.body, "id")));
    // The book is itself a note of this user, so the later check compares with this count plus one
    // and not with a plain 1.
    auto notes_before = sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + id_text(u.id));

    auto first = q_send("POST", qpath(id, "/to-note"), u);
    ASSERT_EQ(first.status, 200) << first.body;
    auto note_id = json_int(first.body, "note_id");
    EXPECT_EQ(first.body, "{\"created\":true,\"note_id\":" + id_text(note_id) + "}");
    // The quote becomes a block quote and the source line links back to the book at page 45. A
    // step's evidence is indented below it without its page number, and the answer step appears
    // twice, in the history and as the conclusion.
    std::string expected = "## ❓ 为什么反复写到河流？\n\n> 河水一直向东流\n—— 《示例书》 · 第三章 · [↩ 回原文](note://" +
                           id_text(book) +
                           "?p=45)\n\n## 💭 思考历程\n- 05-06 21:14 💭 也许象征时间\n  > 证据：时间像河流\n"
                           "- 05-07 08:02 ✅ 河流象征记忆的延续\n\n## 📌 结论\n河流象征记忆的延续\n\n---\n";
    EXPECT_EQ(sql_text("SELECT content FROM notes WHERE id = " + id_text(note_id)), expected);
    EXPECT_EQ(sql_text("SELECT CONCAT_WS('|', title, tags, icon, category, importance) FROM notes WHERE id = " +
                       id_text(note_id)),
              "疑问 · 为什么反复写到河流？|疑问|❓|默认分类|0");
    // The question remembers its note, and the second call answers with that same id instead of
    // writing another one.
    EXPECT_EQ(sql_int("SELECT export_note_id FROM reading_questions WHERE id = " + id_text(id)), note_id);

    auto second = q_send("POST", qpath(id, "/to-note"), u);
    EXPECT_EQ(second.body, "{\"created\":false,\"note_id\":" + id_text(note_id) + "}");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + id_text(u.id)), notes_before + 1);
    auto other = notes_app().user("export_other");
    EXPECT_EQ(q_send("POST", qpath(id, "/to-note"), other).body, R"({"detail":"疑问不存在"})");
}

TEST(QuestionExport, BareQuestionAndLongTitle) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("export_bare");
    std::string text = repeat("问", 60);
    auto id = create(u, R"({"question":")" + text + R"(","sentence":"整句","note_title":"存名","page":2})");
    q_send("POST", qpath(id, "/steps"), u, R"({"content":"无时间"})");
    // A step without a time is still exported. The time is left empty, which explains the two
    // spaces after the dash in the expected text.
    sql_exec("UPDATE reading_question_steps SET created_at = NULL WHERE question_id = " + id_text(id));
    auto res = q_send("POST", qpath(id, "/to-note"), u);
    auto note_id = json_int(res.body, "note_id");
    // Without a quote the sentence takes its place, and without a note id the stored title is
    // shown with no link, even though a page is given. With no answer step the conclusion is a
    // placeholder.
    EXPECT_EQ(sql_text("SELECT content FROM notes WHERE id = " + id_text(note_id)),
              "## ❓ " + text + "\n\n> 整句\n—— 《存名》\n\n## 💭 思考历程\n-  💭 无时间\n\n## 📌 结论\n待解决\n\n---\n");
    // The text in the title is cut to 50 characters, not bytes, after the prefix, while the
    // heading in the content keeps all 60.
    EXPECT_EQ(sql_text("SELECT title FROM notes WHERE id = " + id_text(note_id)), "疑问 · " + repeat("问", 50));

    auto empty = create(u, R"({"question":"空的"})");
    auto r2 = q_send("POST", qpath(empty, "/to-note"), u);
    EXPECT_EQ(sql_text("SELECT content FROM notes WHERE id = " + id_text(json_int(r2.body, "note_id"))),
              "## ❓ 空的\n\n\n## 💭 思考历程\n- （还没写过思路）\n\n## 📌 结论\n待解决\n\n---\n");
}

TEST(QuestionExport, ConcurrentCallsMakeOneNote) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("export_race");
    auto id = create(u, R"({"question":"并发导出"})");
    // Six copies of one call. They hold u and id by reference, which is fine because both outlive
    // q_send_together.
    std::vector<std::function<TestResponse()>> calls(6, [&] { return q_send("POST", qpath(id, "/to-note"), u); });
    auto answers = q_send_together(calls);
    int created = 0;
    std::set<std::int64_t> ids;
    for (const auto& a : answers) {
        EXPECT_EQ(a.status, 200) << a.body;
        if (a.body.rfind("{\"created\":true", 0) == 0) ++created;
        ids.insert(json_int(a.body, "note_id"));
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(ids.size(), 1u);
    // This user owns no other note, so the count must be exactly 1. It would also expose a spare
    // note written by a losing call that still answered with the shared id.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM notes WHERE user_id = " + id_text(u.id)), 1);
}

}  // namespace
}  // namespace pagelark::test
