/*
 * Holds record_text to the bytes of the other JSON writers: py_json_text over to_py,
 * json::write_sorted over to_json, and IndentedJson for the backup package. The structs are
 * registered with PAGELARK_RECORD, and further macros switch on camelCase keys, defaulted fields
 * or the leaving out of empty members. Test rows fill the structs by position, so a struct's
 * members, its macro list and its rows have to change together. One test also reads a body through
 * decode_json_body, to show that the same keys apply to input.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>

#include "core/json.hpp"
#include "core/record.hpp"
#include "core/record_json.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "extractors/json_body.hpp"
#include "services/backup/package_json.hpp"

namespace pagelark {
namespace {

// The members are declared against alphabetical order, so the two key orders can be told apart: py
// writes zed first, sorted writes a_name first.
struct Leaf {
    std::int32_t zed = 0;
    std::string a_name;
};
PAGELARK_RECORD(Leaf, zed, a_name)

struct Every {
    bool flag = false;
    std::int64_t low = 0;
    std::uint64_t high = 0;
    std::int16_t small = 0;
    double ratio = 0;
    float single = 0;
    std::string text;
    std::optional<std::string> maybe;
    std::optional<WallTime> when;
    std::vector<Leaf> leaves;
    std::optional<Leaf> one;
    std::vector<std::optional<std::int64_t>> holes;
    std::vector<std::vector<double>> grid;
    bool default_ = false;
};
// The py styles write the keys in the order of this list, while the sorted style orders them by
// name.
PAGELARK_RECORD(Every, flag, low, high, small, ratio, single, text, maybe, when, leaves, one, holes, grid, default_)

const WallTime kWhen = make_wall_time(2024, 3, 9, 7, 5, 1, std::chrono::microseconds(123456));

// Rows are positional: a member added in the middle of Every shifts the values after it. An empty
// string in `maybe` and a nullopt are separate cases, since one is written as a string and the
// other as null.
std::vector<Every> every_cases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    return {
        {},
        {true, INT64_MIN, UINT64_MAX, -32768, 0.1, 0.1f, "é\"\\\n\x01\x1f tab\t", "", kWhen, {{1, "a"}, {-2, ""}},
         Leaf{3, "x"}, {std::nullopt, 5}, {{}, {1.5, -0.0}}, true},
        {false, INT64_MAX, 0, 7, 1e16, 3.4e38f, std::string(40, 'x'), std::nullopt,
         make_wall_time(9999, 12, 31, 23, 59, 59), {}, std::nullopt, {}, {{1e-5, 9.9e-6, 123.456, 1e22}}, false},
        {false, 0, 1, 0, -0.0, -1.0f, "", "y", make_wall_time(0, 1, 1), {}, std::nullopt, {},
         {{5e-324, std::numeric_limits<double>::max(), 2.5e-7}}, false},
        {false, 0, 0, 0, nan, 0, "", std::nullopt, std::nullopt, {}, std::nullopt, {}, {{inf, -inf, nan}}, false},
    };
}

// The straight writer gives the bytes of the value trees it replaces, in
// each of their forms: floats at their limits and beyond, escapes, nesting,
// nulls and empty containers.
TEST(RecordWriter, SameBytesAsTheValueTrees) {
    // The comparison is of text, not of values, so the row with NaN can pass although NaN never
    // equals itself.
    for (const auto& e : every_cases()) {
        EXPECT_EQ(record_text<record_style::py>(e), py_json_text(to_py(e), PyJsonStyle::Compact));
        EXPECT_EQ(record_text<record_style::py_spaced>(e), py_json_text(to_py(e), PyJsonStyle::Spaced));
        EXPECT_EQ(record_text<record_style::sorted>(e), json::write_sorted(to_json(e)));
    }
    // A vector can be the root of the text too, and an empty one has to give its brackets without
    // a record inside.
    const std::vector<Leaf> none;
    EXPECT_EQ(record_text<record_style::py>(none), "[]");
    EXPECT_EQ(record_text<record_style::sorted>(std::vector<Leaf>{{1, "b"}}), R"([{"a_name":"b","zed":1}])");
    EXPECT_EQ(record_text<record_style::py>(std::vector<Leaf>{{1, "b"}}), R"([{"zed":1,"a_name":"b"}])");
    // The trailing '_' of a keyword member is not in its key.
    EXPECT_NE(record_text<record_style::py>(Every{}).find(R"(,"default":false})"), std::string::npos);
}

struct WithValues {
    PyValue kept;
    boost::json::value general;
    std::optional<PyValue> none;
};
// Sorting this record puts `general` before `kept`, the reverse of the order listed here.
PAGELARK_RECORD(WithValues, kept, general, none)

TEST(RecordWriter, ValuesKeepTheirOwnForm) {
    auto kept = parse_py_json(R"({"z":1.0,"a":[1e16,null],"big":123456789012345678901234567890})").value;
    // `big` is left out of the general value because Boost.JSON would parse an integer of 30
    // digits as a double and lose digits. The shared 1e16 shows the two dialects: it comes out as
    // 1e+16 from `kept` and as 1e16 from `general`.
    WithValues v{kept, boost::json::parse(R"({"z":1.0,"a":[1e16,null]})"), std::nullopt};
    // A PyValue keeps its member order and its dialect; a general value is
    // written by the general writer.
    EXPECT_EQ(record_text<record_style::sorted>(v),
              R"({"general":{"a":[1e16,null],"z":1.0},"kept":{"z":1.0,"a":[1e+16,null],)"
              R"("big":123456789012345678901234567890},"none":null})");
}

struct CamelOut {
    std::string habit_id;
    bool show_in_todo = false;
    std::optional<std::chrono::year_month_day> end_date;
    std::int64_t revision = 0;
};
// The names are listed in snake case; the camel macro below turns them into keys, as show_in_todo
// into showInTodo.
PAGELARK_RECORD(CamelOut, habit_id, show_in_todo, end_date, revision)
PAGELARK_CAMEL_KEYS(CamelOut)

struct CamelIn {
    std::string habit_id;
    std::int64_t sort_order = 0;
};
PAGELARK_RECORD(CamelIn, habit_id, sort_order)
PAGELARK_CAMEL_KEYS(CamelIn)
PAGELARK_DEFAULTED(CamelIn, sort_order)

TEST(RecordWriter, CamelCaseKeys) {
    using namespace std::chrono;
    CamelOut c{"h1", true, year_month_day{year(2024), March, day(5)}, 2};
    EXPECT_EQ(record_text<record_style::py>(c), R"({"habitId":"h1","showInTodo":true,"endDate":"2024-03-05","revision":2})");
    EXPECT_EQ(record_text<record_style::sorted>(c), R"({"endDate":"2024-03-05","habitId":"h1","revision":2,"showInTodo":true})");
    // The same keys read a body; a defaulted field may be absent.
    http::Headers h;
    h.set("content-type", "application/json");
    // The result holds either the decoded struct or the response that refuses the body. sort_order
    // is missing here, and the decode still succeeds because it is listed as defaulted.
    auto r = decode_json_body<CamelIn>(h, R"({"habitId":"x"})");
    ASSERT_TRUE(std::holds_alternative<CamelIn>(r));
    EXPECT_EQ(std::get<CamelIn>(r).habit_id, "x");
    // The member's own spelling is not accepted as a key, so habitId counts as missing. The column
    // is that of the closing brace: 1 for the opening brace, 10 for the quoted key, 1 for the
    // colon, 3 for the value, then the brace as the 16th.
    auto refused = decode_json_body<CamelIn>(h, R"({"habit_id":"x"})");
    ASSERT_TRUE(std::holds_alternative<http::Response>(refused));
    EXPECT_EQ(*std::get<http::Response>(refused).body_text(),
              "Failed to deserialize the JSON body into the target type: missing field `habitId` at line 1 column 16");
}

TEST(RecordWriter, WallTimesAndDates) {
    using namespace std::chrono;
    // Fractions of a second are dropped towards the past, not towards zero: one microsecond before
    // the epoch is 23:59:59 of the day before, where plain truncation would give
    // 1970-01-01T00:00:00. A year takes at least four characters with its sign counted, so -1 is
    // -001, and 10000 simply takes five.
    const std::pair<WallTime, std::string> times[] = {
        {kWhen, "2024-03-09T07:05:01"},
        {make_wall_time(0, 1, 1), "0000-01-01T00:00:00"},
        {make_wall_time(9999, 12, 31, 23, 59, 59, microseconds(999999)), "9999-12-31T23:59:59"},
        {make_wall_time(10000, 1, 1), "10000-01-01T00:00:00"},
        {make_wall_time(-1, 12, 31, 1, 2, 3), "-001-12-31T01:02:03"},
        {WallTime(microseconds(-1)), "1969-12-31T23:59:59"},
    };
    for (const auto& [t, want] : times) {
        EXPECT_EQ(format_datetime(t), want);
        // A filled optional at the root is written as its bare value, here the same datetime text
        // in quotes.
        EXPECT_EQ(record_text<record_style::py>(std::optional<WallTime>(t)), "\"" + want + "\"");
    }
    const std::pair<year_month_day, std::string> dates[] = {
        {year_month_day{year(2024), February, day(29)}, "2024-02-29"},
        {year_month_day{year(12345), January, day(2)}, "12345-01-02"},
        {year_month_day{year(-5), January, day(2)}, "-005-01-02"},
    };
    for (const auto& [d, want] : dates) EXPECT_EQ(format_date(d), want);
}

struct Sparse {
    std::optional<std::string> label;
    std::int64_t id = 0;
    std::optional<std::int64_t> rank;
    std::optional<std::string> kept;
};
// `kept` is optional like label and rank but is not in the omit list below, so it shows the
// default treatment: null when empty.
PAGELARK_RECORD(Sparse, label, id, rank, kept)
PAGELARK_OMIT_EMPTY(Sparse, label, rank)

struct AllSparse {
    std::optional<std::int64_t> a, b;
};
PAGELARK_RECORD(AllSparse, a, b)
PAGELARK_OMIT_EMPTY(AllSparse, a, b)

// Members left out when empty, key and separator with them; the others are
// written as null. The value trees leave out the same members.
TEST(RecordWriter, EmptyMembersLeftOut) {
    struct Case {
        Sparse v;
        std::string py, sorted;
    };
    // The first row drops the leading member, so no comma may come before id. The last drops label
    // but keeps rank, so leaving out is decided member by member.
    const Case cases[] = {
        {{std::nullopt, 1, std::nullopt, std::nullopt}, R"({"id":1,"kept":null})", R"({"id":1,"kept":null})"},
        {{"x", 2, 3, "k"}, R"({"label":"x","id":2,"rank":3,"kept":"k"})", R"({"id":2,"kept":"k","label":"x","rank":3})"},
        {{std::nullopt, 4, 5, std::nullopt}, R"({"id":4,"rank":5,"kept":null})", R"({"id":4,"kept":null,"rank":5})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record_text<record_style::py>(c.v), c.py);
        EXPECT_EQ(record_text<record_style::sorted>(c.v), c.sorted);
        EXPECT_EQ(py_json_text(to_py(c.v), PyJsonStyle::Compact), c.py);
        EXPECT_EQ(json::write_sorted(to_json(c.v)), c.sorted);
    }
    // With nothing written, the braces close on each other, and the indented style adds no line
    // break between them.
    EXPECT_EQ(record_text<record_style::py>(AllSparse{}), "{}");
    EXPECT_EQ(record_text<record_style::indented>(AllSparse{}), "{}");
    // `a` is dropped, so `b` becomes the first key written and must not start with a comma.
    EXPECT_EQ(record_text<record_style::indented>(AllSparse{std::nullopt, 7}), "{\n  \"b\": 7\n}");
    EXPECT_EQ(record_text<record_style::indented>(std::vector<Sparse>{{"l", 1, std::nullopt, std::nullopt}}),
              "[\n  {\n    \"label\": \"l\",\n    \"id\": 1,\n    \"kept\": null\n  }\n]");
}

// The backup package's indented form: the package writer's bytes for the
// same members.
struct PackageLeaf {
    std::string name;
    std::vector<std::int64_t> ids;
};
PAGELARK_RECORD(PackageLeaf, name, ids)

struct PackageRow {
    std::int64_t id = 0;
    std::optional<std::string> note;
    double score = 0;
    std::optional<WallTime> at;
    std::vector<PackageLeaf> leaves;
    PyValue props;
    boost::json::value config;
    std::vector<double> floats;
};
// package_text writes the same keys by hand in this order; a member added here has to be added
// there too.
PAGELARK_RECORD(PackageRow, id, note, score, at, leaves, props, config, floats)

std::string package_text(const PackageRow& r) {
    std::string out;
    // The writer appends to `out`, so `out` has to be declared first and is returned once the
    // object is closed.
    services::backup::IndentedJson j(out);
    j.begin_object();
    j.key("id");
    j.integer(r.id);
    j.key("note");
    j.opt_string(r.note);
    j.key("score");
    j.number(r.score);
    j.key("at");
    // The package writer takes a db::DateTime, so the wall time is converted first; an empty one
    // still needs a null after its key.
    if (r.at)
        j.datetime(db::DateTime::from_local(*r.at));
    else
        j.null();
    j.key("leaves");
    j.begin_array();
    for (const auto& l : r.leaves) {
        j.begin_object();
        j.key("name");
        j.string(l.name);
        j.key("ids");
        j.begin_array();
        for (auto i : l.ids) j.integer(i);
        j.end_array();
        j.end_object();
    }
    j.end_array();
    j.key("props");
    j.value(r.props);
    j.key("config");
    j.value(r.config);
    j.key("floats");
    j.begin_array();
    for (double d : r.floats) j.number(d);
    j.end_array();
    j.end_object();
    return out;
}

TEST(RecordWriter, IndentedAsTheBackupPackage) {
    using std::chrono::microseconds;
    // The times carry 120000, 1 and 0 microseconds, to cover a fraction with trailing zeros, the
    // smallest one and none. `u` is the largest unsigned 64-bit integer, and `big` goes past it,
    // which is why it sits in the PyValue.
    const std::vector<PackageRow> rows = {
        {},
        {7, "a\n\"b\"", -0.0, make_wall_time(2024, 1, 2, 3, 4, 5, microseconds(120000)),
         {{"x", {1, 2}}, {"", {}}},
         parse_py_json(R"({"z":[],"a":{},"n":[1,{"k":null}],"big":123456789012345678901234567890})").value,
         boost::json::parse(R"({"z":1,"a":[true,{"y":2,"b":1.5}],"u":18446744073709551615})"),
         {0.0, 1e16, 1.5e-7, 1e-5, 2.0, std::nan("")}},
        {1, std::nullopt, 3.25, make_wall_time(2024, 1, 2, 3, 4, 5, microseconds(1)), {}, PyValue::array(),
         boost::json::object(), {}},
        {2, "", 1.0, make_wall_time(2024, 1, 2, 3, 4, 5), {{"only", {}}}, PyValue(), nullptr, {}},
    };
    for (const auto& r : rows) EXPECT_EQ(record_text<record_style::indented>(r), package_text(r));
    EXPECT_EQ(record_text<record_style::indented>(std::vector<PackageLeaf>{}), "[]");
    // Each level adds two spaces, counted from the root array: the record's brace has two, its
    // keys four and the number inside ids six.
    EXPECT_EQ(record_text<record_style::indented>(std::vector<PackageLeaf>{{"n", {3}}}),
              "[\n  {\n    \"name\": \"n\",\n    \"ids\": [\n      3\n    ]\n  }\n]");
}

}  // namespace
}  // namespace pagelark
