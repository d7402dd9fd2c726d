/*
 * Runs tables of inputs through the recall scheduler, its date and statistics helpers, the answer
 * parser, the study streak and the vocabulary lookup. The rows sit in local arrays, and loops
 * compare the results with literal values, streaming the input so that a failure names its row.
 * The tests share no state. Many expected texts are exact error messages, so a change of wording
 * or of check order shows up here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "core/time.hpp"
#include "error.hpp"
#include "services/recall/recall.hpp"
#include "services/study/study_log.hpp"

namespace pagelark::services::recall {
namespace {

using namespace std::chrono;

constexpr year_month_day ymd(int y, unsigned m, unsigned d) { return year{y} / month{m} / day{d}; }

TEST(RecallRules, BoxMoves) {
    struct Case {
        std::int32_t box;
        std::string_view result;
        bool hint;
        // The braces read as box, interval, counted, lapses. A correct answer climbs one box and
        // stops at 5, so 7 also ends at 5; with a hint, box 3 stays at 3 with interval 1. A wrong
        // answer drops to box 0 and adds a lapse, while revealed and skipped keep the box
        // uncounted.
        BoxMove want;
    } cases[] = {
        {-1, "correct", false, {0, 0, true, 0}}, {0, "correct", false, {1, 1, true, 0}},
        {1, "correct", false, {2, 2, true, 0}},  {2, "correct", false, {3, 4, true, 0}},
        {3, "correct", false, {4, 9, true, 0}},  {4, "correct", false, {5, 30, true, 0}},
        {5, "correct", false, {5, 30, true, 0}}, {7, "correct", false, {5, 30, true, 0}},
        {3, "correct", true, {3, 1, true, 0}},   {5, "wrong", false, {0, 1, true, 1}},
        {-1, "wrong", true, {0, 1, true, 1}},    {2, "revealed", false, {2, 1, false, 0}},
        {4, "skipped", true, {4, 1, false, 0}},
    };
    for (const auto& c : cases) {
        auto m = move_recall_card(c.box, c.result, c.hint);
        EXPECT_EQ(m.box, c.want.box) << c.box << c.result;
        EXPECT_EQ(m.interval, c.want.interval) << c.box << c.result;
        EXPECT_EQ(m.counted, c.want.counted) << c.box << c.result;
        EXPECT_EQ(m.lapses, c.want.lapses) << c.box << c.result;
    }
}

TEST(RecallRules, DueDatesAndGaps) {
    EXPECT_EQ(date_plus_days_text(ymd(2024, 2, 28), 1), "2024-02-29");
    EXPECT_EQ(date_plus_days_text(ymd(2023, 2, 28), 1), "2023-03-01");
    EXPECT_EQ(date_plus_days_text(ymd(2024, 12, 31), 1), "2025-01-01");
    EXPECT_EQ(date_plus_days_text(ymd(2024, 1, 31), 30), "2024-03-01");
    EXPECT_EQ(date_plus_days_text(ymd(2024, 3, 31), -29), "2024-03-02");
    EXPECT_THROW(date_plus_days_text(ymd(9999, 12, 31), 1), AppError);

    auto now = make_wall_time(2024, 3, 10, 12, 0);
    auto t = [](int d, unsigned h, unsigned m) { return std::optional(make_wall_time(2024, 3, d, h, m)); };
    // Noon on the 8th to noon on the 10th is 2 whole days; starting a minute later leaves 47 h 59
    // min, so 1. The second time is used when the first is missing, and a start in the future
    // gives 0, not a negative.
    EXPECT_EQ(elapsed_days(t(8, 12, 0), t(1, 0, 0), now), 2);
    EXPECT_EQ(elapsed_days(t(8, 12, 1), t(1, 0, 0), now), 1);
    EXPECT_EQ(elapsed_days(std::nullopt, t(7, 0, 0), now), 3);
    EXPECT_EQ(elapsed_days(t(11, 0, 0), std::nullopt, now), 0);
    EXPECT_EQ(elapsed_days(std::nullopt, std::nullopt, now), 0);
}

TEST(RecallRules, WilsonAndRounding) {
    auto a = wilson_record(10, 7);
    EXPECT_EQ(a.value, 0.7);
    // For 7 of 10 the 95% Wilson interval has centre 0.6445 and half-width 0.2477, giving these
    // bounds at four decimals.
    EXPECT_EQ(a.lo, 0.3968);
    EXPECT_EQ(a.hi, 0.8922);
    EXPECT_FALSE(a.insufficient);
    auto none = wilson_record(0, 0);
    EXPECT_EQ(none.value, 0.0);
    EXPECT_TRUE(none.insufficient);
    // 2.675 is stored slightly below its decimal form, so it rounds down. 0.125 and 0.375 are
    // exact in binary, hence true ties, and go to the even digit.
    EXPECT_EQ(py_round(2.675, 2), 2.67);
    EXPECT_EQ(py_round(0.125, 2), 0.12);
    EXPECT_EQ(py_round(0.375, 2), 0.38);
    // The sign must survive rounding to zero; EXPECT_EQ could not show it, because -0.0 equals
    // 0.0.
    EXPECT_TRUE(std::signbit(py_round(-0.0004, 3)));
}

// The messages follow Python's strptime. In 2024-01-32 the day matches as 3 and the 2 is left
// over; in 2024-13-01 the month matches as 1 and no dash follows. A space may replace the day's
// leading zero, and text holding an apostrophe is shown in double quotes.
TEST(RecallRules, DayTexts) {
    struct Case {
        std::string text;
        std::string message;  // empty: a date
    } cases[] = {
        {"2024-01- 5", ""},
        {"2024-02-29", ""},
        {"2024/01/01", "day 必须是 YYYY-MM-DD"},
        {"2024-02-30", "day is out of range for month"},
        {"2024-13-01", "time data '2024-13-01' does not match format '%Y-%m-%d'"},
        {"2024-1'-01", "time data \"2024-1'-01\" does not match format '%Y-%m-%d'"},
        {"2024-01-32", "unconverted data remains: 2"},
        {"0000-01-01", "year 0 is out of range"},
    };
    for (const auto& c : cases) {
        auto r = parse_day_text(c.text);
        if (c.message.empty()) EXPECT_TRUE(std::holds_alternative<year_month_day>(r)) << c.text;
        else if (auto* m = std::get_if<std::string>(&r)) EXPECT_EQ(*m, c.message) << c.text;
        else ADD_FAILURE() << c.text;
    }
}

TEST(RecallRules, AnswerBody) {
    // Both stages add to the same issue list: the body is parsed, then its fields are read.
    // Without a document a default record comes back, so look at the issues before using the
    // result.
    auto read = [](std::string_view body, std::vector<Issue>& issues) {
        auto doc = RecallAnswerIn::read_document(body, issues);
        if (!doc) return RecallAnswerIn{};
        PyFields in = PyFields::body(*doc, issues);
        return RecallAnswerIn::read(in);
    };
    auto issues_of = [&](std::string_view body) {
        std::vector<Issue> issues;
        read(body, issues);
        return issues.empty() ? std::string("ok") : validation_error_text(issues);
    };
    // Issues come in field order: result, hint_used, day. The 2 in the json_invalid location is
    // the comma's offset in the body. A hint_used of 2 fails as bool_parsing but 0.5 as bool_type,
    // and the 18-character result is reported for its length alone.
    struct Case {
        std::string body;
        std::string want;
    } cases[] = {
        {"", R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {"[1]", R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}]})"},
        {"{}", R"({"detail":[{"type":"missing","loc":["body","result"],"msg":"Field required","input":{}},{"type":"missing","loc":["body","day"],"msg":"Field required","input":{}}]})"},
        {"{\n,", R"({"detail":[{"type":"json_invalid","loc":["body",2],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting property name enclosed in double quotes"}}]})"},
        {R"({"result":"maybe","hint_used":2,"day":"2024/01/01"})",
         R"({"detail":[{"type":"value_error","loc":["body","result"],"msg":"Value error, result 只能是 correct/wrong/revealed/skipped","input":"maybe","ctx":{"error":{}}},{"type":"bool_parsing","loc":["body","hint_used"],"msg":"Input should be a valid boolean, unable to interpret input","input":2},{"type":"value_error","loc":["body","day"],"msg":"Value error, day 必须是 YYYY-MM-DD","input":"2024/01/01","ctx":{"error":{}}}]})"},
        {R"({"result":"correct-correct-xx","hint_used":0.5,"day":null})",
         R"({"detail":[{"type":"string_too_long","loc":["body","result"],"msg":"String should have at most 16 characters","input":"correct-correct-xx","ctx":{"max_length":16}},{"type":"bool_type","loc":["body","hint_used"],"msg":"Input should be a valid boolean","input":0.5},{"type":"string_type","loc":["body","day"],"msg":"Input should be a valid string","input":null}]})"},
        {R"({"result":" Correct ","hint_used":"TRUE","day":"2024-01-01"})", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(issues_of(c.body), c.want) << c.body;
    std::vector<Issue> none;
    auto ok = read(R"({"result":" Correct ","hint_used":1.0,"day":"2024-01-01"})", none);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(ok.result, "correct");
    EXPECT_TRUE(ok.hint_used);
    EXPECT_EQ(ok.day, "2024-01-01");
}

TEST(StudyRules, DayAndStreak) {
    EXPECT_TRUE(study::parse_study_day("2024-02-29"));
    for (auto bad : {"2024-2-29", "2023-02-29", "2024-02-30", "2024/02/01", "2024-02-01 ", "0000-01-01"})
        EXPECT_FALSE(study::parse_study_day(bad)) << bad;
    // March 1 has a total of 0, so counting starts at February 29, takes the 28th and stops at the
    // missing 27th: 2. Once March 1 has a total, it joins the run and makes 3.
    std::map<std::string, std::int64_t, std::less<>> totals{
        {"2024-02-28", 10}, {"2024-02-29", 5}, {"2024-03-01", 0}, {"2024-02-26", 3}};
    EXPECT_EQ(study::study_streak(totals, ymd(2024, 3, 1)), 2);  // today empty: from yesterday
    totals["2024-03-01"] = 1;
    EXPECT_EQ(study::study_streak(totals, ymd(2024, 3, 1)), 3);
    EXPECT_EQ(study::study_streak({}, ymd(2024, 3, 1)), 0);
}

}  // namespace
}  // namespace pagelark::services::recall

#include "services/vocab/lookup.hpp"
#include "services/vocab/vocab.hpp"

namespace pagelark::services::vocab {
namespace {

// Order is part of the result, with the word itself first. running loses its ending, then gains an
// e, then has its double n reduced; bigger gets no such reduction, so big is not offered.
TEST(VocabLookup, LemmaCandidates) {
    struct Case {
        std::string word;
        std::vector<std::string> want;
    } cases[] = {
        {"studies", {"studies", "study", "studi", "studie"}}, {"studied", {"studied", "study", "studi", "studie"}},
        {"running", {"running", "runn", "runne", "run"}},     {"stopped", {"stopped", "stopp", "stoppe", "stop"}},
        {"making", {"making", "mak", "make"}},                 {"boxes", {"boxes", "box", "boxe"}},
        {"cats", {"cats", "cat"}},                             {"bigger", {"bigger", "bigg", "bigge"}},
        {"quickly", {"quickly", "quick"}},                     {"went", {"went", "go"}},
        {"was", {"was", "be"}},                                {"don't", {"don't", "don"}},
    };
    for (const auto& c : cases) EXPECT_EQ(lemma_candidates(c.word), c.want) << c.word;
}

TEST(VocabLookup, IndexAndWordLists) {
    // Rows are word, phonetic, definition. Go is trimmed and lowercased, and its first row wins
    // over the later duplicate. The blank definition, the short row and the bare string are
    // dropped, which leaves one entry per book. The language of B2 overrides the default en.
    auto index = index_word_book_file(
        R"([{"name":"B1","words":[[" Go ",12,"去"],["x",null,"  "],["two","t"],"bare",["go","g","later"]]},)"
        R"({"name":"B2","language":"ko","words":[["go",[1,2],"가다"]]}])",
        "en", {});
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 2u);
    EXPECT_EQ(index->at(index_key("en", "go")).definition, "去");
    EXPECT_EQ(index->at(index_key("en", "go")).phonetic, "12");
    EXPECT_EQ(index->at(index_key("ko", "go")).phonetic, "[1,2]");
    EXPECT_FALSE(index_word_book_file(R"([{"name":5}])", "en", {}));
    EXPECT_FALSE(index_word_book_file(R"([1])", "en", {}));

    EXPECT_EQ(split_word_list("a,,  b  ,c", ',', 2), (std::vector<std::string>{"a", "  b  "}));
    // These bytes are a full-width comma, which the ASCII separator does not match. The literal is
    // split because b would otherwise be read as another hex digit.
    EXPECT_EQ(split_word_list("a\xEF\xBC\x8C" "b", ',', 20).size(), 1u);
    // Trimming comes before the duplicate check, which is case-sensitive; long words are cut to 64
    // characters.
    EXPECT_EQ(normalise_words({"apple", " apple ", "", "Apple", std::string(70, 'x')}),
              (std::vector<std::string>{"apple", "Apple", std::string(64, 'x')}));
}

}  // namespace
}  // namespace pagelark::services::vocab
