// The indented writer of the export's JSON files and the order of exported
// file paths.
#include <gtest/gtest.h>

#include "core/export_json.hpp"

namespace pagelark {
namespace {

TEST(WriteExportJson, ScalarsContainersAndIndent) {
    struct Case {
        ExportValue value;
        int indent;
        std::string want;
    };
    const std::vector<Case> cases = {
        {ExportValue(), 0, "null"},
        {ExportValue(true), 0, "true"},
        {ExportValue(-42), 0, "-42"},
        {ExportValue(1.0), 0, "1.0"},
        {ExportValue(1e16), 0, "1e+16"},
        {ExportValue("读书\"\n\x01"), 0, "\"读书\\\"\\n\\u0001\""},
        {ExportValue::list(), 0, "[]"},
        {ExportValue::object(), 0, "{}"},
        {ExportValue::list().push(1).push("a"), 0, "[\n  1,\n  \"a\"\n]"},
        {make_ordered_object({{"b", 1}, {"a", ExportValue::list().push(ExportValue::object())}}), 0,
         "{\n  \"b\": 1,\n  \"a\": [\n    {}\n  ]\n}"},
        {make_ordered_object({{"k", make_ordered_object({{"x", nullptr}})}}), 2,
         "{\n    \"k\": {\n      \"x\": null\n    }\n  }"},
        // Keys repeat as built.
        {make_ordered_object({{"k", 1}, {"k", 2}}), 0, "{\n  \"k\": 1,\n  \"k\": 2\n}"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_export_json(c.value, c.indent), c.want) << c.want;
}

TEST(ExportPaths, ComponentsAndLowerCase) {
    EXPECT_EQ(path_component_texts("a/b.png"), (std::vector<std::string>{"a", "b.png"}));
    EXPECT_EQ(path_component_texts("/x/y"), (std::vector<std::string>{"/", "x", "y"}));
    EXPECT_EQ(path_component_texts(std::string("a\xff")), (std::vector<std::string>{"a\xEF\xBF\xBD"}));
    // Full lower-casing: final sigma, one letter to two.
    EXPECT_EQ(lowercase_path_components("ΟΔΟΣ/İ.PNG"), (std::vector<std::string>{"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82", "i\xCC\x87.png"}));
    EXPECT_EQ(lowercase_path_components("./A//./B"), (std::vector<std::string>{".", "a", "b"}));
}

TEST(ExportPaths, SortOrder) {
    std::vector<std::filesystem::path> paths = {"a.png", "b", "a/b.png", "A", "a", "B/c", "Z.txt", "a/A.png"};
    sort_export_paths(paths);
    std::vector<std::string> got;
    for (const auto& p : paths) got.push_back(p.string());
    // Case-blind first, the written case breaking ties; a folder's files come
    // before a longer name of the same stem.
    EXPECT_EQ(got, (std::vector<std::string>{"A", "a", "a/A.png", "a/b.png", "a.png", "b", "B/c", "Z.txt"}));
}

}  // namespace
}  // namespace pagelark
