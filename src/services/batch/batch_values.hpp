#pragma once
// What the journal keeps of a note before and after an operation (an item's
// old_values and new_values), one record per form: the run and the resume
// write them, the undo reads them back through the same records with
// read_stored_record, so a member missing or of another type reads as its
// initial value there (the empty text, false, an empty list, null).
// A values record of one column names it (kColumn) and the statement that
// puts it back (kRestore, the value then the note's id): its operation's undo
// is then the one of every column (undo_values, batch_op_table.cpp).
// Each record the undo reads judges a note against itself (left_alone,
// batch_values.cpp): what keeps an item's undo from taking its note back,
// judged by the values the item left (its new_values, as read back): a later
// change (skipped) or the note as it was already (noop); none when the note
// is as the item left it. A delete's note may be in the trash; the others'
// are not.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/record.hpp"

namespace pagelark::db {
struct NoteRow;
}

namespace pagelark::services {

struct UndoVerdict {
    std::string status;  // "undone", "noop" or "skipped"
    std::optional<std::string> reason;

    static UndoVerdict undone();
    // The note is as the undo would leave it.
    static UndoVerdict noop();
    static UndoVerdict skipped(std::string_view reason);
};

// A live note as an undo finds it: its row and its categories' names.
struct NoteNow {
    const db::NoteRow& row;
    std::vector<std::string> categories;
};

struct TitleValues {
    std::string title;
};
PAGELARK_RECORD(TitleValues, title)

struct TagsValues {
    std::string tags;
    std::optional<UndoVerdict> left_alone(const NoteNow& now) const;
    static constexpr auto kColumn = &TagsValues::tags;
    static constexpr std::string_view kRestore = "UPDATE notes SET tags = ?, updated_at = NOW() WHERE id = ?";
};
PAGELARK_RECORD(TagsValues, tags)

struct DeletedValues {
    bool deleted = false;
    std::string deleted_at;
    std::optional<UndoVerdict> left_alone(const NoteNow& now) const;
};
PAGELARK_RECORD(DeletedValues, deleted, deleted_at)

struct ArchivedValues {
    bool archived = false;
    std::optional<UndoVerdict> left_alone(const NoteNow& now) const;
    static constexpr auto kColumn = &ArchivedValues::archived;
    static constexpr std::string_view kRestore =
        "UPDATE notes SET archived_at = IF(?, NOW(), NULL), updated_at = NOW() WHERE id = ?";
};
PAGELARK_RECORD(ArchivedValues, archived)

struct PinnedValues {
    bool is_pinned = false;
    std::optional<UndoVerdict> left_alone(const NoteNow& now) const;
    static constexpr auto kColumn = &PinnedValues::is_pinned;
    static constexpr std::string_view kRestore = "UPDATE notes SET is_pinned = ?, updated_at = NOW() WHERE id = ?";
};
PAGELARK_RECORD(PinnedValues, is_pinned)

// A move (a move without a category keeps {} on both sides).
struct CategoryValues {
    std::vector<std::string> categories;
    std::optional<std::string> category;
    std::optional<UndoVerdict> left_alone(const NoteNow& now) const;
};
PAGELARK_RECORD(CategoryValues, categories, category)

struct FolderValues {
    std::optional<std::string> collect_folder;
    std::optional<UndoVerdict> left_alone(const NoteNow& now) const;
    static constexpr auto kColumn = &FolderValues::collect_folder;
    static constexpr std::string_view kRestore =
        "UPDATE notes SET collect_folder = ?, updated_at = NOW() WHERE id = ?";
};
PAGELARK_RECORD(FolderValues, collect_folder)

// A process. With a category the notes were moved there too, and both keys
// are kept (the category null when the note had none); without one neither
// key is, only the status.
struct ProcessValues {
    std::optional<std::vector<std::string>> categories;
    std::optional<std::optional<std::string>> category;
    std::string process_status;
    std::optional<UndoVerdict> left_alone(const NoteNow& now) const;
};
PAGELARK_RECORD(ProcessValues, categories, category, process_status)
PAGELARK_OMIT_EMPTY(ProcessValues, categories, category)

}  // namespace pagelark::services
