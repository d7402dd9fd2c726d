// The Python back end's readers of request inputs: the lax integer and
// boolean readings by their rules, and the issues a query and a body's
// members add, in the order they are read.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "core/py_fields.hpp"

namespace pagelark {
namespace {

// The 422 text of a list written out with Python's spaced separators.
std::string compact(std::string_view spaced) {
    // Reads the text and prints it again without the blanks, so the expected answers below can
    // stay readable and still be compared byte for byte.
    return py_json_text(parse_py_json(spaced).value, PyJsonStyle::Compact);
}

TEST(PyFields, LaxIntegerTextsByRule) {
    // One column for each reading rule, and an empty value where the text is refused. "1_000.0"
    // passes only under lax_grouped, which allows underscores and a zero fraction together, and
    // "+-5" only under signed_digits. 2^63 is one too many for plain_i64 and fits the others. The
    // literal "\x1c" "5" is split because the 5 would otherwise be read as part of the hex escape.
    struct Case {
        std::string text;
        std::optional<Int128> lax, grouped, white_space, plain, whole, digits;
    } cases[] = {
        {" +12 ", 12, 12, 12, 12, 12, 12},
        {"1_000", 1000, 1000, 1000, {}, 1000, {}},
        {"7.000", 7, 7, 7, {}, {}, {}},
        {"-3", -3, -3, -3, -3, -3, -3},
        {"+-5", {}, {}, {}, {}, {}, -5},
        {"1_000.0", {}, 1000, {}, {}, {}, {}},
        {"\x1c" "5", 5, 5, {}, 5, {}, 5},
        {"1__0", {}, {}, {}, {}, {}, {}},
        {"_1", {}, {}, {}, {}, {}, {}},
        {"1_", {}, {}, {}, {}, {}, {}},
        {"-", {}, {}, {}, {}, {}, {}},
        {"7.5", {}, {}, {}, {}, {}, {}},
        {"7.", {}, {}, {}, {}, {}, {}},
        {".0", {}, {}, {}, {}, {}, {}},
        {"", {}, {}, {}, {}, {}, {}},
        {"+ 5", {}, {}, {}, {}, {}, {}},
        {"abc", {}, {}, {}, {}, {}, {}},
        {"9223372036854775808", Int128(1) << 63, Int128(1) << 63, Int128(1) << 63, {}, Int128(1) << 63, Int128(1) << 63},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_lax_int(c.text), c.lax) << c.text;
        EXPECT_EQ(parse_lax_int(c.text, IntText::lax_grouped), c.grouped) << c.text;
        EXPECT_EQ(parse_lax_int(c.text, IntText::lax_white_space), c.white_space) << c.text;
        EXPECT_EQ(parse_lax_int(c.text, IntText::plain_i64), c.plain) << c.text;
        EXPECT_EQ(parse_lax_int(c.text, IntText::grouped_whole), c.whole) << c.text;
        EXPECT_EQ(parse_lax_int(c.text, IntText::signed_digits), c.digits) << c.text;
    }
    // Digits beyond 128 bits do not fail: the value stops at the largest or smallest number that
    // fits.
    EXPECT_EQ(parse_lax_int("99999999999999999999999999999999999999999999"), kInt128Max);
    EXPECT_EQ(parse_lax_int("-99999999999999999999999999999999999999999999", IntText::signed_digits), kInt128Min);
}

TEST(PyFields, LaxBooleanIssuesByRule) {
    // Which values that are no boolean are of the wrong type ("T") rather than unreadable ("P").
    struct Case {
        // One column for each rule, by what it calls a wrong type. non_text does so for floats,
        // lists and objects, fraction lets the whole float 2.0 through as unreadable, never does
        // so for none of these values, and lists does so for arrays and objects alone. The integer
        // 2 and the text "maybe" are unreadable under all four.
        PyValue v;
        const char *non_text, *fraction, *never, *lists;
    } cases[] = {
        {PyValue(2), "P", "P", "P", "P"},
        {PyValue("maybe"), "P", "P", "P", "P"},
        {PyValue(2.0), "T", "P", "P", "P"},
        {PyValue(0.5), "T", "T", "P", "P"},
        {PyValue::array(), "T", "T", "P", "T"},
        {PyValue::object(), "T", "T", "P", "T"},
    };
    // Any issue type other than bool_type is shown as "P". The function is asked about a value
    // that is already known to be no boolean, so it returns an issue in each case.
    auto kind = [](const PyValue& v, BoolType rule) {
        return lax_bool_issue({}, v, PyRules{.bool_type = rule}).type == "bool_type" ? "T" : "P";
    };
    for (const auto& c : cases) {
        const auto text = py_json_text(c.v, PyJsonStyle::Compact);
        EXPECT_STREQ(kind(c.v, BoolType::non_text), c.non_text) << text;
        EXPECT_STREQ(kind(c.v, BoolType::fraction), c.fraction) << text;
        EXPECT_STREQ(kind(c.v, BoolType::never), c.never) << text;
        EXPECT_STREQ(kind(c.v, BoolType::lists), c.lists) << text;
    }
}

TEST(PyFields, LaxIntegerValuesByRule) {
    // The 64-bit reading of a user backup's settings.
    const PyRules narrow{.int_text = IntText::plain_i64, .wide_ints = false, .float_limit = 9.2e18,
                         .finite_number = false};
    using R = std::variant<Int128, LaxIntFailure>;
    struct Case {
        PyValue v;
        // The second column shows what the narrow rules change. 1e19 lies above the limit of
        // 9.2e18 and is refused as a float, NaN gets that same reason instead of its own, "12.000"
        // is no plain integer text, and 2^70 is treated as a wrong type. Without these rules 1e19
        // and 2^70 are read in full.
        R lax, narrowed;
    } cases[] = {
        {PyValue(true), Int128(1), Int128(1)},
        {PyValue(13.0), Int128(13), Int128(13)},
        {PyValue(1.5), LaxIntFailure::IntFromFloat, LaxIntFailure::IntFromFloat},
        {PyValue(1e19), Int128(10000000000000000000ull), LaxIntFailure::IntFromFloat},
        {PyValue(std::nan("")), LaxIntFailure::FiniteNumber, LaxIntFailure::IntFromFloat},
        {PyValue(), LaxIntFailure::IntType, LaxIntFailure::IntType},
        {PyValue("12.000"), Int128(12), LaxIntFailure::IntParsing},
        {PyValue("1.5"), LaxIntFailure::IntParsing, LaxIntFailure::IntParsing},
        {PyValue::big("1180591620717411303424"), Int128(1) << 70, LaxIntFailure::IntType},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(coerce_lax_int(c.v), c.lax) << py_json_text(c.v, PyJsonStyle::Compact);
        EXPECT_EQ(coerce_lax_int(c.v, narrow), c.narrowed) << py_json_text(c.v, PyJsonStyle::Compact);
    }
}

TEST(PyFields, QueryIssuesInReadingOrder) {
    const PyPattern language("^(en|ko|ja)$");
    std::vector<Issue> issues;
    // "days2" begins like "days" but is a different name, so its 5 must not be taken for the
    // refused "abc".
    PyQuery q("language=fr&days=abc&limit=0&days2=5", issues);
    EXPECT_FALSE(q.matching("language", language));
    // A refused value adds an issue and the call still returns the default, so reading goes on and
    // one answer can list all the problems.
    EXPECT_EQ(q.int_in("days", 7, {1, 31}), 7);
    // "0" is a readable integer, so this is a range issue; it repeats the input as the text that
    // was sent.
    EXPECT_EQ(q.int_in("limit", 20, {1, 200}), 20);
    // A missing parameter with a default adds no issue, whereas "ref" below has none and is
    // reported as missing.
    EXPECT_EQ(q.int_in("absent", 9, {1, 31}), 9);
    EXPECT_FALSE(q.text("ref", {1, 64}));
    EXPECT_EQ(validation_error_text(issues),
              compact(R"({"detail": [{"type": "string_pattern_mismatch", "loc": ["query", "language"], "msg": "String should match pattern '^(en|ko|ja)$'", "input": "fr", "ctx": {"pattern": "^(en|ko|ja)$"}}, )"
                      R"({"type": "int_parsing", "loc": ["query", "days"], "msg": "Input should be a valid integer, unable to parse string as an integer", "input": "abc"}, )"
                      R"({"type": "greater_than_equal", "loc": ["query", "limit"], "msg": "Input should be greater than or equal to 1", "input": "0", "ctx": {"ge": 1}}, )"
                      R"({"type": "missing", "loc": ["query", "ref"], "msg": "Field required", "input": null}]})"));
}

TEST(PyFields, BodyMembersAndTheirIssues) {
    std::vector<Issue> issues;
    // The body puts one problem in each of several members. 1e400 is too large for a double and is
    // read as Infinity, which the last read has to refuse.
    auto body = parse_py_json(R"({"a": 1, "a": 2, "gloss": "x", "count": 0, "limit": 201, "all": "maybe",
                                 "extras": ["a", 1, "b"], "ids": [12, "x"], "flag": null, "big": 1e400})").value;
    PyFields in = PyFields::body(body, issues);
    EXPECT_EQ(in.member("a")->as_int(), 2);  // the last of two equal members
    // The issue of a missing member shows the whole body as its input, with "a" in it once and
    // with its last value.
    EXPECT_FALSE(in.text("core", {1, 2000}));
    EXPECT_FALSE(in.integer("count", {1, 200}));
    EXPECT_EQ(in.integer_or("limit", 20, {1, 200}), 20);
    // "maybe" is refused, so the true returned here is the default and not a reading of the text.
    EXPECT_TRUE(in.bool_or("all", true));
    // The items are read one by one: the number at position 1 is dropped with an issue that names
    // its index, and the texts on both sides of it are kept.
    EXPECT_EQ(in.text_items("extras", *in.list_or_none("extras", {0, 20})), (std::vector<std::string>{"a", "b"}));
    // Works as for texts: 12 stays, and "x" is reported at index 1.
    EXPECT_EQ(in.int_items("ids", *in.opt_list("ids", {0, 200})), std::vector<Int128>{12});
    EXPECT_FALSE(in.opt_bool("flag"));  // null counts as absent
    EXPECT_FALSE(in.bool_or("flag", false));  // but is refused where only absence keeps the default
    // Infinity is reported as not finite, a reason of its own and not the one for a fraction.
    EXPECT_FALSE(in.opt_integer("big"));
    // The issues stand in the order of the calls above and not in that of the members in the body.
    // The null read by opt_bool left none, so "flag" appears once, from bool_or.
    EXPECT_EQ(validation_error_text(issues),
              compact(R"({"detail": [{"type": "missing", "loc": ["body", "core"], "msg": "Field required", "input": {"a": 2, "gloss": "x", "count": 0, "limit": 201, "all": "maybe", "extras": ["a", 1, "b"], "ids": [12, "x"], "flag": null, "big": Infinity}}, )"
                      R"({"type": "greater_than_equal", "loc": ["body", "count"], "msg": "Input should be greater than or equal to 1", "input": 0, "ctx": {"ge": 1}}, )"
                      R"({"type": "less_than_equal", "loc": ["body", "limit"], "msg": "Input should be less than or equal to 200", "input": 201, "ctx": {"le": 200}}, )"
                      R"({"type": "bool_parsing", "loc": ["body", "all"], "msg": "Input should be a valid boolean, unable to interpret input", "input": "maybe"}, )"
                      R"({"type": "string_type", "loc": ["body", "extras", 1], "msg": "Input should be a valid string", "input": 1}, )"
                      R"({"type": "int_parsing", "loc": ["body", "ids", 1], "msg": "Input should be a valid integer, unable to parse string as an integer", "input": "x"}, )"
                      R"({"type": "bool_type", "loc": ["body", "flag"], "msg": "Input should be a valid boolean", "input": null}, )"
                      R"({"type": "finite_number", "loc": ["body", "big"], "msg": "Input should be a finite number", "input": Infinity}]})"));
    // The same issues with their keys in ascending order.
    EXPECT_EQ(validation_error_text({issues[1]}, IssueKeys::sorted),
              R"({"detail":[{"ctx":{"ge":1},"input":0,"loc":["body","count"],"msg":"Input should be greater than or equal to 1","type":"greater_than_equal"}]})");
}

TEST(PyFields, WhatIsNoObject) {
    std::vector<Issue> issues;
    // Three readers share one list of issues. A null body counts as missing and is reported once;
    // reading "gloss" from it adds nothing.
    PyFields none = PyFields::body(PyValue(), issues);
    EXPECT_FALSE(none.text("gloss"));  // the missing body's issue stands alone
    // A body that is a text gets the issue for a wrong shape, and the read of "count" after it
    // again stays silent.
    PyFields text = PyFields::body(PyValue("plain"), issues);
    EXPECT_FALSE(text.integer("count"));
    const auto list = parse_py_json(R"({"items": [{"ref": "a"}, 3]})").value;
    PyFields in = PyFields::body(list, issues);
    const auto* items = in.list("items", {1, 200});
    ASSERT_TRUE(items);
    // Item 1 is the number 3, so the issue is about the item itself and its place is "items", 1.
    // The "ref" asked of it is not reported as missing on top.
    EXPECT_FALSE(in.object_item("items", *items, 1).text("ref"));
    EXPECT_EQ(validation_error_text(issues),
              compact(R"({"detail": [{"type": "missing", "loc": ["body"], "msg": "Field required", "input": null}, )"
                      R"({"type": "model_attributes_type", "loc": ["body"], "msg": "Input should be a valid dictionary or object to extract fields from", "input": "plain"}, )"
                      R"({"type": "model_attributes_type", "loc": ["body", "items", 1], "msg": "Input should be a valid dictionary or object to extract fields from", "input": 3}]})"));
}

}  // namespace
}  // namespace pagelark
