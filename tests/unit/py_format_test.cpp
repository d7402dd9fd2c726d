/*
 * Checks float and string text written after Python's conventions, and the ordered values made
 * from a Boost.JSON tree, from JSON text or by hand. One table of doubles drives three checks: the
 * formatter's text, the JSON writer's text and the way back through the reader; random doubles
 * then go beyond the table. The value tests turn results into one compact string with dump, so a
 * single comparison covers member order, nesting and the difference between Int and Float. dump
 * uses the float and string writers itself, so a change in those shows up in the value tests as
 * well.
 */
#include "core/py_format.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <limits>
#include <string>
#include <string_view>

#include "core/py_json.hpp"

namespace pagelark {
namespace {

// ------------------------------------------------------------ float text

struct FloatCase {
    double value;
    std::string_view text;
};

// Finite values only, because the JSON writer and reader spell nan and inf in another way than the
// formatter. The rows straddle the layout's edges: 1e15 is written out while 1e16 takes an
// exponent, and 0.0001 is written out while 0.00001 becomes 1e-05, with at least two exponent
// digits.
const FloatCase kFloatCases[] = {
    {0.0, "0.0"},
    {-0.0, "-0.0"},
    {1.0, "1.0"},
    {100.0, "100.0"},
    {1.5, "1.5"},
    {0.1 + 0.2, "0.30000000000000004"},
    {1.0 / 3.0, "0.3333333333333333"},
    {123.456, "123.456"},
    {1e15, "1000000000000000.0"},
    {1e16, "1e+16"},
    {1.2345e20, "1.2345e+20"},
    {0.0001, "0.0001"},
    {0.00001, "1e-05"},
    {0.00012, "0.00012"},
    {1.5e-7, "1.5e-07"},
    {0x0.0000000000001p-1022, "5e-324"},
    {0x1.fffffffffffffp+1023, "1.7976931348623157e+308"},
    {-2.5, "-2.5"},
    {9999999999999998.0, "9999999999999998.0"},
    {9007199254740992.0, "9007199254740992.0"},
    {9007199254740994.0, "9007199254740994.0"},
    {1000000000000000.5, "1000000000000000.5"},
    {12345678.0, "12345678.0"},
    {9.999999999999999e-05, "9.999999999999999e-05"},
    {0x1.0000000000000p+63, "9.223372036854776e+18"},
    {0x1.0000000000000p-1022, "2.2250738585072014e-308"},
    {0x1.c6bf52633ffffp+49, "999999999999999.9"},
    {0x1.02e85be111841p-13, "0.000123456789"},
    {-1e-5, "-1e-05"},
    {1e100, "1e+100"},
    {1e-100, "1e-100"},
    {4.35, "4.35"},
    {2.675, "2.675"},
    {1e23, "1e+23"},
    // Random bit patterns and magnitudes, texts from Python's repr().
    {-0x1.74de452e6b438p+811, "-1.989032661366619e+244"},
    {0x1.3270e269e0d37p+594, "7.761117632285041e+178"},
    {0x1.c7fd0a6a3a450p-826, "3.980498358697587e-249"},
    {-0x1.f0824128b2f33p+292, "-1.5432835417340557e+88"},
    {0x1.8e811892f902bp-638, "1.3647584518757569e-192"},
    {-0x1.1985d5d9dc9f8p-684, "-1.3701135617873088e-206"},
    {0x1.675cc81e74ef5p-144, "6.294675241195386e-44"},
    {0x1.c172411e20b8fp-38, "6.387016158513563e-12"},
    {-0x1.60af593bd04cfp-673, "-3.51527970626667e-203"},
    {0x1.8d190f9ebdaccp-118, "4.6678633181812096e-36"},
    {0x1.efa81cfb9507dp-27, "1.4425508335743753e-08"},
    {0x1.3c3235ab2b343p-20, "1.1779223807836836e-06"},
    {0x1.02c5f7a0bcd58p-15, "3.0848182410193436e-05"},
    {0x1.abe2a02cb21b4p-11, "0.0008161263591200314"},
    {0x1.281a23484e497p-6, "0.01807263799239375"},
    {0x1.29c77f248e9cdp-1, "0.5816001636624663"},
    {0x1.98e7952f07994p+2, "6.389134689261841"},
    {0x1.0ef4729979e90p+45, "37239754272573.125"},
    {0x1.f22bb24e69f5dp+48, "547744465709557.8"},
    {0x1.52cb1e0674ba2p+52, "5960116996623266.0"},
    {0x1.65480ac2fb14dp+67, "2.0595871281932655e+20"},
    {0x1.70d876eaf3e89p+72, "6.803999731817859e+21"},
};

TEST(PyFormatFloat, ReprText) {
    for (const auto& c : kFloatCases) {
        // std::hexfloat shows the exact bits of a failing value, which the default six digits
        // would hide.
        EXPECT_EQ(format_float_py_repr(c.value), c.text) << std::hexfloat << c.value;
        // The prefix proves that the append form adds to the string instead of replacing it.
        std::string appended = "x=";
        append_float_py_repr(c.value, appended);
        EXPECT_EQ(appended, "x=" + std::string(c.text));
        // The JSON writer shares the text for finite values.
        EXPECT_EQ(py_json_text(PyValue(c.value), PyJsonStyle::Compact), c.text);
    }
}

TEST(PyFormatFloat, SpecialValues) {
    EXPECT_EQ(format_float_py_repr(std::numeric_limits<double>::quiet_NaN()), "nan");
    // The sign of a NaN is dropped, whereas an infinity keeps its sign.
    EXPECT_EQ(format_float_py_repr(-std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(format_float_py_repr(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(format_float_py_repr(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(PyFormatFloat, TextReadsBackToTheSameDouble) {
    for (const auto& c : kFloatCases) {
        // as_float needs a Float, and the reader takes bare digits as an integer, so 100.0 must
        // keep its ".0" to get through here.
        const PyJsonParse r = parse_py_json(format_float_py_repr(c.value));
        ASSERT_TRUE(r.ok());
        // -0.0 == 0.0 holds, so the value comparison alone would not notice a lost minus on zero.
        EXPECT_EQ(std::signbit(r.value.as_float()), std::signbit(c.value));
        EXPECT_EQ(r.value.as_float(), c.value);
    }
}

// Random doubles of every magnitude: the text reads back to the same double,
// carries the fewest significant digits that do, and is positional exactly
// when repr's decimal exponent is in [-4, 16).
TEST(PyFormatFloat, RandomValuesAreShortestInReprLayout) {
    // The fixed seed gives the same generator sequence on each run, so a failure can be repeated.
    std::mt19937_64 rng(20261228);
    // Reduces a text to its significant digits: the exponent, sign and point go, then the zeros at
    // both ends. 0.00012 and 1.2e-04 both give 12, so the two layouts can be compared.
    const auto significant = [](std::string_view s) {
        std::string d;
        for (char c : s.substr(0, s.find('e')))
            if (c >= '0' && c <= '9') d += c;
        // For a string of zeros find_first_not_of returns npos; min clamps that to the length and
        // the erase empties the string.
        d.erase(0, std::min(d.find_first_not_of('0'), d.size()));
        while (!d.empty() && d.back() == '0') d.pop_back();
        return d;
    };
    // Three rounds in four draw exp2 from -34 to 59, roughly 6e-11 to 1e18 in value, which covers
    // both points where the layout changes. The fourth draws from -1022 to 1023.
    for (int i = 0; i < 200000; ++i) {
        // Mostly around the layout's edges, some anywhere.
        const int exp2 = i % 4 ? static_cast<int>(rng() % 80) - 20 - (i % 3) * 7 : static_cast<int>(rng() % 2046) - 1022;
        // The shift leaves 52 random bits, and dividing by 2^52 gives a fraction in [0, 1), so the
        // factor lies in [1, 2). With exp2 in its range, x is a normal finite double and never
        // zero, which keeps the digit comparison meaningful.
        const double x = std::ldexp(1.0 + static_cast<double>(rng() >> 12) / 4503599627370496.0, exp2) * (rng() & 1 ? -1 : 1);
        const std::string text = format_float_py_repr(x);
        // The C library reads the text here, so this check does not lean on the project's own
        // reader.
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
        // The longest text to_chars can produce here, such as -1.7976931348623157e+308, has 24
        // characters, so the buffer suffices.
        char sci[40];
        // Without a precision argument to_chars writes the fewest digits that read back to the
        // same double, which makes it the yardstick. It adds no terminating zero, so the length
        // has to come from the returned pointer.
        const char* sci_end = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific).ptr;
        const std::string_view sci_text(sci, static_cast<std::size_t>(sci_end - sci));
        ASSERT_EQ(significant(text), significant(sci_text)) << text;
        const char* e = sci + sci_text.find('e') + 1;
        int exp10 = 0;
        // from_chars accepts a minus but not a plus, so a plus is stepped over: for 1.5e+16
        // parsing starts at the 16.
        std::from_chars(e + (*e == '+'), sci_end, exp10);
        const bool positional = exp10 >= -4 && exp10 < 16;
        ASSERT_EQ(text.find('e') == std::string::npos, positional) << text;
        if (positional) ASSERT_NE(text.find('.'), std::string::npos) << text;
    }
}

// ------------------------------------------------------- string literals

TEST(PyFormatString, Literals) {
    // Only the quote, the backslash and characters below 0x20 are escaped, with the short form
    // where JSON has one. The slash, 0x7f, non-ASCII text, U+2028 and U+2029 pass through
    // unchanged.
    const struct {
        std::string_view in;
        std::string_view out;
    } cases[] = {
        {"", R"("")"},
        {"\x01", R"("\u0001")"},
        {"\x1b[0m", R"("\u001b[0m")"},
        {"a\"b\\c/d", R"("a\"b\\c/d")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {"读书笔记 😀", "\"读书笔记 😀\""},
        {"\x7f \u2028 \u2029", "\"\x7f \u2028 \u2029\""},
    };
    for (const auto& c : cases) EXPECT_EQ(write_py_json_string(c.in), c.out);
}

// ------------------------------------------- values for the full export

// Compact text that tells Int (5) from Float (5.0).
std::string dump(const OrderedJsonValue& v) {
    switch (v.kind()) {
        case OrderedJsonValue::Kind::Null: return "null";
        case OrderedJsonValue::Kind::Bool: return v.as_bool() ? "true" : "false";
        case OrderedJsonValue::Kind::Int: return std::to_string(v.as_int());
        case OrderedJsonValue::Kind::Float: return format_float_py_repr(v.as_float());
        case OrderedJsonValue::Kind::Str: return write_py_json_string(v.as_str());
        case OrderedJsonValue::Kind::List: {
            std::string s = "[";
            for (const auto& item : v.as_list()) {
                // Until the first item is in, s holds just the bracket, so its size tells whether
                // a comma is due.
                if (s.size() > 1) s += ',';
                s += dump(item);
            }
            return s + "]";
        }
        case OrderedJsonValue::Kind::Object: {
            std::string s = "{";
            for (const auto& [k, item] : v.as_object()) {
                if (s.size() > 1) s += ',';
                s += write_py_json_string(k);
                s += ':';
                s += dump(item);
            }
            return s + "}";
        }
    }
    // Reached only when the kind matches no case above, since each case returns.
    return "?";
}

TEST(PyValueFromJson, SortsKeysAndConvertsNumbers) {
    // The nested object is sorted too, and é comes after e because its UTF-8 form starts with
    // 0xC3.
    const boost::json::value v = boost::json::parse(
        R"({"b": 1, "a": [true, null, 1.5, "x", {"z": 0, "y": -7}],)"
        R"( "c": 18446744073709551615, "d": -5, "e": 9223372036854775807, "é": "中"})");
    EXPECT_EQ(dump(py_value_from_json(v)),
              R"({"a":[true,null,1.5,"x",{"y":-7,"z":0}],"b":1,"c":1.8446744073709552e+19,)"
              R"("d":-5,"e":9223372036854775807,"é":"中"})");
    // The value decides the kind, not Boost.JSON's storage type: as uint64, 2^63 is one past the
    // int64 range and becomes a Float, while 3 becomes an Int.
    EXPECT_EQ(dump(py_value_from_json(boost::json::value(std::uint64_t{9223372036854775808u}))),
              "9.223372036854776e+18");
    EXPECT_EQ(dump(py_value_from_json(boost::json::value(std::uint64_t{3}))), "3");
}

// The empty string can mark failure because dump never returns one: even an empty JSON string
// gives two quotes.
struct ParseCase {
    std::string_view text;
    std::string_view dumped;  // empty: must fail
};

// These rules differ from parse_py_json: repeated keys stay separate members, integers beyond
// int64 become floats, -0 is the float -0.0, and NaN, infinities and overflowing numbers are
// refused. Underflow is accepted, so 1e-400 gives 0.0.
const ParseCase kParseCases[] = {
    {R"({"b": 1, "a": 2, "b": 3})", R"({"b":1,"a":2,"b":3})"},
    {" [1, 2.0, \"x\", null, true, {}] \r\n\t", R"([1,2.0,"x",null,true,{}])"},
    {"0", "0"},
    {"9223372036854775807", "9223372036854775807"},
    {"9223372036854775808", "9.223372036854776e+18"},
    {"18446744073709551615", "1.8446744073709552e+19"},
    {"18446744073709551616", "1.8446744073709552e+19"},
    {"-9223372036854775808", "-9223372036854775808"},
    {"-9223372036854775809", "-9.223372036854776e+18"},
    {"-0", "-0.0"},
    {"-0.0", "-0.0"},
    {"1e2", "100.0"},
    {"1e-400", "0.0"},
    {R"("\u00e9\ud83d\ude00\n")", R"("é😀\n")"},
    {"", ""},
    {"[1] x", ""},
    {"[1,]", ""},
    {"NaN", ""},
    {"Infinity", ""},
    {"-Infinity", ""},
    {"1e400", ""},
    {"-1e400", ""},
    {"{\"a\" 1}", ""},
    {"\"abc", ""},
};

TEST(ParsePyValue, OrderNumbersAndFailures) {
    for (const auto& c : kParseCases) {
        SCOPED_TRACE(testing::Message() << "text: " << c.text);
        const PyValueParse r = parse_py_value(c.text);
        if (c.dumped.empty()) {
            ASSERT_FALSE(r.ok());
            EXPECT_FALSE(r.error->message.empty());
            // Nothing read before the error is handed out: [1,] leaves null, not [1].
            EXPECT_TRUE(r.value.is_null());
        } else {
            ASSERT_TRUE(r.ok()) << r.error->message;
            EXPECT_EQ(dump(r.value), c.dumped);
        }
    }
    // An integer literal too long for any double is out of range too.
    EXPECT_FALSE(parse_py_value("[1" + std::string(400, '0') + "]").ok());
    // With 300 zeros the literal is still below the largest double, about 1.8e308, so it becomes a
    // Float.
    EXPECT_EQ(dump(parse_py_value(std::string("1").append(300, '0')).value), "1e+300");
}

TEST(ParsePyValue, NestingLimit) {
    const auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    EXPECT_TRUE(parse_py_value(nested(kPyValueMaxDepth)).ok());
    EXPECT_FALSE(parse_py_value(nested(kPyValueMaxDepth + 1)).ok());
    std::string objects;
    for (std::size_t i = 0; i < kPyValueMaxDepth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(kPyValueMaxDepth, '}');
    EXPECT_TRUE(parse_py_value(objects).ok());
    // The innermost 1 takes no level, so the objects alone just fit. One array around them is too
    // much, which shows that both container kinds share one depth count.
    EXPECT_FALSE(parse_py_value("[" + objects + "]").ok());
    EXPECT_FALSE(parse_py_value(std::string(1'000'000, '[')).ok());
}

TEST(ExportValueBuilder, OrderedObjects) {
    const OrderedJsonValue v = make_ordered_object({
        {"z", 1},
        {"a", OrderedJsonValue::list().push("x").push(2.5)},
        {"z", nullptr},
    });
    EXPECT_EQ(dump(v), R"({"z":1,"a":["x",2.5],"z":null})");
    ASSERT_NE(v.find("z"), nullptr);
    // With a repeated key, find returns the first member, here 1 and not the later null.
    EXPECT_EQ(v.find("z")->as_int(), 1);

    OrderedJsonValue::Object pairs;
    pairs.emplace_back("k", OrderedJsonValue::object().set("n", false));
    EXPECT_EQ(dump(make_ordered_object(std::move(pairs))), R"({"k":{"n":false}})");
}

}  // namespace
}  // namespace pagelark
