/*
 * Reads journaled batch operations back from the database and shapes them for the list and detail
 * answers. The fetchers return stored rows, and the converters turn those rows into answer records
 * without a query of their own. The list takes its undo counts from one grouped query over all its
 * operations, while the detail counts them from the item rows it loads anyway. Ownership is
 * checked where operations are read; the item and note id fetchers filter by batch id alone, so
 * the owner has to be settled before them.
 */
#include "services/batch/batch_ops.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "core/record.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_actions.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/notes/note_stamp.hpp"

namespace pagelark::services {
namespace {

// Same order as the fields of BatchOperationRow; keep the two in step.
constexpr std::string_view kOperationColumns =
    "id, op_type, summary, payload, total, success_count, failed_count, status, result_note_id, created_at, "
    "undone_at";
// The fields of BatchItemHead come first, then those BatchOperationItemRow adds, in the order of
// the record.
constexpr std::string_view kItemColumns =
    "id, note_id, title, status, error, old_values, new_values, undo_status, undo_reason, undone_at";

std::optional<std::string> opt_time(const db::OptTime& t) {
    if (!t) return std::nullopt;
    return journal_time_text(*t);
}

// The undo outcomes of the items of these operations, by operation.
struct UndoCounts {
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> by_status;
    // GROUP BY gives no row for a status that no item has, so a missing pair means zero.
    std::int64_t of(std::int64_t batch, const char* status) const {
        auto it = by_status.find({batch, status});
        return it == by_status.end() ? 0 : it->second;
    }
};

// Needs at least one operation: an empty list would leave "IN ()", which MySQL rejects. Items with
// an empty undo_status have not been through an undo and are left out.
Task<UndoCounts> undo_counts(Process& state, const std::vector<BatchOperationRow>& ops) {
    db::Params params;
    for (const auto& op : ops) params.emplace_back(op.id);
    auto rows = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::string, std::int64_t>>(
        "SELECT batch_id, undo_status, COUNT(*) FROM batch_operation_items WHERE undo_status != '' AND batch_id IN (" +
            db::placeholders(ops.size()) + ") GROUP BY batch_id, undo_status",
        std::move(params));
    UndoCounts out;
    for (auto& [batch, status, n] : rows) out.by_status[{batch, std::move(status)}] = n;
    co_return out;
}

}  // namespace

// The owner is part of the WHERE clause, so another user's operation gets the same 404 as one that
// does not exist. Entries of type kCategorySyncMarksOp are hidden the same way, here and in the
// list.
Task<BatchOperationRow> fetch_batch_operation(db::Executor& ex, CallerId caller, BatchOperationId batch, bool lock) {
    auto row = co_await ex.fetch_optional<BatchOperationRow>(
        "SELECT " + std::string(kOperationColumns) + " FROM batch_operations WHERE id = ? AND user_id = ? AND op_type != ? LIMIT 1" +
            (lock ? " FOR UPDATE" : ""),
        batch, caller, kCategorySyncMarksOp);
    if (!row) throw not_found(kBatchOperationNotFound);
    co_return std::move(*row);
}

// Still to be undone means that the item succeeded and its undo_status is empty; an item already
// marked "undone" or "skipped" is not offered again.
Task<std::vector<BatchOperationItemRow>> fetch_batch_items(db::Executor& ex, BatchOperationId op, bool only_undoable) {
    co_return co_await ex.fetch_all<BatchOperationItemRow>(
        "SELECT " + std::string(kItemColumns) + " FROM batch_operation_items WHERE batch_id = ?" +
            (only_undoable ? " AND status = 'success' AND undo_status = ''" : "") + " ORDER BY id",
        op);
}

// UNION also drops duplicates, so a note named by several items, or both by an item and as the
// result, comes back once.
Task<std::vector<NoteId>> fetch_batch_note_ids(db::Executor& ex, BatchOperationId op) {
    co_return ids_from<NoteId>(co_await ex.fetch_all<std::int64_t>(
        "SELECT note_id FROM batch_operation_items WHERE batch_id = ? UNION "
        "SELECT result_note_id FROM batch_operations WHERE id = ? AND result_note_id IS NOT NULL",
        op, op));
}

// A note that could not be locked and read has no key in the result, so look ids up with find and
// not with at.
Task<std::unordered_map<std::int64_t, db::NoteRow>> lock_batch_notes(Process& state, db::Transaction& tx,
                                                                     const std::vector<NoteId>& notes) {
    auto locked = co_await lock_notes_for_write(state, tx, notes);
    std::unordered_map<std::int64_t, db::NoteRow> out;
    for (const auto& r : locked.rows()) out.emplace(r.id, r);
    co_return out;
}

// NULL, text that does not parse, and valid JSON of another kind such as an array all give an
// empty object.
PyValue parse_json_object_or_empty(const std::optional<std::string>& text) {
    if (!text) return PyValue::object();
    auto parsed = parse_py_json(*text);
    if (!parsed || !parsed.value.is_obj()) return PyValue::object();
    return std::move(parsed.value);
}

// With total 10, 6 successes and 1 failure, 3 are pending; with total 5, 4 and 2 the rest is -1
// and 0 is shown.
BatchOperationOut batch_operation_out(const BatchOperationRow& op, std::int64_t undone, std::int64_t skipped) {
    // 32-bit arithmetic as the counts are stored; a negative rest shows 0.
    std::int64_t pending = static_cast<std::int64_t>(op.total) - op.success_count - op.failed_count;
    return {op.id,
            op.op_type,
            batch_op_label(op.op_type),
            op.summary,
            op.status,
            op.total,
            op.success_count,
            op.failed_count,
            pending < 1 ? 0 : pending,
            undone,
            skipped,
            op.result_note_id,
            opt_time(op.created_at),
            opt_time(op.undone_at)};
}

BatchItemOut batch_item_out(const BatchOperationItemRow& item) {
    return {static_cast<const BatchItemHead&>(item),
            sort_json_keys(parse_json_object_or_empty(item.old_values)),
            sort_json_keys(parse_json_object_or_empty(item.new_values)),
            item.undo_status,
            item.undo_reason,
            opt_time(item.undone_at)};
}

Task<BatchOperationList> list_batch_operations(Process& state, CallerId caller, std::int64_t limit) {
    // A limit of 0 or below becomes 1, and 500 becomes 100.
    limit = std::clamp<std::int64_t>(limit, 1, 100);
    auto ops = co_await state.pool.fetch_all<BatchOperationRow>(
        "SELECT " + std::string(kOperationColumns) + " FROM batch_operations WHERE user_id = ? AND op_type != ? ORDER BY id DESC LIMIT ?",
        caller, kCategorySyncMarksOp, limit);
    BatchOperationList out;
    // Keeps undo_counts from being called without operations.
    if (ops.empty()) co_return out;
    const auto counts = co_await undo_counts(state, ops);
    out.items.reserve(ops.size());
    for (const auto& op : ops)
        out.items.push_back(batch_operation_out(op, counts.of(op.id, "undone"), counts.of(op.id, "skipped")));
    co_return out;
}

// The ownership check comes first and throws, so items are never read for an operation the caller
// may not see.
Task<BatchOperationDetail> batch_operation_detail(Process& state, CallerId caller, BatchOperationId batch) {
    auto op = co_await fetch_batch_operation(state.pool, caller, batch);
    auto rows = co_await fetch_batch_items(state.pool, batch, false);
    std::int64_t undone = 0, skipped = 0;
    std::vector<BatchItemOut> items;
    items.reserve(rows.size());
    for (const auto& item : rows) {
        if (item.undo_status == "undone") ++undone;
        if (item.undo_status == "skipped") ++skipped;
        items.push_back(batch_item_out(item));
    }
    co_return BatchOperationDetail{batch_operation_out(op, undone, skipped), std::move(items)};
}

}  // namespace pagelark::services
