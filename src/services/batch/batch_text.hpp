#pragma once
// Batch actions that rewrite note texts: find and replace across notes, and
// adding and removing tags.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/batch/batch_actions.hpp"

namespace pagelark {
struct Process;
class Regex;
}

namespace pagelark::services {

struct BatchReplaceIn {
    static constexpr std::string_view kTypeName = "BatchReplaceIn";
    std::vector<std::int64_t> note_ids;
    std::string find;
    std::string replace_with;
    bool case_sensitive = false;
    bool in_title = true;
};
PAGELARK_RECORD(BatchReplaceIn, note_ids, find, replace_with, case_sensitive, in_title)
PAGELARK_DEFAULTED(BatchReplaceIn, replace_with, case_sensitive, in_title)

struct BatchTagIn {
    static constexpr std::string_view kTypeName = "BatchTagIn";
    std::vector<std::int64_t> note_ids;
    std::vector<std::string> add;
    std::vector<std::string> remove;
};
PAGELARK_RECORD(BatchTagIn, note_ids, add, remove)
PAGELARK_DEFAULTED(BatchTagIn, add, remove)

// Written with sorted keys (answer_json), as the other batch answers.
struct BatchReplaceOut {
    std::optional<std::int64_t> operation_id;
    std::int64_t replaced = 0;
    std::vector<db::NoteOut> updated;
};
PAGELARK_RECORD(BatchReplaceOut, operation_id, replaced, updated)

// 400 "无效的查找表达式" when the search text cannot be matched.
Task<BatchReplaceOut> batch_replace_notes(Process& state, CallerId caller, BatchReplaceIn in);
Task<BatchNotesOut> batch_tag_notes(Process& state, CallerId caller, BatchTagIn in);

// Single tags from the given texts: split, leading "#" removed, 1 to 50
// characters, first of each lower-case form kept.
std::vector<std::string> normalize_tag_inputs(const std::vector<std::string>& texts);

// Literal find and replace: the new text and the number of matches, or none
// when the matcher cannot be built.
struct LiteralReplace {
    std::string text;
    std::size_t count = 0;
};
class LiteralMatcher {
public:
    LiteralMatcher(std::string_view find, bool case_sensitive);
    ~LiteralMatcher();
    LiteralMatcher(const LiteralMatcher&) = delete;
    LiteralMatcher& operator=(const LiteralMatcher&) = delete;
    bool ok() const noexcept { return re_ != nullptr; }
    LiteralReplace replace_all(std::string_view text, std::string_view with) const;

private:
    std::unique_ptr<Regex> re_;
};

}  // namespace pagelark::services
