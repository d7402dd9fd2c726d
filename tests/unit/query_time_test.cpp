/*
 * Checks the helpers for query strings, decimals, dates, the settable clock and disk usage, mostly
 * by tables of input and expected result. The time tests treat wall time as UTC+8 and move between
 * it and UTC through a Clock that they pin, advance and reset. The disk tests build real
 * directories with TempTree, which removes them when it goes out of scope, and compare the
 * summaries with sizes known in advance.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "core/clock.hpp"
#include "core/decimal.hpp"
#include "core/fs_usage.hpp"
#include "core/query.hpp"
#include "core/time.hpp"

namespace pagelark {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;

TEST(Query, DecodeUrlComponent) {
    // Malformed escapes stay as written, and scanning resumes right after the stray sign: in %%41
    // the first % is kept and %41 becomes A. Bytes that are not valid UTF-8 turn into U+FFFD, one
    // for the whole truncated sequence %E4%B8.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a+b%2Bc", "a b+c"},
        {"%zz", "%zz"},
        {"%E4%B8", "\xEF\xBF\xBD"},
        {"%e4%b8%ad", "中"},
        {"%E4%B8%AD", "中"},
        {"%%41", "%A"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"\xff" "a", "\xEF\xBF\xBD" "a"},
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_url_component(in), out) << in;
}

TEST(Query, PercentEncodeKeepsLettersDigitsAndTheAsciiOfKeep) {
    struct Case {
        std::string in;
        std::string keep;
        bool plus;
        std::string out;
    };
    // The keep set has limits: % is escaped even when listed, and so are non-ASCII characters such
    // as é. A space listed in keep wins over plus, so "a b" stays unchanged there. Input is taken
    // byte by byte, so \xff gives %FF and is not replaced as in decoding.
    const std::vector<Case> cases = {
        {"报告 2.pdf", "", false, "%E6%8A%A5%E5%91%8A%202%2Epdf"},
        {"a-b._~c/d", "-._~", false, "a-b._~c%2Fd"},
        {"a b/c", "-._~/", false, "a%20b/c"},
        {"a b+c", "-._~", true, "a+b%2Bc"},
        {"a b", "-._~ ", true, "a b"},
        {"é", "é", false, "%C3%A9"},
        {"100%", "%", false, "100%25"},
        {std::string("\0\xff", 2), "", false, "%00%FF"},
        {"", "", false, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.in, c.keep, c.plus), c.out) << c.in;
}

TEST(Query, ParsePairs) {
    struct Case {
        std::optional<std::string_view> in;
        QueryMap out;
    };
    // No query at all gives an empty map, but an empty query gives one pair of empty strings.
    // Pieces are split at & and at the first = before decoding, so k%3D=v%26 yields the key "k="
    // with the value "v&". With a repeated key the last value wins.
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {"", {{"", ""}}},
        {"a=1&a=2", {{"a", "2"}}},
        {"flag", {{"flag", ""}}},
        {"=x", {{"", "x"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"a=1&&b=2&", {{"a", "1"}, {"", ""}, {"b", "2"}}},
        {"a=1;b=2", {{"a", "1;b=2"}}},
        {"q=%E4%B8%AD+x&k%3D=v%26", {{"q", "中 x"}, {"k=", "v&"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_query_pairs(c.in), c.out) << c.in.value_or("<none>");
}

TEST(Decimal, OneSignThenDigitsInRange) {
    // The last accepted number is INT64_MAX; one more gives nullopt instead of wrapping. A sign
    // needs a digit after it, and trailing characters refuse the whole text.
    const std::vector<std::pair<std::string_view, std::optional<std::int64_t>>> cases = {
        {"0", 0},          {"+12", 12},        {"-12", -12},      {"9223372036854775807", INT64_MAX},
        {"", std::nullopt}, {"+", std::nullopt}, {"+-5", std::nullopt}, {"--5", std::nullopt},
        {"5 ", std::nullopt}, {"0x10", std::nullopt}, {"9223372036854775808", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal_i64(text), want) << text;

    // The unsigned form takes a plus sign and leading zeros but refuses a minus sign, so -1 cannot
    // wrap to a huge value.
    const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> unsigned_cases = {
        {"0", 0u},          {"+12", 12u},           {"007", 7u},           {"18446744073709551615", UINT64_MAX},
        {"", std::nullopt}, {"+", std::nullopt},    {"-1", std::nullopt},  {"++5", std::nullopt},
        {" 5", std::nullopt}, {"5-", std::nullopt}, {"1e3", std::nullopt}, {"18446744073709551616", std::nullopt},
    };
    for (const auto& [text, want] : unsigned_cases) EXPECT_EQ(parse_decimal_u64(text), want) << text;
}

TEST(Query, SingleFieldsAndTheirRefusals) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Unlike parse_query_pairs, this drops the empty piece between && yet keeps =x, whose name is
    // empty but which has a value.
    EXPECT_EQ(query_pairs_in_order("a=1&&b&=x&c=%41+b"), (Pairs{{"a", "1"}, {"b", ""}, {"", "x"}, {"c", "A b"}}));
    EXPECT_EQ(query_single_value("page=2&x=1", "page"), "2");
    // Names are compared after decoding: %65 is e, so pag%65 matches page.
    EXPECT_EQ(query_single_value("pag%65=3", "page"), "3");
    EXPECT_EQ(query_single_value("x=1", "page"), std::nullopt);
    try {
        // A repeat is refused even though both values agree.
        query_single_value("page=1&page=1", "page");
        FAIL() << "no error";
    } catch (const QueryStringError& e) {
        EXPECT_STREQ(e.what(), "duplicate field `page`");
    }

    // A row holds either a value or an error text, and the loop below relies on that to tell which
    // outcome is expected.
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> value;
        std::string_view error;
    };
    const std::vector<Case> ints = {
        {"42", 42, ""},
        {"+7", 7, ""},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
        {"007", 7, ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"+", std::nullopt, "invalid digit found in string"},
        {"-", std::nullopt, "invalid digit found in string"},
        {"+-5", std::nullopt, "invalid digit found in string"},
        {"1.5", std::nullopt, "invalid digit found in string"},
        {" 1", std::nullopt, "invalid digit found in string"},
        {"9223372036854775808", std::nullopt, "number too large to fit in target type"},
        {"-9223372036854775809", std::nullopt, "number too small to fit in target type"},
    };
    // Both wrong outcomes fail: a number returned for a refusal row differs from nullopt, and a
    // throw for a valid row trips the check that no value was expected.
    for (const auto& c : ints) {
        SCOPED_TRACE(std::string(c.text));
        try {
            auto v = parse_query_i64(c.text);
            EXPECT_EQ(std::optional<std::int64_t>(v), c.value);
        } catch (const QueryStringError& e) {
            EXPECT_FALSE(c.value);
            EXPECT_EQ(std::string_view(e.what()), c.error);
        }
    }
    EXPECT_TRUE(parse_query_bool("true"));
    EXPECT_FALSE(parse_query_bool("false"));
    EXPECT_THROW(parse_query_bool("1"), QueryStringError);
}

TEST(Time, FormatAndParseLoose) {
    auto wt = [](int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, microseconds f = {}) {
        return make_wall_time(y, mo, d, h, mi, s, f);
    };
    struct Case {
        const char* in;
        std::optional<WallTime> out;
    };
    // Text without a zone is taken as UTC+8 wall time as it stands; text with a zone is converted.
    // So 02:00 at -08:00 is 10:00 UTC and becomes 18:00, and 20:00Z on 31 December lands at 04:00
    // in the next year. Fraction digits past the sixth are cut, not rounded: .1234567 gives 123456
    // microseconds.
    const std::vector<Case> cases = {
        {"  2024-05-01 18:30:05 \n", wt(2024, 5, 1, 18, 30, 5)},
        {"2024-05-01T18:30:05.250", wt(2024, 5, 1, 18, 30, 5, milliseconds(250))},
        {"2024-05-01T18:30:05.1234567", wt(2024, 5, 1, 18, 30, 5, microseconds(123456))},
        {"2024-05-01T10:00:00Z", wt(2024, 5, 1, 18, 0, 0)},
        {"2024-05-01t10:00:00z", wt(2024, 5, 1, 18, 0, 0)},
        {"2024-05-01 10:00:00+08:00", wt(2024, 5, 1, 10, 0, 0)},
        {"2024-05-01T02:00:00-08:00", wt(2024, 5, 1, 18, 0, 0)},
        {"2024-12-31T20:00:00.5Z", wt(2025, 1, 1, 4, 0, 0, milliseconds(500))},
        {"\xE3\x80\x80" "2024-05-01T01:02:03", wt(2024, 5, 1, 1, 2, 3)},
        {"2024-05-01", std::nullopt},
        {"2024-05-01T18:30", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"2024-05-01T18:30:05 x", std::nullopt},
        {"2024-05-01T18:30:05+0800", std::nullopt},
        {"2024-05-01T18:30:05+08:00x", std::nullopt},
        {"2024-05-01t18:30:05", std::nullopt},  // lower-case t only with a zone
        {"2024-05-01T18:30:05.", std::nullopt},
        {"2024-02-30T00:00:00", std::nullopt},
        {"2024-05-01T24:00:00", std::nullopt},
        {"24-05-01T18:30:05", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_datetime_loose(c.in);
        EXPECT_EQ(got.has_value(), c.out.has_value()) << c.in;
        // The presence check above does not stop the test, so both sides are tested again before
        // being dereferenced.
        if (got && c.out) {
            EXPECT_EQ(*got, *c.out) << c.in << " -> " << format_datetime(*got);
        }
    }
    // The fraction is one microsecond short of the next second, which shows that the formatters
    // cut it off instead of rounding 09 up to 10.
    auto t = wt(2024, 5, 1, 8, 3, 9, microseconds(999999));
    EXPECT_EQ(format_datetime(t), "2024-05-01T08:03:09");
    EXPECT_EQ(format_date(t), "2024-05-01");
    EXPECT_EQ(format_file_stamp(t), "20240501-080309");
    EXPECT_EQ(format_datetime(wt(999, 1, 2, 3, 4, 5)), "0999-01-02T03:04:05");
}

TEST(Time, ExactDateAndDateTime) {
    struct Case {
        const char* in;
        int min_year;
        std::optional<year_month_day> out;
    };
    // min_year is an inclusive lower bound: year 0 passes with 0 and is refused with 1. Nothing is
    // trimmed, and month and day need both digits.
    const std::vector<Case> cases = {
        {"2024-02-29", 0, 2024y / February / 29},
        {"0000-01-01", 0, year(0) / January / 1},
        {"0000-01-01", 1, std::nullopt},
        {"0001-01-01", 1, 1y / January / 1},
        {"2023-02-29", 0, std::nullopt},
        {"2024-13-01", 0, std::nullopt},
        {"2024-1-01", 0, std::nullopt},
        {"2024-01-01 ", 0, std::nullopt},
        {" 2024-01-01", 0, std::nullopt},
        {"2024/01/01", 0, std::nullopt},
        {"2024-01-0x", 0, std::nullopt},
        {"202\xd9-01-01", 0, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_date_exact(c.in, c.min_year), c.out) << c.in << " " << c.min_year;

    EXPECT_EQ(parse_datetime_exact("2024-05-01T18:30:05"), make_wall_time(2024, 5, 1, 18, 30, 5));
    EXPECT_EQ(parse_datetime_exact("0000-01-01T00:00:00"), make_wall_time(0, 1, 1));
    // The first two texts are ones the loose parser accepts; here the separator must be T and no
    // zone may follow.
    for (const char* bad : {"2024-05-01 18:30:05", "2024-05-01T18:30:05Z", "2024-05-01T24:00:00", "2024-05-01T18:60:00",
                            "2024-02-30T00:00:00", "2024-05-01T18:30", "2024-05-01T1a:30:05", ""})
        EXPECT_FALSE(parse_datetime_exact(bad)) << bad;
}

TEST(Time, ClockIsSettableAndCstIsUtcPlusEight) {
    Clock clock;
    auto before = system_clock::now();
    auto now = clock.now_utc();
    EXPECT_GE(now, before - seconds(1));

    // 16:30 UTC is already the next day at +08:00.
    clock.pin(sys_days(year(2024) / 5 / 1) + hours(16) + minutes(30) + microseconds(42));
    EXPECT_EQ(today_cst_string(clock), "2024-05-02");
    EXPECT_EQ(format_datetime(now_cst(clock)), "2024-05-02T00:30:00");
    // The 42 pinned microseconds must survive the shift to UTC+8; now_cst_secs is the variant that
    // drops them.
    EXPECT_EQ((now_cst(clock) - floor<seconds>(now_cst(clock))).count(), 42);
    EXPECT_EQ(now_cst_secs(clock), floor<seconds>(now_cst(clock)));
    EXPECT_EQ(cst_to_utc(now_cst(clock)), clock.now_utc());

    // One hour back is 15:30 UTC, or 23:30 at UTC+8, so the local date falls back to 1 May. The
    // 365 days added next contain no leap day, hence the same date in 2025.
    clock.advance(hours(-1));
    EXPECT_EQ(today_cst_string(clock), "2024-05-01");
    clock.advance(hours(24 * 365));
    EXPECT_EQ(today_cst_string(clock), "2025-05-01");
    clock.reset();
    EXPECT_LT(abs(duration_cast<seconds>(clock.now_utc() - system_clock::now()).count()), 5);
}

// Owns a fresh directory under the system's temporary path. The process id and a random number in
// the name keep concurrent runs apart.
class TempTree {
public:
    TempTree() {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("plk-usage-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(root_);
    }
    ~TempTree() {
        // The error_code overload reports failure without a filesystem exception, which would end
        // the process if it left a destructor.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void file(const fs::path& rel, std::size_t bytes) const {
        fs::create_directories((root_ / rel).parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file has its full size before anything measures it.
        std::ofstream(root_ / rel, std::ios::binary) << std::string(bytes, 'x');
    }
    const fs::path& root() const { return root_; }

private:
    fs::path root_;
};

TEST(DirUsage, BucketsByFirstLevelName) {
    TempTree t;
    t.file("top.txt", 5);
    for (int i = 0; i < 12; ++i) t.file(std::string("d").append(std::to_string(i)).append("/sub/f.bin"), 100 + static_cast<std::size_t>(i));
    t.file("d11/g.bin", 1000);
    TempTree big;
    big.file("huge.bin", 50000);
    // Both links lead to the 50000 bytes in the other tree. Following either would break the
    // totals below and put a wrong name on top.
    fs::create_directory_symlink(big.root(), t.root() / "link");
    fs::create_symlink(big.root() / "huge.bin", t.root() / "d0" / "filelink");

    auto s = summarize_dir_usage(t.root());
    // One file at the top, twelve in d0 to d11, and g.bin make 14. The sizes 100 to 111 add up to
    // 1200 + 66.
    EXPECT_EQ(s.file_count, 14u);
    EXPECT_EQ(s.total_bytes, 5u + 1000u + (100u * 12 + 66u));
    // There are thirteen buckets, twelve directories and one for files directly in the root, but
    // eight are returned, largest first. d11 holds 111 + 1000 = 1111 bytes, d10 follows with 110,
    // and the root's 5 bytes fall off the end.
    ASSERT_EQ(s.top_entries.size(), 8u);
    EXPECT_EQ(s.top_entries[0], (std::pair<std::string, std::uint64_t>("d11", 1111)));
    EXPECT_EQ(s.top_entries[1].first, "d10");
    for (const auto& e : s.top_entries) EXPECT_NE(e.first, "(根目录)");

    TempTree flat;
    flat.file("a", 3);
    auto f = summarize_dir_usage(flat.root());
    ASSERT_EQ(f.top_entries.size(), 1u);
    EXPECT_EQ(f.top_entries[0], (std::pair<std::string, std::uint64_t>("(根目录)", 3)));

    // A missing root, or one that is a regular file, gives an empty summary instead of an
    // exception.
    auto missing = summarize_dir_usage(t.root() / "nope");
    EXPECT_TRUE(missing.top_entries.empty());
    EXPECT_EQ(missing.total_bytes, 0u);
    auto file_root = summarize_dir_usage(t.root() / "top.txt");
    EXPECT_EQ(file_root.file_count, 0u);
}

TEST(DiskSpace, UsesTheParentOfAMissingPath) {
    TempTree t;
    auto here = disk_space_for_path(t.root());
    EXPECT_GT(here.total_bytes, 0u);
    auto missing = disk_space_for_path(t.root() / "not-yet");
    // Total size is compared because it belongs to the filesystem; free space can change between
    // the two calls.
    EXPECT_EQ(missing.total_bytes, here.total_bytes);
    auto gone = disk_space_for_path(t.root() / "a" / "b" / "c");  // only one level is tried
    EXPECT_EQ(gone.total_bytes, 0u);
    EXPECT_EQ(gone.free_bytes, 0u);
}

}  // namespace
}  // namespace pagelark
