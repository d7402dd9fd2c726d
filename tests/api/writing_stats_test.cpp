/*
 * Drives the writing stats, day and insights endpoints through an in-process router and compares
 * their JSON with rows written straight into the database. Each test makes its own users, since
 * totals, streaks and week counts are taken over all of a user's rows. Where the answer depends on
 * today, the test pins the clock to a +08:00 wall time before it sends a request. Bodies are often
 * compared as whole text, so key order and the order of list entries are checked along with the
 * values.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "routers/writing_stats.hpp"
#include "services/writing_stats/day_services.hpp"
#include "support/notes_batch_app.hpp"
#include "support/wordbook_app.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono;

// Built on the first call, which comes inside a test after its database check, then shared by all
// tests. It is never deleted, so no teardown at exit can run while something still refers to it.
const http::Router& routes() {
    static http::Router* router = [] {
        auto* r = new http::Router;
        r->merge(routers::writing_stats_router(notes_app().state));
        return r;
    }();
    return *router;
}

TestResponse get(const std::string& target, const NotesApp::User& as) { return send_to(routes(), "GET", target, as); }

// A +08:00 wall time as the instant the clock is pinned to.
sys_seconds cst(int y, unsigned m, unsigned d, int h, int min = 0) {
    // The fields are read as if UTC, then moved back 8 hours: cst(2024, 5, 8, 0, 30) is 2024-05-07
    // 16:30 UTC.
    return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min} - hours{8};
}

// Keeps a missing value apart from an empty one: nullopt becomes a bare NULL, "" becomes ''. The
// category tests need both.
std::string sql_value(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "NULL"; }

// One row for add_note. Times are +08:00 wall times as text, and `created` has to be set by the
// caller. A set `deleted` makes the note a trashed one, which the endpoints must leave out.
struct Note {
    std::string title = "n";
    std::string created;
    std::optional<std::string> updated{};
    std::optional<std::string> category{};
    std::string tags{};
    std::optional<std::string> icon{};
    std::optional<std::string> deleted{};
};

// Without `updated` the note counts as last edited when it was created, so the heatmap shows an
// edit on that day too.
std::int64_t add_note(const NotesApp::User& u, const Note& n) {
    sql_exec(fmt::format(
        "INSERT INTO notes (user_id, title, content, category, tags, icon, created_at, updated_at, deleted_at) "
        "VALUES ({}, '{}', '', {}, '{}', {}, '{}', '{}', {})",
        u.id, n.title, sql_value(n.category), n.tags, sql_value(n.icon), n.created, n.updated.value_or(n.created),
        sql_value(n.deleted)));
    // The new id is read back as the user's highest, which holds as long as nothing else adds
    // notes for this user between the two statements.
    return sql_int("SELECT MAX(id) FROM notes WHERE user_id = " + id_text(u.id));
}

// Sets the day's count and does not add to it: a second call for the same user and day replaces
// the words, which the streak test uses to turn 5 into 0.
void add_words(const NotesApp::User& u, const std::string& day, int words) {
    sql_exec(fmt::format("INSERT INTO writing_daily (user_id, day, words) VALUES ({}, '{}', {}) ON DUPLICATE KEY "
                         "UPDATE words = VALUES(words)",
                         u.id, day, words));
}

// The JSON of a note as the endpoints list it. Keys stand in sorted order because callers compare
// the result as text; doubled braces are fmt's escape for single ones.
std::string ref(std::int64_t id, const std::string& title, std::optional<std::string> icon = std::nullopt) {
    return fmt::format(R"({{"icon":{},"id":{},"title":"{}"}})", icon ? "\"" + *icon + "\"" : "null", id, title);
}

TEST(WritingStats, WindowsBestAndStreak) {
    PAGELARK_REQUIRE_TEST_DB();
    // 00:30 on 8 May at +08:00 is still 7 May in UTC.
    PinnedClock clock(cst(2024, 5, 8, 0, 30));
    auto u = notes_app().user("ws_stats");

    // With no rows at all, each day of the window is still listed with 0, from six days back up to
    // today, and `best` is null.
    auto empty = get("/api/writing/stats?days=7", u);
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body,
              R"({"best":null,"days":[{"day":"2024-05-02","words":0},{"day":"2024-05-03","words":0},)"
              R"({"day":"2024-05-04","words":0},{"day":"2024-05-05","words":0},{"day":"2024-05-06","words":0},)"
              R"({"day":"2024-05-07","words":0},{"day":"2024-05-08","words":0}],"streak":0,"today_words":0,"total_words":0})");

    // Window sizes: absent 60, clamped to 7..366.
    struct Size {
        std::string query;
        std::size_t days;
    } sizes[] = {{"", 60}, {"?days=0", 7}, {"?days=-5", 7}, {"?days=7", 7}, {"?days=8", 8}, {"?days=100000", 366},
                 {"?other=1&days=366", 366}};
    // The window grows backwards: whatever its size, the last day listed is today. Whole numbers
    // out of range are clamped, negative ones included, and unknown parameters are ignored.
    for (const auto& s : sizes) {
        auto res = get("/api/writing/stats" + s.query, u);
        ASSERT_EQ(res.status, 200) << s.query;
        auto days = parse_json(res.body).at("days").as_array();
        EXPECT_EQ(days.size(), s.days) << s.query;
        EXPECT_EQ(days.back().at("day").as_string(), "2024-05-08") << s.query;
    }
    // Text that is no whole number, a repeated parameter and a number too large to parse are
    // refused, not clamped.
    for (std::string bad : {"?days=abc", "?days=", "?days=1.5", "?days=7&days=8", "?days=99999999999999999999"}) {
        auto res = get("/api/writing/stats" + bad, u);
        EXPECT_EQ(res.status, 400) << bad;
        EXPECT_TRUE(res.body.starts_with("Failed to deserialize query string")) << bad << " " << res.body;
    }

    add_words(u, "2024-04-20", 100);  // before the window: not read
    add_words(u, "2024-05-02", 0);
    add_words(u, "2024-05-03", 4);
    add_words(u, "2024-05-06", 5);
    add_words(u, "2024-05-07", 10);
    add_words(u, "2024-05-09", 10);  // tomorrow: counted, ties with the 7th, not listed
    auto other = notes_app().user("ws_stats_other");
    add_words(other, "2024-05-08", 999);
    // The total is 0 + 4 + 5 + 10 + 10 = 29, with tomorrow's 10 in it. Today has no words yet, so
    // the streak counts back from yesterday: the 7th and the 6th, then the 5th has no row. The tie
    // for best goes to the earlier day, and the other user's 999 words appear nowhere.
    EXPECT_EQ(get("/api/writing/stats?days=7", u).body,
              R"({"best":{"day":"2024-05-07","words":10},"days":[{"day":"2024-05-02","words":0},)"
              R"({"day":"2024-05-03","words":4},{"day":"2024-05-04","words":0},{"day":"2024-05-05","words":0},)"
              R"({"day":"2024-05-06","words":5},{"day":"2024-05-07","words":10},{"day":"2024-05-08","words":0}],)"
              R"("streak":2,"today_words":0,"total_words":29})");

    add_words(u, "2024-05-08", 3);
    // Words today extend the run to the 8th, 7th and 6th, and the total goes from 29 to 32.
    auto with_today = parse_json(get("/api/writing/stats?days=7", u).body);
    EXPECT_EQ(with_today.at("streak").as_int64(), 3);
    EXPECT_EQ(with_today.at("today_words").as_int64(), 3);
    EXPECT_EQ(with_today.at("total_words").as_int64(), 32);

    // A day with a row of 0 words breaks the run.
    add_words(u, "2024-05-06", 0);
    // Only the 8th and the 7th are left in the run.
    EXPECT_EQ(parse_json(get("/api/writing/stats?days=7", u).body).at("streak").as_int64(), 2);
    // A best day of a zero-only window is its first row.
    auto zeros = notes_app().user("ws_stats_zero");
    add_words(zeros, "2024-05-05", 0);
    add_words(zeros, "2024-05-07", 0);
    EXPECT_EQ(parse_json(get("/api/writing/stats?days=7", zeros).body).at("best"),
              parse_json(R"({"day":"2024-05-05","words":0})"));
}

TEST(WritingStats, StreakNeverLongerThanTheWindow) {
    PAGELARK_REQUIRE_TEST_DB();
    PinnedClock clock(cst(2024, 3, 2, 12));
    auto u = notes_app().user("ws_long");
    // Across the leap day.
    for (int i = 0; i < 30; ++i) add_words(u, format_date(year_month_day{sys_days{year{2024} / month{3} / day{2}} - days{i}}), 1);
    // The rows run from 2 February to 2 March, 30 days in a row, but a 7-day window sees only the
    // last seven of them.
    EXPECT_EQ(parse_json(get("/api/writing/stats?days=7", u).body).at("streak").as_int64(), 7);
    auto month = parse_json(get("/api/writing/stats?days=40", u).body);
    EXPECT_EQ(month.at("streak").as_int64(), 30);
    EXPECT_EQ(month.at("total_words").as_int64(), 30);
}

// The day comes from the query, so no clock is pinned. The notes sit on the edges of 8 May: its
// first and last second belong to it, the first second of the 9th does not.
TEST(WritingDay, CreatedAndEditedNotesOfOneDay) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("ws_day");
    // Edited on the 9th, so it is listed under `created` only.
    auto late = add_note(u, {.title = "late", .created = "2024-05-08 23:59:59", .updated = "2024-05-09 10:00:00"});
    add_note(u, {.title = "next", .created = "2024-05-09 00:00:00"});
    add_note(u, {.title = "trash", .created = "2024-05-08 12:00:00", .deleted = "2024-05-08 13:00:00"});
    auto early = add_note(u, {.title = "早", .created = "2024-05-08 08:00:00", .updated = "2024-05-08 09:00:00",
                              .icon = "📝"});
    // Created months before, so it is listed under `edited` only.
    auto old = add_note(u, {.title = "old", .created = "2024-01-01 08:00:00", .updated = "2024-05-08 00:00:00"});
    auto other = notes_app().user("ws_day_other");
    add_note(other, {.title = "other", .created = "2024-05-08 10:00:00"});

    // Each list runs from the earliest time to the latest by its own column: `created` by
    // creation, `edited` by last update, where `old` at 00:00:00 comes before `early` at 09:00:00.
    // `early` was created and edited that day and stands in both.
    auto want = "{\"created\":[" + ref(early, "早", "📝") + "," + ref(late, "late") + "],\"day\":\"2024-05-08\"," +
                "\"edited\":[" + ref(old, "old") + "," + ref(early, "早", "📝") + "]}";
    // Spaces around the date are trimmed, whether sent as %20, as a plus sign or as the
    // ideographic space %E3%80%80.
    for (std::string query : {"date=2024-05-08", "date=%202024-05-08%20", "date=+2024-05-08%E3%80%80", "x=1&date=2024-05-08"}) {
        auto res = get("/api/writing/day?" + query, u);
        EXPECT_EQ(res.status, 200) << query;
        EXPECT_EQ(res.body, want) << query;
    }
    EXPECT_EQ(get("/api/writing/day?date=2024-05-10", u).body, R"({"created":[],"day":"2024-05-10","edited":[]})");

    // The date must be exactly YYYY-MM-DD in ASCII digits and a real day. 2024-02-30 has the shape
    // but does not exist, and %EF%BC%92 is a full-width 2. A missing date gets the same answer as
    // a bad one.
    for (std::string bad : {"", "?date=", "?date=2024-5-8", "?date=2024-05-8", "?date=2024-02-30", "?date=2024-05-08T00",
                            "?date=20240508", "?date=%EF%BC%92024-05-08"}) {
        auto res = get("/api/writing/day" + bad, u);
        EXPECT_EQ(res.status, 400) << bad;
        EXPECT_EQ(res.body, R"({"detail":"日期不合法"})") << bad;
    }
    // Both dates are valid, but a repeated parameter already fails when the query is parsed, so
    // the answer is the parser's text and not the date error.
    auto twice = get("/api/writing/day?date=2024-05-08&date=2024-05-09", u);
    EXPECT_EQ(twice.status, 400);
    EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string")) << twice.body;
}

TEST(WritingInsights, EmptyUserAndDayLimits) {
    PAGELARK_REQUIRE_TEST_DB();
    PinnedClock clock(cst(2024, 5, 13, 9));
    auto u = notes_app().user("wi_empty");
    EXPECT_EQ(get("/api/writing/insights", u).body,
              R"({"active_days":0,"categories":[],"heatmap":[],"keywords":[],"streak":0,"total_notes":0,)"
              R"("total_words":0,"week_new_notes":0,"weekly":{"new_notes":0,"picks":[],"top_category":null}})");
    // Unlike the stats endpoint, this one refuses a number out of range with 422 instead of
    // clamping it. The accepted limits 30 and 366 are tried next.
    for (std::string bad : {"29", "367", "-1"}) {
        auto res = get("/api/writing/insights?days=" + bad, u);
        EXPECT_EQ(res.status, 422) << bad;
        EXPECT_EQ(res.body, R"({"detail":"days 需在 30~366 之间"})") << bad;
    }
    for (std::string good : {"30", "366"}) EXPECT_EQ(get("/api/writing/insights?days=" + good, u).status, 200) << good;
    auto bad_text = get("/api/writing/insights?days=x", u);
    EXPECT_EQ(bad_text.status, 400);
    EXPECT_TRUE(bad_text.body.starts_with("Failed to deserialize query string")) << bad_text.body;

    // Sent through call() because get() attaches a user. days=1 is out of range as well, so the
    // 401 shows that the sign-in is checked before the range.
    TestRequest anonymous("GET", "/api/writing/insights?days=1");
    auto res = call(routes(), anonymous.build());
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, R"({"detail":"未登录，请先登录"})");
}

TEST(WritingInsights, TotalsHeatmapAndStreak) {
    PAGELARK_REQUIRE_TEST_DB();
    // A Monday at 09:00 +08:00.
    PinnedClock clock(cst(2024, 5, 13, 9));
    auto u = notes_app().user("wi_activity");
    auto n1 = add_note(u, {.created = "2022-05-01 10:00:00"});
    auto n2 = add_note(u, {.created = "2024-04-10 10:00:00", .updated = "2024-05-13 08:00:00"});
    auto n3 = add_note(u, {.title = "sunday", .created = "2024-05-12 23:30:00"});
    add_note(u, {.created = "2024-05-20 10:00:00"});  // dated after today
    auto trashed = add_note(u, {.created = "2024-05-11 10:00:00", .deleted = "2024-05-11 11:00:00"});
    // n3 gets no word count row and adds nothing to the total. The trashed note's 1000 words must
    // stay out: 100 + 50 = 150.
    sql_exec(fmt::format("INSERT INTO note_word_counts (note_id, user_id, words) VALUES ({}, {}, 100), ({}, {}, 50), "
                         "({}, {}, 1000)",
                         n1, u.id, n2, u.id, trashed, u.id));

    // Active days cover all time: 2022-05-01, 10 April, 12, 13 and 20 May make 5, though the
    // heatmap's window leaves out the first. The week's one new note is the one dated 20 May, as
    // the count has no upper end. The streak is today's edit of n2 and Sunday's note.
    EXPECT_EQ(get("/api/writing/insights", u).body,
              R"({"active_days":5,"categories":[{"color":"#6c757d","count":4,"name":"未分类"}],)"
              R"("heatmap":[{"created":1,"day":"2024-04-10","edited":0},{"created":1,"day":"2024-05-12","edited":1},)"
              R"({"created":0,"day":"2024-05-13","edited":1},{"created":1,"day":"2024-05-20","edited":1}],)"
              R"("keywords":[],"streak":2,"total_notes":4,"total_words":150,"week_new_notes":1,)"
              R"("weekly":{"new_notes":1,"picks":[)" + ref(n3, "sunday") + R"(],"top_category":null}})");

    // A 30-day window starts on 14 April.
    auto month = parse_json(get("/api/writing/insights?days=30", u).body);
    // 10 April falls out of the window and leaves 12, 13 and 20 May, while the active days stay at
    // 5 because `days` does not limit them.
    EXPECT_EQ(month.at("heatmap").as_array().size(), 3u);
    EXPECT_EQ(month.at("active_days").as_int64(), 5);

    // The run may end yesterday; none today or yesterday gives 0.
    PinnedClock tuesday(cst(2024, 5, 14, 9));
    EXPECT_EQ(parse_json(get("/api/writing/insights", u).body).at("streak").as_int64(), 2);
    PinnedClock wednesday(cst(2024, 5, 15, 9));
    EXPECT_EQ(parse_json(get("/api/writing/insights", u).body).at("streak").as_int64(), 0);
}

TEST(WritingInsights, CategoriesAndKeywords) {
    PAGELARK_REQUIRE_TEST_DB();
    PinnedClock clock(cst(2024, 5, 13, 9));
    auto u = notes_app().user("wi_categories");
    // `color_sql` goes into the statement as it is, so callers pass NULL or a quoted text. The
    // lookup by name has to tell "Alpha" from "alpha", or a note would be linked to the wrong one.
    auto category = [&](const std::string& name, const std::string& color_sql) {
        sql_exec(fmt::format("INSERT INTO categories (user_id, name, color) VALUES ({}, '{}', {})", u.id, name, color_sql));
        return sql_int(fmt::format("SELECT id FROM categories WHERE user_id = {} AND name = '{}'", u.id, name));
    };
    auto link = [](std::int64_t note, std::int64_t cat) {
        sql_exec(fmt::format("INSERT INTO note_categories (note_id, category_id) VALUES ({}, {})", note, cat));
    };
    auto upper = category("Alpha", "NULL");
    auto lower = category("alpha", "'#111111'");
    auto beta = category("Beta", "''");
    const std::string t = "2024-01-02 10:00:00";
    // A linked note is counted under its links, and its own category text is ignored. "#idea" and
    // "idea" are one keyword here, counted once for the note; "Idea" is another.
    link(add_note(u, {.created = t, .category = "ignored", .tags = "#idea idea,Idea"}), upper);
    // The tag "###" has nothing left without its hash signs and gives no keyword, and the
    // full-width comma separates tags like the plain one.
    auto both = add_note(u, {.created = t, .tags = "###  ，idea"});
    link(both, lower);
    link(both, beta);
    add_note(u, {.created = t, .category = "Beta", .tags = "a b"});
    add_note(u, {.created = t, .category = "", .tags = "b"});
    add_note(u, {.created = t});
    add_note(u, {.created = t, .category = "Beta", .tags = "zzz", .deleted = t});

    auto res = parse_json(get("/api/writing/insights", u).body);
    // Five live notes give six counts because `both` stands under alpha and Beta. Beta gets one by
    // link and one by text. An empty colour is kept, while a NULL one becomes the default. Equal
    // counts are ordered by name in byte order, so capitals come first.
    EXPECT_EQ(json::write_sorted(res.at("categories")),
              R"([{"color":"","count":2,"name":"Beta"},{"color":"#6c757d","count":2,"name":"未分类"},)"
              R"({"color":"#6c757d","count":1,"name":"Alpha"},{"color":"#111111","count":1,"name":"alpha"}])");
    EXPECT_EQ(json::write_sorted(res.at("keywords")),
              R"([{"count":2,"word":"b"},{"count":2,"word":"idea"},{"count":1,"word":"Idea"},{"count":1,"word":"a"}])");

    // 40 more tags: 30 keywords, equal counts by their text.
    std::string many;
    // Padded to two digits, so that text order is also number order.
    for (int i = 0; i < 40; ++i) many += fmt::format("t{:02} ", i);
    add_note(u, {.created = t, .tags = many});
    auto keywords = parse_json(get("/api/writing/insights", u).body).at("keywords").as_array();
    // The four earlier words keep places 0 to 3, so t00 stands at 4 and t25 at 29; t26 to t39 are
    // cut off.
    ASSERT_EQ(keywords.size(), 30u);
    EXPECT_EQ(keywords[4].at("word").as_string(), "t00");
    EXPECT_EQ(keywords[29].at("word").as_string(), "t25");
}

TEST(WritingInsights, WeekSummaryOnAMonday) {
    PAGELARK_REQUIRE_TEST_DB();
    PinnedClock clock(cst(2024, 5, 13, 9));
    auto u = notes_app().user("wi_week");
    auto category = [&](const std::string& name) {
        sql_exec(fmt::format("INSERT INTO categories (user_id, name) VALUES ({}, '{}')", u.id, name));
        return sql_int(fmt::format("SELECT id FROM categories WHERE user_id = {} AND name = '{}'", u.id, name));
    };
    // "b" is created before "a", so the tie below cannot go to "a" by order of creation.
    auto b = category("b");
    auto a = category("a");
    // This week: from Monday 00:00:00.
    add_note(u, {.created = "2024-05-13 00:00:00", .category = "b"});
    // Counts for both linked categories and not for its text "zzz".
    auto linked = add_note(u, {.created = "2024-05-13 08:00:00", .category = "zzz"});
    sql_exec(fmt::format("INSERT INTO note_categories (note_id, category_id) VALUES ({}, {}), ({}, {})", linked, a,
                         linked, b));
    add_note(u, {.created = "2024-05-13 08:30:00", .category = "a"});
    add_note(u, {.created = "2024-05-13 08:40:00", .category = ""});  // not counted for the top category
    // Last week, Monday 00:00:00 to Sunday 23:59:59, and the edges around it.
    std::vector<std::pair<std::int64_t, std::string>> last_week;
    for (std::string created : {"2024-05-06 00:00:00", "2024-05-08 12:00:00", "2024-05-09 12:00:00",
                                "2024-05-10 12:00:00", "2024-05-12 23:59:59"}) {
        // The day of the month makes the title: "2024-05-06 00:00:00" gives "p06".
        auto title = "p" + created.substr(8, 2);
        last_week.emplace_back(add_note(u, {.title = title, .created = created}), title);
    }
    // One second before last week began, and below a trashed note from inside it: neither may be
    // picked.
    add_note(u, {.created = "2024-05-05 23:59:59"});
    add_note(u, {.created = "2024-05-07 12:00:00", .deleted = "2024-05-07 13:00:00"});

    // Newest first, then by the key of the day's seed.
    auto expected_picks = [&](const std::string& day) {
        // The list was filled oldest first, so reversing it puts the newest first, and the stable
        // sort keeps that order for equal keys. The key comes from the service's own function, so
        // this checks the seed, the candidates and the order, not the key itself.
        auto notes = last_week;
        std::reverse(notes.begin(), notes.end());
        std::stable_sort(notes.begin(), notes.end(), [&](const auto& x, const auto& y) {
            auto seed = id_text(u.id) + "|" + day;
            return services::writing_stats::seeded_rank_key(seed, static_cast<std::uint64_t>(x.first)) <
                   services::writing_stats::seeded_rank_key(seed, static_cast<std::uint64_t>(y.first));
        });
        std::string out = "[";
        // Three of the five candidates are picked.
        for (std::size_t i = 0; i < 3; ++i) out += (i ? "," : "") + ref(notes[i].first, notes[i].second);
        return out + "]";
    };

    auto res = parse_json(get("/api/writing/insights", u).body);
    EXPECT_EQ(res.at("week_new_notes").as_int64(), 4);
    EXPECT_EQ(res.at("weekly").at("new_notes").as_int64(), 4);
    // a: the linked note and one by text; b: the linked note and one by text.
    EXPECT_EQ(res.at("weekly").at("top_category").as_string(), "a");
    EXPECT_EQ(json::write_sorted(res.at("weekly").at("picks")), expected_picks("2024-05-13"));
    // A second request on the same day gives the same body, picks included.
    EXPECT_EQ(get("/api/writing/insights", u).body, json::write_sorted(res));

    PinnedClock later_that_day(cst(2024, 5, 13, 23, 59));
    EXPECT_EQ(json::write_sorted(parse_json(get("/api/writing/insights", u).body).at("weekly").at("picks")),
              expected_picks("2024-05-13"));
    // On Sunday the same notes are still last week's, picked with Sunday's seed.
    PinnedClock sunday(cst(2024, 5, 19, 20));
    // The week runs from Monday the 13th to Sunday the 19th, so the candidates are unchanged and
    // only the seed's day differs.
    EXPECT_EQ(json::write_sorted(parse_json(get("/api/writing/insights", u).body).at("weekly").at("picks")),
              expected_picks("2024-05-19"));
    // Two weeks later nothing is.
    PinnedClock later(cst(2024, 5, 27, 0));
    // Last week is now 20 to 26 May, which has no notes, and the new week has just begun.
    EXPECT_EQ(json::write_sorted(parse_json(get("/api/writing/insights", u).body).at("weekly")),
              R"({"new_notes":0,"picks":[],"top_category":null})");
}

}  // namespace
}  // namespace pagelark::test
