/*
 * Checks the wordbook's forecast, backlog plan, dates, Python-like number handling, CSV and book
 * files without a database. Most tests run a table of inputs through one function and compare
 * exact results, since the output is meant to agree to the digit or byte. Dates are passed in as
 * arguments, so no result depends on the clock. The CSV tests feed the writer's output back to the
 * reader, which ties the two formats together.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cmath>
#include <string>

#include "error.hpp"
#include "services/wordbook/word_books.hpp"
#include "services/wordbook/word_csv.hpp"
#include "services/wordbook/word_edits.hpp"
#include "services/wordbook/word_plans.hpp"

namespace pagelark::services::wordbook {
namespace {

using namespace std::chrono;

// Does no validity check; the tables rely on the caller giving real dates.
constexpr year_month_day ymd(int y, unsigned m, unsigned d) { return year{y} / month{m} / day{d}; }

std::vector<std::int64_t> totals(const std::vector<ForecastDay>& days) {
    std::vector<std::int64_t> out;
    for (const auto& d : days) out.push_back(d.total);
    return out;
}

TEST(WordForecast, NewCardsComeBackEveryDay) {
    // 30 new cards at 20 a day: the first forecast day is tomorrow, with 20 new. On the second
    // those 20 return and the last 10 are added, making 30. From the third day on, the 30 come
    // back daily.
    auto days = simulate_word_forecast({}, 30, 20, ymd(2024, 1, 1));
    ASSERT_EQ(days.size(), 7u);
    EXPECT_EQ(days[0], (ForecastDay{"2024-01-02", 0, 20, 20}));
    EXPECT_EQ(days[1], (ForecastDay{"2024-01-03", 20, 10, 30}));
    for (int i = 2; i < 7; ++i) EXPECT_EQ(days[i].scheduled, 30) << i;
    EXPECT_EQ(days[6].day, "2024-01-08");

    std::vector<std::int64_t> fresh;
    for (const auto& d : simulate_word_forecast({}, 250, 100, ymd(2024, 1, 1))) fresh.push_back(d.new_cards);
    EXPECT_EQ(fresh, (std::vector<std::int64_t>{100, 100, 50, 0, 0, 0, 0}));
    // With nothing to learn or review there are still seven days, each with a total of 0.
    EXPECT_EQ(totals(simulate_word_forecast({}, 0, 20, ymd(2024, 1, 1))), std::vector<std::int64_t>(7, 0));
}

TEST(WordForecast, IntervalsDecideReturns) {
    // Five cards are due on 4 January, three days ahead, so they land at index 2, because index 0
    // is tomorrow. An interval of 3 brings them back at index 5; with 5 the next return would be
    // index 7, past the window. A null or 0 interval behaves as 1.
    struct Case {
        std::optional<std::int32_t> interval;
        std::vector<std::int64_t> scheduled;
    } cases[] = {
        {std::nullopt, {0, 0, 5, 5, 5, 5, 5}}, {0, {0, 0, 5, 5, 5, 5, 5}}, {1, {0, 0, 5, 5, 5, 5, 5}},
        {3, {0, 0, 5, 0, 0, 5, 0}},            {5, {0, 0, 5, 0, 0, 0, 0}},
    };
    auto today = ymd(2024, 1, 1);
    for (const auto& c : cases) {
        auto slot = forecast_slot(ymd(2024, 1, 4), c.interval, today);
        // Stops the test here, because the slot is dereferenced below.
        ASSERT_TRUE(slot);
        ForecastQueue q;
        // The queue is keyed by days ahead; an entry pairs the slot's second value with a number
        // of cards, here 5.
        q[slot->first].emplace_back(slot->second, 5);
        std::vector<std::int64_t> got;
        for (const auto& d : simulate_word_forecast(q, 0, 20, today)) got.push_back(d.scheduled);
        EXPECT_EQ(got, c.scheduled) << (c.interval ? *c.interval : -1);
    }
    // Cards due today have no slot, and neither do cards due eight days ahead.
    EXPECT_FALSE(forecast_slot(ymd(2024, 1, 1), 3, today));
    EXPECT_FALSE(forecast_slot(ymd(2024, 1, 9), 3, today));
    // Calendar turns: month end, year end, 29 February.
    EXPECT_EQ(forecast_slot(ymd(2024, 3, 1), 1, ymd(2024, 2, 28))->first, 2);
    // The slot's first value counts calendar days, so 31 December to 2 January is 2.
    EXPECT_EQ(forecast_slot(ymd(2025, 1, 2), 1, ymd(2024, 12, 31))->first, 2);
    // Index 1 is two days after today, which reaches the leap day here and the new year in the
    // next check.
    EXPECT_EQ(simulate_word_forecast({}, 0, 1, ymd(2024, 2, 27))[1].day, "2024-02-29");
    EXPECT_EQ(simulate_word_forecast({}, 0, 1, ymd(2023, 12, 30))[1].day, "2024-01-01");
}

TEST(WordRecovery, TodayShareAndPlan) {
    // Due cards use up the time before new ones do. Ten minutes allow 75 cards, so 100 due leave
    // no room for new; five minutes allow 37. With 25 introduced against a limit of 20 the
    // remainder stops at 0. In the last row 240 minutes are plenty, so the 10 due cards and the 15
    // new ones left both fit.
    struct Case {
        std::int64_t due_total, new_total, introduced, minutes, new_limit;
        TodayShare want;
    } cases[] = {
        {100, 50, 0, 10, 20, {20, 75, 0}},
        {37, 50, 0, 5, 20, {20, 37, 0}},
        {0, 50, 25, 10, 20, {0, 0, 0}},
        {10, 50, 5, 240, 20, {15, 10, 15}},
    };
    for (const auto& c : cases) {
        auto s = today_share(c.due_total, c.new_total, c.introduced, c.minutes, c.new_limit);
        EXPECT_EQ(s.new_remaining, c.want.new_remaining);
        EXPECT_EQ(s.today_due, c.want.today_due);
        EXPECT_EQ(s.today_new, c.want.today_new);
    }
    // The plan starts tomorrow. The first day takes the 25 due cards and 20 of the 30 new, the
    // second the 10 left over.
    auto plan = plan_backlog_days(25, 30, 600, 20, ymd(2024, 12, 31));
    ASSERT_EQ(plan.days.size(), 2u);
    EXPECT_EQ(plan.days[0], (PlanDay{"2025-01-01", 25, 20}));
    EXPECT_EQ(plan.days[1], (PlanDay{"2025-01-02", 0, 10}));
    EXPECT_EQ(plan.est_days, 2);
    EXPECT_EQ(plan_backlog_days(0, 0, 600, 20, ymd(2024, 1, 1)).est_days, 0);
    // A budget of 300 allows 37 cards a day, as five minutes do in the table above, so 10000 cards
    // need far more than 60 days. The list stops at 60 and -1 marks a backlog that does not finish
    // within it.
    auto long_plan = plan_backlog_days(10000, 0, 300, 20, ymd(2024, 1, 1));
    EXPECT_EQ(long_plan.days.size(), 60u);
    EXPECT_EQ(long_plan.est_days, -1);
    // 37 * 60 cards are cleared exactly on the last day listed, so the estimate is 60 and not -1.
    EXPECT_EQ(plan_backlog_days(37 * 60, 0, 300, 20, ymd(2024, 1, 1)).est_days, 60);
}

TEST(WordResume, StatesAndOverdueDays) {
    // A card never reviewed is "not_learned" even when its due date has passed. Overdue days
    // follow the calendar: 28 February to 1 March is 2 days in 2024 and 1 in 2023.
    struct Case {
        std::string due;
        bool reviewed;
        std::string today;
        std::string_view state;
        std::int64_t days;
    } cases[] = {
        {"2024-03-01", false, "2024-03-05", "not_learned", 0},
        {"2024-03-04", true, "2024-03-05", "overdue", 1},
        {"2024-02-28", true, "2024-03-01", "overdue", 2},
        {"2023-02-28", true, "2023-03-01", "overdue", 1},
        {"2023-12-31", true, "2024-01-01", "overdue", 1},
        {"2024-03-05", true, "2024-03-05", "today", 0},
        {"2024-03-06", true, "2024-03-05", "future", 0},
    };
    for (const auto& c : cases) {
        auto s = classify_resume(c.due, c.reviewed, c.today);
        EXPECT_EQ(s.state, c.state) << c.due;
        EXPECT_EQ(s.overdue_days, c.days) << c.due;
    }
    // Month 00 raises an error and is not sorted into some state.
    EXPECT_THROW(classify_resume("2024-00-01", true, "2024-03-05"), AppError);
}

TEST(WordDates, LenientYmd) {
    // The month and day may have one digit, and the day may be padded with a space, but the year
    // needs four digits and the whole text must be used, so a trailing space fails. The date must
    // also exist: 29 February passes for 2024 and not for 2023.
    struct Case {
        std::string text;
        std::optional<year_month_day> want;
    } cases[] = {
        {"2024-1-5", ymd(2024, 1, 5)},   {"2024-01-05", ymd(2024, 1, 5)}, {"2024-01-5", ymd(2024, 1, 5)},
        {"2024-01- 5", ymd(2024, 1, 5)}, {"2024-10-5", ymd(2024, 10, 5)}, {"2024-02-29", ymd(2024, 2, 29)},
        {"2024-13-01", {}},              {"2024-02-30", {}},              {"0000-01-01", {}},
        {"24-01-05", {}},                {"2024/01/05", {}},              {"2024-01-05 ", {}},
        {"2024-01-123", {}},             {"2023-02-29", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ymd_date(c.text), c.want) << c.text;
}

TEST(WordRounding, FloatsAsPython) {
    // 2.675 is stored slightly below its decimal value, so it rounds to 2.67. 0.125 and 0.375 are
    // exact ties and go to the even digit, 0.12 and 0.38. The long 2.3599... is the float 2.36
    // widened to double, and 1e300 has to pass through without overflow.
    struct Case {
        double x;
        int n;
        double want;
    } cases[] = {{2.675, 2, 2.67}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {-0.125, 2, -0.12},
                 {2.3599998950958252, 3, 2.36}, {2.0 / 3.0, 4, 0.6667}, {1e300, 3, 1e300}};
    for (const auto& c : cases) EXPECT_EQ(round_float_py(c.x, c.n), c.want) << c.x;
    // The result is negative zero. Since -0.0 == 0.0, an equality check could not see a lost sign.
    EXPECT_TRUE(std::signbit(round_float_py(-0.0001, 2)));

    // An underscore is accepted between two digits and nowhere else, so "1__0", "_1" and "1_.0"
    // fail. Outer spaces are not trimmed here.
    struct Parse {
        std::string text;
        std::optional<double> want;
    } parses[] = {{"1_000.25", 1000.25}, {"5.", 5.0},  {".5", 0.5},    {"1e3", 1000.0}, {"-1E-2", -0.01},
                  {"+inf", HUGE_VAL},    {".", {}},    {"1__0", {}},   {"_1", {}},      {"1_.0", {}},
                  {" 1", {}},            {"abc", {}},  {"1e", {}},     {"Infinity", HUGE_VAL}};
    for (const auto& c : parses) EXPECT_EQ(parse_float_py(c.text), c.want) << c.text;
    // NaN is unequal to itself, so it cannot be a row of the table above.
    EXPECT_TRUE(std::isnan(*parse_float_py("NaN")));
}

TEST(WordsCsv, WriterQuotesAndDefaults) {
    std::vector<WordExportRow> rows(2);
    rows[0].word = "a,b";
    rows[0].definition = "say \"hi\"\nthere";
    rows[0].source = "manual";
    rows[0].easiness = 2.36f;
    rows[0].interval = 3;
    rows[0].due = "2024-01-05";
    rows[1].word = "plain";
    rows[1].source = "book";
    // Fields holding a comma, quote or line break are quoted, with inner quotes doubled; "plain"
    // stays bare. The float 2.36 is written as 2.36, not in its widened form. The second row has
    // no due date and takes the one passed in.
    EXPECT_EQ(write_words_csv(rows, "2024-02-01"),
              "word,phonetic,definition,example,example_translation,source,easiness,interval,repetitions,due,lapses\r\n"
              "\"a,b\",,\"say \"\"hi\"\"\nthere\",,,manual,2.36,3,0,2024-01-05,0\r\n"
              "plain,,,,,book,2.5,0,0,2024-02-01,0\r\n");
    EXPECT_EQ(write_words_csv({}, "2024-02-01"), words_csv_header());
}

TEST(WordsCsv, ReaderRoundTripAndHeaders) {
    std::vector<WordExportRow> rows(1);
    rows[0].word = "apple";
    rows[0].phonetic = "/ˈæp.əl/";
    rows[0].definition = "苹果, fruit";
    rows[0].source = "a-very-long-source-name";
    rows[0].easiness = 2.0f;
    rows[0].interval = 4;
    rows[0].repetitions = 2;
    rows[0].lapses = 1;
    rows[0].due = "2024-3-9";
    // The byte order mark must be skipped, or the first column would not be recognised as "word".
    // The file has no language column, so "ko" comes from the argument.
    auto csv = parse_words_csv("\xEF\xBB\xBF" + write_words_csv(rows, "2024-01-01"), "ko");
    ASSERT_EQ(csv.rows.size(), 1u);
    EXPECT_EQ(csv.rows[0].word, "apple");
    EXPECT_EQ(csv.rows[0].language, "ko");
    EXPECT_EQ(csv.rows[0].definition, "苹果, fruit");
    ASSERT_TRUE(csv.extras[0]);
    // The source is cut to 16 characters.
    EXPECT_EQ(csv.extras[0]->source, "a-very-long-sour");
    EXPECT_EQ(csv.extras[0]->easiness, 2.0);
    EXPECT_EQ(csv.extras[0]->interval, 4);
    EXPECT_EQ(csv.extras[0]->repetitions, 2);
    EXPECT_EQ(csv.extras[0]->lapses, 1);
    // Stored as a comparable date text.
    EXPECT_EQ(csv.extras[0]->due, "2024-03-09");

    // The header is recognised in any letter case. Without scheduling columns the fields are read
    // by position and no extras are made. The blank line and the row of blank fields are dropped,
    // leaving bee and cat.
    auto loose = parse_words_csv("Word,definition,phonetic\nbee,b1,b2\n\n , ,\ncat\n", "en");
    ASSERT_EQ(loose.rows.size(), 2u);
    EXPECT_EQ(loose.rows[0].phonetic, "b1");  // positions, not header names
    EXPECT_FALSE(loose.extras[0]);
    EXPECT_FALSE(loose.rows[1].phonetic);

    // Row a is forced into range: easiness 3 becomes 2.8, 7.9 is cut to 7, -5 becomes 0 and 1e30
    // stops at the 64-bit maximum. The numbers are read in order, and the first unreadable one
    // drops itself and those after it: "abc" in row b also loses the interval of 5, and "x" in row
    // c loses the lapses of 4. The due date is read apart from them, so row b keeps its own.
    auto odd = parse_words_csv("word,easiness,interval,repetitions,lapses,due\n"
                               "a,3,7.9,-5,1e30,2024-02-30\n"
                               "b,abc,5,5,5,2024-1-5\n"
                               "c,nan,1_000,x,4,bad\n",
                               "en");
    ASSERT_EQ(odd.rows.size(), 3u);
    EXPECT_EQ(odd.extras[0]->easiness, 2.8);
    EXPECT_EQ(odd.extras[0]->interval, 7);
    EXPECT_EQ(odd.extras[0]->repetitions, 0);
    EXPECT_EQ(odd.extras[0]->lapses, INT64_MAX);
    EXPECT_FALSE(odd.extras[0]->due);
    EXPECT_FALSE(odd.extras[1]->easiness);
    EXPECT_FALSE(odd.extras[1]->interval);
    EXPECT_EQ(odd.extras[1]->due, "2024-01-05");
    EXPECT_EQ(odd.extras[2]->easiness, 2.8);
    EXPECT_EQ(odd.extras[2]->interval, 1000);
    EXPECT_FALSE(odd.extras[2]->repetitions);
    EXPECT_FALSE(odd.extras[2]->lapses);
}

TEST(WordsCsv, Tokenizer) {
    auto words = [](std::string_view text) {
        std::vector<std::string> out;
        for (const auto& r : parse_words_csv(text, "en").rows) out.push_back(r.word);
        return out;
    };
    // A quote opens a quoted field only at the field's start; in ab"c it is plain text. Text after
    // a closing quote is joined on, and an unclosed quote runs to the end of the input. A NUL ends
    // a line, so those rows need an explicit length to keep it in the string. In the last row
    // "word" is still taken as the header after blank lines, so no words remain.
    struct Case {
        std::string text;
        std::vector<std::string> want;
    } cases[] = {
        {"a\r\nb\r\n", {"a", "b"}},
        {"\"x,\"\"y\"\"\nz\",1\nnext\n", {"x,\"y\"\nz", "next"}},
        {"ab\"c\n", {"ab\"c"}},
        {"\"ab\"c\n", {"abc"}},
        {"\"open\nrest", {"open\nrest"}},
        {std::string("a\0b\n", 4), {"a", "b"}},
        {std::string("\0a\n", 3), {"a"}},
        {"end\r", {"end"}},
        {"", {}},
        {"\xEF\xBB\xBF\n\nword\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(words(c.text), c.want) << c.text;

    // Passes only if an AppError with exactly this text is thrown; a normal return is reported by
    // ADD_FAILURE.
    auto fails = [](std::string_view text, std::string_view message) {
        try {
            parse_words_csv(text, "en");
            ADD_FAILURE() << text;
        } catch (const AppError& e) {
            EXPECT_EQ(e.text(), message) << text;
        }
    };
    // A lone carriage return followed by more text is an error, though one at the very end of the
    // input, as in "end\r" above, is accepted.
    fails("a\rb\n", "new-line character seen in unquoted field - do you need to open the file in universal-newline mode?");
    // Infinity fails the whole file, unlike 1e30, which is merely capped.
    fails("word,interval\nx,inf\n", "cannot convert float infinity to integer");
    fails("word,phonetic,definition,example,example_translation,source\napple,,苹果,,,\n", "list index out of range");
    // 129 characters is one over the limit, and the message names the row and column.
    fails("a\nb\nc," + std::string(129, 'p') + "\n", "CSV 第 3 行的 phonetic 超出长度上限 128（WordCreate 校验失败）");
    // A broken line after the 500th row still fails the file.
    std::string many;
    for (int i = 0; i < 600; ++i) many += "w" + std::to_string(i) + "\n";
    // Rows past the 500th are left out without an error.
    EXPECT_EQ(parse_words_csv(many, "en").rows.size(), 500u);
    fails(many + "x\ry\n", "new-line character seen in unquoted field - do you need to open the file in universal-newline mode?");
    // A word that is too long is cut to 64 characters, where a long phonetic is refused.
    EXPECT_EQ(words(std::string(70, 'a') + "\n")[0].size(), 64u);
}

TEST(WordBookFiles, ParseAndWrite) {
    // The bare 3 is not an object and is skipped, so three books remain. An empty or absent
    // language takes the argument "ko", and "EN" keeps its case. A words value that is not a list
    // gives an empty one.
    auto books = parse_word_book_file(
        R"([{"key":"k1","name":"N","words":[["Apple","/a/","苹果"],["only"],{"z":1,"a":2.50},"bare"]},3,)"
        R"({"language":"","words":7},{"language":"EN","key":"k1"}])",
        "ko");
    ASSERT_TRUE(books);
    ASSERT_EQ(books->size(), 3u);
    EXPECT_EQ((*books)[0].language, "ko");
    EXPECT_EQ((*books)[0].words.size(), 4u);
    EXPECT_EQ((*books)[0].lower_words[0], "apple");
    EXPECT_EQ((*books)[1].language, "ko");
    EXPECT_TRUE((*books)[1].words.empty());
    EXPECT_EQ((*books)[2].language, "EN");
    // Two books share the key k1 and the first wins. The result points into the vector, so the
    // vector must outlive it.
    EXPECT_EQ(find_word_book(*books, "k1"), &(*books)[0]);
    // Entries that are not lists, here the object and "bare", are kept in the book but not offered
    // for learning. The second argument holds lower-case words to leave out, so "apple" removes
    // "Apple".
    EXPECT_EQ(next_word_batch((*books)[0], {}), (std::vector<std::string>{"Apple", "only"}));
    EXPECT_EQ(next_word_batch((*books)[0], {"apple"}), (std::vector<std::string>{"only"}));

    std::string out;
    write_wordbook_json_value((*books)[0].words[2], out);
    // Keys come out sorted, and 2.50 loses its trailing zero.
    EXPECT_EQ(out, R"({"a":2.5,"z":1})");
    out.clear();
    // Numbers written with an exponent or a point stay floats, so 1E3 becomes 1000.0, and the
    // largest unsigned 64-bit integer keeps every digit. The writer appends, which is why the
    // buffer is cleared between checks.
    write_wordbook_json_value(boost::json::parse(R"([1E3,1e16,0.00001,18446744073709551615,-5,null,true])"), out);
    EXPECT_EQ(out, "[1000.0,1e+16,1e-05,18446744073709551615,-5,null,true]");
    out.clear();
    write_wordbook_json_string(std::string("a\"\\/\x1f\x7f\b\t\n\f\r", 11), out);
    EXPECT_EQ(out, "\"a\\\"\\\\/\\u001f\x7f\\b\\t\\n\\f\\r\"");
    // Characters that would break a quoted header value turn into underscores, while spaces and
    // Chinese text stay.
    EXPECT_EQ(header_safe_file_name("a\"b\\c\nd 词"), "a_b_c_d 词");

    // The top level must be a list with nothing before or after it, not even a byte order mark.
    for (auto bad : {"{}", "\xEF\xBB\xBF[]", "[{\"key\":", "[] x", "[NaN]"}) EXPECT_FALSE(parse_word_book_file(bad, "en")) << bad;
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 127 nested lists still parse; one more is refused.
    EXPECT_TRUE(parse_word_book_file(nested(127), "en"));
    EXPECT_FALSE(parse_word_book_file(nested(128), "en"));
}

TEST(WordEdits, AiFieldNames) {
    // Repeated names collapse to one, and an unknown name is dropped. An empty list gives no value
    // at all, not an empty text.
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> want;
    } cases[] = {{{"phonetic"}, "phonetic"},
                 {{"definition", "definition"}, "definition"},
                 {{"example", "other", "phonetic", "example"}, "example,phonetic"},
                 {{}, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(join_ai_field_names(c.names), c.want);
}

}  // namespace
}  // namespace pagelark::services::wordbook
