// Each batch operation is defined once (services/batch/batch_op_defs.hpp):
// its name is written nowhere else in the code that keeps the journal, its
// payload goes to the journal and back through its record alone (what it
// lacks read as the record's defaults), what it does is its row of
// batch_op_table.hpp, made from its payload's type, and the journal's
// headers have one writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "core/py_json.hpp"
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
    auto scan = test::names_out_of_place({{"INSERT INTO batch_operations (", {"services/batch/batch_header.cpp"}}});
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

// Each payload of BatchPayloads is its operation: its row is found by the
// payload's own name and carries its kOp, whatever the list's order.
TEST(BatchOpDefs, EachOperationsRowIsMadeFromItsPayload) {
    ASSERT_EQ(declared_ops(), kBatchOpCount);
    ASSERT_EQ(kBatchOpTable.size(), kBatchOpCount);
    std::set<BatchOp> ops;
    boost::mp11::mp_for_each<boost::mp11::mp_transform<std::type_identity, BatchPayloads>>([&](auto t) {
        using P = typename decltype(t)::type;
        SCOPED_TRACE(std::string(P::kName));
        static_assert(std::is_same_v<batch_payload_t<P::kOp>, P>);
        EXPECT_TRUE(ops.insert(P::kOp).second);
        const auto& row = batch_op_rules(P::kName);
        EXPECT_EQ(row.op, P::kOp);
        EXPECT_EQ(row.name, P::kName);
        EXPECT_NE(row.resume, nullptr);
        EXPECT_NE(row.undo, nullptr);
        EXPECT_EQ(batch_op_name(P::kOp), P::kName);
        EXPECT_EQ(batch_op_label(P::kName), P::kLabel);
    });
    EXPECT_EQ(ops.size(), kBatchOpCount);
    // A kind this server does not write is neither resumed nor undone, as a
    // field migration is not.
    EXPECT_EQ(&batch_op_rules("split"), &batch_op_rules(FieldMigratePayload::kName));
}

// An operation is named by its payload alone: no file of the server names
// one of BatchOp's values but its definition, so that no table, start or
// check of the journal is kept in step with another by hand.
TEST(BatchOpDefs, OperationsAreNamedByTheirPayloadsAlone) {
    auto scan = test::names_out_of_place({{"BatchOp::", {std::string(kDefinitions)}}});
    EXPECT_GT(scan.files, 0u);
    EXPECT_TRUE(scan.found.empty()) << ::testing::PrintToString(scan.found);
}

// The text stored is what the journal has always kept (keys sorted), and it
// reads back as written.
TEST(BatchOpDefs, PayloadsRoundTrip) {
    auto stored = batch_entry("s", ReplacePayload{true, "中\"x", false, "y"}).payload_json;
    EXPECT_EQ(stored, R"({"case_sensitive":true,"find":"中\"x","in_title":false,"replace_with":"y"})");
    StoredFaults faults;
    auto back = read_batch_payload<BatchOp::replace>(stored, faults);
    EXPECT_TRUE(faults.empty()) << faults.said();
    EXPECT_EQ(back.find, "中\"x");
    EXPECT_FALSE(back.in_title);

    EXPECT_EQ(batch_entry("s", ProcessPayload{std::nullopt, true}).payload_json,
              R"({"category":null,"processed":true})");
    EXPECT_EQ(batch_entry("s", FolderPayload{"box"}).payload_json, R"({"folder":"box"})");
    EXPECT_EQ(batch_entry("s", PinPayload{}).payload_json, "{}");
}

// What a stored payload without members is read as, for each operation that
// keeps one: the defaults the resume names for them.
TEST(BatchOpDefs, AnEmptyPayloadReadsAsItsDefaults) {
    for (std::optional<std::string> text : {std::optional<std::string>("{}"), std::optional<std::string>(),
                                            std::optional<std::string>("not json"), std::optional<std::string>("[1]"),
                                            std::optional<std::string>("\"x\"")}) {
        SCOPED_TRACE(text.value_or("<none>"));
        StoredFaults f;
        EXPECT_EQ(record_text<record_style::sorted>(read_batch_payload<BatchOp::replace>(text, f)),
                  R"({"case_sensitive":false,"find":"","in_title":true,"replace_with":""})");
        EXPECT_EQ(record_text<record_style::sorted>(read_batch_payload<BatchOp::tag>(text, f)),
                  R"({"add":[],"remove":[]})");
        EXPECT_EQ(record_text<record_style::sorted>(read_batch_payload<BatchOp::archive>(text, f)),
                  R"({"archived":false})");
        EXPECT_EQ(record_text<record_style::sorted>(read_batch_payload<BatchOp::move>(text, f)), R"({"category":""})");
        EXPECT_EQ(record_text<record_style::sorted>(read_batch_payload<BatchOp::folder>(text, f)),
                  R"({"folder":null})");
        StoredFaults process;
        EXPECT_EQ(record_text<record_style::sorted>(read_batch_payload<BatchOp::process>(text, process)),
                  R"({"category":null,"processed":false})");
        EXPECT_EQ(process.said(), text == "{}" ? "category missing, processed missing" : "no JSON object");
    }
    // A list keeps its texts only.
    StoredFaults f;
    auto tag = read_batch_payload<BatchOp::tag>(std::string(R"({"add":[1,"x",null,["y"]],"remove":["z"]})"), f);
    EXPECT_EQ(tag.add, std::vector<std::string>{"x"});
    EXPECT_EQ(tag.remove, std::vector<std::string>{"z"});
    EXPECT_TRUE(f.empty()) << f.said();
}

// A JSON value of another kind than `v`.
PyValue other_kind(const PyValue& v) {
    if (v.is_str()) return PyValue(7);
    if (v.is_bool() || v.is_int()) return PyValue("1");
    if (v.is_arr()) return PyValue("x");
    return PyValue(5);
}

// Each member of a full payload of `Op` left out, then stored as another
// kind of value: that member alone reads as its default, and is named.
template <BatchOp Op>
void each_member_falls_back(std::string_view full_text) {
    using P = batch_payload_t<Op>;
    SCOPED_TRACE(std::string(batch_op_name(Op)));
    StoredFaults faults;
    const P full = read_batch_payload<Op>(std::string(full_text), faults);
    ASSERT_TRUE(faults.empty()) << faults.said();
    ASSERT_EQ(record_text<record_style::sorted>(full), full_text);
    const PyValue full_value = parse_py_json(full_text).value;
    boost::mp11::mp_for_each<RecordFields<P>>([&](auto d) {
        const std::string_view key = member_key<P, decltype(d)>();
        P expected = full;
        expected.*d.pointer = P{}.*d.pointer;
        PyValue without = PyValue::object(), mistyped = PyValue::object();
        for (const auto& [k, v] : full_value.as_obj()) {
            if (k != key) without.set(k, v);
            mistyped.set(k, k == key ? other_kind(v) : v);
        }
        StoredFaults lacking;
        auto read = read_batch_payload<Op>(py_json_text(without, PyJsonStyle::Compact), lacking);
        EXPECT_EQ(record_text<record_style::sorted>(read), record_text<record_style::sorted>(expected)) << key;
        EXPECT_EQ(lacking.said(), std::string(key) + " missing");
        // Any value is a field migration's own field.
        using M = std::remove_cvref_t<decltype(full.*d.pointer)>;
        if constexpr (!std::is_same_v<M, boost::json::value>) {
            StoredFaults wrong;
            read = read_batch_payload<Op>(py_json_text(mistyped, PyJsonStyle::Compact), wrong);
            EXPECT_EQ(record_text<record_style::sorted>(read), record_text<record_style::sorted>(expected)) << key;
            EXPECT_EQ(wrong.said(), std::string(key) + " of another type");
        }
    });
}

TEST(BatchOpDefs, EachPayloadMemberMissingOrOfAnotherTypeTakesItsDefault) {
    each_member_falls_back<BatchOp::replace>(
        R"({"case_sensitive":true,"find":"f","in_title":false,"replace_with":"r"})");
    each_member_falls_back<BatchOp::tag>(R"({"add":["a"],"remove":["r"]})");
    each_member_falls_back<BatchOp::archive>(R"({"archived":true})");
    each_member_falls_back<BatchOp::move>(R"({"category":"c"})");
    each_member_falls_back<BatchOp::folder>(R"({"folder":"box"})");
    each_member_falls_back<BatchOp::process>(R"({"category":"c","processed":true})");
    each_member_falls_back<BatchOp::field_migrate>(
        R"({"category_id":3,"field_key":"k","new_field":{"type":"n"},"old_field":{"type":"o"}})");
}

}  // namespace
}  // namespace pagelark::services
