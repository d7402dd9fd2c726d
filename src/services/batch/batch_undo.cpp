#include "services/batch/batch_undo.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "core/record.hpp"
#include "core/time.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_actions.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kAlreadyRestored = "状态已与撤回目标一致，无需撤回";
constexpr std::string_view kPurged = "笔记已彻底删除，无法恢复";

struct Verdict {
    std::string status;  // "undone", "noop" or "skipped"
    std::optional<std::string> reason;
};
Verdict undone() { return {"undone", std::nullopt}; }
Verdict noop() { return {"noop", std::string(kAlreadyRestored)}; }
Verdict skipped(std::string_view reason) { return {"skipped", std::string(reason)}; }

std::string text_of(const PyValue& values, std::string_view key) {
    const std::string* text = journal_text(values, key);
    return text ? *text : std::string();
}
bool bool_of(const PyValue& values, std::string_view key) { return journal_bool(values, key).value_or(false); }

std::vector<std::string> current_names(const NoteCategoryMap& categories, NoteId note) {
    std::vector<std::string> out;
    if (auto it = categories.find(note.value); it != categories.end())
        for (const auto& c : it->second) out.push_back(c.name);
    return out;
}

// The undo of one operation, on its transaction.
struct Undo {
    Process& state;
    db::Transaction& tx;
    CallerId caller;
    const std::unordered_map<std::int64_t, db::NoteRow>& notes;
    const NoteCategoryMap& categories;

    // The note's links become the old names again; categories that are gone
    // are made anew on the pool, so they outlive a rolled-back undo.
    Task<void> restore_categories(NoteId note, const std::vector<std::string>& names) {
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

    Task<Verdict> decide(const BatchOperationRow& op, const BatchOperationItemRow& item) {
        const std::string& type = op.op_type;
        const auto kind = batch_op_named(type);
        if (kind == BatchOp::replace) co_return skipped("正文替换请用「历史版本」逐篇恢复");
        auto it = notes.find(item.note_id);
        if (it == notes.end()) co_return skipped(kPurged);
        const db::NoteRow& note = it->second;
        PyValue old_v = parse_json_object_or_empty(item.old_values);
        PyValue new_v = parse_json_object_or_empty(item.new_values);
        const NoteId id{note.id};

        if (kind == BatchOp::delete_) {
            if (!note.deleted_at) co_return noop();
            if (journal_time_text(*note.deleted_at) != text_of(new_v, "deleted_at"))
                co_return skipped("已被后续操作再次删除，跳过");
            co_await tx.execute("UPDATE notes SET deleted_at = NULL, updated_at = NOW() WHERE id = ?", id);
            co_return undone();
        }
        if (note.deleted_at) co_return skipped("笔记在回收站中，请先恢复笔记再撤回");
        if (!kind) co_return skipped("不支持撤回的类型：" + type);

        const PyValue* old_category = old_v.find("category");
        const auto old_names = journal_texts(old_v, "categories");
        const bool old_category_text = old_category && old_category->is_str();
        switch (*kind) {
            case BatchOp::pin:
                if (note.is_pinned.value_or(false) != bool_of(new_v, "is_pinned")) co_return noop();
                co_await tx.execute("UPDATE notes SET is_pinned = ?, updated_at = NOW() WHERE id = ?",
                                    bool_of(old_v, "is_pinned"), id);
                co_return undone();
            case BatchOp::archive:
                if (note.archived_at.has_value() != bool_of(new_v, "archived")) co_return noop();
                co_await tx.execute(
                    "UPDATE notes SET archived_at = IF(?, NOW(), NULL), updated_at = NOW() WHERE id = ?",
                    bool_of(old_v, "archived"), id);
                co_return undone();
            case BatchOp::tag:
                if (note.tags.value_or("") != text_of(new_v, "tags")) co_return skipped("标签已被后续编辑，跳过");
                co_await tx.execute("UPDATE notes SET tags = ?, updated_at = NOW() WHERE id = ?",
                                    text_of(old_v, "tags"), id);
                co_return undone();
            case BatchOp::folder: {
                const PyValue* expected = new_v.find("collect_folder");
                bool same = expected && expected->is_str() ? note.collect_folder == expected->as_str()
                                                           : !note.collect_folder.has_value();
                if (!same) co_return skipped("收藏箱文件夹已被后续修改，跳过");
                const PyValue* old_folder = old_v.find("collect_folder");
                std::optional<std::string> folder;
                if (old_folder && old_folder->is_str()) folder = old_folder->as_str();
                co_await tx.execute("UPDATE notes SET collect_folder = ?, updated_at = NOW() WHERE id = ?", folder,
                                    id);
                co_return undone();
            }
            case BatchOp::move:
                if (!same_names_ignoring_order(current_names(categories, id), journal_texts(new_v, "categories")))
                    co_return skipped("分类已被后续修改，跳过");
                co_await restore_categories(id, old_names);
                if (old_category_text)
                    co_await tx.execute("UPDATE notes SET category = ?, updated_at = NOW() WHERE id = ?",
                                        old_category->as_str(), id);
                else
                    co_await tx.execute("UPDATE notes SET updated_at = NOW() WHERE id = ?", id);
                co_return undone();
            case BatchOp::process: {
                if (note.process_status != text_of(new_v, "process_status"))
                    co_return skipped("整理状态已被后续修改，跳过");
                const bool with_categories = new_v.find("categories") != nullptr;
                if (with_categories &&
                    !same_names_ignoring_order(current_names(categories, id), journal_texts(new_v, "categories")))
                    co_return skipped("分类已被后续修改，跳过");
                if (with_categories) {
                    co_await restore_categories(id, old_names);
                    if (old_category_text)
                        co_await tx.execute("UPDATE notes SET category = ? WHERE id = ?", old_category->as_str(), id);
                }
                co_await tx.execute("UPDATE notes SET process_status = ?, updated_at = NOW() WHERE id = ?",
                                    text_of(old_v, "process_status"), id);
                co_return undone();
            }
            // Undone elsewhere or not at all.
            case BatchOp::replace:
            case BatchOp::delete_:
            case BatchOp::merge:
            case BatchOp::field_migrate:
                break;
        }
        co_return skipped("不支持撤回的类型：" + type);
    }

    Task<Verdict> decide_merge_source(const BatchOperationItemRow& item) {
        auto it = notes.find(item.note_id);
        if (it == notes.end()) co_return skipped(kPurged);
        if (!it->second.deleted_at) co_return noop();
        co_await tx.execute("UPDATE notes SET deleted_at = NULL, updated_at = NOW() WHERE id = ?", item.note_id);
        co_return undone();
    }
};

}  // namespace

bool same_names_ignoring_order(std::vector<std::string> a, std::vector<std::string> b) {
    if (a.size() != b.size()) return false;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

Task<UndoOut> undo_batch_operation(Process& state, CallerId caller, BatchOperationId batch) {
    constexpr std::string_view kFullyUndone = "该批量操作已完全撤回";
    constexpr std::string_view kStillRunning = "该操作尚有条目未处理完，请先「继续」执行再撤回";
    // What is refused is refused before the notes' turns are taken, so that a
    // run going on is not held up for a refusal. An entry left "running" by a
    // run that was cut off is carried on by the resume first.
    auto refuse = [&](const BatchOperationRow& op) {
        if (op.status == "undone") throw conflict(kFullyUndone);
        if (op.status == "running") throw conflict(kStillRunning);
    };
    refuse(co_await fetch_batch_operation(state.pool, caller, batch));
    // The operation row and the notes are locked and read inside the
    // transaction, so two undos cannot both apply and a note edited since
    // the check is not overwritten.
    auto note_ids = co_await fetch_batch_note_ids(state.pool, batch);
    std::string status;
    std::int64_t undone_n = 0, noop_n = 0;
    std::vector<SkippedItem> skipped_items;
    std::vector<NoteId> restored;
    NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        undone_n = noop_n = 0;
        skipped_items.clear();
        restored.clear();
        auto op = co_await fetch_batch_operation(tx, caller, batch, true);
        refuse(op);
        auto items = co_await fetch_batch_items(tx, batch, true);
        if (items.empty()) throw conflict("没有可撤回的条目");

        std::vector<NoteId> ids;
        for (const auto& item : items) ids.push_back(NoteId{item.note_id});
        const bool merge = batch_op_named(op.op_type) == BatchOp::merge;
        if (merge && op.result_note_id) ids.push_back(NoteId{*op.result_note_id});
        auto notes = co_await lock_batch_notes(state, tx, ids);
        auto categories = co_await load_note_categories_map(tx, ids);
        const WallTime now = now_cst_secs(state.clock);

        Undo undo{state, tx, caller, notes, categories};
        std::unordered_set<std::int64_t> restored_seen;
        std::vector<Verdict> verdicts;
        verdicts.reserve(items.size());
        for (const auto& item : items) {
            if (merge)
                verdicts.push_back(co_await undo.decide_merge_source(item));
            else
                verdicts.push_back(co_await undo.decide(op, item));
        }

        if (merge && op.result_note_id) {
            auto it = notes.find(*op.result_note_id);
            std::optional<SkippedItem> skip;
            if (it == notes.end()) {
                skip = SkippedItem{*op.result_note_id, "合并结果", std::string(kPurged)};
            } else if (!it->second.deleted_at) {
                const auto& result = it->second;
                bool edited = result.updated_at && (!result.created_at || *result.updated_at > *result.created_at);
                if (edited)
                    skip = SkippedItem{result.id, result.title.empty() ? std::string("合并结果") : result.title,
                                       "合并结果已被编辑，保留未删"};
                else
                    co_await tx.execute("UPDATE notes SET deleted_at = ?, updated_at = NOW() WHERE id = ?", now,
                                        result.id);
            }
            if (skip) skipped_items.push_back(std::move(*skip));
        }

        // A verdict that cannot be written fails the undo: an item must not stay
        // undoable while its note was restored.
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            const auto& v = verdicts[i];
            if (v.status == "noop") {
                ++noop_n;
                co_await tx.execute(
                    "UPDATE batch_operation_items SET undo_status = 'noop', undo_reason = ? WHERE id = ?", v.reason,
                    item.id);
            } else if (v.status == "undone") {
                ++undone_n;
                co_await tx.execute(
                    "UPDATE batch_operation_items SET undo_status = 'undone', undo_reason = NULL, undone_at = ? "
                    "WHERE id = ?",
                    now, item.id);
                if (restored_seen.insert(item.note_id).second) restored.push_back(NoteId{item.note_id});
            } else {
                std::string reason = v.reason.value_or("");
                skipped_items.push_back({item.note_id, item.title, reason});
                co_await tx.execute(
                    "UPDATE batch_operation_items SET undo_status = 'skipped', undo_reason = ? WHERE id = ?", reason,
                    item.id);
            }
        }
        status = skipped_items.empty() ? "undone" : "partially_undone";
        co_await tx.execute("UPDATE batch_operations SET status = ?, undone_at = ? WHERE id = ?", status, now, batch);
    };
    co_await write_notes(state, caller, std::move(note_ids), body);

    PyValue updated_notes = sort_json_keys(co_await reread_notes_json(state, restored));
    std::int64_t skipped_n = static_cast<std::int64_t>(skipped_items.size());
    co_return UndoOut{batch.value,          status, undone_n, noop_n, skipped_n, std::move(skipped_items),
                      std::move(updated_notes)};
}

}  // namespace pagelark::services
