/*
 * Judges, for each form of journalled values, whether a note still stands as the batch left it.
 * Each check compares the note's present state with the values written by the batch and answers
 * none when they match, so the undo may go on; otherwise it gives the verdict that leaves the note
 * alone.
 */
#include "services/batch/batch_values.hpp"

#include "db/models.hpp"
#include "services/batch/batch_actions.hpp"
#include "services/batch/batch_undo.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kAlreadyRestored = "状态已与撤回目标一致，无需撤回";
constexpr std::string_view kCategoriesChanged = "分类已被后续修改，跳过";

}  // namespace

UndoVerdict UndoVerdict::undone() { return {"undone", std::nullopt}; }
UndoVerdict UndoVerdict::noop() { return {"noop", std::string(kAlreadyRestored)}; }
UndoVerdict UndoVerdict::skipped(std::string_view reason) { return {"skipped", std::string(reason)}; }

// A null tags column counts as the empty text, so a note without tags matches an item that left it
// none.
std::optional<UndoVerdict> TagsValues::left_alone(const NoteNow& now) const {
    if (now.row.tags.value_or("") != tags) return UndoVerdict::skipped("标签已被后续编辑，跳过");
    return std::nullopt;
}

// A note out of the trash is already restored. One in the trash at another time was deleted again
// later; the times are compared as journal text, the form the item keeps.
std::optional<UndoVerdict> DeletedValues::left_alone(const NoteNow& now) const {
    if (!now.row.deleted_at) return UndoVerdict::noop();
    if (journal_time_text(*now.row.deleted_at) != deleted_at) return UndoVerdict::skipped("已被后续操作再次删除，跳过");
    return std::nullopt;
}

// With just two states, a note that differs from what the batch left is already where the undo
// would put it: noop, not skipped.
std::optional<UndoVerdict> ArchivedValues::left_alone(const NoteNow& now) const {
    if (now.row.archived_at.has_value() != archived) return UndoVerdict::noop();
    return std::nullopt;
}

std::optional<UndoVerdict> PinnedValues::left_alone(const NoteNow& now) const {
    if (now.row.is_pinned.value_or(false) != is_pinned) return UndoVerdict::noop();
    return std::nullopt;
}

std::optional<UndoVerdict> CategoryValues::left_alone(const NoteNow& now) const {
    if (!same_names_ignoring_order(now.categories, categories)) return UndoVerdict::skipped(kCategoriesChanged);
    return std::nullopt;
}

// Both sides are optional, so no folder and a folder with an empty name count as different.
std::optional<UndoVerdict> FolderValues::left_alone(const NoteNow& now) const {
    if (now.row.collect_folder != collect_folder) return UndoVerdict::skipped("收藏箱文件夹已被后续修改，跳过");
    return std::nullopt;
}

// A process without a category kept none: only its status is compared.
std::optional<UndoVerdict> ProcessValues::left_alone(const NoteNow& now) const {
    if (now.row.process_status != process_status) return UndoVerdict::skipped("整理状态已被后续修改，跳过");
    if (categories && !same_names_ignoring_order(now.categories, *categories))
        return UndoVerdict::skipped(kCategoriesChanged);
    return std::nullopt;
}

}  // namespace pagelark::services
