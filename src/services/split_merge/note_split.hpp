#pragma once
// Splitting one long Markdown note into a series of chapter notes at the
// headings of one level: the preview, the split (repeatable; it re-uses the
// chapter notes of the last split), the series information and the undo.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::split_merge {

inline constexpr std::size_t kMaxSkipEntries = 500;

struct SplitOutlineIn {
    static constexpr std::string_view kTypeName = "SplitOutlineIn";
    std::int64_t level = 0;
    std::vector<std::int64_t> skip;
    bool nav = true;
};
PAGELARK_RECORD(SplitOutlineIn, level, skip, nav)
PAGELARK_DEFAULTED(SplitOutlineIn, level, skip, nav)

struct SplitExecuteIn {
    static constexpr std::string_view kTypeName = "SplitExecuteIn";
    std::int64_t level = 0;
    std::vector<std::int64_t> skip;
    bool nav = true;
    bool as_index = true;
};
PAGELARK_RECORD(SplitExecuteIn, level, skip, nav, as_index)
PAGELARK_DEFAULTED(SplitExecuteIn, skip, nav, as_index)

// 422 for a level outside [min_level, 6] or more than 500 skip entries.
void check_split_bounds(std::int64_t level, std::int64_t min_level, std::size_t skip_count);

// The answers are JSON values whose objects keep their members in order.
Task<PyValue> preview_split(AppState& state, std::int64_t user_id, std::int64_t note_id, const SplitOutlineIn& in);
// The bounds are checked by the caller.
Task<PyValue> execute_split(AppState& state, std::int64_t user_id, std::int64_t note_id, const SplitExecuteIn& in);
Task<PyValue> get_split_info(AppState& state, std::int64_t user_id, std::int64_t note_id);
Task<PyValue> undo_split(AppState& state, std::int64_t user_id, std::int64_t note_id);

// "sp_" and 12 random lower-case hexadecimal digits.
std::string new_split_group_id();

}  // namespace pagelark::services::split_merge
