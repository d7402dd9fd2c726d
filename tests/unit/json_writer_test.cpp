/*
 * Holds the JSON writers to slow, simple references. String escaping is compared with a
 * byte-by-byte version through several writers in turn, first over a grid of byte, offset and
 * tail, then over mixed text. Float layout and key order are checked against expected text. The
 * check for text already in sorted form must agree with parsing the text and writing it back, on a
 * table and on random documents. The generators have fixed seeds, so a failing case comes back on
 * the next run.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/export_json.hpp"
#include "core/json.hpp"
#include "core/json_string.hpp"
#include "core/py_json.hpp"
#include "db/models.hpp"

namespace pagelark {
namespace {

// The string rule, one byte at a time.
std::string plain_quoted(std::string_view s) {
    std::string out = "\"";
    for (char ch : s) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed,
        // pass the c < 0x20 test and be escaped instead of copied.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

// Every writer of JSON text, on one string.
void expect_every_writer(const std::string& s) {
    const std::string expected = plain_quoted(s);
    // Starting from x proves that the writer appends and does not clear the buffer.
    std::string appended = "x";
    write_json_string(s, appended);
    // A failed ASSERT returns from this helper only, so the loops in the callers go on with the
    // next string.
    ASSERT_EQ(appended, "x" + expected);
    ASSERT_EQ(json::quote(s), expected);
    ASSERT_EQ(json::write_sorted(boost::json::value(boost::json::string_view(s))), expected);
    ASSERT_EQ(py_json_text(PyValue(s), PyJsonStyle::Compact), expected);
    ASSERT_EQ(write_export_json(ExportValue(s), 0), expected);
    db::NoteOut note;
    note.title = s;
    std::string written;
    db::write_note_out_sorted(note, written);
    // Searching for the neighbours as well checks that title stands right before updated_at, with
    // its commas in place.
    ASSERT_NE(written.find(",\"title\":" + expected + ",\"updated_at\":"), std::string::npos);
}

TEST(JsonStringWriter, EveryByteAtEveryOffsetOfTheScanBlocks) {
    for (int c = 0; c < 256; ++c) {
        const bool escaped = c < 0x20 || c == '"' || c == '\\';
        // The fillers a and z need no escape, so the byte under test is the one possible hit: the
        // scan stops at its offset if it is escaped, and otherwise returns the end. Offsets 0 to
        // 71, with tails just around 8, 16 and 64, move it across block boundaries.
        for (std::size_t at = 0; at < 72; ++at) {
            for (std::size_t tail : {0, 1, 7, 8, 15, 16, 63, 64, 65}) {
                std::string s(at, 'a');
                s += static_cast<char>(c);
                s += std::string(tail, 'z');
                const char* hit = find_json_escape(s.data(), s.data() + s.size());
                ASSERT_EQ(static_cast<std::size_t>(hit - s.data()), escaped ? at : s.size()) << c << " at " << at;
                expect_every_writer(s);
            }
        }
    }
}

TEST(JsonStringWriter, MixedTextOfAnyLength) {
    const std::string pieces[] = {"a", "中文", "😀", "\"", "\\", "\n", "\t", "\x01", "\x1f", "\x7f", "/", "\u2028", " "};
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        std::string s;
        const std::size_t n = rng() % (round % 10 == 0 ? 3000 : 90);
        // Four draws in 13 pick from the whole list and the rest from its first three pieces,
        // which need no escape, so plain runs of varying length lie between the escapes.
        for (std::size_t i = 0; i < n; ++i) s += pieces[rng() % 13 < 4 ? rng() % 13 : rng() % 3];
        expect_every_writer(s);
    }
    expect_every_writer(std::string(10000, '\n'));
    expect_every_writer(std::string(4099, 'x') + '"' + std::string(4099, 'y'));
}

// Layouts of floats that answers have always had (1e16 and 1e-7 without a
// sign or a padded exponent, positional up to 16 integer digits).
TEST(WriteSorted, FloatsAndMemberOrder) {
    // 1e400 overflows to infinity, which JSON cannot express, so null is written.
    // 18446744073709551616 is one past the largest unsigned 64-bit integer and therefore becomes a
    // double, while the value before it stays exact.
    const std::pair<const char*, const char*> cases[] = {
        {"[0.0,-0.0,1.0,1.5,0.001,0.0001,0.00001,1e-7,2.5e-5]", "[0.0,-0.0,1.0,1.5,0.001,0.0001,0.00001,1e-7,0.000025]"},
        {"[1e15,1e16,1e21,123456789012345680.0,1234567890123456.7,12345678901234567.0]",
         "[1000000000000000.0,1e16,1e21,1.2345678901234568e17,1234567890123456.8,1.2345678901234568e16]"},
        {"[1.7976931348623157e308,5e-324,0.30000000000000004,-1.5e-10,1e400,-1e400]",
         "[1.7976931348623157e308,5e-324,0.30000000000000004,-1.5e-10,null,null]"},
        {"[9007199254740993,-9223372036854775808,18446744073709551615,18446744073709551616]",
         "[9007199254740993,-9223372036854775808,18446744073709551615,1.8446744073709552e19]"},
    };
    for (const auto& [text, written] : cases) EXPECT_EQ(json::write_sorted(boost::json::parse(text)), written) << text;

    // Small objects are ordered on the stack, large ones on the heap: both
    // by the bytes of their keys.
    for (int n : {3, 16, 17, 40}) {
        boost::json::object obj;
        std::vector<std::string> keys;
        // Keys go in from the highest i down, so insertion order is not the sorted one. With n =
        // 40 the letters start over after 26, giving pairs such as kA0 and kA26 that differ only
        // in their digits.
        for (int i = n - 1; i >= 0; --i) keys.push_back("k" + std::string(1, static_cast<char>('A' + i % 26)) +
                                                        std::to_string(i));
        for (const auto& k : keys) obj[k] = static_cast<std::int64_t>(k.size());
        std::sort(keys.begin(), keys.end());
        std::string expected = "{";
        for (const auto& k : keys) expected += (expected.size() > 1 ? ",\"" : "\"") + k + "\":" + std::to_string(k.size());
        EXPECT_EQ(json::write_sorted(obj), expected + "}");
    }
    // Order follows the bytes of the decoded keys: the empty key, 0x0A, 0x7A for z, then 0xC3, the
    // first byte of é.
    EXPECT_EQ(json::write_sorted(boost::json::parse(R"({"é":1,"z":2,"\n":3,"":4})")), "{\"\":4,\"\\n\":3,\"z\":2,\"é\":1}");
}

// The definition the check must agree with: what write_sorted makes of
// what boost::json::parse reads, equal to the text itself.
bool written_as_is(std::string_view text) {
    boost::system::error_code ec;
    const auto v = boost::json::parse(text, ec);
    // Arrays and scalars count as no, even those that would be written back unchanged, such as
    // [1].
    return !ec && v.is_object() && json::write_sorted(v) == text;
}

TEST(SortedObjectText, StoredFormsInAndOutOfTheAnswerForm) {
    const std::string long_text(5000, 'x');
    const std::pair<std::string, bool> cases[] = {
        {"{}", true},
        {R"({"a":1,"b":[1.5,"x",null,true,{"c":false}]})", true},
        {R"({"b":1,"a":2})", false},
        {R"({"a":1,"a":1})", false},
        {R"({"a":{"d":1,"c":2}})", false},
        {R"({ "a":1})", false},
        {R"({"a":1} )", false},
        {R"({"a":1}x)", false},
        {R"({"a": 1})", false},
        {"[1]", false},
        {R"("x")", false},
        {"1", false},
        {"", false},
        {"not json", false},
        {R"({"a":1.0})", true},
        {R"({"a":1})", true},
        {R"({"a":1.50})", false},
        {R"({"a":1E16})", false},
        {R"({"a":1e16})", true},
        {R"({"a":1e+16})", false},
        {R"({"a":-0})", false},
        {R"({"a":-0.0})", true},
        {R"({"a":1e400})", false},
        {R"({"a":18446744073709551615})", true},
        {R"({"a":18446744073709551616})", false},
        // The reader's own rounding decides: it reads the first as the
        // double whose shortest form is the second.
        {R"({"a":90.88184001853247})", false},
        {R"({"a":90.88184001853249})", true},
        {R"({"a":"\u00e9"})", false},
        {R"({"a":"é"})", true},
        {R"({"a":"\/"})", false},
        {R"({"a":"\u001f\n\"\\"})", true},
        {R"({"a":"\u001F"})", false},
        {R"({"a":"\u000a"})", false},
        {R"({"a":"\ud83d\ude00"})", false},
        {R"({"a":"😀"})", true},
        {R"({"a":"\ud800"})", false},
        {"{\"a\":\"\xff\"}", false},
        {"{\"a\":\"\xed\xa0\x80\"}", false},
        {"{\"\\n\":1,\"a\":2}", true},
        {"{\"a\":2,\"\\n\":1}", false},
        {"{\"a\":\"" + long_text + "\\n" + long_text + "\"}", true},
        {"{\"" + long_text + "\\t" + long_text + "\":1}", true},
        {"{\"a\":\"" + long_text + "\\u000a" + long_text + "\"}", false},
    };
    for (const auto& [text, sorted] : cases) {
        EXPECT_EQ(json::is_sorted_object_text(text), sorted) << text.substr(0, 80);
        EXPECT_EQ(written_as_is(text), sorted) << text.substr(0, 80);
        std::string out;
        // A refusal is accepted here without a check; whatever is written has to equal the parsed
        // and sorted form.
        if (json::write_sorted_object_text(text, out)) {
            boost::system::error_code ec;
            EXPECT_EQ(out, json::write_sorted(boost::json::parse(text, ec)));
        }
    }
    // Deeper than the reader allows (32 levels) is no object for either.
    std::string deep = R"({"a":)";
    for (int i = 0; i < 40; ++i) deep += "[";
    for (int i = 0; i < 40; ++i) deep += "]";
    deep += "}";
    std::string out;
    EXPECT_FALSE(json::is_sorted_object_text(deep));
    EXPECT_FALSE(json::write_sorted_object_text(deep, out));
    // A refusal must leave no partial text behind.
    EXPECT_EQ(out, "");
}

// Random texts in the many forms stored documents come in (keys in any
// order or repeated, numbers in any layout, escapes where none is needed,
// stray spaces), and their written forms: the check answers yes exactly when
// reading and writing gives the text back.
TEST(SortedObjectText, AgreesWithReadingAndWritingOnRandomTexts) {
    std::mt19937_64 rng(11);
    // The bounds 17, 16 and 11 passed to below further down are the lengths of the three lists
    // that follow. A list that changes needs its bound changed too, since a bound too large reads
    // past the array.
    const auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const char* const numbers[] = {"0", "-0", "7", "-12", "1.0", "1.50", "1e2", "1E2", "1e+2", "0.1", "-0.0",
                                   "1e16", "1e400", "9223372036854775807", "18446744073709551616", "2.5e-5", "5e-324"};
    const char* const pieces[] = {"a", "中", "😀", "\\\"", "\\\\", "\\n", "\\u000a", "\\t", "\\u0001", "\\u001F",
                                  "\\/", "\\u00e9", "é", " ", "\\ud83d\\ude00", "\x7f"};
    const char* const keys[] = {"a", "b", "aa", "A", "id", "x", "\\n", "中", "é", "\\u00e9", ""};
    // A std::function lets the lambda call itself by name. Beyond depth 3 only the four scalar
    // forms are picked, which ends the recursion: containers nest at most three deep inside the
    // outer object.
    std::function<std::string(int)> value = [&](int depth) -> std::string {
        const std::size_t pick = below(depth > 3 ? 4 : 7);
        if (pick == 0) return numbers[below(17)];
        if (pick == 1) {
            char buf[40];
            // Shifting by 11 leaves a 53-bit integer, which a double holds exactly; it is scaled
            // by a power of two from -150 to 49 and printed with 1 to 17 digits. Large values can
            // come out like 5e+30, whose plus sign the written form does not have.
            std::snprintf(buf, sizeof buf, "%.*g", static_cast<int>(1 + below(17)),
                          std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(below(200)) - 150));
            return buf;
        }
        if (pick == 2) {
            std::string s = "\"";
            for (std::size_t i = 0, n = below(12); i < n; ++i) s += below(3) ? "ab" : pieces[below(16)];
            return s + "\"";
        }
        if (pick == 3) return below(2) ? "true" : "null";
        if (pick == 4) {
            std::string s = "[";
            for (std::size_t i = 0, n = below(4); i < n; ++i) s += (i ? "," : "") + value(depth + 1);
            return s + "]";
        }
        std::vector<std::string> ks;
        // Keys are drawn with repetition, so duplicates can occur.
        for (std::size_t i = 0, n = below(5); i < n; ++i) ks.push_back(keys[below(11)]);
        if (below(2)) std::sort(ks.begin(), ks.end());
        std::string s = "{";
        for (std::size_t i = 0; i < ks.size(); ++i)
            s += (i ? (below(20) ? "," : ", ") : "") + ("\"" + ks[i] + "\":") + value(depth + 1);
        return s + "}";
    };
    int sorted = 0;
    for (int round = 0; round < 4000; ++round) {
        std::string text = "{\"k\":" + value(1) + ",\"z\":" + value(1) + "}";
        boost::system::error_code ec;
        const auto v = boost::json::parse(text, ec);
        // Half the time the written form itself, as the server stores it.
        if (!ec && v.is_object() && below(2)) text = json::write_sorted(v);
        const bool expected = written_as_is(text);
        sorted += expected;
        ASSERT_EQ(json::is_sorted_object_text(text), expected) << text;
    }
    // Without enough yes cases, a check that answers no each time could get through the loop.
    EXPECT_GT(sorted, 1000);
}

}  // namespace
}  // namespace pagelark
