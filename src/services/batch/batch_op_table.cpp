#include "services/batch/batch_op_table.hpp"

#include <concepts>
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

// The stored payload, what it lacks read with its defaults, after a line
// that says so; "{}" for an operation that keeps none.
template <BatchPayload P>
P stored_payload(const ResumeFrom& from) {
    if constexpr (std::derived_from<P, NoPayload>) {
        return P{};
    } else {
        StoredFaults faults;
        auto payload = read_batch_payload<P>(from.payload, faults);
        if (!faults.empty())
            batch_log().warn("batch operation {}: its stored {} payload is read with defaults ({})", from.batch.value,
                             P::kName, faults.said());
        return payload;
    }
}

// ---- what the undos share

UndoVerdict undone() { return UndoVerdict::undone(); }
UndoVerdict noop() { return UndoVerdict::noop(); }
UndoVerdict skipped(std::string_view reason) { return UndoVerdict::skipped(reason); }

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

// ---- the rows: by default an operation's resume makes its apply from the
// payload as stored, and its undo puts back what its values record keeps
// (undo_values): the one column of a record that names it (kColumn), or
// what put_back says for the others; a delete's, a merge's and a field
// migration's are written below.

template <BatchPayload P>
Applied resume_of(const ResumeFrom& from) {
    co_return make_apply(stored_payload<P>(from));
}

// The note's one column as it was.
template <Record Values>
Task<void> put_back(UndoOn& on, NoteId id, const BeforeAfter<Values>& values) {
    co_await on.tx.execute(std::string(Values::kRestore), values.old_v.*Values::kColumn, id);
}

// A move's: its links, and its category when it had one.
template <>
Task<void> put_back<CategoryValues>(UndoOn& on, NoteId id, const BeforeAfter<CategoryValues>& values) {
    co_await on.restore_categories(id, values.old_v.categories);
    if (values.old_v.category)
        co_await on.tx.execute("UPDATE notes SET category = ?, updated_at = NOW() WHERE id = ?", *values.old_v.category,
                               id);
    else
        co_await on.tx.execute("UPDATE notes SET updated_at = NOW() WHERE id = ?", id);
}

// A process's: its status, and with a category its links and category too
// (a process without one kept none: its notes' categories are left).
template <>
Task<void> put_back<ProcessValues>(UndoOn& on, NoteId id, const BeforeAfter<ProcessValues>& values) {
    if (values.new_v.categories) {
        co_await on.restore_categories(id, values.old_v.categories.value_or(std::vector<std::string>{}));
        if (const auto old = values.old_v.category.value_or(std::nullopt))
            co_await on.tx.execute("UPDATE notes SET category = ? WHERE id = ?", *old, id);
    }
    co_await on.tx.execute("UPDATE notes SET process_status = ?, updated_at = NOW() WHERE id = ?",
                           values.old_v.process_status, id);
}

// The item's note as it was, unless it is gone, in the trash or changed since.
template <Record Values>
Task<UndoVerdict> undo_values(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = nullptr;
    if (auto why = not_restorable(on, item, note)) co_return *why;
    const auto values = item_values<Values>(op, item);
    if (auto why = values.new_v.left_alone(note_now(on, *note))) co_return *why;
    co_await put_back(on, NoteId{note->id}, values);
    co_return undone();
}

template <BatchPayload P>
Task<UndoVerdict> undo_of(UndoOn& on, const Entry& op, const Item& item) {
    return undo_values<typename P::Values>(on, op, item);
}

// ---- replace: the texts, a version of each kept before

template <>
Task<UndoVerdict> undo_of<ReplacePayload>(UndoOn&, const Entry&, const Item&) {
    co_return skipped("正文替换请用「历史版本」逐篇恢复");
}

// ---- delete: into the trash with one stamp

template <>
Applied resume_of<DeletePayload>(const ResumeFrom& from) {
    co_return make_apply(DeletePayload{}, now_cst_secs(from.state.clock));
}

// Out of the trash, unless a later deletion put it there again.
template <>
Task<UndoVerdict> undo_of<DeletePayload>(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = found_note(on, item);
    if (!note) co_return skipped(kUndoPurged);
    // Out of the trash already: its values are not read.
    if (!note->deleted_at) co_return noop();
    if (auto why = stored_values<DeletedValues>(op, item, "new_values", item.new_values).left_alone(note_now(on, *note)))
        co_return *why;
    co_await on.tx.execute("UPDATE notes SET deleted_at = NULL, updated_at = NOW() WHERE id = ?", NoteId{note->id});
    co_return undone();
}

// ---- move

template <>
Applied resume_of<MovePayload>(const ResumeFrom& from) {
    auto p = stored_payload<MovePayload>(from);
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

// ---- folder: in or out of the collection box's folders

// Carried out for any live note, collected or not.
template <>
Applied resume_of<FolderPayload>(const ResumeFrom& from) {
    co_return make_apply(stored_payload<FolderPayload>(from), FolderNotes::any_live);
}

// ---- merge: one write, never cut off; its sources come out of the trash
// (its result is dealt with by the undo as a whole)

template <>
Applied resume_of<MergePayload>(const ResumeFrom&) {
    co_return std::make_unique<RefusedApply>("合并为原子操作，无需也无法续传", true);
}

template <>
Task<UndoVerdict> undo_of<MergePayload>(UndoOn& on, const Entry&, const Item& item) {
    return on.decide_merge_source(item);
}

// ---- field_migrate: journalled for the record, neither resumed nor undone
// (and so is an entry of a kind this server does not write)

template <>
Applied resume_of<FieldMigratePayload>(const ResumeFrom& from) {
    co_return std::make_unique<RefusedApply>("不支持的批量字段操作类型：" + std::string(from.op_type), false);
}

template <>
Task<UndoVerdict> undo_of<FieldMigratePayload>(UndoOn& on, const Entry& op, const Item& item) {
    const db::NoteRow* note = nullptr;
    if (auto why = not_restorable(on, item, note)) co_return *why;
    co_return skipped("不支持撤回的类型：" + op.op_type);
}

template <BatchPayload P>
constexpr BatchOpRules row_of() {
    return {P::kOp, P::kName, resume_of<P>, undo_of<P>};
}

template <BatchPayload... P>
std::array<BatchOpRules, sizeof...(P)> rows_of(std::tuple<P...>*) {
    return {row_of<P>()...};
}

}  // namespace

const std::array<BatchOpRules, kBatchOpCount> kBatchOpTable = rows_of(static_cast<BatchPayloads*>(nullptr));

// An entry of a kind this server does not write is treated as a field
// migration is.
const BatchOpRules& batch_op_rules(std::string_view op_type) {
    const BatchOpRules* unsupported = nullptr;
    for (const auto& row : kBatchOpTable) {
        if (row.name == op_type) return row;
        if (row.op == FieldMigratePayload::kOp) unsupported = &row;
    }
    return *unsupported;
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
