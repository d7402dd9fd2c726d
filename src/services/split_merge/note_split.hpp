#pragma once
// Splitting one long Markdown note into a series of chapter notes at the
// headings of one level: the preview, the split (repeatable; it re-uses the
// chapter notes of the last split), the series information and the undo.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/split_merge/split_merge_notes.hpp"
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

// The answers keep their members in declared order; a group id is the
// stored value, whatever it is.
struct SplitGroupOut {
    bool exists = false;
    PyValue group_id;
    std::int64_t chapter_count = 0;
    std::optional<bool> as_index;
};
PAGELARK_RECORD(SplitGroupOut, exists, group_id, chapter_count, as_index)

struct OutlineHeadingOut {
    std::int64_t index = 0, level = 0;
    std::string text;
    std::int64_t line = 0;
};
PAGELARK_RECORD(OutlineHeadingOut, index, level, text, line)

struct ChapterPlanOut {
    std::int64_t index = 0;
    std::string title;
    std::int64_t level = 0, chars = 0;
    std::vector<std::string> footnotes;
    std::string snippet;
    std::optional<std::int64_t> existing_note_id;
    std::string action;
};
PAGELARK_RECORD(ChapterPlanOut, index, title, level, chars, footnotes, snippet, existing_note_id, action)

// The last three only for a level of 1 or more.
struct SplitPreviewOut {
    NoteRef note{};
    SplitGroupOut group{};
    std::vector<OutlineHeadingOut> outline{};
    PyValue level_counts{};  // {"<level>": headings}, levels in order of first appearance
    std::vector<ChapterPlanOut> chapters{};
    std::optional<std::int64_t> preamble_chars{};
    std::optional<bool> nav{};
    std::optional<std::optional<std::int64_t>> reusing_version_id{};
};
PAGELARK_RECORD(SplitPreviewOut, note, group, outline, level_counts, chapters, preamble_chars, nav, reusing_version_id)
PAGELARK_OMIT_EMPTY(SplitPreviewOut, preamble_chars, nav, reusing_version_id)

struct SplitDoneOut {
    PyValue group_id;
    std::optional<std::int64_t> version_id;
    std::int64_t created = 0, updated = 0, removed = 0;
    std::vector<std::int64_t> chapter_ids;
    SplitMergeNoteOut source;
    std::vector<SplitMergeNoteOut> chapters;
};
PAGELARK_RECORD(SplitDoneOut, group_id, version_id, created, updated, removed, chapter_ids, source, chapters)

// role "source" (with chapters), "chapter" (with index, total, source and
// chapters) or null (neither).
struct SplitInfoOut {
    std::optional<std::string> role{};
    PyValue group_id{};
    NoteRef note{};
    std::optional<PyValue> index{}, total{};
    std::optional<std::optional<NoteRef>> source{};
    std::optional<std::vector<NoteRef>> chapters{};
};
PAGELARK_RECORD(SplitInfoOut, role, group_id, note, index, total, source, chapters)
PAGELARK_OMIT_EMPTY(SplitInfoOut, index, total, source, chapters)

struct SplitUndoneOut {
    std::int64_t source_id = 0;
    bool restored = false;
    std::int64_t trashed = 0;
};
PAGELARK_RECORD(SplitUndoneOut, source_id, restored, trashed)

Task<SplitPreviewOut> preview_split(Process& state, CallerId caller, NoteId note, const SplitOutlineIn& in);
// 422 for a level outside [1, 6] or more than 500 skip entries, first.
Task<SplitDoneOut> execute_split(Process& state, CallerId caller, NoteId note, const SplitExecuteIn& in);
Task<SplitInfoOut> get_split_info(Process& state, CallerId caller, NoteId note);
Task<SplitUndoneOut> undo_split(Process& state, CallerId caller, NoteId note);

// "sp_" and 12 random lower-case hexadecimal digits.
std::string new_split_group_id();

}  // namespace pagelark::services::split_merge
