#include "services/batch/batch_op_table.hpp"

#include <exception>
#include <utility>

#include "core/log.hpp"
#include "core/py_json.hpp"
#include "core/stored_record.hpp"
#include "core/time.hpp"
#include "process.hpp"
#include "services/batch/batch_actions.hpp"
#include "services/batch/batch_apply.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_undo.hpp"
#include "services/batch/batch_values.hpp"

namespace pagelark::services {
namespace {

using Applied = Task<std::unique_ptr<BatchApply>>;
using Item = BatchOperationItemRow;
using Entry = BatchOperationRow;

// ---- what the resumes share

// The stored payload of `Op`, what it lacks read with its defaults, after a
// line that says so.
template <BatchOp Op>
batch_payload_t<Op> stored_payload(const ResumeFrom& from) {
    StoredFaults faults;
    auto payload = read_batch_payload<Op>(from.payload, faults);
    if (!faults.empty())
        batch_log().warn("batch operation {}: its stored {} payload is read with defaults ({})", from.batch.value,
                         batch_op_name(Op), faults.said());
    return payload;
}

std::optional<std::string> not_empty(std::optional<std::string> name) {
    if (name && name->empty()) name.reset();
    return name;
}

// ---- what the undos share

constexpr std::string_view kAlreadyRestored = "状态已与撤回目标一致，无需撤回";

UndoVerdict undone() { return {"undone", std::nullopt}; }
UndoVerdict noop() { return {"noop", std::string(kAlreadyRestored)}; }
UndoVerdict skipped(std::string_view reason) { return {"skipped", std::string(reason)}; }

std::vector<std::string> current_names(const NoteCategoryMap& categories, NoteId note) {
    std::vector<std::string> out;
    if (auto it = categories.find(note.value); it != categories.end())
        for (const auto& c : it->second) out.push_back(c.name);
    return out;
}

// The item's note, none when it is gone for good.
const db::NoteRow* found_note(const UndoOn& on, const Item& item) {
    auto it = on.notes.find(item.note_id);
    return it == on.notes.end() ? nullptr : &it->second;
}

// Why the item's note cannot be restored (gone, or in the trash); otherwise
// none, with `note` its row.
std::optional<UndoVerdict> not_restorable(const UndoOn& on, const Item& item, const db::NoteRow*& note) {
    note = found_note(on, item);
    if (!note) return skipped(kUndoPurged);
    if (note->deleted_at) return skipped("笔记在回收站中，请先恢复笔记再撤回");
    return std::nullopt;
}

// An item's values read through their record. A member missing is a form
// the writers use (a move without a category keeps {}); one of another type
// or a text that holds no object is logged.
template <Record Values>
Values stored_values(const Entry& op, const Item& item, std::string_view side, const std::optional<std::string>& text) {
    StoredFaults faults;
    auto values = read_stored_record<Values>(text, faults);
    if (faults.no_object || !faults.mistyped.empty())
        batch_log().warn("batch operation {} item {}: its stored {} {} are read with defaults ({})", op.id, item.id,
                         op.op_type, side, faults.said());
    return values;
}

template <Record Values>
struct BeforeAfter {
    Values old_v, new_v;
};

template <Record Values>
BeforeAfter<Values> item_values(const Entry& op, const Item& item) {
    return {stored_values<Values>(op, item, "old_values", item.old_values),
            stored_values<Values>(op, item, "new_values", item.new_values)};
}

// The live note of an item as the undo finds it, with its categories.
NoteNow note_now(const UndoOn& on, const db::NoteRow& note) {
    return {note, current_names(on.categories, NoteId{note.id})};
}

// ---- replace: the texts, a version of each kept before

Applied resume_replace(const ResumeFrom& from) { co_return make_apply(stored_payload<BatchOp::replace>(from)); }

Task<UndoVerdict> undo_replace(UndoOn&, const Entry&, const Item&) {
    co_return skipped("正文替换请用「历史版本」逐篇恢复");
}

// ---- tag

Applied resume_tag(const ResumeFrom& from) { co_return make_apply(stored_payload<BatchOp::tag>(from)); }

Task<UndoVerdict> undo_tag(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = nullptr;
    if (auto why = not_restorable(on, item, note)) co_return *why;
    const auto values = item_values<TagsValues>(op, item);
    if (auto why = left_alone(note_now(on, *note), values.new_v)) co_return *why;
    co_await on.tx.execute("UPDATE notes SET tags = ?, updated_at = NOW() WHERE id = ?", values.old_v.tags,
                           NoteId{note->id});
    co_return undone();
}

// ---- archive

Applied resume_archive(const ResumeFrom& from) { co_return make_apply(stored_payload<BatchOp::archive>(from)); }

Task<UndoVerdict> undo_archive(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = nullptr;
    if (auto why = not_restorable(on, item, note)) co_return *why;
    const auto values = item_values<ArchivedValues>(op, item);
    if (auto why = left_alone(note_now(on, *note), values.new_v)) co_return *why;
    co_await on.tx.execute("UPDATE notes SET archived_at = IF(?, NOW(), NULL), updated_at = NOW() WHERE id = ?",
                           values.old_v.archived, NoteId{note->id});
    co_return undone();
}

// ---- delete: into the trash with one stamp

Applied resume_delete(const ResumeFrom& from) {
    co_return make_apply(DeletePayload{}, now_cst_secs(from.state.clock));
}

// Out of the trash, unless a later deletion put it there again.
Task<UndoVerdict> undo_delete(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = found_note(on, item);
    if (!note) co_return skipped(kUndoPurged);
    // Out of the trash already: its values are not read.
    if (!note->deleted_at) co_return noop();
    if (auto why = left_alone(note_now(on, *note),
                              stored_values<DeletedValues>(op, item, "new_values", item.new_values)))
        co_return *why;
    co_await on.tx.execute("UPDATE notes SET deleted_at = NULL, updated_at = NOW() WHERE id = ?", NoteId{note->id});
    co_return undone();
}

// ---- pin

Applied resume_pin(const ResumeFrom&) { co_return make_apply(PinPayload{}); }

Task<UndoVerdict> undo_pin(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = nullptr;
    if (auto why = not_restorable(on, item, note)) co_return *why;
    const auto values = item_values<PinnedValues>(op, item);
    if (auto why = left_alone(note_now(on, *note), values.new_v)) co_return *why;
    co_await on.tx.execute("UPDATE notes SET is_pinned = ?, updated_at = NOW() WHERE id = ?", values.old_v.is_pinned,
                           NoteId{note->id});
    co_return undone();
}

// ---- move

Applied resume_move(const ResumeFrom& from) {
    auto p = stored_payload<BatchOp::move>(from);
    std::optional<std::int64_t> category_id;
    if (!p.category.empty()) {
        // Made on the pool, so that it outlives a write that rolls back;
        // one that cannot be had leaves the notes' categories alone.
        try {
            category_id = co_await ensure_category_by_name(from.state, from.caller, p.category);
        } catch (const std::exception&) {
        }
    }
    co_return make_apply(p, category_id);
}

Task<UndoVerdict> undo_move(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = nullptr;
    if (auto why = not_restorable(on, item, note)) co_return *why;
    const auto values = item_values<CategoryValues>(op, item);
    const NoteId id{note->id};
    if (auto why = left_alone(note_now(on, *note), values.new_v)) co_return *why;
    co_await on.restore_categories(id, values.old_v.categories);
    if (values.old_v.category)
        co_await on.tx.execute("UPDATE notes SET category = ?, updated_at = NOW() WHERE id = ?", *values.old_v.category,
                               id);
    else
        co_await on.tx.execute("UPDATE notes SET updated_at = NOW() WHERE id = ?", id);
    co_return undone();
}

// ---- folder: in or out of the collection box's folders

// Carried out for any live note, collected or not.
Applied resume_folder(const ResumeFrom& from) {
    co_return make_apply(stored_payload<BatchOp::folder>(from), FolderNotes::any_live);
}

Task<UndoVerdict> undo_folder(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = nullptr;
    if (auto why = not_restorable(on, item, note)) co_return *why;
    const auto values = item_values<FolderValues>(op, item);
    if (auto why = left_alone(note_now(on, *note), values.new_v)) co_return *why;
    co_await on.tx.execute("UPDATE notes SET collect_folder = ?, updated_at = NOW() WHERE id = ?",
                           values.old_v.collect_folder, NoteId{note->id});
    co_return undone();
}

// ---- process: done or not, with a category moved there too

Applied resume_process(const ResumeFrom& from) { co_return make_apply(stored_payload<BatchOp::process>(from)); }

Task<UndoVerdict> undo_process(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = nullptr;
    if (auto why = not_restorable(on, item, note)) co_return *why;
    const auto values = item_values<ProcessedValues>(op, item);
    const NoteId id{note->id};
    if (auto why = left_alone(note_now(on, *note), values.new_v)) co_return *why;
    // A process without a category kept none: its notes' categories are left.
    if (values.new_v.categories) {
        co_await on.restore_categories(id, values.old_v.categories.value_or(std::vector<std::string>{}));
        if (values.old_v.category)
            co_await on.tx.execute("UPDATE notes SET category = ? WHERE id = ?", *values.old_v.category, id);
    }
    co_await on.tx.execute("UPDATE notes SET process_status = ?, updated_at = NOW() WHERE id = ?",
                           values.old_v.process_status, id);
    co_return undone();
}

// ---- merge: one write, never cut off; its sources come out of the trash
// (its result is dealt with by the undo as a whole)

Applied resume_merge(const ResumeFrom&) {
    co_return std::make_unique<RefusedApply>("合并为原子操作，无需也无法续传", true);
}

Task<UndoVerdict> undo_merge(UndoOn& on, const Entry&, const Item& item) { return on.decide_merge_source(item); }

// ---- field_migrate: journalled for the record, neither resumed nor undone
// (and so is an entry of a kind this server does not write)

Applied resume_unsupported(const ResumeFrom& from) {
    co_return std::make_unique<RefusedApply>("不支持的批量字段操作类型：" + std::string(from.op_type), false);
}

Task<UndoVerdict> undo_unsupported(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = nullptr;
    if (auto why = not_restorable(on, item, note)) co_return *why;
    co_return skipped("不支持撤回的类型：" + op.op_type);
}

}  // namespace

// ---- each operation's apply, made here alone

std::unique_ptr<ReplaceApply> make_apply(const ReplacePayload& payload) {
    return std::make_unique<ReplaceApply>(ReplaceApply::Settings{.find = payload.find,
                                                                 .replace_with = payload.replace_with,
                                                                 .case_sensitive = payload.case_sensitive,
                                                                 .in_title = payload.in_title});
}

std::unique_ptr<TagApply> make_apply(const TagPayload& payload) {
    return std::make_unique<TagApply>(TagApply::Settings{.add = payload.add, .remove = payload.remove});
}

std::unique_ptr<ArchiveApply> make_apply(const ArchivePayload& payload) {
    return std::make_unique<ArchiveApply>(ArchiveApply::Settings{.archived = payload.archived});
}

std::unique_ptr<DeleteApply> make_apply(const DeletePayload&, WallTime stamp) {
    return std::make_unique<DeleteApply>(DeleteApply::Settings{.stamp = stamp});
}

std::unique_ptr<PinApply> make_apply(const PinPayload&) { return std::make_unique<PinApply>(); }

std::unique_ptr<MoveApply> make_apply(const MovePayload& payload, std::optional<std::int64_t> category_id) {
    std::optional<MoveApply::Category> category;
    if (category_id && !payload.category.empty())
        category = MoveApply::Category{.id = *category_id, .name = payload.category};
    return std::make_unique<MoveApply>(MoveApply::Settings{.category = std::move(category)});
}

std::unique_ptr<CollectionApply> make_apply(const FolderPayload& payload, FolderNotes notes) {
    return std::make_unique<CollectionApply>(
        CollectionApply::ToFolder{.folder = payload.folder, .collected_only = notes == FolderNotes::collected});
}

// A null or empty category: the notes stay where they are.
std::unique_ptr<CollectionApply> make_apply(const ProcessPayload& payload) {
    return std::make_unique<CollectionApply>(
        CollectionApply::Processed{.done = payload.processed, .category = not_empty(payload.category)});
}

// ---- what keeps an item's note as it is

std::optional<UndoVerdict> left_alone(const NoteNow& now, const TagsValues& left) {
    if (now.row.tags.value_or("") != left.tags) return skipped("标签已被后续编辑，跳过");
    return std::nullopt;
}

std::optional<UndoVerdict> left_alone(const NoteNow& now, const ArchivedValues& left) {
    if (now.row.archived_at.has_value() != left.archived) return noop();
    return std::nullopt;
}

std::optional<UndoVerdict> left_alone(const NoteNow& now, const DeletedValues& left) {
    if (!now.row.deleted_at) return noop();
    if (journal_time_text(*now.row.deleted_at) != left.deleted_at) return skipped("已被后续操作再次删除，跳过");
    return std::nullopt;
}

std::optional<UndoVerdict> left_alone(const NoteNow& now, const PinnedValues& left) {
    if (now.row.is_pinned.value_or(false) != left.is_pinned) return noop();
    return std::nullopt;
}

std::optional<UndoVerdict> left_alone(const NoteNow& now, const CategoryValues& left) {
    if (!same_names_ignoring_order(now.categories, left.categories)) return skipped("分类已被后续修改，跳过");
    return std::nullopt;
}

std::optional<UndoVerdict> left_alone(const NoteNow& now, const FolderValues& left) {
    if (now.row.collect_folder != left.collect_folder) return skipped("收藏箱文件夹已被后续修改，跳过");
    return std::nullopt;
}

// A process without a category kept none: only its status is compared.
std::optional<UndoVerdict> left_alone(const NoteNow& now, const ProcessedValues& left) {
    if (now.row.process_status != left.process_status) return skipped("整理状态已被后续修改，跳过");
    if (left.categories && !same_names_ignoring_order(now.categories, *left.categories))
        return skipped("分类已被后续修改，跳过");
    return std::nullopt;
}

const std::array<BatchOpRules, kBatchOpCount> kBatchOpTable{{
    {BatchOp::replace, resume_replace, undo_replace},
    {BatchOp::tag, resume_tag, undo_tag},
    {BatchOp::archive, resume_archive, undo_archive},
    {BatchOp::delete_, resume_delete, undo_delete},
    {BatchOp::pin, resume_pin, undo_pin},
    {BatchOp::move, resume_move, undo_move},
    {BatchOp::folder, resume_folder, undo_folder},
    {BatchOp::process, resume_process, undo_process},
    {BatchOp::merge, resume_merge, undo_merge},
    {BatchOp::field_migrate, resume_unsupported, undo_unsupported},
}};

const BatchOpRules& batch_op_rules(std::string_view op_type) {
    return kBatchOpTable[static_cast<std::size_t>(batch_op_named(op_type).value_or(BatchOp::field_migrate))];
}

Task<void> UndoOn::restore_categories(NoteId note, const std::vector<std::string>& names) {
    std::vector<std::int64_t> category_ids;
    for (const auto& name : names) {
        try {
            category_ids.push_back(co_await ensure_category_by_name(state, caller, name));
        } catch (const std::exception&) {
            // That name is passed over.
        }
    }
    const std::vector<NoteId> one{note};
    co_await link_notes_to_categories(tx, one, category_ids);
}

Task<UndoVerdict> UndoOn::decide_merge_source(const BatchOperationItemRow& item) {
    auto it = notes.find(item.note_id);
    if (it == notes.end()) co_return skipped(kUndoPurged);
    if (!it->second.deleted_at) co_return noop();
    co_await tx.execute("UPDATE notes SET deleted_at = NULL, updated_at = NOW() WHERE id = ?", item.note_id);
    co_return undone();
}

Task<UndoVerdict> UndoOn::decide(const BatchOperationRow& op, const BatchOperationItemRow& item) {
    return batch_op_rules(op.op_type).undo(*this, op, item);
}

}  // namespace pagelark::services
