/*
 * Runs convert_field_value over a table of stored values, target types, field settings and source
 * types, and compares a one-line text of the outcome. A helper parses the JSON inputs, makes the
 * call and folds the three kinds of result (empty, manual, converted) into that text. A row can
 * therefore state a value, its note or the full refusal reason in one string. No state passes from
 * one row to the next.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "core/json.hpp"
#include "services/categories/field_convert.hpp"

namespace pagelark {
namespace {

// "empty", "manual: <reason>", or "<compact value>" plus " / <note>" when there is one.
std::string outcome(const std::string& value, const std::string& new_type, const std::string& field = "{}",
                    const std::string& old_type = "text") {
    // Both texts must be JSON, so a string value needs its own quotes inside the literal. parse
    // throws on malformed text, which fails the test instead of giving an outcome.
    auto o = services::convert_field_value(old_type, new_type, boost::json::parse(value), boost::json::parse(field));
    using K = services::ConversionOutcome::Kind;
    if (o.kind == K::Empty) return "empty";
    if (o.kind == K::Manual) return "manual: " + o.reason;
    // The value is written as JSON, so a converted text keeps its quotes while a number or
    // checkbox result stands bare: the list A, B turned into a select gives "A" in quotes, then
    // the note.
    return json::write_sorted(o.value) + (o.note.empty() ? "" : " / " + o.note);
}

TEST(FieldConvert, Table) {
    // An options list limits a select to its entries. Two edge forms differ: without the key, z is
    // accepted as it is; with an empty list it is refused. Of several values the first non-blank
    // one decides, so C, B is refused although B is an option.
    const std::string ab = R"({"options":["A","B"]})";
    const std::string rgb = R"({"options":["red","green","blue"]})";
    // 2024-01-31T00:00:00+08:00
    const std::string midnight = "1706630400";
    // Members follow the parameter order of outcome, then comes the expected text. The timestamps
    // pin the day boundary at UTC+8: 1706630400 gives January 31, one second less gives January
    // 30, and three more digits are read as milliseconds. The 400 nines lie beyond the range of a
    // double, about 1.8e308, and are refused.
    struct Case {
        std::string value, type, field, old_type, out;
    } cases[] = {
        {"null", "text", "{}", "text", "empty"},
        {R"("   ")", "number", "{}", "text", "empty"},
        {"[]", "select", "{}", "text", "empty"},
        {R"([null,false,0,"",[],{}])", "text", "{}", "text", "empty"},
        {"{}", "text", "{}", "text", R"("{}")"},
        {"12", "text", "{}", "text", R"("12")"},
        {"1.5", "text", "{}", "text", R"("1.5")"},
        {"true", "text", "{}", "text", R"("true")"},
        {R"(["a",1])", "text", "{}", "text", R"("a, 1")"},
        {R"(" abc ")", "text", "{}", "text", R"("abc")"},
        {R"("1,234.50")", "number", "{}", "text", "1234.5"},
        {R"("1,000")", "number", "{}", "text", "1000"},
        {R"("+5")", "number", "{}", "text", "5"},
        {R"(".5")", "number", "{}", "text", "0.5"},
        {R"("1e5")", "number", "{}", "text", "manual: 「1e5」不是有效数字"},
        {R"("abc")", "number", "{}", "text", "manual: 「abc」不是有效数字"},
        {R"("١٢")", "number", "{}", "text", "12"},
        {"\"" + std::string(400, '9') + "\"", "number", "{}", "text",
         "manual: 「" + std::string(400, '9') + "」不是有效数字"},
        {"true", "number", "{}", "text", "1"},
        {"20240131", "date", "{}", "text", R"("2024-01-31")"},
        {"20240230", "date", "{}", "text", "manual: 数字不是可识别的日期（支持 yyyymmdd/时间戳）"},
        {midnight, "date", "{}", "text", R"("2024-01-31")"},
        {midnight + "000", "date", "{}", "text", R"("2024-01-31")"},
        {"1706630399", "date", "{}", "text", R"("2024-01-30")"},
        {"999999999", "date", "{}", "text", "manual: 数字不是可识别的日期（支持 yyyymmdd/时间戳）"},
        {R"("2024/1/5")", "date", "{}", "text", R"("2024-01-05")"},
        {R"("2024.1.5")", "date", "{}", "text", R"("2024-01-05")"},
        {R"("2024年1月5日")", "date", "{}", "text", R"("2024-01-05")"},
        {R"("2024-01-05 09:30")", "date", "{}", "text", R"("2024-01-05")"},
        {R"("2024-02-30")", "date", "{}", "text", "manual: 「2024-02-30」不是有效日期"},
        {R"("0000-01-01")", "date", "{}", "text", "manual: 「0000-01-01」不是有效日期"},
        {R"("2024-01-05\n\n")", "date", "{}", "text", R"("2024-01-05")"},
        {"true", "date", "{}", "text", "manual: 勾选值无法转日期"},
        {R"("Yes")", "checkbox", "{}", "text", "true"},
        {R"("TRUE")", "checkbox", "{}", "text", "true"},
        {R"("已完成")", "checkbox", "{}", "text", "true"},
        {"1", "checkbox", "{}", "text", "true"},
        {R"("Off")", "checkbox", "{}", "text", "false"},
        {"0", "checkbox", "{}", "text", "false"},
        {R"("ok")", "checkbox", "{}", "text", "manual: 「ok」无法识别为真/假"},
        {"1.0", "checkbox", "{}", "text", "manual: 「1.0」无法识别为真/假"},
        {R"(" A ")", "select", ab, "text", R"("A")"},
        {R"("C")", "select", ab, "text", "manual: 「C」不在选项中"},
        {R"(["A","B"])", "select", ab, "text", R"("A" / 多值只保留第一个)"},
        {R"(["C","B"])", "select", ab, "text", "manual: 「C, B」不在选项中"},
        {R"(["","B"])", "select", ab, "text", R"("B")"},
        {R"(" z ")", "select", "{}", "text", R"("z")"},
        {R"("z")", "select", R"({"options":[]})", "text", "manual: 「z」不在选项中"},
        {"true", "select", R"({"options":["True"]})", "text", R"("True")"},
        {R"("red, green；blue")", "multi", rgb, "text", R"(["red","green","blue"])"},
        {R"("red,,green")", "multi", rgb, "text", R"(["red","green"])"},
        {R"("red, pink、grey")", "multi", rgb, "text", "manual: 「pink、grey」不在选项中"},
        {R"(",")", "multi", rgb, "text", "empty"},
        {R"([1,"red"])", "multi", rgb, "text", "manual: 「1」不在选项中"},
        {R"("red")", "multi", rgb, "relation", "manual: 关联记录不支持自动转多选"},
        {R"("x")", "url", "{}", "text", "manual: 该类型组合暂不支持自动转换"},
    };
    // EXPECT keeps the loop going after a mismatch, so one run shows the failing rows together.
    // The label holds the value and the target type, not field or old_type.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.value, c.type, c.field, c.old_type), c.out) << c.value << " -> " << c.type;
}

}  // namespace
}  // namespace pagelark
