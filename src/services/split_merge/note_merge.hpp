#pragma once
// Merging two to two hundred of a user's notes into one new note, with a
// preview and an undo. The merge keeps its record only in the new note's
// properties (the journalled batch merge of the notes area is another
// feature, which this undo refuses).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::split_merge {

// Absent or null flags take their defaults.
struct MergePreviewIn {
    static constexpr std::string_view kTypeName = "MergePreviewIn";
    std::vector<std::int64_t> note_ids;
    std::optional<bool> insert_titles;
    std::optional<bool> dedupe_headings;
    std::optional<bool> renumber_footnotes;
};
PAGELARK_RECORD(MergePreviewIn, note_ids, insert_titles, dedupe_headings, renumber_footnotes)

struct MergeExecuteIn : MergePreviewIn {
    static constexpr std::string_view kTypeName = "MergeExecuteIn";
    std::optional<std::string> title;
    std::optional<bool> archive_sources;
};
PAGELARK_DERIVED_RECORD(MergeExecuteIn, MergePreviewIn, title, archive_sources)

Task<PyValue> preview_merge(AppState& state, std::int64_t user_id, const MergePreviewIn& in);
Task<PyValue> execute_merge(AppState& state, std::int64_t user_id, const MergeExecuteIn& in);
Task<PyValue> undo_merge(AppState& state, std::int64_t user_id, std::int64_t note_id);

}  // namespace pagelark::services::split_merge
