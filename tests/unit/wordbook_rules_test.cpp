/*
 * Checks the rules behind word review: scheduling, the seeded queue order, statistics, card
 * output, list filters and batch edits. A small factory makes new cards, and the tests then set
 * the fields they care about. Today's date is always an argument, so results do not depend on the
 * clock. The shuffle must match Python's exactly, and it is checked in layers, from generator to
 * seed key to full order, so that a mismatch shows which layer broke.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <numeric>

#include "core/json.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "services/wordbook/word_cards.hpp"
#include "services/wordbook/word_rules.hpp"

namespace pagelark::services::wordbook {
namespace {

using namespace std::chrono;

// A new card: easiness 2.5 and the other fields at their defaults. The id matters, because the
// scheduler spreads intervals by it.
WordRow card(std::int64_t id) {
    WordRow r;
    r.id = id;
    r.user_id = 1;
    r.word = "w";
    r.easiness = 2.5f;
    return r;
}

// The state expected after one rating. Only the interval has two columns, one for card 10 and one
// for card 7, because the other results do not depend on the id.
struct ScheduleStep {
    std::int32_t rating;
    float easiness;
    std::int32_t interval_10, interval_7;
    std::int32_t repetitions, lapses;
};

// Each sequence starts from a new card; "T" is 2025-03-01.
void expect_sequence(const std::vector<ScheduleStep>& steps, const char* label) {
    // Both cards start fresh and carry their state from step to step, so a wrong step also upsets
    // those after it. Today stays the same throughout, which makes the due date always 2025-03-01
    // plus the latest interval.
    for (std::int64_t id : {10, 7}) {
        auto row = card(id);
        for (const auto& s : steps) {
            schedule_word_review(row, s.rating, "2025-03-01");
            auto interval = id == 10 ? s.interval_10 : s.interval_7;
            EXPECT_FLOAT_EQ(row.easiness, s.easiness) << label << " id " << id;
            EXPECT_EQ(row.interval, interval) << label << " id " << id;
            EXPECT_EQ(row.repetitions, s.repetitions) << label;
            EXPECT_EQ(row.lapses, s.lapses) << label;
            EXPECT_EQ(row.due, add_days_to_date("2025-03-01", interval)) << label;
        }
    }
}

TEST(WordSchedule, WorkedValues) {
    // Ratings 2, 3 and 4 are hard, good and easy. The first two good reviews give 1 and 6 days for
    // both cards. The third multiplies by the easiness, 6 * 2.5 = 15, and from there the spread
    // separates the two: card 10 keeps 15 and card 7 gets 14.
    expect_sequence({{3, 2.5f, 1, 1, 1, 0}, {3, 2.5f, 6, 6, 2, 0}, {3, 2.5f, 15, 14, 3, 0}, {4, 2.65f, 50, 47, 4, 0}},
                    "good, good, good, easy");
    // Hard grows the interval by 1.2 and not by the easiness: 15 becomes 18. It adds a repetition
    // here, after three good reviews, but not on a card that has none.
    expect_sequence({{3, 2.5f, 1, 1, 1, 0}, {3, 2.5f, 6, 6, 2, 0}, {3, 2.5f, 15, 14, 3, 0}, {2, 2.36f, 18, 16, 4, 0}},
                    "three good, hard");
    expect_sequence({{2, 2.36f, 1, 1, 0, 0}}, "hard on a new card");
    expect_sequence({{4, 2.65f, 4, 4, 1, 0}, {4, 2.8f, 8, 7, 2, 0}}, "easy, easy");

    auto row = card(10);
    for (int i = 0; i < 3; ++i) schedule_word_review(row, 3, "2025-03-01");
    // Rating 1 is a lapse: easiness drops by 0.2, the interval and repetitions go back to 0 and
    // the card is due again today.
    schedule_word_review(row, 1, "2025-03-01");
    EXPECT_FLOAT_EQ(row.easiness, 2.3f);
    EXPECT_EQ(row.interval, 0);
    EXPECT_EQ(row.repetitions, 0);
    EXPECT_EQ(row.lapses, 1);
    EXPECT_EQ(row.due, "2025-03-01");
}

TEST(WordSchedule, Bounds) {
    // Easiness moves by -0.2 on a lapse, -0.14 on hard and +0.15 on easy, and is then limited. So
    // 1.35 would fall to 1.15 but stops at 1.3, and 2.75 would reach 2.9 but stops at 2.8. In the
    // interval rows, exact halves go to the even number.
    struct Case {
        float easiness;
        std::int32_t interval, repetitions, rating;
        float want_easiness;
        std::int32_t want_interval;
    } cases[] = {
        {0.0f, 0, 0, 3, 2.5f, 1},      // a stored 0 counts as 2.5
        {3.5f, 0, 0, 1, 3.3f, 0},      // no upper bound on a lapse
        {1.35f, 0, 0, 1, 1.3f, 0},     // floor
        {2.75f, 0, 0, 4, 2.8f, 4},     // ceiling
        {2.36f, 5, 0, 2, 2.22f, 6},    // three decimals; hard keeps repetitions
        {2.5f, 9, 2, 3, 2.5f, 21},     // R(22.5) = 22, spread 1 for id 7
        {2.5f, 7, 2, 3, 2.5f, 17},     // R(17.5) = 18, spread 1
        {2.8f, 365, 5, 3, 2.8f, 365},  // clamped, spread, floored back to 365
    };
    for (const auto& c : cases) {
        auto row = card(7);
        row.easiness = c.easiness;
        row.interval = c.interval;
        row.repetitions = c.repetitions;
        schedule_word_review(row, c.rating, "2025-03-01");
        EXPECT_FLOAT_EQ(row.easiness, c.want_easiness) << c.easiness << " r" << c.rating;
        EXPECT_EQ(row.interval, c.want_interval) << c.interval << " r" << c.rating;
    }
    // One repetition is not enough for hard to add another.
    auto hard = card(7);
    hard.repetitions = 1;
    schedule_word_review(hard, 2, "2025-03-01");
    EXPECT_EQ(hard.repetitions, 1);

    // A date that cannot be read is handed back as the due date without an error.
    auto odd = card(7);
    schedule_word_review(odd, 3, "not a date");
    EXPECT_EQ(odd.due, "not a date");
}

TEST(WordDates, AddDays) {
    // A date that cannot be read or does not exist, such as 2025-02-30, comes back unchanged. A
    // valid short form is accepted, and the result is padded: "2025-3-1" plus 1 gives
    // "2025-03-02".
    struct Case {
        const char* date;
        std::int64_t days;
        const char* want;
    } cases[] = {
        {"2024-12-30", 5, "2025-01-04"}, {"2024-02-27", 3, "2024-03-01"}, {"2023-02-28", 1, "2023-03-01"},
        {"2024-02-28", 1, "2024-02-29"}, {"2025-3-1", 1, "2025-03-02"},   {"2025-02-30", 1, "2025-02-30"},
        {"", 3, ""},                     {"soon", 3, "soon"},
    };
    for (const auto& c : cases) EXPECT_EQ(add_days_to_date(c.date, c.days), c.want) << c.date;
}

// init_by_array({0x123, 0x234, 0x345, 0x456}) is the published test vector
// of the reference generator.
TEST(SeededOrder, ReferenceGenerator) {
    SeededGenerator gen(std::vector<std::uint32_t>{0x123, 0x234, 0x345, 0x456});
    // The draws depend on each other, so the five values must be compared in this order.
    for (std::uint32_t want : {1067595299U, 955945823U, 477289528U, 4107218783U, 4228976476U})
        EXPECT_EQ(gen.draw(), want);
}

TEST(SeededOrder, TextKey) {
    // The empty text is its SHA-512 alone (cf83e135 ... f927da3e), cut from
    // the least significant end.
    auto empty = text_seed_key("");
    // A SHA-512 digest has 64 bytes, which makes 16 words of 32 bits. The least significant word
    // comes first, so the digest's opening bytes are at the back.
    ASSERT_EQ(empty.size(), 16U);
    EXPECT_EQ(empty.front(), 0xf927da3eU);
    EXPECT_EQ(empty.back(), 0xcf83e135U);
    // 65 bytes: the leading byte alone is the most significant word.
    auto one = text_seed_key("a");
    // The key is the text followed by its digest, 1 + 64 bytes here, which needs a 17th word
    // holding just "a" (0x61).
    ASSERT_EQ(one.size(), 17U);
    EXPECT_EQ(one.back(), 0x61U);
}

// Expected orders from CPython: random.Random(text).shuffle(list(range(n))).
TEST(SeededOrder, MatchesPythonShuffle) {
    // The length of the expected order also sets how many items are shuffled. The same seed must
    // give the same queue on every run, otherwise a learner's order would change between requests.
    struct Case {
        const char* seed;
        std::vector<int> want;
    } cases[] = {
        {"wn-queue:42:2025-03-01:new", {6, 8, 7, 5, 9, 3, 2, 1, 4, 0}},
        {"wn-queue:42:2025-03-01:due:2025-02-27", {2, 3, 1, 0, 4}},
        {"wn-queue:7:2025-03-02:new", {21, 13, 25, 5, 20, 9, 19, 3, 6, 8, 29, 14, 26, 23, 0,
                                       12, 1, 28, 11, 15, 22, 10, 2, 27, 16, 7, 17, 4, 18, 24}},
        {"单词", {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        std::vector<int> items(c.want.size());
        std::iota(items.begin(), items.end(), 0);
        // Each case needs its own generator, since draws left over from an earlier shuffle would
        // change the order.
        seed_text_generator(c.seed).shuffle(items);
        EXPECT_EQ(items, c.want) << c.seed;
    }
    // Checks the raw draws for the first seed of the table, so a seeding error can be told from a
    // shuffling error.
    auto gen = seed_text_generator("wn-queue:42:2025-03-01:new");
    EXPECT_EQ(gen.draw(), 119450062U);
    EXPECT_EQ(gen.draw(), 4278102319U);
    auto empty = seed_text_generator("");
    EXPECT_EQ(empty.draw(), 4124137760U);
}

// The rows are already sorted by due date, so cards sharing a date stand next to each other. The
// order of the dates must survive; cards may move only within one date.
TEST(SeededOrder, DueTies) {
    std::vector<WordRow> rows;
    const char* dues[] = {"2025-02-26", "2025-02-27", "2025-02-27", "2025-02-27", "2025-02-27", "2025-02-27",
                          "2025-02-28"};
    for (std::int64_t i = 0; i < 7; ++i) {
        rows.push_back(card(100 + i));
        rows.back().due = dues[i];
    }
    // Cards 101 to 105 share 2025-02-27, and their seed is the second one in the table of the test
    // above. Positions 2, 3, 1, 0, 4 of that run are 103, 104, 102, 101, 105.
    shuffle_due_ties(rows, CallerId{42}, "2025-03-01");
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    // The run of five takes the order of its own seed (2, 3, 1, 0, 4); the
    // single rows stay.
    EXPECT_EQ(ids, (std::vector<std::int64_t>{100, 103, 104, 102, 101, 105, 106}));
    EXPECT_EQ(new_cards_seed(CallerId{42}, "2025-03-01"), "wn-queue:42:2025-03-01:new");
}

TEST(WordStats, Streaks) {
    auto d = [](int m, int day) { return year_month_day{2025y, month(m), std::chrono::day(day)}; };
    // Weekdays count from Monday as 0, so 1 is Tuesday and 5 and 6 are the weekend. A rest day
    // without a review joins the days around it but adds nothing: two working weeks with the
    // weekend off give 10, not 12. A day not yet reviewed today leaves the current run standing,
    // while an older gap sets it to 0 and keeps the best.
    struct Case {
        const char* label;
        std::vector<year_month_day> days;
        year_month_day today;
        std::set<int> rest;
        std::int64_t current, best;
    } cases[] = {
        {"none", {}, d(3, 5), {}, 0, 0},
        // 2025-03-03 is a Monday.
        {"Tuesday rests", {d(3, 3), d(3, 5)}, d(3, 5), {1}, 2, 2},
        {"no rest days", {d(3, 3), d(3, 5)}, d(3, 5), {}, 1, 1},
        {"not yet today", {d(3, 3), d(3, 4)}, d(3, 5), {}, 2, 2},
        {"old run, gap", {d(1, 1), d(1, 2), d(1, 3), d(2, 1)}, d(3, 5), {}, 0, 3},
        {"weekends off", {d(2, 24), d(2, 25), d(2, 26), d(2, 27), d(2, 28), d(3, 3), d(3, 4), d(3, 5), d(3, 6), d(3, 7)},
         d(3, 7), {5, 6}, 10, 10},
        {"29 February", {year_month_day{2024y, February, 28d}, year_month_day{2024y, February, 29d},
                         year_month_day{2024y, March, 1d}},
         year_month_day{2024y, March, 1d}, {}, 3, 3},
    };
    for (const auto& c : cases) {
        auto [current, best] = compute_review_streaks(c.days, c.today, c.rest);
        EXPECT_EQ(current, c.current) << c.label;
        EXPECT_EQ(best, c.best) << c.label;
    }
}

TEST(WordStats, RoundingAndInterval) {
    // 1/32 is exactly 0.03125, a true tie, so it goes to the even digit.
    EXPECT_EQ(round4(1.0 / 32), 0.0312);
    EXPECT_EQ(round4(2.0 / 3), 0.6667);
    // The Wilson interval at z = 1.96 for 8 of 10. The bounds are rounded to four decimals, which
    // is why they can be compared exactly.
    auto w = wilson_interval(8, 10);
    EXPECT_EQ(w.value, 0.8);
    EXPECT_EQ(w.lo, 0.4902);
    EXPECT_EQ(w.hi, 0.9433);
    auto all = wilson_interval(3, 3);
    // With every answer right, the upper bound must be exactly 1.0.
    EXPECT_EQ(all.hi, 1.0);
}

TEST(WordStats, RestDays) {
    // Integers from 0 to 6 are kept, sorted and without repeats. 9, 2.5, -1 and the text "1" are
    // dropped one by one without losing the rest. A wrong shape or broken JSON gives an empty
    // list, not an error.
    struct Case {
        std::optional<std::string> text;
        std::vector<int> want;
    } cases[] = {
        {R"({"review_reminder":{"rest_days":[6,0,0,9,2.5,"1",-1]}})", {0, 6}},
        {R"({"review_reminder":{"rest_days":"0"}})", {}},
        {R"({"review_reminder":[]})", {}},
        {"not json", {}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_rest_days(c.text), c.want) << c.text.value_or("<null>");
}

TEST(WordStats, FirstReviewedToday) {
    // The first two times lie one second after and two seconds before the midnight that starts 1
    // March; only the first counts. A card with no review time is not counted.
    std::vector<std::pair<std::int64_t, db::OptTime>> rows{
        {1, make_wall_time(2025, 3, 1, 0, 0, 1)},
        {2, make_wall_time(2025, 2, 28, 23, 59, 59)},
        {3, std::nullopt},
    };
    EXPECT_EQ(count_first_reviewed_today(rows, "2025-03-01"), 1);
}

TEST(WordCards, AiFields) {
    // Names must match exactly, including case and spaces, so " example" after a comma and space
    // is dropped, as is "Example". Empty parts and unknown names are skipped, but repeats are
    // kept.
    struct Case {
        std::optional<std::string> text;
        std::vector<std::string> want;
    } cases[] = {
        {std::nullopt, {}},
        {"", {}},
        {"definition,example", {"definition", "example"}},
        {"definition, example", {"definition"}},
        {"Example,phonetic,phonetic", {"phonetic", "phonetic"}},
        {",remark,example_translation,", {"example_translation"}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ai_fields_text(c.text), c.want) << c.text.value_or("<null>");
}

TEST(WordCards, CardJson) {
    WordRow r = card(5);
    r.word = "苹果";
    r.easiness = 2.3455f;  // the float nearest is just below: 2.345
    // An empty due date is shown as today's, and a null language as "en".
    r.due = "";
    r.language = std::nullopt;
    r.ai_fields = "definition,x";
    r.source = "manual";
    r.created_at = make_wall_time(2025, 3, 1, 9, 30, 5, microseconds(123456));
    Sense fruit;
    fruit.id = 1;
    fruit.gloss = "fruit";
    std::vector<Sense> senses{fruit};
    auto o = word_card(r, std::move(senses), {}, "2025-03-01");
    // Keys are written in sorted order, so the whole record can be compared as one text. The
    // creation time loses its microseconds, and the unknown name "x" does not appear in ai_fields.
    EXPECT_EQ(record_text<record_style::sorted>(o),
              R"({"ai_fields":["definition"],"book_key":null,"context":null,"created_at":"2025-03-01T09:30:05",)"
              R"("definition":null,"due":"2025-03-01","easiness":2.345,"example":null,"example_generated":false,)"
              R"("example_note_id":null,"example_source_id":null,"example_translation":null,"id":5,"interval":0,)"
              R"("language":"en","lapses":0,"last_review_at":null,"note_id":null,"phonetic":null,"remark":null,)"
              R"("repetitions":0,"senses":[{"context":null,"created_at":null,"gloss":"fruit","id":1,"note_id":null}],)"
              R"("source":"manual","sources":[],)"
              R"("suspended_at":null,"word":"苹果"})");
    // A stored 0 is shown as 2.5, the same default the scheduler uses. 2.36f must appear as 2.36,
    // without the extra digits it has when widened to double.
    struct Ease {
        float stored;
        double shown;
    } eases[] = {{0.0f, 2.5}, {2.36f, 2.36}, {2.5f, 2.5}, {1.3f, 1.3}};
    for (const auto& e : eases) {
        r.easiness = e.stored;
        EXPECT_EQ(word_card(r, {}, {}, "x").easiness, e.shown) << e.stored;
    }
}

TEST(WordCards, SightingsGoToTheFirstRowOfAWord) {
    std::vector<WordRow> rows{card(1), card(2)};
    rows[0].word = rows[1].word = "same";
    // Senses are filed under the card's id, sightings under the word's exact text. So card 2 gets
    // its own sense, while "same" belongs to both rows and only the first receives the sighting.
    // The entry under "Same" matches neither.
    CardExtras extras;
    auto sense = [](std::int64_t id) {
        Sense s;
        s.id = id;
        return s;
    };
    auto sighting = [](std::int64_t id) {
        Sighting s;
        s.id = id;
        return s;
    };
    extras.senses[2].push_back(sense(9));
    extras.sightings["same"].push_back(sighting(3));
    extras.sightings["Same"].push_back(sighting(4));
    auto cards = build_word_cards(rows, std::move(extras), "2025-03-01");
    ASSERT_EQ(cards.size(), 2u);
    ASSERT_EQ(cards[0].sources.size(), 1u);
    EXPECT_EQ(cards[0].sources[0].id, 3);
    EXPECT_TRUE(cards[0].senses.empty());
    EXPECT_TRUE(cards[1].sources.empty());
    ASSERT_EQ(cards[1].senses.size(), 1u);
    EXPECT_EQ(cards[1].senses[0].id, 9);
}

TEST(WordRules, ListFilters) {
    // The pattern is bound twice, for word and definition, so the second row has 4 values: user,
    // pattern, pattern and language. The "new" status adds conditions but no value.
    struct Case {
        std::optional<std::string> pattern;
        std::string status;
        std::optional<std::string> language;
        std::string sql;
        std::size_t params;
    } cases[] = {
        {std::nullopt, "all", std::nullopt, " WHERE user_id = ?", 1},
        {"%ab%", "all", "ko", " WHERE user_id = ? AND (LOWER(word) LIKE ? OR LOWER(definition) LIKE ?) AND language = ?", 4},
        {std::nullopt, "due", std::nullopt,
         " WHERE user_id = ? AND due <= ? AND last_review_at IS NOT NULL AND suspended_at IS NULL", 2},
        {std::nullopt, "new", std::nullopt,
         " WHERE user_id = ? AND (repetitions = 0 OR repetitions IS NULL) AND last_review_at IS NULL", 1},
        {std::nullopt, "learned", "en", " WHERE user_id = ? AND last_review_at IS NOT NULL AND language = ?", 2},
    };
    for (const auto& c : cases) {
        // The filters append to the builder, so each case needs a fresh one.
        SqlBuild q;
        push_word_list_filters(q, CallerId{42}, c.pattern, c.status, "2025-03-01", c.language);
        EXPECT_EQ(q.sql, c.sql) << c.status;
        ASSERT_EQ(q.params.size(), c.params) << c.status;
        EXPECT_EQ(std::get<std::int64_t>(q.params[0].storage()), 42);
    }
    SqlBuild due;
    push_word_list_filters(due, CallerId{42}, "%x%", "due", "2025-03-01", "ja");
    std::vector<std::string> texts;
    // Starts at 1 because the first value is the integer user id, and asking for it as text would
    // throw. The values must stand in the order of the question marks, with the language last.
    for (std::size_t i = 1; i < due.params.size(); ++i) texts.push_back(std::get<std::string>(due.params[i].storage()));
    EXPECT_EQ(texts, (std::vector<std::string>{"%x%", "%x%", "2025-03-01", "ja"}));

    SqlBuild scope;
    // An empty book key is still a condition; a missing language adds none.
    push_language_book_filters(scope, std::nullopt, std::string());
    EXPECT_EQ(scope.sql, " AND book_key = ?");
}

TEST(WordRules, BatchPlan) {
    WordRow r = card(1);
    r.definition = "  ";
    r.remark = " old ";
    std::vector<std::pair<std::string, std::string>> pairs{{"definition", " new "}, {"remark", "old"}, {"phonetic", "p"}};
    // Without overwrite, only empty fields are filled. The definition holds just spaces and counts
    // as empty, so its old value is reported as missing. The remark has text and is left alone,
    // and the new value is trimmed.
    auto fill = plan_batch_word_changes(r, pairs, false);
    ASSERT_EQ(fill.size(), 2U);
    EXPECT_EQ(fill[0].field, "definition");
    EXPECT_EQ(fill[0].new_value, "new");
    EXPECT_FALSE(fill[0].old_value);
    EXPECT_EQ(fill[0].mode, "fill_empty");
    EXPECT_EQ(fill[1].field, "phonetic");

    // With overwrite on, the remark changes as well, and its old value is reported trimmed.
    pairs[1].second = "newer";
    auto over = plan_batch_word_changes(r, pairs, true);
    ASSERT_EQ(over.size(), 3U);
    EXPECT_EQ(over[1].field, "remark");
    EXPECT_EQ(over[1].old_value, "old");
    EXPECT_EQ(over[1].mode, "overwrite");
    // " old" equals the stored " old " once both are trimmed, so no change is planned for it.
    pairs[1].second = " old";
    EXPECT_EQ(plan_batch_word_changes(r, pairs, true).size(), 2U);
}

TEST(WordRules, GroupJson) {
    // The items arrive at positions 2, 0, 1 and must come out sorted by position. Unset texts are
    // written as null, not left out.
    std::vector<WordGroupItem> items{{1, 2, 30, "c", {}, {}, {}, {}}, {1, 0, 10, "a", "p", "d", {}, {}},
                                     {1, 1, 20, "b", {}, {}, {}, {}}};
    auto g = word_group_out(WordGroupId{1}, make_wall_time(2025, 3, 1, 8, 0, 0, microseconds(5)), items);
    EXPECT_EQ(record_text<record_style::sorted>(g),
              R"({"created_at":"2025-03-01T08:00:00","id":1,"items":[)"
              R"({"definition":"d","example":null,"example_translation":null,"phonetic":"p","position":0,"word":"a","word_id":10},)"
              R"({"definition":null,"example":null,"example_translation":null,"phonetic":null,"position":1,"word":"b","word_id":20},)"
              R"({"definition":null,"example":null,"example_translation":null,"phonetic":null,"position":2,"word":"c","word_id":30}]})");
}

}  // namespace
}  // namespace pagelark::services::wordbook
