/*
 * Exercises reading status changes, the completion rounds and points they trigger, and the yearly
 * report built from the stored rows. Most status tests send a PUT and then check the answer, the
 * reading_status row, the rounds and the point log together, since one finish touches them all.
 * Time-dependent tests pin the clock of the app before a request, and the report tests insert
 * dated rows by SQL instead. The reward setting lives in the configuration of the app, so a test
 * that changes it has to put it back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "services/reading/reading_settings.hpp"
#include "support/notes_batch_app.hpp"
#include "support/questions_app.hpp"
#include "support/reading_app.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono;

ReadingApp& app() { return reading_app(); }

// 2024-03-01 10:00:00 on the +08:00 clock.
void pin_clock(int extra_seconds = 0) {
    // The pin is in UTC: 02:00 there is 10:00 at +08:00. Thus pin_clock(120) makes the next finish
    // read 10:02:00.
    app().process().clock.pin(sys_days{year{2024} / 3 / 1} + hours{2} + seconds{extra_seconds});
}

TestResponse put_status(const ReadingApp::User& u, std::int64_t note, const std::string& body) {
    return app().send("PUT", "/api/reading/status/" + id_text(note), u, body);
}

// An empty finish time becomes null, which is what every status but done is expected to show.
std::string status_json(std::int64_t note, const std::string& status, const std::string& finished = "") {
    return R"({"finished_at":)" + (finished.empty() ? std::string("null") : "\"" + finished + "\"") +
           R"(,"note_id":)" + id_text(note) + R"(,"status":")" + status + "\"}";
}

// Renders the rounds of one user and note as a single line in round order, such as "2@2024-03-01
// 10:02:00|-|-". A dash marks a NULL client_day or tz, because CONCAT with a NULL argument would
// otherwise turn the whole entry into NULL.
std::string rounds(std::int64_t user, std::int64_t note) {
    return sql_text("SELECT GROUP_CONCAT(CONCAT(round_no, '@', finished_at, '|', IFNULL(client_day, '-'), '|', "
                    "IFNULL(tz, '-')) ORDER BY round_no SEPARATOR ' ') FROM reading_completions WHERE user_id = " +
                    id_text(user) + " AND note_id = " + id_text(note));
}

// Gives the balance, a colon, then the log entries as amount, reason and note, so a user without
// awards reads "0:-". Entries are joined in no set order, which suffices while a user has at most
// one.
std::string points(std::int64_t user) {
    return sql_text("SELECT CONCAT((SELECT points FROM users WHERE id = " + id_text(user) +
                    "), ':', IFNULL((SELECT GROUP_CONCAT(CONCAT(amount, ' ', reason, ' ', note) SEPARATOR ' / ') FROM "
                    "point_logs WHERE user_id = " +
                    id_text(user) + "), '-'))");
}

TEST(ReadingStatus, RoundsFinishTimesAndOneReward) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = reading_note(u.id, "三体");
    pin_clock();

    // Outer spaces around status and tz are dropped, and the valid client_day is kept for round 1.
    // The finish time comes from the pinned clock and not from client_day.
    auto first = put_status(u, note, R"({"status":"  done  ","client_day":"2024-01-05","tz":" Asia/Shanghai "})");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, status_json(note, "done", "2024-03-01T10:00:00"));
    EXPECT_EQ(first.header("cache-control"), std::nullopt);

    pin_clock(60);
    // Done again keeps the first finish and records no round.
    EXPECT_EQ(put_status(u, note, R"({"status":"done"})").body, status_json(note, "done", "2024-03-01T10:00:00"));
    // Going back to reading clears the finish time, and that is what lets the next done count as a
    // new round.
    EXPECT_EQ(put_status(u, note, R"({"status":"reading"})").body, status_json(note, "reading"));
    pin_clock(120);
    // The day is ten characters long but not a real date, so it is stored as NULL and the finish
    // still succeeds.
    EXPECT_EQ(put_status(u, note, R"({"status":"done","client_day":"2024-13-40"})").body,
              status_json(note, "done", "2024-03-01T10:02:00"));
    EXPECT_EQ(put_status(u, note, R"({"status":"none"})").body, status_json(note, "none"));
    // Setting none removes the status row but not the completed rounds, so the next finish is
    // numbered 3 and does not start over at 1.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_status WHERE note_id = " + id_text(note)), 0);
    pin_clock(180);
    EXPECT_EQ(put_status(u, note, R"({"status":"done"})").body, status_json(note, "done", "2024-03-01T10:03:00"));

    EXPECT_EQ(rounds(u.id, note), "1@2024-03-01 10:00:00|2024-01-05|Asia/Shanghai 2@2024-03-01 10:02:00|-|- "
                                  "3@2024-03-01 10:03:00|-|-");
    // Three rounds earned a single award of 20 points. The log reason contains the note id, which
    // ties the award to this book.
    EXPECT_EQ(points(u.id), "20:20 book_done:" + id_text(note) + " 读完《三体》");

    auto list = app().send("GET", "/api/reading/status", u);
    EXPECT_EQ(list.body, "[" + status_json(note, "done", "2024-03-01T10:03:00") + "]");
    EXPECT_EQ(list.header("cache-control"), "no-store");

    auto completions = app().send("GET", "/api/reading/completions?note_id=" + id_text(note), u);
    // The newest round comes first here, the reverse of the order used by rounds().
    EXPECT_EQ(completions.body,
              R"([{"client_day":null,"finished_at":"2024-03-01T10:03:00","note_id":)" + id_text(note) +
                  R"(,"round_no":3,"tz":null},{"client_day":null,"finished_at":"2024-03-01T10:02:00","note_id":)" +
                  id_text(note) +
                  R"(,"round_no":2,"tz":null},{"client_day":"2024-01-05","finished_at":"2024-03-01T10:00:00","note_id":)" +
                  id_text(note) + R"(,"round_no":1,"tz":"Asia/Shanghai"}])");
    EXPECT_EQ(completions.header("cache-control"), std::nullopt);
}

TEST(ReadingStatus, WantAndReadingFromNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto a = reading_note(u.id), b = reading_note(u.id);
    EXPECT_EQ(put_status(u, a, R"({"status":"want"})").body, status_json(a, "want"));
    EXPECT_EQ(put_status(u, b, R"({"status":"reading"})").body, status_json(b, "reading"));
    EXPECT_EQ(put_status(u, a, R"({"status":"none"})").body, status_json(a, "none"));
    // There is no row left to remove, and the request still succeeds.
    EXPECT_EQ(put_status(u, a, R"({"status":"none"})").status, 200);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_completions WHERE user_id = " + id_text(u.id)), 0);
    EXPECT_EQ(points(u.id), "0:-");
}

TEST(ReadingStatus, Refusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto other = app().user();
    auto note = reading_note(u.id);
    auto theirs = reading_note(other.id);
    // This note belongs to the caller and is already deleted when inserted, so its refusal is due
    // to deletion and not ownership.
    auto trashed = test_db().insert_note({.user_id = u.id, .deleted_at = std::string("2024-01-01 00:00:00")});
    struct Case {
        std::int64_t note;
        std::string body;
        int status;
        std::string detail;
    };
    // The first status decodes to 17 characters, so its length is judged before trimming; "  done
    // " with 8 passes elsewhere. Likewise the leading space makes client_day 11 characters long. A
    // blank status passes the length check and fails as an unknown value. In the last case a bad
    // status wins over an id that is not expected to exist, so the body is checked before the note
    // is looked up.
    for (const Case& c : std::vector<Case>{
             {note, R"({"status":"  done   \t   \n   "})", 422, "status 不能超过 16 字符"},
             {note, R"({"status":"Done"})", 422, "status 只能是 want / reading / done / none"},
             {note, R"({"status":"   "})", 422, "status 只能是 want / reading / done / none"},
             {note, R"({"status":"done","client_day":" 2024-01-05"})", 422, "client_day 不能超过 10 字符"},
             {note, R"({"status":"done","tz":")" + std::string(65, 'z') + "\"}", 422, "tz 不能超过 64 字符"},
             {theirs, R"({"status":"done"})", 404, "笔记未找到"},
             {trashed, R"({"status":"want"})", 404, "笔记未找到"},
             {999999999, R"({"status":"bogus"})", 422, "status 只能是 want / reading / done / none"},
         }) {
        auto res = put_status(u, c.note, c.body);
        EXPECT_EQ(res.status, c.status) << c.body;
        EXPECT_EQ(res.body, R"({"detail":")" + c.detail + "\"}") << c.body;
    }
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_status WHERE user_id = " + id_text(u.id)), 0);

    // The framework's own refusals: path before body, plain text.
    EXPECT_EQ(app().send_body("PUT", "/api/reading/status/abc", u, "not json", "text/plain").status, 400);
    // Here the path is valid, so the content type becomes the reason for refusal. With the bad
    // path above, the path error came first.
    EXPECT_EQ(app().send_body("PUT", "/api/reading/status/" + id_text(note), u, R"({"status":"done"})", "text/plain")
                  .status,
              415);
    // JSON that parses but does not fit, through a missing or repeated status, gives 422. Text
    // that breaks off and cannot be parsed gives 400.
    EXPECT_EQ(put_status(u, note, R"({"tz":"x"})").status, 422);
    EXPECT_EQ(put_status(u, note, R"({"status":"want","status":"done"})").status, 422);
    EXPECT_EQ(put_status(u, note, R"({"status":)").status, 400);
    EXPECT_EQ(app().send("GET", "/api/reading/completions?note_id=x", u).status, 400);
    ReadingApp::User nobody{0, "bad"};
    EXPECT_EQ(app().send("GET", "/api/reading/status", nobody).status, 401);
}

TEST(ReadingStatus, RewardSettingsAndUntitledBooks) {
    PAGELARK_REQUIRE_TEST_DB();
    struct Case {
        std::int64_t setting;
        std::string title;
        std::string points;
    };
    // Zero and negative settings give no award and no log entry. An empty title is replaced by a
    // placeholder name. Five billion is cut to 2147483647, the largest signed 32-bit value, in
    // both the balance and the log.
    for (const Case& c : std::vector<Case>{{0, "书", "0:-"},
                                           {-5, "书", "0:-"},
                                           {7, "", "7:7 book_done:{} 读完《未命名书籍》"},
                                           {5'000'000'000, "大书", "2147483647:2147483647 book_done:{} 读完《大书》"}}) {
        // The setting is changed while the app exists, so it has to be read when a finish is
        // handled.
        app().process().config.reading->book_done_points = c.setting;
        auto u = app().user();
        auto note = reading_note(u.id, c.title);
        EXPECT_EQ(put_status(u, note, R"({"status":"done"})").status, 200);
        std::string want = c.points;
        // The note id is known only after the note is made, so the table holds {} and the id is
        // filled in here.
        if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, id_text(note));
        EXPECT_EQ(points(u.id), want) << c.setting;
        // The round is recorded even when the setting yields no points.
        EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_completions WHERE note_id = " + id_text(note)), 1);
    }
    // Other tests count on 20 points for a finish. The checks in the loop are EXPECT, which
    // continues after a failure, so a wrong value does not skip this reset.
    app().process().config.reading->book_done_points = 20;
}

TEST(ReadingStatus, ConcurrentFinishesGiveOneRowRoundAndAward) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = reading_note(u.id);
    // Ten finishes compete for the first one. One may create the round and the award; the others
    // must find the book done and still answer 200.
    std::vector<std::function<TestResponse()>> calls(10, [&] { return put_status(u, note, R"({"status":"done"})"); });
    for (const auto& res : q_send_together(calls)) EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_status WHERE note_id = " + id_text(note)), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_completions WHERE note_id = " + id_text(note)), 1);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM point_logs WHERE user_id = " + id_text(u.id)), 1);
    // The balance is checked apart from the log, since a repeated increment could leave a single
    // log row and yet show 40.
    EXPECT_EQ(sql_int("SELECT points FROM users WHERE id = " + id_text(u.id)), 20);
}

TEST(ReadingStatus, FailureAfterTheStatusWriteLeavesNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto note = reading_note(u.id);
    // The trigger makes the insert of the round fail, which forces an error in the middle of a
    // finish.
    sql_exec("CREATE TRIGGER reading_round_fails BEFORE INSERT ON reading_completions FOR EACH ROW "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'forced'");
    auto res = put_status(u, note, R"({"status":"done"})");
    // Dropped before any check, so that the trigger cannot break later finishes, including the
    // retry below.
    sql_exec("DROP TRIGGER reading_round_fails");
    EXPECT_EQ(res.status, 500);
    // The client gets a general message; the trigger text "forced" must not appear in it.
    EXPECT_EQ(res.body, R"({"detail":"服务器内部错误，请稍后重试"})");
    // No status row may remain. If it did, the retry would look like a repeated done and would
    // record no round.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_status WHERE note_id = " + id_text(note)), 0);
    EXPECT_EQ(points(u.id), "0:-");
    // The retry is a first finish again.
    EXPECT_EQ(put_status(u, note, R"({"status":"done"})").status, 200);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM reading_completions WHERE note_id = " + id_text(note)), 1);
}

TEST(ReadingStatus, CompletionListIsCapped) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto a = reading_note(u.id), b = reading_note(u.id);
    // Even numbers go to the first note and odd ones to the second, which gives 102 and 103 rows.
    // The sequence number is also the round number and the minutes added to the start.
    sql_exec("INSERT INTO reading_completions (user_id, note_id, round_no, finished_at, created_at) "
             "SELECT " + id_text(u.id) + ", IF(seq % 2 = 0, " + id_text(a) + ", " + id_text(b) +
             "), seq, '2024-01-01' + INTERVAL seq MINUTE, NOW() FROM seq_1_to_205");
    auto all = app().send("GET", "/api/reading/completions", u);
    EXPECT_EQ(std::count(all.body.begin(), all.body.end(), '{'), 200);
    // With 0 as the position, rfind matches only at the start of the body, so this tests a prefix.
    // The newest row is number 205, and 205 minutes after midnight is 03:25:00.
    EXPECT_EQ(all.body.rfind(R"([{"client_day":null,"finished_at":"2024-01-01T03:25:00","note_id":)" + id_text(b) +
                                 R"(,"round_no":205,)",
                             0),
              0u);
    auto one = app().send("GET", "/api/reading/completions?note_id=" + id_text(a), u);
    // All 102 rows fit under the cap of 200, so the filter alone decides this count.
    EXPECT_EQ(std::count(one.body.begin(), one.body.end(), '{'), 102);
    EXPECT_EQ(one.body.find(R"("note_id":)" + id_text(b) + ","), std::string::npos);
    EXPECT_EQ(app().send("GET", "/api/reading/completions?note_id=" + id_text(a), app().user()).body, "[]");
}

// ---- the yearly report ----

void set_status(std::int64_t user, std::int64_t note, const std::string& status, const std::string& finished) {
    // Writes the row directly, bypassing the API, so the finish time can be chosen freely and no
    // round or award arises. An empty finish time is stored as NULL.
    sql_exec("INSERT INTO reading_status (user_id, note_id, status, finished_at, created_at, updated_at) VALUES (" +
             id_text(user) + ", " + id_text(note) + ", '" + status + "', " +
             (finished.empty() ? std::string("NULL") : "'" + finished + "'") + ", NOW(), NOW())");
}

void quote(std::int64_t user, std::int64_t note, const std::string& text, const std::string& at,
           const std::string& parent = "NULL") {
    // The word NULL as text is written as SQL NULL and anything else is put in single quotes, so
    // callers pass plain text here.
    sql_exec("INSERT INTO note_comments (note_id, user_id, parent_id, quote, body, created_at) VALUES (" +
             id_text(note) + ", " + id_text(user) + ", " + parent + ", " + (text == "NULL" ? text : "'" + text + "'") +
             ", '批注', '" + at + "')");
}

TEST(ReadingAnnual, YearWindowShelfAndQuotes) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    auto last_second = reading_note(u.id, "旧年"), new_year = reading_note(u.id, "新年");
    auto gone = reading_note(u.id, "删了"), wanted = reading_note(u.id), reading = reading_note(u.id);
    auto reading2 = reading_note(u.id);
    // The two finishes lie one second apart across the new year. The first must appear only in the
    // 2024 report and the second only in the 2025 one.
    set_status(u.id, last_second, "done", "2024-12-31 23:59:59");
    set_status(u.id, new_year, "done", "2025-01-01 00:00:00");
    set_status(u.id, gone, "done", "2024-06-01 00:00:00");
    set_status(u.id, wanted, "want", "");
    set_status(u.id, reading, "reading", "");
    set_status(u.id, reading2, "reading", "");
    quote(u.id, last_second, "一句", "2024-05-01 00:00:00");
    quote(u.id, last_second, "两句", "2023-05-01 00:00:00");  // counts for the book, not for the year
    quote(u.id, last_second, "   ", "2024-05-01 00:00:00");
    quote(u.id, last_second, "NULL", "2024-05-01 00:00:00");
    // The parent is the newest comment, so this is a reply and does not count, although it has a
    // quote and a date in 2024.
    quote(u.id, last_second, "回复", "2024-05-01 00:00:00", id_text(sql_int("SELECT MAX(id) FROM note_comments")));
    quote(u.id, gone, "删了的", "2024-05-01 00:00:00");
    quote(u.id, new_year, "新", "2025-01-01 00:00:00");
    // The deleted book has a finish and a quote in 2024, and the report must leave out both.
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(gone));

    auto y2024 = app().send("GET", "/api/reading/annual?year=2024", u);
    // The book shows 2 quotes because its own count spans all years, while the yearly total is 1.
    // The blank, NULL and reply rows add to neither. The reading and want counts describe the
    // current shelf, so 2025 shows the same 2 and 1.
    EXPECT_EQ(y2024.body, R"({"finished":[{"finished_at":"2024-12-31T23:59:59","note_id":)" + id_text(last_second) +
                              R"(,"quote_count":2,"title":"旧年"}],"finished_count":1,"quote_count":1,)"
                              R"("reading_count":2,"want_count":1,"year":2024})");
    EXPECT_EQ(y2024.header("cache-control"), std::nullopt);
    auto y2025 = app().send("GET", "/api/reading/annual?year=2025", u);
    EXPECT_EQ(y2025.body, R"({"finished":[{"finished_at":"2025-01-01T00:00:00","note_id":)" + id_text(new_year) +
                              R"(,"quote_count":1,"title":"新年"}],"finished_count":1,"quote_count":1,)"
                              R"("reading_count":2,"want_count":1,"year":2025})");
    EXPECT_EQ(app().send("GET", "/api/reading/annual?year=2000", app().user()).body,
              R"({"finished":[],"finished_count":0,"quote_count":0,"reading_count":0,"want_count":0,"year":2000})");
}

TEST(ReadingAnnual, YearBoundsAndTheLocalNewYear) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user();
    // Both ends of the range are accepted. Values that are not whole numbers fail earlier with
    // 400, so the range message is checked only for 422. Inside the loop, year names the string
    // and hides the chrono type that the pins below use.
    for (auto [year, status] : std::vector<std::pair<std::string, int>>{
             {"1999", 422}, {"2101", 422}, {"2000", 200}, {"2100", 200}, {"abc", 400}, {"20.5", 400}}) {
        auto res = app().send("GET", "/api/reading/annual?year=" + year, u);
        EXPECT_EQ(res.status, status) << year;
        if (status == 422) EXPECT_EQ(res.body, R"({"detail":"year 需在 2000~2100 之间"})");
    }
    // Cuts the body from the year member to its end. Year is the last member, so the closing brace
    // stays in the result.
    auto year_now = [&] {
        auto body = app().send("GET", "/api/reading/annual", u).body;
        return body.substr(body.find("\"year\":"));
    };
    // 15:59:59 UTC is 23:59:59 at +08:00, and one second later it is already 2025 there. The
    // default year therefore follows the local calendar, although the UTC date is still December
    // 31 at both pins.
    app().process().clock.pin(sys_days{year{2024} / 12 / 31} + hours{15} + minutes{59} + seconds{59});
    EXPECT_EQ(year_now(), "\"year\":2024}");
    app().process().clock.pin(sys_days{year{2024} / 12 / 31} + hours{16});
    EXPECT_EQ(year_now(), "\"year\":2025}");
}

}  // namespace
}  // namespace pagelark::test
