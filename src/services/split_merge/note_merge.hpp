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

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/split_merge/markdown_text.hpp"
#include "services/split_merge/split_merge_notes.hpp"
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

// The answers keep their members in declared order; the report is the
// merge's own account of what it renamed.
struct MergePreviewOut {
    std::string title;
    std::string content;
    std::int64_t chars = 0;
    MergeReport report;
};
PAGELARK_RECORD(MergePreviewOut, title, content, chars, report)

struct MergeDoneOut {
    SplitMergeNoteOut note;
    MergeReport report;
    std::int64_t archived = 0;
};
PAGELARK_RECORD(MergeDoneOut, note, report, archived)

struct MergeUndoneOut {
    std::int64_t merged_note_id = 0;
    std::int64_t trashed = 1;
    std::int64_t unarchived = 0;
};
PAGELARK_RECORD(MergeUndoneOut, merged_note_id, trashed, unarchived)

Task<MergePreviewOut> preview_merge(Process& state, CallerId caller, const MergePreviewIn& in);
Task<MergeDoneOut> execute_merge(Process& state, CallerId caller, const MergeExecuteIn& in);
Task<MergeUndoneOut> undo_merge(Process& state, CallerId caller, NoteId note);

}  // namespace pagelark::services::split_merge
