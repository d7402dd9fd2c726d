/*
 * Pins down the JSON reader, writer and value type that follow Python's json module. One table
 * fixes the error code and byte offset for bad texts; another reads good texts and compares what
 * the compact writer makes of them, so a mismatch there may come from either half. The writer
 * tests start from values built by hand and check spacing, scalars, escapes and appending to a
 * filled string. The rest covers Python's str() and truth rules, and the builder calls through
 * which values are made, changed, looked up and compared.
 */
#include "core/py_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace pagelark {
namespace {

using Code = PyJsonErrorCode;

std::string compact(const PyValue& v) { return py_json_text(v, PyJsonStyle::Compact); }

// ------------------------------------------------------------ reader errors

struct ErrorCase {
    // A number ends at its last complete form, so 1. and 1e+ are read as 1 and what follows is
    // reported as extra data at offset 1.
    std::string_view text;
    Code code;
    std::size_t pos;
};

// Codes and positions as Python's json.loads reports them (ASCII texts, so
// its character offsets equal byte offsets here), plus the dialect's own
// rules where it deliberately differs.
const ErrorCase kErrorCases[] = {
    {"", Code::ExpectingValue, 0},
    {"   ", Code::ExpectingValue, 3},
    {"nul", Code::ExpectingValue, 0},
    {"tru", Code::ExpectingValue, 0},
    {"True", Code::ExpectingValue, 0},
    {"nan", Code::ExpectingValue, 0},
    {"inf", Code::ExpectingValue, 0},
    {"+Infinity", Code::ExpectingValue, 0},
    {"-Inf", Code::ExpectingValue, 0},
    {"-", Code::ExpectingValue, 0},
    {"-x", Code::ExpectingValue, 0},
    {"[-]", Code::ExpectingValue, 1},
    {"[", Code::ExpectingValue, 1},
    {"[1,]", Code::ExpectingValue, 3},
    {"[1,\n2,\n]", Code::ExpectingValue, 7},
    {"[1 2]", Code::ExpectingComma, 3},
    {"[1,2", Code::ExpectingComma, 4},
    {"{", Code::ExpectingPropertyName, 1},
    {"{1:2}", Code::ExpectingPropertyName, 1},
    {R"({"a":1,})", Code::ExpectingPropertyName, 7},
    {R"({"a" 1})", Code::ExpectingColon, 5},
    {R"({"a")", Code::ExpectingColon, 4},
    {R"({"a" : 1, "b" 2})", Code::ExpectingColon, 14},
    {R"({"a":})", Code::ExpectingValue, 5},
    {R"({"a":1 "b"})", Code::ExpectingComma, 7},
    {R"({"a":1)", Code::ExpectingComma, 6},
    {"\"abc", Code::UnterminatedString, 0},
    {"[\"abc, 1]", Code::UnterminatedString, 1},
    {"\"ab\\", Code::UnterminatedString, 0},
    {"\"\\", Code::UnterminatedString, 0},
    // The four digits are all there: only the missing quote is reported.
    {"\"\\u1234", Code::UnterminatedString, 0},
    {"\"a\nb\"", Code::InvalidControlCharacter, 2},
    {"\"a\x1f" "b", Code::InvalidControlCharacter, 2},
    {std::string_view("\"\0\"", 3), Code::InvalidControlCharacter, 1},
    {R"("a\x")", Code::InvalidEscape, 2},
    {R"("\U0041")", Code::InvalidEscape, 1},
    {R"("\u12")", Code::InvalidUnicodeEscape, 2},
    {R"("\u12)", Code::InvalidUnicodeEscape, 2},
    {R"("\u)", Code::InvalidUnicodeEscape, 2},
    {R"("\uZZZZ")", Code::InvalidUnicodeEscape, 2},
    {R"("\ud83d\u12")", Code::InvalidUnicodeEscape, 8},
    {"1.", Code::ExtraData, 1},
    {"012", Code::ExtraData, 1},
    {"1e", Code::ExtraData, 1},
    {"1e+", Code::ExtraData, 1},
    {"1.5e3x", Code::ExtraData, 5},
    {"[1] x", Code::ExtraData, 4},
    {"[1,2]]", Code::ExtraData, 5},
    {R"({"a":1}})", Code::ExtraData, 7},
    {"  \"x\"  y", Code::ExtraData, 7},
    {"Infinityx", Code::ExtraData, 8},
    {"-NaNx", Code::ExtraData, 4},
    {"nullnull", Code::ExtraData, 4},
    // Positions count bytes: "é" takes two.
    {"\"é\" x", Code::ExtraData, 5},
    {"[\"中\" 1]", Code::ExpectingComma, 7},
};

TEST(PyJsonReader, ErrorsCarryCodeAndBytePosition) {
    for (const auto& c : kErrorCases) {
        // PrintToString escapes control bytes and the embedded zero, which keeps the trace legible
        // for the rows that contain them.
        SCOPED_TRACE(testing::Message() << "text: " << testing::PrintToString(std::string(c.text)));
        const PyJsonParse r = parse_py_json(c.text);
        ASSERT_FALSE(r.ok());
        // Compared as ints so that a mismatch prints the two code numbers.
        EXPECT_EQ(static_cast<int>(r.error->code), static_cast<int>(c.code));
        EXPECT_EQ(r.error->pos, c.pos);
        EXPECT_TRUE(r.value.is_null());
    }
}

TEST(PyJsonReader, MessagesAreThePythonModules) {
    // The messages are checked index by index, so a reordered table fails here even if all the
    // texts are still present.
    EXPECT_EQ(kPyJsonErrorMessages[0], "Expecting value");
    EXPECT_EQ(kPyJsonErrorMessages[1], "Expecting property name enclosed in double quotes");
    EXPECT_EQ(kPyJsonErrorMessages[2], "Expecting ':' delimiter");
    EXPECT_EQ(kPyJsonErrorMessages[3], "Expecting ',' delimiter");
    EXPECT_EQ(kPyJsonErrorMessages[4], "Unterminated string starting at");
    EXPECT_EQ(kPyJsonErrorMessages[5], "Invalid control character at");
    EXPECT_EQ(kPyJsonErrorMessages[6], "Invalid \\escape");
    EXPECT_EQ(kPyJsonErrorMessages[7], "Invalid \\uXXXX escape");
    EXPECT_EQ(kPyJsonErrorMessages[8], "Extra data");
    // Takes the path of a real error: [1 2] fails with ExpectingComma, and message() must return
    // the text found at index 3.
    EXPECT_EQ(parse_py_json("[1 2]").error->message(), "Expecting ',' delimiter");
}

// ----------------------------------------------------------- reader values

struct RoundTrip {
    std::string_view text;
    // The text expected back from the compact writer. It differs from the input where reading
    // normalises: 1E5 comes back as 100000.0 and -0 as 0.
    std::string_view compact;
};

const RoundTrip kRoundTrips[] = {
    // A repeated key keeps its first place and takes the last value.
    {R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
    {R"({"x": {"k": 1, "k": {"n": 2}}, "y": [], "x": null})", R"({"x":null,"y":[]})"},
    {" \t\r\n[ 1 , [ ] , { } , \"x\" ] \n", R"([1,[],{},"x"])"},
    {"null", "null"},
    {"true", "true"},
    {"false", "false"},
    // Integers: 64-bit range exactly, beyond it the digits as written.
    {"0", "0"},
    {"-0", "0"},
    {"9223372036854775807", "9223372036854775807"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"9223372036854775808", "9223372036854775808"},
    {"-9223372036854775809", "-9223372036854775809"},
    {"18446744073709551616", "18446744073709551616"},
    {"123456789012345678901234567890", "123456789012345678901234567890"},
    // Floats, written back as Python's repr.
    {"1.0", "1.0"},
    {"1E5", "100000.0"},
    {"1e16", "1e+16"},
    {"0.1", "0.1"},
    {"-0.0", "-0.0"},
    {"2.5e-5", "2.5e-05"},
    {"1e400", "Infinity"},
    {"-1e400", "-Infinity"},
    {"1.5e300000000000000000000000", "Infinity"},
    {"1e-400", "0.0"},
    {"-1e-400", "-0.0"},
    {"0.0000001e-400", "0.0"},
    {"123456789e-400", "0.0"},
    {"5e-324", "5e-324"},
    {"NaN", "NaN"},
    {"-NaN", "NaN"},
    {"Infinity", "Infinity"},
    {"-Infinity", "-Infinity"},
    {"[NaN,-Infinity,1]", "[NaN,-Infinity,1]"},
    // Strings: escapes decoded, then written with the minimal escapes.
    {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
    {R"("\u00e9\u4E2D")", "\"é中\""},
    {R"("\u001F\u0000")", R"("\u001f\u0000")"},
    {"\"\x7f\"", "\"\x7f\""},
    {"\"中文 emoji 😀\"", "\"中文 emoji 😀\""},
    {R"("\ud83d\ude00")", "\"😀\""},
    {R"("\ud83d")", "\"\xEF\xBF\xBD\""},
    {R"("\ud83d\u0041")", "\"\xEF\xBF\xBD" "A\""},
    {R"("\ude00\ud83d")", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
    {R"("\ud83d\ud83d\ude00")", "\"\xEF\xBF\xBD😀\""},
    {R"("\ud83dx")", "\"\xEF\xBF\xBDx\""},
    {R"({"\u006b": "v"})", R"({"k":"v"})"},
    // Brackets, commas and backslash runs inside strings are text.
    {R"({"a,[": "]}\\", "b": ["\"", ",,", "{[", "\\\""], "c": [[1, 2], {"d,": [3]}]})",
     R"({"a,[":"]}\\","b":["\"",",,","{[","\\\""],"c":[[1,2],{"d,":[3]}]})"},
};

TEST(PyJsonReader, ReadsAndWritesBack) {
    for (const auto& c : kRoundTrips) {
        SCOPED_TRACE(testing::Message() << "text: " << c.text);
        const PyJsonParse r = parse_py_json(c.text);
        // The streamed text is evaluated only when the check fails, so r.error is not touched
        // after a successful parse.
        ASSERT_TRUE(r.ok()) << "code " << static_cast<int>(r.error->code) << " at " << r.error->pos;
        EXPECT_EQ(compact(r.value), c.compact);
    }
}

TEST(PyJsonReader, IntegerVariants) {
    // The spelling decides the kind. A point or an exponent makes a Float even for a whole value
    // such as 1e2; plain digits are an Int within the int64 range and a Big beyond it.
    const auto kind = [](std::string_view t) { return parse_py_json(t).value.kind(); };
    EXPECT_EQ(kind("9223372036854775807"), PyValue::Kind::Int);
    EXPECT_EQ(kind("-9223372036854775808"), PyValue::Kind::Int);
    EXPECT_EQ(kind("9223372036854775808"), PyValue::Kind::Big);
    EXPECT_EQ(kind("-9223372036854775809"), PyValue::Kind::Big);
    EXPECT_EQ(kind("99999999999999999999"), PyValue::Kind::Big);
    EXPECT_EQ(kind("1.0"), PyValue::Kind::Float);
    EXPECT_EQ(kind("1e2"), PyValue::Kind::Float);
    // INT64_MIN has no positive counterpart in int64, so reading the digits as a positive number
    // and negating afterwards would overflow. This value guards that edge.
    EXPECT_EQ(parse_py_json("-9223372036854775808").value.as_int(), INT64_MIN);
    EXPECT_EQ(parse_py_json("-0").value.as_int(), 0);
    // A Big gives back its digits as text with the sign included, so no precision is lost.
    EXPECT_EQ(parse_py_json("-9223372036854775809").value.as_big(), "-9223372036854775809");
    EXPECT_TRUE(std::signbit(parse_py_json("-0.0").value.as_float()));
    // NaN is unequal to itself, so a plain comparison could not confirm it.
    EXPECT_TRUE(std::isnan(parse_py_json("-NaN").value.as_float()));
}

TEST(PyJsonReader, RepeatedKeysInLargeObjects) {
    // Large enough to go past the linear key scan.
    std::string text = "{";
    // Each member ends with a comma, which relies on the next line adding more members and the
    // closing brace.
    for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    // k5, k150 and k0 repeat earlier keys and must replace the values in place; only "new" is
    // added, which makes 200 + 1 = 201 members. The inner k5 belongs to its own object: it
    // collapses to 2 there and leaves the outer "five" alone.
    text += R"("k5": "five", "k150": {"k5": 1, "k5": 2}, "k0": [0], "new": true})";
    const PyJsonParse r = parse_py_json(text);
    ASSERT_TRUE(r.ok());
    const auto& members = r.value.as_obj();
    ASSERT_EQ(members.size(), 201u);
    EXPECT_EQ(members[0].first, "k0");
    EXPECT_EQ(compact(members[0].second), "[0]");
    EXPECT_EQ(members[5].first, "k5");
    EXPECT_EQ(members[5].second.as_str(), "five");
    EXPECT_EQ(compact(members[150].second), R"({"k5":2})");
    EXPECT_EQ(members[199].second.as_int(), 199);
    EXPECT_EQ(members[200].first, "new");
}

TEST(PyJsonReader, NestingLimit) {
    // Repeats open, puts inner in the middle and repeats close as often: depth 2 with brackets and
    // an empty inner gives [[]].
    const auto nested = [](std::size_t depth, std::string_view open, std::string_view inner,
                           std::string_view close) {
        std::string t;
        for (std::size_t i = 0; i < depth; ++i) t += open;
        t += inner;
        for (std::size_t i = 0; i < depth; ++i) t += close;
        return t;
    };
    EXPECT_TRUE(parse_py_json(nested(kPyJsonMaxDepth, "[", "", "]")).ok());
    EXPECT_TRUE(parse_py_json(nested(kPyJsonMaxDepth, "{\"a\":", "1", "}")).ok());

    const PyJsonParse arrays = parse_py_json(nested(kPyJsonMaxDepth + 1, "[", "", "]"));
    ASSERT_FALSE(arrays.ok());
    EXPECT_EQ(arrays.error->code, Code::ExpectingValue);
    // The allowed brackets fill offsets 0 to kPyJsonMaxDepth - 1, so the first one over the limit
    // sits at kPyJsonMaxDepth. It is reported as a missing value, not under a code of its own.
    EXPECT_EQ(arrays.error->pos, kPyJsonMaxDepth);

    const PyJsonParse objects = parse_py_json(nested(kPyJsonMaxDepth + 1, "{\"a\":", "1", "}"));
    ASSERT_FALSE(objects.ok());
    EXPECT_EQ(objects.error->code, Code::ExpectingValue);
    // One opening {"a": is five bytes long, so the object past the limit starts at five times the
    // depth.
    EXPECT_EQ(objects.error->pos, kPyJsonMaxDepth * 5);

    // Sibling containers do not add up: depth is nesting, not count.
    std::string wide = "[";
    // Each round opens two levels and closes them again, so the depth never exceeds 3 although
    // 4000 containers are opened. A reader that forgot to count down on closing would fail here.
    for (int i = 0; i < 2000; ++i) wide += "[[]],";
    // The 1 follows the last comma, since a trailing comma would be an error of its own.
    wide += "1]";
    EXPECT_TRUE(parse_py_json(wide).ok());

    // Hostile depth is refused without exhausting the stack.
    const PyJsonParse deep = parse_py_json(std::string(1'000'000, '['));
    ASSERT_FALSE(deep.ok());
    // The error lies at the limit and not at the end of the input, so reading stopped as soon as
    // the depth was exceeded.
    EXPECT_EQ(deep.error->pos, kPyJsonMaxDepth);
}

// ------------------------------------------------------------------ writer

TEST(PyJsonWriter, SpacedAndCompactStyles) {
    // set returns the object, so calls can be chained, and members are written in the order they
    // were set.
    const PyValue v = PyValue::object()
                          .set("a", PyValue::array({1, 2}))
                          .set("b", PyValue::object().set("c", nullptr).set("d", true))
                          .set("e", PyValue::array())
                          .set("f", PyValue::object())
                          .set("g", 1.0);
    EXPECT_EQ(py_json_text(v, PyJsonStyle::Compact),
              R"({"a":[1,2],"b":{"c":null,"d":true},"e":[],"f":{},"g":1.0})");
    // Spaced puts a blank after each comma and colon, as Python's json.dumps does by default, and
    // leaves empty containers as [] and {}.
    EXPECT_EQ(py_json_text(v, PyJsonStyle::Spaced),
              R"({"a": [1, 2], "b": {"c": null, "d": true}, "e": [], "f": {}, "g": 1.0})");
    EXPECT_EQ(py_json_dumps(v), py_json_text(v, PyJsonStyle::Spaced));

    std::string out = "prefix:";
    // The bool form selects the style: true is compact, false is spaced. Both calls append, so the
    // prefix and the first array stay in place.
    write_py_json(PyValue::array({1, "x"}), out, true);
    write_py_json(PyValue::array({1, "x"}), out, false);
    EXPECT_EQ(out, R"(prefix:[1,"x"][1, "x"])");
}

TEST(PyJsonWriter, Scalars) {
    // The uint64 row exceeds int64 and must still print its exact digits. The last row gives its
    // length in bytes: twelve up to 0x7f and three for U+2028.
    const struct {
        PyValue value;
        std::string_view text;
    } cases[] = {
        {PyValue(), "null"},
        {PyValue(false), "false"},
        {PyValue(INT64_MIN), "-9223372036854775808"},
        {PyValue(-1), "-1"},
        {PyValue(0), "0"},
        {PyValue(9), "9"},
        {PyValue(10), "10"},
        {PyValue(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
        {PyValue::big("-123456789012345678901234567890"), "-123456789012345678901234567890"},
        {PyValue(1.0), "1.0"},
        {PyValue(1e16), "1e+16"},
        {PyValue(1e-5), "1e-05"},
        {PyValue(0.1 + 0.2), "0.30000000000000004"},
        {PyValue(-0.0), "-0.0"},
        {PyValue(std::numeric_limits<double>::quiet_NaN()), "NaN"},
        {PyValue(std::numeric_limits<double>::infinity()), "Infinity"},
        {PyValue(-std::numeric_limits<double>::infinity()), "-Infinity"},
        {PyValue(""), R"("")"},
        {PyValue(std::string("\x1f\té/\\\"\r\n\b\f\x7f\xe2\x80\xa8", 15)),
         "\"\\u001f\\t\xc3\xa9/\\\\\\\"\\r\\n\\b\\f\x7f\xe2\x80\xa8\""},
    };
    // Scalars contain no separators, so both styles have to give the same text.
    for (const auto& c : cases) {
        EXPECT_EQ(compact(c.value), c.text);
        EXPECT_EQ(py_json_dumps(c.value), c.text);
    }
}

TEST(PyJsonWriter, LargeOutputsGrowTheBuffer) {
    // Escaping makes the output longer than the input: 5000 newlines take 10000 characters and
    // \x01 takes six, so 10001 bytes become 15006 before the quotes. Room reckoned from the input
    // length alone would not be enough.
    std::string text(5000, '\n');
    text += std::string(5000, 'x') + "\x01";
    std::string expected = "[\"";
    for (int i = 0; i < 5000; ++i) expected += "\\n";
    expected += std::string(5000, 'x') + "\\u0001\"";
    PyValue arr = PyValue::array({text});
    for (int i = 0; i < 3000; ++i) {
        // In place: g++ 12 -O3 flags moving a float PyValue through push()
        // in this loop as a read of uninitialised members (it is not).
        arr.as_arr().emplace_back(1.0 / 3.0);
        // An item adds 20 characters, two for the separator and 18 for the number, so the floats
        // contribute 60000 in all.
        expected += ", 0.3333333333333333";
    }
    expected += "]";
    std::string out = "keep";
    write_py_json(arr, out, PyJsonStyle::Spaced);
    EXPECT_EQ(out, "keep" + expected);
    // And the text reads back to the same value.
    EXPECT_EQ(parse_py_json(expected).value, arr);
}

TEST(PyJsonWriter, JsonStringEscapesOnlyWhatPythonDoes) {
    std::string out;
    // The explicit length of 6 is needed because the text starts with a zero byte, where a plain C
    // string would end. The blank and the tilde show that printable characters stay as they are.
    write_json_string(std::string_view("\0\x01\x1b\x1f ~", 6), out);
    EXPECT_EQ(out, R"("\u0000\u0001\u001b\u001f ~")");
    // write_json_string appends, so the first result has to be cleared before the second check.
    out.clear();
    write_json_string("中文 😀 \u2028", out);
    EXPECT_EQ(out, "\"中文 😀 \u2028\"");
}

TEST(PyJsonWriter, DuplicateMembersAreWrittenAsGiven) {
    // Neither make_py_object nor the writer merges repeated keys. Reading the written text back
    // would, giving {"a":3,"b":2}.
    const PyValue v = make_py_object({{"a", 1}, {"b", 2}, {"a", 3}});
    EXPECT_EQ(compact(v), R"({"a":1,"b":2,"a":3})");
}

// ---------------------------------------------------- str() and truthiness

TEST(PyJsonPython, StrOfValues) {
    // At the top level the text follows Python's str(): None, True, nan, and strings without
    // quotes or escapes. Arrays and objects are written as spaced JSON instead, so a null inside
    // an array appears as null and not as None.
    const struct {
        PyValue value;
        std::string_view text;
    } cases[] = {
        {PyValue(), "None"},
        {PyValue(true), "True"},
        {PyValue(false), "False"},
        {PyValue(-42), "-42"},
        {PyValue::big("99999999999999999999"), "99999999999999999999"},
        {PyValue(2.0), "2.0"},
        {PyValue(1e22), "1e+22"},
        {PyValue(std::numeric_limits<double>::quiet_NaN()), "nan"},
        {PyValue(std::numeric_limits<double>::infinity()), "inf"},
        {PyValue(-std::numeric_limits<double>::infinity()), "-inf"},
        {PyValue("x \"y\"\n"), "x \"y\"\n"},
        {PyValue::array({1, "a"}), R"([1, "a"])"},
        {PyValue::object().set("k", PyValue::array({nullptr, 1.5})), R"({"k": [null, 1.5]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_value_to_str(c.value), c.text);
}

TEST(PyJsonPython, Truthiness) {
    // Null, false, zero of either sign and anything empty are false. NaN is true because it is not
    // equal to zero, the string "0" because it is not empty, and [null] because it has one item. A
    // Big is judged by its digits: none at all, or only zeros, counts as false.
    const struct {
        PyValue value;
        bool truthy;
    } cases[] = {
        {PyValue(), false},
        {PyValue(false), false},
        {PyValue(true), true},
        {PyValue(0), false},
        {PyValue(-1), true},
        {PyValue::big("000"), false},
        {PyValue::big(""), false},
        {PyValue::big("9223372036854775808"), true},
        {PyValue(0.0), false},
        {PyValue(-0.0), false},
        {PyValue(std::numeric_limits<double>::quiet_NaN()), true},
        {PyValue(0.5), true},
        {PyValue(""), false},
        {PyValue("0"), true},
        {PyValue::array(), false},
        {PyValue::array({nullptr}), true},
        {PyValue::object(), false},
        {PyValue::object().set("a", nullptr), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(py_value_truthy(c.value), c.truthy) << py_json_dumps(c.value);
    }
}

// ----------------------------------------------------------------- builder

TEST(PyValueBuilder, SetReplacesInPlaceAppendDoesNot) {
    PyValue v = PyValue::object();
    // The second set of b replaces the value but keeps its place, so b is still written before a.
    v.set("b", 1).set("a", 2).set("b", "three");
    EXPECT_EQ(compact(v), R"({"b":"three","a":2})");
    // append does not look for an existing key, so a now occurs twice.
    v.append("a", 4);
    EXPECT_EQ(compact(v), R"({"b":"three","a":2,"a":4})");
    // Indexing with an absent key adds a member at the end, while the next line assigns to the
    // existing b in place.
    v["c"] = PyValue::array().push(1).push(PyValue::array({2}));
    v["b"] = false;
    EXPECT_EQ(compact(v), R"({"b":false,"a":2,"a":4,"c":[1,[2]]})");
    // Counts members and not distinct keys: b, a, a and c.
    EXPECT_EQ(v.size(), 4u);
    ASSERT_NE(v.find("c"), nullptr);
    EXPECT_EQ(v.find("c")->at(1).at(0).as_int(), 2);
    EXPECT_EQ(v.find("missing"), nullptr);
    // On a value that is not an object, find returns a null pointer just as it does for an absent
    // key.
    EXPECT_EQ(PyValue(1).find("a"), nullptr);
}

TEST(PyValueBuilder, TypedAccess) {
    const PyValue v = parse_py_json(R"({"n": 5, "s": "x", "f": 1.5, "l": [true]})").value;
    EXPECT_EQ(v.find("n")->as_int(), 5);
    EXPECT_EQ(v.find("s")->as_str(), "x");
    EXPECT_EQ(v.find("f")->as_float(), 1.5);
    EXPECT_TRUE(v.find("l")->at(0).as_bool());
    // The if_ accessors answer a wrong kind with a null pointer, whereas the as_ accessors throw,
    // as the string asked for an int does below.
    EXPECT_EQ(v.find("n")->if_str(), nullptr);
    EXPECT_NE(v.find("n")->if_int(), nullptr);
    EXPECT_THROW((void)v.find("s")->as_int(), std::bad_variant_access);
    // The array has a single item, so index 3 is refused with an exception.
    EXPECT_THROW((void)v.find("l")->at(3), std::out_of_range);
}

TEST(PyValueBuilder, EqualityAndCopies) {
    const PyValue a = parse_py_json(R"({"a": [1, 2.0, "x", null]})").value;
    PyValue b = a;
    EXPECT_EQ(a, b);
    // The copy is deep: the nested array grows to five items in b and stays at four in a.
    b["a"].push(3);
    EXPECT_NE(a, b);
    // Equality takes the kind into account. Int 1 and Float 1.0 differ here, although Python
    // treats them as equal, and so do a string and a Big made from the same digits.
    EXPECT_NE(PyValue(1), PyValue(1.0));
    EXPECT_NE(PyValue("1"), PyValue::big("1"));
}

}  // namespace
}  // namespace pagelark
