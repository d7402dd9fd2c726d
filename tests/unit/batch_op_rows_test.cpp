// A batch operation's apply is made from its payload in one place, its
// make_apply, for the run and the resume alike; and the values its items
// keep are stored as the journal has always stored them and read back
// through the same records, so that the undo decides from them as it did.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/stored_record.hpp"
#include "core/time.hpp"
#include "services/batch/batch_actions.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_op_table.hpp"
#include "services/batch/batch_values.hpp"

namespace pagelark::services {
namespace {

namespace fs = std::filesystem;

std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The operations' applies, as batch_apply.hpp declares them. The refusal
// that stands for an operation never carried on belongs to none.
std::set<std::string> apply_classes(const fs::path& src) {
    static const std::regex kClass(R"(class (\w+Apply) final : public BatchApply)");
    std::set<std::string> out;
    const std::string header = file_text(src / "services/batch/batch_apply.hpp");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), kClass); it != std::sregex_iterator(); ++it)
        out.insert((*it)[1]);
    out.erase("RefusedApply");
    return out;
}

// "file:line: text" of each apply made outside a make_apply, in the files
// under `src`: a temporary, a variable or a make_unique of one. A
// constructor's own declaration in its class is none.
std::vector<std::string> applies_made_elsewhere(const fs::path& src) {
    const auto classes = apply_classes(src);
    std::string names;
    for (const auto& c : classes) names += (names.empty() ? "" : "|") + c;
    const std::regex made("(make_unique<(" + names + ")>)|(^|[^:~\\w])(" + names +
                          R"()(\s+\w+\s*[({;=]|\s*[({]))");
    const std::regex declared(R"(^\s+(explicit\s+)?()" + names + R"()\()");
    // A definition starts at the line's start; what follows is in it.
    const std::regex definition(R"(^[A-Za-z][^;]*?\b(\w+)\()");
    std::vector<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file()) continue;
        const auto ext = entry.path().extension();
        if (ext != ".cpp" && ext != ".hpp") continue;
        const std::string rel = fs::relative(entry.path(), src).generic_string();
        std::string function;
        const auto lines = lines_of(file_text(entry.path()));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            std::string line = lines[i];
            if (auto c = line.find("//"); c != std::string::npos) line.resize(c);
            std::smatch m;
            if (!line.empty() && std::isalpha(static_cast<unsigned char>(line[0])) &&
                std::regex_search(line, m, definition) && !line.starts_with("namespace") &&
                !line.starts_with("template") && !line.starts_with("class ") && !line.starts_with("struct "))
                function = m[1];
            if (line.find("Apply") == std::string::npos || !std::regex_search(line, made) ||
                std::regex_search(line, declared))
                continue;
            if (function != "make_apply") out.push_back(rel + ":" + std::to_string(i + 1) + ": " + lines[i]);
        }
    }
    return out;
}

TEST(BatchOpRows, EachApplyIsMadeByItsMakeApplyAlone) {
    const fs::path src = fs::path(PAGELARK_SOURCE_DIR) / "src";
    const auto classes = apply_classes(src);
    ASSERT_TRUE(classes.contains("ReplaceApply"));
    ASSERT_TRUE(classes.contains("CollectionApply"));
    const auto found = applies_made_elsewhere(src);
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// ---- the item values

// The note as the undo finds it, and what it decides: "" takes it back,
// otherwise "status:reason".
struct Decision {
    db::NoteRow note;
    std::vector<std::string> categories;
    std::string verdict;
};

struct ValuesCase {
    std::string form;
    std::string stored;  // as the journal writes it, byte for byte
    std::function<std::string()> written;
    // The stored text read back: what read_stored_record found wrong, and
    // the text of the record read (empty when it is read as another form).
    std::function<std::pair<std::string, std::string>()> read;
    std::function<std::string(const NoteNow&)> decide;  // none: the undo decides nothing from this form
    std::vector<Decision> decisions;
};

std::string said(const std::optional<UndoVerdict>& v) {
    return v ? v->status + ":" + v->reason.value_or("-") : "";
}

// `value` written as `Written` is; `stored` read back as the undo reads it,
// as `Read`, and decided from when the undo decides from that form.
template <class Written, class Read = Written>
ValuesCase form(std::string name, Written value, std::string stored, std::vector<Decision> decisions = {}) {
    ValuesCase c{std::move(name), stored, [value] { return sorted_json_text(to_py(value)); },
                 [stored]() -> std::pair<std::string, std::string> {
                     StoredFaults faults;
                     const Read back = read_stored_record<Read>(std::optional<std::string>(stored), faults);
                     // A member its writer leaves out when empty is missing by form.
                     std::erase_if(faults.missing,
                                   [](std::string_view key) { return field_omitted_when_empty<Read>(key); });
                     // Another form has members this one lacks: only those are missing.
                     if constexpr (std::is_same_v<Read, Written>)
                         return {faults.said(), sorted_json_text(to_py(back))};
                     else
                         return {faults.no_object || !faults.mistyped.empty() ? faults.said() : "", ""};
                 },
                 {}, std::move(decisions)};
    if constexpr (requires(const NoteNow& now, const Read& left) { left.left_alone(now); })
        c.decide = [stored](const NoteNow& now) {
            StoredFaults faults;
            return said(read_stored_record<Read>(std::optional<std::string>(stored), faults).left_alone(now));
        };
    return c;
}

db::NoteRow note(std::function<void(db::NoteRow&)> set) {
    db::NoteRow row;
    row.id = 1;
    set(row);
    return row;
}

WallTime at(unsigned day) { return make_wall_time(2024, 5, day, 10); }

const std::string kNoop = "noop:状态已与撤回目标一致，无需撤回";

TEST(BatchOpRows, ItemValuesAreStoredAsEverAndTheUndoDecidesFromThemReadBack) {
    const std::string stamp = "2024-05-01 10:00:00";
    const std::vector<ValuesCase> cases = {
        form<TitleValues>("replace", {.title = "标题\"x"}, R"({"title":"标题\"x"})"),
        form<TagsValues>("tag", {.tags = "a,b"}, R"({"tags":"a,b"})",
                         {{note([](auto& n) { n.tags = "a,b"; }), {}, ""},
                          {note([](auto& n) { n.tags = "a"; }), {}, "skipped:标签已被后续编辑，跳过"}}),
        form<ArchivedValues>("archive", {.archived = true}, R"({"archived":true})",
                             {{note([](auto& n) { n.archived_at = at(1); }), {}, ""},
                              {note([](auto&) {}), {}, kNoop}}),
        form<ArchivedValues>("unarchive", {.archived = false}, R"({"archived":false})",
                             {{note([](auto&) {}), {}, ""},
                              {note([](auto& n) { n.archived_at = at(1); }), {}, kNoop}}),
        form<DeletedValues>("delete before", {.deleted = false, .deleted_at = ""},
                            R"({"deleted":false,"deleted_at":""})"),
        form<DeletedValues>("delete", {.deleted = true, .deleted_at = stamp},
                            R"({"deleted":true,"deleted_at":"2024-05-01 10:00:00"})",
                            {{note([](auto& n) { n.deleted_at = at(1); }), {}, ""},
                             {note([](auto& n) { n.deleted_at = at(2); }), {},
                              "skipped:已被后续操作再次删除，跳过"},
                             {note([](auto&) {}), {}, kNoop}}),
        form<PinnedValues>("pin", {.is_pinned = true}, R"({"is_pinned":true})",
                           {{note([](auto& n) { n.is_pinned = true; }), {}, ""}, {note([](auto&) {}), {}, kNoop}}),
        form<CategoryValues>("move before", {.categories = {}, .category = std::nullopt},
                             R"({"categories":[],"category":null})"),
        form<CategoryValues>("move", {.categories = {"甲", "乙"}, .category = "甲"},
                             R"({"categories":["甲","乙"],"category":"甲"})",
                             {{note([](auto&) {}), {"乙", "甲"}, ""},
                              {note([](auto&) {}), {"甲"}, "skipped:分类已被后续修改，跳过"}}),
        form<FolderValues>("folder", {.collect_folder = "box"}, R"({"collect_folder":"box"})",
                           {{note([](auto& n) { n.collect_folder = "box"; }), {}, ""},
                            {note([](auto&) {}), {}, "skipped:收藏箱文件夹已被后续修改，跳过"}}),
        form<FolderValues>("folder out", {.collect_folder = std::nullopt}, R"({"collect_folder":null})",
                           {{note([](auto&) {}), {}, ""},
                            {note([](auto& n) { n.collect_folder = "box"; }), {},
                             "skipped:收藏箱文件夹已被后续修改，跳过"}}),
        // A process keeps the category keys only when it moved the notes,
        // and a note that had no category keeps null there.
        form<ProcessValues>("process before",
                            {.categories = std::nullopt, .category = std::nullopt, .process_status = ""},
                            R"({"process_status":""})"),
        form<ProcessValues>("process",
                            {.categories = std::nullopt, .category = std::nullopt, .process_status = "done"},
                            R"({"process_status":"done"})",
                            {{note([](auto& n) { n.process_status = "done"; }), {"any"}, ""},
                             {note([](auto&) {}), {}, "skipped:整理状态已被后续修改，跳过"}}),
        form<ProcessValues>("process to a category before",
                            {.categories = std::vector<std::string>{},
                             .category = std::optional<std::string>(),
                             .process_status = ""},
                            R"({"categories":[],"category":null,"process_status":""})"),
        form<ProcessValues>("process to a category from one",
                            {.categories = std::vector<std::string>{"旧", "另"},
                             .category = std::optional<std::string>("旧"),
                             .process_status = ""},
                            R"({"categories":["旧","另"],"category":"旧","process_status":""})"),
        form<ProcessValues>(
            "process to a category",
            {.categories = std::vector<std::string>{"收件"},
             .category = std::optional<std::string>("收件"),
             .process_status = "done"},
            R"({"categories":["收件"],"category":"收件","process_status":"done"})",
            {{note([](auto& n) { n.process_status = "done"; }), {"收件"}, ""},
             {note([](auto& n) { n.process_status = "done"; }), {"旧"}, "skipped:分类已被后续修改，跳过"},
             {note([](auto&) {}), {"收件"}, "skipped:整理状态已被后续修改，跳过"}}),
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(c.written(), c.stored);
        const auto [faults, back] = c.read();
        EXPECT_EQ(faults, "");
        if (!back.empty()) EXPECT_EQ(back, c.stored);
        ASSERT_TRUE(c.decisions.empty() || c.decide);
        for (const auto& d : c.decisions) {
            SCOPED_TRACE(d.verdict);
            EXPECT_EQ(c.decide(NoteNow{d.note, d.categories}), d.verdict);
        }
    }
}

}  // namespace
}  // namespace pagelark::services
