// Each batch operation is defined once (services/batch/batch_op_defs.hpp):
// its name is written nowhere else in the code that keeps the journal, its
// payload goes to the journal and back through its record alone, what it does
// is its row of batch_op_table.hpp, and the journal's headers have one writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/batch/batch_op_defs.hpp"
#include "services/batch/batch_op_table.hpp"
#include "support/source_scan.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kDefinitions = "services/batch/batch_op_defs.hpp";

// The files of src/ that keep the batch journal: the batch area and every
// file that includes one of its headers.
std::set<std::string> journal_files() {
    namespace fs = std::filesystem;
    const fs::path src = fs::path(PAGELARK_SOURCE_DIR) / "src";
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const std::string rel = fs::relative(entry.path(), src).generic_string();
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        if (rel.starts_with("services/batch/") || text.str().find("#include \"services/batch/") != std::string::npos)
            out.insert(rel);
    }
    return out;
}

TEST(BatchOpDefs, EachNameOnlyInItsDefinition) {
    const auto journal = journal_files();
    ASSERT_TRUE(journal.contains("services/categories/collection_inbox.cpp"));
    std::vector<test::NameInSources> names;
    for (const auto& def : kBatchOpDefs)
        for (const char* quote : {"\"", "'"})
            names.push_back({quote + std::string(def.name) + quote, {std::string(kDefinitions)}});
    auto scan = test::names_out_of_place(names, [&](const std::string& file, const std::string& line) {
        // A comment may name an operation; elsewhere the words mean other things.
        const auto first = line.find_first_not_of(' ');
        return !journal.contains(file) || (first != std::string::npos && line.compare(first, 2, "//") == 0);
    });
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

// A journal header has one writer, so that every entry is written the same
// way (its name from its definition, its summary cut, its payload as stored).
TEST(BatchOpDefs, OneWriterOfTheJournalHeader) {
    auto scan = test::names_out_of_place({{"INSERT INTO batch_operations (", {"services/batch/batch_journal.cpp"}}});
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

TEST(BatchOpDefs, NamesAndLabels) {
    std::set<std::string_view> seen;
    for (const auto& def : kBatchOpDefs) {
        EXPECT_TRUE(seen.insert(def.name).second) << def.name;
        EXPECT_EQ(batch_op_named(def.name), def.op);
        EXPECT_EQ(batch_op_name(def.op), def.name);
        EXPECT_EQ(batch_op_label(def.name), def.label);
    }
    // An entry of a kind this server does not write keeps its name.
    EXPECT_EQ(batch_op_named("split"), std::nullopt);
    EXPECT_EQ(batch_op_label("split"), "split");
}

// The operations as the enum declares them, read from its source: a new one
// without its rows would still compile.
std::size_t declared_ops() {
    std::ifstream in(std::string(PAGELARK_SOURCE_DIR) + "/src/" + std::string(kDefinitions));
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    const auto open = source.find("enum class BatchOp {");
    const auto close = source.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return 0;
    const std::string body = source.substr(open, close - open);
    return static_cast<std::size_t>(std::count(body.begin(), body.end(), ',')) + 1;
}

TEST(BatchOpDefs, EachOperationHasItsResumeAndUndo) {
    ASSERT_EQ(declared_ops(), kBatchOpCount);
    ASSERT_EQ(kBatchOpTable.size(), kBatchOpCount);
    for (std::size_t i = 0; i < kBatchOpCount; ++i) {
        const auto& row = kBatchOpTable[i];
        EXPECT_EQ(row.op, static_cast<BatchOp>(i)) << kBatchOpDefs[i].name;
        EXPECT_NE(row.resume, nullptr) << kBatchOpDefs[i].name;
        EXPECT_NE(row.undo, nullptr) << kBatchOpDefs[i].name;
        EXPECT_EQ(&batch_op_rules(kBatchOpDefs[i].name), &row) << kBatchOpDefs[i].name;
    }
    // A kind this server does not write is neither resumed nor undone, as a
    // field migration is not.
    EXPECT_EQ(&batch_op_rules("split"), &kBatchOpTable[static_cast<std::size_t>(BatchOp::field_migrate)]);
}

// The text stored is what the journal has always kept (keys sorted), and it
// reads back as written; a member missing or of another type is refused.
TEST(BatchOpDefs, PayloadsRoundTripAndRefuseWhatTheyLack) {
    auto stored = batch_entry<BatchOp::replace>("s", {true, "中\"x", false, "y"}).payload_json;
    EXPECT_EQ(stored, R"({"case_sensitive":true,"find":"中\"x","in_title":false,"replace_with":"y"})");
    std::string fault;
    auto back = read_batch_payload<BatchOp::replace>(stored, fault);
    ASSERT_TRUE(back) << fault;
    EXPECT_EQ(back->find, "中\"x");
    EXPECT_FALSE(back->in_title);

    EXPECT_EQ(batch_entry<BatchOp::process>("s", {std::nullopt, true}).payload_json,
              R"({"category":null,"processed":true})");
    EXPECT_EQ(batch_entry<BatchOp::folder>("s", {"box"}).payload_json, R"({"folder":"box"})");
    EXPECT_EQ(batch_entry<BatchOp::pin>("s").payload_json, "{}");

    struct Case {
        std::optional<std::string> text;
        bool folder;  // else a replace
    } refused[] = {
        {std::nullopt, false},
        {R"({"case_sensitive":false,"find":"a","replace_with":"b"})", false},
        {R"({"case_sensitive":false,"find":"a","in_title":1,"replace_with":"b"})", false},
        {"[", false},
        {"{}", true},
        {R"({"folder":false})", true},
    };
    for (const auto& c : refused) {
        std::string why;
        const bool read = c.folder ? read_batch_payload<BatchOp::folder>(c.text, why).has_value()
                                   : read_batch_payload<BatchOp::replace>(c.text, why).has_value();
        EXPECT_FALSE(read) << c.text.value_or("<none>");
        EXPECT_FALSE(why.empty()) << c.text.value_or("<none>");
    }
    std::string why;
    auto out_of_box = read_batch_payload<BatchOp::folder>(std::string(R"({"folder":null})"), why);
    ASSERT_TRUE(out_of_box) << why;
    EXPECT_EQ(out_of_box->folder, std::nullopt);
}

}  // namespace
}  // namespace pagelark::services
