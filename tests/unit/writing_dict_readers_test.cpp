/*
 * Checks how writing-dictionary request bodies and stored JSON lists become typed values, and
 * which message a bad body earns. Table rows send a body through read_as, which collects issues
 * while the record is read and throws one refusal at the end; refusal turns that exception back
 * into the text a row expects. The lenient integer and boolean parsers are first tested alone,
 * since the body cases show the same leniency. The last test covers stored lists, where unusable
 * entries are dropped instead of refused.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/lenient.hpp"
#include "error.hpp"
#include "services/writing_dict/term_record.hpp"

namespace pagelark {
namespace {

using namespace services::writing_dict;

PyValue json(std::string_view text) { return parse_py_json(text).value; }

// A body read as its route reads it: the document, then the record's members,
// whose issues are answered by the record's rules.
template <class T>
T read_as(std::string_view body) {
    // PyFields gets this vector by reference and fills it during the read, so it must outlive the
    // reader and can be judged only after T::read returns.
    std::vector<Issue> issues;
    const PyValue document = T::document(PyBodyText{std::nullopt, body});
    PyFields in = PyFields::body(document, issues, T::kRules);
    T out = T::read(in);
    // Checked once the whole record is read, so the rules see all issues together and can choose
    // which one to answer with. Whatever was read into out is discarded on a refusal.
    if (!issues.empty()) throw py_refusal(issues, T::kRules);
    return out;
}

// The 422 message a reader gives for a body, or "" when it accepts it.
template <class F>
std::string refusal(F read, std::string_view body) {
    try {
        read(body);
        return "";
    } catch (const AppError& e) {
        // A non-fatal check, so a wrong status is reported and the message is still returned for
        // comparison. Exceptions of other types pass through and fail the test.
        EXPECT_EQ(e.status(), 422) << body;
        return e.what();
    }
}

// A value out of range is clamped instead of refused, and the lower clamp is -INT64_MAX, not
// INT64_MIN. An underscore must stand singly between digits, and a fraction must have digits that
// are all zero: "12.00" gives 12, while "12." and "12.5" give nothing. The control-character
// literal is split in two because a hex escape would otherwise take the 5 as a further digit.
TEST(LenientReaders, IntegerTexts) {
    struct Case {
        std::string_view text;
        std::optional<std::int64_t> want;
    } cases[] = {
        {"12", 12},          {"+12", 12},      {" 12\u3000", 12},  {"1_2", 12},       {"12.00", 12},
        {"-7", -7},          {"0", 0},         {"12.5", {}},       {"1__2", {}},      {"12.", {}},
        {"_12", {}},         {"12_", {}},      {"", {}},           {"-", {}},         {"+", {}},
        {"1 2", {}},         {"0x10", {}},     {".0", {}},         {"\x1c" "5", {}},  // U+001C is no space here
        {"99999999999999999999", INT64_MAX},   {"-99999999999999999999", -INT64_MAX},
        {"9223372036854775807", INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_i64_text(c.text), c.want) << c.text;
    // py_strip does remove U+001C and U+001F, unlike the integer parser above, so the two ideas of
    // a blank must not be merged.
    EXPECT_EQ(py_strip("\x1c\t a b \u00a0\x1f"), "a b");
}

// Each row states both readings of one JSON value, with {} for no value. Numbers count as booleans
// only when equal to 1 or 0, and words match in any case but not with blanks around them. For
// integers, 2^63 clamps to INT64_MAX while 2^64 yields nothing, as do floats beyond the 64-bit
// range such as 1e19.
TEST(LenientReaders, LaxValues) {
    struct Case {
        std::string_view json;
        std::optional<bool> b;
        std::optional<std::int64_t> i;
    } cases[] = {
        {"true", true, 1},           {"false", false, 0},     {"1", true, 1},          {"0", false, 0},
        {"1.0", true, 1},            {"0.0", false, 0},       {"2", {}, 2},            {"12.0", {}, 12},
        {"12.5", {}, {}},            {"\"YeS\"", true, {}},   {"\"OFF\"", false, {}},  {"\" yes\"", {}, {}},
        {"\"1\"", true, 1},          {"\"12\"", {}, 12},      {"null", {}, {}},        {"[]", {}, {}},
        {"{}", {}, {}},              {"-3", {}, -3},          {"9223372036854775808", {}, INT64_MAX},
        {"18446744073709551616", {}, {}},                     {"1e19", {}, {}},        {"-9.3e18", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_lax_bool(json(c.json)), c.b) << c.json;
        EXPECT_EQ(parse_lax_i64(json(c.json)), c.i) << c.json;
    }
}

TEST(WritingDictBodies, CreateRefusals) {
    auto read = [](std::string_view b) { read_as<WritingTermCreateIn>(b); };
    // One character over the limit of 100; long_note below is likewise one over 500.
    std::string long_term(101, 'x');
    std::string long_note(501, 'n');
    // A list of blanks ending in "x" is still refused for its length, although a single entry
    // would survive: items are counted before blanks are dropped.
    struct Case {
        std::string body, message;
    } cases[] = {
        {"", "请求体必须是 JSON 对象"},
        {"[1]", "请求体必须是 JSON 对象"},
        {"{bad", "请求体必须是 JSON 对象"},
        {"{}", "缺少必填字段：term"},
        {R"({"term":null})", "term 必须是字符串"},
        {R"({"term":""})", "term 不能为空"},
        {R"({"term":")" + long_term + "\"}", "term 不能超过 100 字符"},
        {R"({"term":"a","alternatives":null})", "alternatives 必须是字符串数组"},
        {R"({"term":"a","alternatives":["x",1,"","","","","","","","","","","","","","","","","","","",""]})",
         "alternatives 的每一项必须是字符串"},
        {R"({"term":"a","alternatives":["","","","","","","","","","","","","","","","","","","","","x"]})",
         "alternatives 不能超过 20 项"},
        {R"({"term":"a","note":null})", "note 必须是字符串"},
        {R"({"term":"a","note":")" + long_note + "\"}", "note 不能超过 500 字符"},
        {R"({"term":"a","enabled":2})", "enabled 必须是布尔值"},
        {R"({"term":"a","enabled":null})", "enabled 必须是布尔值"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(read, c.body), c.message) << c.body;

    // The accepted path: term and alternatives are trimmed, the blank alternative disappears, the
    // unknown member x is ignored, and the absent note becomes an empty string.
    auto in = read_as<WritingTermCreateIn>(R"({"term":"  数据  ","alternatives":[" a ","","b"],"enabled":"Yes","x":1})");
    EXPECT_EQ(in.term, "数据");
    EXPECT_EQ(in.alternatives, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(in.note, "");
    EXPECT_TRUE(in.enabled);
    // Three spaces pass the reader (counted before trimming); the route refuses them.
    EXPECT_EQ(read_as<WritingTermCreateIn>(R"({"term":"   "})").term, "");
    // Each of these characters takes three bytes in UTF-8, so 300 bytes must pass and the 101st
    // character must fail. That proves the limit counts characters, not bytes.
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "字";
    EXPECT_EQ(read_as<WritingTermCreateIn>("{\"term\":\"" + hundred + "\"}").term, hundred);
    EXPECT_EQ(refusal(read, "{\"term\":\"" + hundred + "字\"}"), "term 不能超过 100 字符");
}

TEST(WritingDictBodies, UpdateIgnoreCheckApply) {
    // Each lambda has its own type, so std::function is what lets rows for four different records
    // share one table.
    struct Case {
        std::function<void(std::string_view)> read;
        std::string body, message;
    };
    auto upd = [](std::string_view b) { read_as<WritingTermUpdateIn>(b); };
    auto ign = [](std::string_view b) { read_as<WritingTermIgnoreIn>(b); };
    auto chk = [](std::string_view b) { read_as<WritingCheckIn>(b); };
    auto app = [](std::string_view b) { read_as<WritingApplyIn>(b); };
    std::string many = "[";
    // Builds 201 valid items, one over the limit, so the size is the sole reason for refusal. The
    // first item gets no comma before it.
    for (int i = 0; i < 201; ++i) many += std::string(i ? "," : "") + R"({"note_id":1,"term_id":1})";
    many += "]";
    // Where a body has two faults, a wrong type outranks a range: note_id 0 with ignored "perhaps"
    // is answered about ignored. Item positions in messages count from zero, and a missing items
    // gets the same answer as one of the wrong type.
    Case cases[] = {
        {upd, R"({"term":""})", "term 不能为空"},
        {upd, R"({"term":5})", "term 必须是字符串"},
        {upd, R"({"note":")" + std::string(501, 'n') + "\"}", "note 不能超过 500 字符"},
        {upd, R"({"enabled":"maybe"})", "enabled 必须是布尔值"},
        {upd, R"({"alternatives":"a"})", "alternatives 必须是字符串数组"},
        {ign, "{}", "缺少必填字段：note_id"},
        {ign, R"({"note_id":null})", "note_id 必须是整数"},
        {ign, R"({"note_id":0})", "note_id 需不小于 1"},
        {ign, R"({"note_id":0,"ignored":"perhaps"})", "ignored 必须是布尔值"},
        {chk, R"({"scope":"NOTE"})", "scope 必须是 note/all"},
        {chk, R"({"scope":null})", "scope 必须是字符串"},
        {chk, R"({"note_id":0})", "note_id 需不小于 1"},
        {chk, R"({"note_id":1.5})", "note_id 必须是整数"},
        {chk, R"({"note_id":"12.5"})", "note_id 必须是整数"},
        {chk, R"({"term_ids":null})", "term_ids 必须是整数数组"},
        {chk, R"({"term_ids":"5"})", "term_ids 必须是整数数组"},
        {chk, R"({"term_ids":[1,null]})", "term_ids 的每一项必须是整数"},
        {chk, R"({"include_ignored":null})", "include_ignored 必须是布尔值"},
        {app, "[]", "请求体必须是 JSON 对象"},
        {app, "{}", "items 必须是数组"},
        {app, R"({"items":{}})", "items 必须是数组"},
        {app, R"({"items":[]})", "items 需在 1~200 项之间"},
        {app, R"({"items":)" + many + "}", "items 需在 1~200 项之间"},
        {app, R"({"items":[1]})", "items 的每一项必须是对象"},
        {app, R"({"items":[{"note_id":1.5,"term_id":1}]})", "items[0] 的 note_id 必须是整数"},
        {app, R"({"items":[{"note_id":-3,"term_id":1}]})", "items[0] 的 note_id 需不小于 1"},
        {app, R"({"items":[{"note_id":1,"term_id":0}]})", "items[0] 的 term_id 需不小于 1"},
        {app, R"({"items":[{"note_id":1,"term_id":1},{"note_id":2}]})", "items[1] 缺少必填字段：term_id"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.read, c.body), c.message) << c.body;

    // In an update, null for these three members means the same as leaving them out, whereas the
    // create reader refuses null.
    auto u = read_as<WritingTermUpdateIn>(R"({"term":" x ","note":null,"enabled":null,"alternatives":null})");
    EXPECT_EQ(u.term, "x");
    // Tests presence, not content: a note holding an empty string would count as set and fail
    // here.
    EXPECT_FALSE(u.note || u.enabled || u.alternatives);
    // The integer rules apply inside bodies too: " +1_2 " loses its blanks, sign and underscore to
    // give 12, and the list turns "7", true and 3.0 into 7, 1 and 3. The absent scope falls back
    // to "all".
    auto chk_in = read_as<WritingCheckIn>(R"({"note_id":" +1_2 ","term_ids":["7",true,3.0]})");
    EXPECT_EQ(chk_in.scope, "all");
    EXPECT_EQ(chk_in.note_id, 12);
    EXPECT_EQ(chk_in.term_ids, (std::vector<std::int64_t>{7, 1, 3}));
    auto items = read_as<WritingApplyIn>(R"({"items":[{"note_id":"12","term_id":true},{"note_id":3,"term_id":3}]})").items;
    // Fatal on purpose, since the next lines index into the vector.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].note_id, 12);
    EXPECT_EQ(items[0].term_id, 1);
    // An ignore request without the ignored member means true.
    EXPECT_EQ(read_as<WritingTermIgnoreIn>(R"({"note_id":"7"})").ignored, true);
}

TEST(WritingDictBodies, StoredLists) {
    std::string long_alt(101, 'z');
    // Trimming comes before the duplicate check, so " word " merges with "word", while "Word"
    // stays because case counts. The 101-character entry is silently dropped, not refused as in a
    // body.
    EXPECT_EQ(normalize_alternatives({"word", " word ", "", long_alt, "other", "Word"}),
              (std::vector<std::string>{"word", "other", "Word"}));
    std::vector<std::string> many;
    for (int i = 0; i < 30; ++i) many.push_back("a" + std::to_string(i));
    EXPECT_EQ(normalize_alternatives(many).size(), 20u);
    // An empty list is stored as no value at all, not as "[]"; the decoders below map a missing
    // value back to an empty list.
    EXPECT_EQ(alternatives_to_json_text({}), std::nullopt);
    EXPECT_EQ(alternatives_to_json_text({"数据", "a\"b"}), R"(["数据","a\"b"])");
    EXPECT_EQ(ignored_notes_to_json_text({}), std::nullopt);
    EXPECT_EQ(ignored_notes_to_json_text({3, 7, 9}), "[3,7,9]");

    // Text that is not a JSON array decodes to an empty list without an error. Entries that are
    // empty or not strings are skipped, but the rest come back untrimmed, as " s " shows.
    struct Alt {
        std::optional<std::string> stored;
        std::vector<std::string> want;
    } alts[] = {
        {std::nullopt, {}}, {"", {}}, {"not json", {}}, {R"({"a":1})", {}},
        {R"(["w","",5," s "])", {"w", " s "}},
    };
    for (const auto& c : alts) EXPECT_EQ(decode_alternatives(c.stored), c.want) << c.stored.value_or("NULL");
    // Traced for the last row: 5, "3", 5, 2.0 and true read as 5, 3, 5, 2 and 1, the other entries
    // are skipped, and the result is sorted without duplicates as 1, 2, 3, 5.
    struct Ids {
        std::optional<std::string> stored;
        std::vector<std::int64_t> want;
    } ids[] = {
        {std::nullopt, {}}, {"[", {}}, {"5", {}}, {R"([5,"3",5,2.0,true,"x",null,[1]])", {1, 2, 3, 5}},
    };
    for (const auto& c : ids) EXPECT_EQ(decode_ignored_notes(c.stored), c.want) << c.stored.value_or("NULL");
}

}  // namespace
}  // namespace pagelark
