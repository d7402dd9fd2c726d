/*
 * Calls the version-saving and word-count services directly, without HTTP, and checks the rows
 * they write. The app's clock is pinned and moved by hand, so the saving interval, the pruning
 * window and the change of day can be tested at their exact limits. That clock belongs to the
 * shared app, so the tests that pin it hold a guard that resets it on the way out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/time.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_versions.hpp"
#include "services/notes/word_count.hpp"
#include "support/notes_app.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

void exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

std::int64_t versions_of(std::int64_t note) {
    return notes_app().count("SELECT COUNT(*) FROM note_versions WHERE note_id = " + std::to_string(note));
}

// The destructor also runs when a failed ASSERT leaves the test early, so a pinned time cannot
// leak into later tests.
struct ClockGuard {
    Clock& clock;
    ~ClockGuard() { clock.reset(); }
};

db::NoteRow row_of(std::int64_t id) {
    return test_db().run(services::fetch_note_by_id(notes_app().process(), NoteId{id}));
}

// title and content are the proposed new values, and nullopt means that field is not being
// changed. The note row itself is not updated here, so repeated calls in a test keep comparing
// against the same stored note.
void record(std::int64_t id, std::optional<std::string> title, std::optional<std::string> content, bool force = false) {
    test_db().run(services::save_note_version(notes_app().process(), row_of(id), title, content, "edit", force));
}

TEST(NoteVersions, IntervalAndChangeTest) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    ClockGuard guard{app.process().clock};
    app.process().clock.pin(std::chrono::system_clock::now());
    auto u = app.user("ver");
    auto id = test_db().insert_note({.user_id = u.id, .title = "t", .content = std::nullopt});
    // The stored content is NULL and the proposed one is "", and the two count as equal.
    record(id, std::string("t"), std::string(""));  // nothing changes
    record(id, std::nullopt, std::nullopt);
    EXPECT_EQ(versions_of(id), 0);
    record(id, std::nullopt, std::string("a"));
    EXPECT_EQ(versions_of(id), 1);
    // One second short of the interval: the ordinary save is skipped, while the forced one goes
    // through at the same moment.
    app.process().clock.advance(299s);
    record(id, std::nullopt, std::string("b"));
    EXPECT_EQ(versions_of(id), 1);
    record(id, std::nullopt, std::string("b"), true);  // forced
    EXPECT_EQ(versions_of(id), 2);
    // Exactly 300 seconds after the forced version is enough, so the limit itself is included.
    app.process().clock.advance(300s);
    record(id, std::string("new title"), std::nullopt);
    EXPECT_EQ(versions_of(id), 3);
    // The version keeps the state before the change.
    auto last = test_db().run(test_db().pool().fetch_one<std::tuple<std::string, std::string>>(
        "SELECT title, content FROM note_versions WHERE note_id = " + std::to_string(id) + " ORDER BY id DESC LIMIT 1"));
    // The note still has title "t" and NULL content, and the NULL reads back from the version as
    // an empty string.
    EXPECT_EQ(last, std::make_tuple(std::string("t"), std::string("")));
}

TEST(NoteVersions, PruningKeeps30PlusOnePerRecentDay) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    ClockGuard guard{app.process().clock};
    app.process().clock.pin(cst_to_utc(make_wall_time(2024, 6, 30, 12)));
    auto u = app.user("prune");
    auto id = test_db().insert_note({.user_id = u.id});
    // 200 daily versions ending yesterday, oldest first, two per day.
    for (int d = 200; d >= 1; --d) {
        // Inserting from old to new makes ids and dates rise together, so newest by id and newest
        // by date are the same rows.
        auto day = format_date(make_wall_time(2024, 6, 30) - std::chrono::days(d));
        for (int k = 0; k < 2; ++k)
            exec("INSERT INTO note_versions (note_id, user_id, title, content, reason, created_at) VALUES (" +
                 std::to_string(id) + ", 0, 'v', '', 'edit', '" + day + " 0" + std::to_string(k) + ":00:00')");
    }
    // The direct inserts prune nothing. This save adds a version for today, making 401 rows, and
    // then triggers the cleanup.
    record(id, std::nullopt, std::string("changed"), true);
    auto kept = versions_of(id);
    // 120 days before the pinned date of 2024-06-30.
    auto cutoff = "2024-03-02";
    auto recent_days = app.count(
        "SELECT COUNT(DISTINCT DATE(created_at)) FROM note_versions WHERE note_id = " + std::to_string(id) +
        " AND created_at >= '" + cutoff + "'");
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_versions WHERE note_id = " + std::to_string(id) +
                        " AND created_at < '" + cutoff + "'"),
              0);
    // today + 120 earlier dates; the 30 newest also hold the second version
    // of the last 14 days.
    EXPECT_EQ(recent_days, 121);
    // The 30 newest rows are today's one, 28 from the last 14 days and one from the 15th day back.
    // That last one is already its day's single kept row, so just 14 come on top of the 121,
    // giving 135.
    EXPECT_EQ(kept, 121 + 14);
}

TEST(WordCounts, DeltasAndTheDayBoundary) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& app = notes_app();
    auto& state = app.process();
    ClockGuard guard{state.clock};
    auto u = app.user("words");
    auto id = test_db().insert_note({.user_id = u.id});
    // Returns -1 when the day has no row, which keeps that case apart from a row holding 0.
    auto daily = [&](const std::string& day) {
        return app.count("SELECT COALESCE(SUM(words), -1) FROM writing_daily WHERE user_id = " + std::to_string(u.id) +
                         " AND day = '" + day + "'");
    };
    auto count = [&](std::string_view text) { test_db().run(services::update_note_word_count(state, text, UserId{u.id}, NoteId{id})); };

    // 15:59 UTC is still 2024-05-01 at +08:00; 16:00 UTC is 2024-05-02.
    state.clock.pin(std::chrono::sys_days(std::chrono::year{2024} / 5 / 1) + 15h + 59min);
    // Empty text for a note without an earlier count writes neither a note count nor a daily row.
    count("");
    EXPECT_EQ(app.count("SELECT COUNT(*) FROM note_word_counts WHERE note_id = " + std::to_string(id)), 0);
    EXPECT_EQ(daily("2024-05-01"), -1);
    count("one two three");
    EXPECT_EQ(daily("2024-05-01"), 3);
    // One minute later the local day has changed, so the next difference goes to a new daily row
    // and leaves the 3 words of May 1 alone.
    state.clock.pin(std::chrono::sys_days(std::chrono::year{2024} / 5 / 1) + 16h);
    count("one");  // -2 on a new day: the row starts at 0
    EXPECT_EQ(daily("2024-05-02"), 0);
    count("one");  // unchanged: nothing written
    // Sets the day to 1 so that the next change, from one word to none, lands on 0 by plain
    // subtraction and not by being held at the floor.
    exec("UPDATE writing_daily SET words = 1 WHERE user_id = " + std::to_string(u.id) + " AND day = '2024-05-02'");
    count("");  // 1 - 1
    EXPECT_EQ(daily("2024-05-02"), 0);
    EXPECT_EQ(app.count("SELECT words FROM note_word_counts WHERE note_id = " + std::to_string(id)), 0);
}

}  // namespace
}  // namespace pagelark::test
