#include "services/batch/batch_ops.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "db/sql_text.hpp"
#include "error.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/notes/note_batch.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kOperationColumns =
    "id, op_type, summary, payload, total, success_count, failed_count, status, result_note_id, created_at, "
    "undone_at";
constexpr std::string_view kItemColumns =
    "id, note_id, title, status, error, old_values, new_values, undo_status, undo_reason, undone_at";

PyValue opt_text(const std::optional<std::string>& s) { return s ? PyValue(*s) : PyValue(); }
PyValue opt_time(const db::OptTime& t) { return t ? PyValue(journal_time_text(*t)) : PyValue(); }

}  // namespace

BatchOperationRow BatchOperationRow::from_row(const db::Row& r) {
    BatchOperationRow o;
    o.id = r.get<std::int64_t>("id");
    o.op_type = r.get<std::string>("op_type");
    o.summary = r.get<std::optional<std::string>>("summary");
    o.payload = r.get<std::optional<std::string>>("payload");
    o.total = r.get<std::int32_t>("total");
    o.success_count = r.get<std::int32_t>("success_count");
    o.failed_count = r.get<std::int32_t>("failed_count");
    o.status = r.get<std::string>("status");
    o.result_note_id = r.get<std::optional<std::int64_t>>("result_note_id");
    o.created_at = r.get<db::OptTime>("created_at");
    o.undone_at = r.get<db::OptTime>("undone_at");
    return o;
}

BatchOperationItemRow BatchOperationItemRow::from_row(const db::Row& r) {
    BatchOperationItemRow i;
    i.id = r.get<std::int64_t>("id");
    i.note_id = r.get<std::int64_t>("note_id");
    i.title = r.get<std::string>("title");
    i.status = r.get<std::string>("status");
    i.error = r.get<std::optional<std::string>>("error");
    i.old_values = r.get<std::optional<std::string>>("old_values");
    i.new_values = r.get<std::optional<std::string>>("new_values");
    i.undo_status = r.get<std::string>("undo_status");
    i.undo_reason = r.get<std::optional<std::string>>("undo_reason");
    i.undone_at = r.get<db::OptTime>("undone_at");
    return i;
}

Task<BatchOperationRow> fetch_batch_operation(db::Executor& ex, std::int64_t user_id, std::int64_t op_id, bool lock) {
    auto row = co_await ex.fetch_optional<BatchOperationRow>(
        "SELECT " + std::string(kOperationColumns) + " FROM batch_operations WHERE id = ? AND user_id = ? LIMIT 1" +
            (lock ? " FOR UPDATE" : ""),
        op_id, user_id);
    if (!row) throw not_found(kBatchOperationNotFound);
    co_return std::move(*row);
}

Task<std::vector<BatchOperationItemRow>> fetch_batch_items(db::Executor& ex, std::int64_t op_id, bool only_undoable) {
    co_return co_await ex.fetch_all<BatchOperationItemRow>(
        "SELECT " + std::string(kItemColumns) + " FROM batch_operation_items WHERE batch_id = ?" +
            (only_undoable ? " AND status = 'success' AND undo_status = ''" : "") + " ORDER BY id",
        op_id);
}

Task<std::unordered_map<std::int64_t, db::NoteRow>> fetch_notes_by_ids(db::Executor& ex,
                                                                       const std::vector<std::int64_t>& ids,
                                                                       bool lock) {
    std::unordered_map<std::int64_t, db::NoteRow> out;
    if (ids.empty()) co_return out;
    db::Params params;
    for (auto id : ids) params.emplace_back(id);
    auto rows = co_await ex.fetch_all<db::NoteRow>("SELECT " + std::string(db::kNoteColumns) +
                                                       " FROM notes WHERE id IN (" + db::placeholders(ids.size()) + ")" +
                                                       (lock ? " FOR UPDATE" : ""),
                                                   std::move(params));
    for (auto& r : rows) {
        auto id = r.id;
        out.emplace(id, std::move(r));
    }
    co_return out;
}

PyValue parse_json_object_or_empty(const std::optional<std::string>& text) {
    if (!text) return PyValue::object();
    auto parsed = parse_py_json(*text);
    if (!parsed || !parsed.value.is_obj()) return PyValue::object();
    return std::move(parsed.value);
}

std::string op_label(std::string_view op_type) {
    static const std::map<std::string_view, std::string_view> labels = {
        {"archive", "归档"},      {"delete", "删除"},      {"field_migrate", "字段迁移"}, {"folder", "收藏箱归纳"},
        {"merge", "合并"},        {"move", "移动分类"},    {"pin", "切换置顶"},           {"process", "整理"},
        {"replace", "查找替换"},  {"tag", "批量打标"}};
    auto it = labels.find(op_type);
    return std::string(it == labels.end() ? op_type : it->second);
}

PyValue batch_operation_json(const BatchOperationRow& op, std::int64_t undone, std::int64_t skipped) {
    // 32-bit arithmetic as the counts are stored; a negative rest shows 0.
    std::int64_t pending = static_cast<std::int64_t>(op.total) - op.success_count - op.failed_count;
    return make_py_object({
        {"created_at", opt_time(op.created_at)},
        {"failed_count", op.failed_count},
        {"id", op.id},
        {"op_label", op_label(op.op_type)},
        {"op_type", op.op_type},
        {"pending_count", pending < 1 ? 0 : pending},
        {"result_note_id", op.result_note_id ? PyValue(*op.result_note_id) : PyValue()},
        {"skipped_count", skipped},
        {"status", op.status},
        {"success_count", op.success_count},
        {"summary", opt_text(op.summary)},
        {"total", op.total},
        {"undone_at", opt_time(op.undone_at)},
        {"undone_count", undone},
    });
}

PyValue batch_item_json(const BatchOperationItemRow& item) {
    return make_py_object({
        {"error", opt_text(item.error)},
        {"id", item.id},
        {"new_values", parse_json_object_or_empty(item.new_values)},
        {"note_id", item.note_id},
        {"old_values", parse_json_object_or_empty(item.old_values)},
        {"status", item.status},
        {"title", item.title},
        {"undo_reason", opt_text(item.undo_reason)},
        {"undo_status", item.undo_status},
        {"undone_at", opt_time(item.undone_at)},
    });
}

Task<PyValue> list_batch_operations(AppState& state, std::int64_t user_id, std::int64_t limit) {
    limit = std::clamp<std::int64_t>(limit, 1, 100);
    auto ops = co_await state.pool.fetch_all<BatchOperationRow>(
        "SELECT " + std::string(kOperationColumns) + " FROM batch_operations WHERE user_id = ? ORDER BY id DESC LIMIT ?",
        user_id, limit);
    PyValue items = PyValue::array();
    if (ops.empty()) co_return make_py_object({{"items", std::move(items)}});
    db::Params params;
    for (const auto& op : ops) params.emplace_back(op.id);
    auto counts = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::string, std::int64_t>>(
        "SELECT batch_id, undo_status, COUNT(*) FROM batch_operation_items WHERE undo_status != '' AND batch_id IN (" +
            db::placeholders(ops.size()) + ") GROUP BY batch_id, undo_status",
        std::move(params));
    std::map<std::pair<std::int64_t, std::string>, std::int64_t> by_status;
    for (auto& [batch_id, status, n] : counts) by_status[{batch_id, status}] = n;
    auto count_of = [&](std::int64_t id, const char* status) {
        auto it = by_status.find({id, status});
        return it == by_status.end() ? 0 : it->second;
    };
    for (const auto& op : ops) items.push(batch_operation_json(op, count_of(op.id, "undone"), count_of(op.id, "skipped")));
    co_return make_py_object({{"items", std::move(items)}});
}

Task<PyValue> batch_operation_detail(AppState& state, std::int64_t user_id, std::int64_t op_id) {
    auto op = co_await fetch_batch_operation(state.pool, user_id, op_id);
    auto rows = co_await fetch_batch_items(state.pool, op_id, false);
    std::int64_t undone = 0, skipped = 0;
    PyValue items = PyValue::array();
    for (const auto& item : rows) {
        if (item.undo_status == "undone") ++undone;
        if (item.undo_status == "skipped") ++skipped;
        items.push(batch_item_json(item));
    }
    PyValue out = batch_operation_json(op, undone, skipped);
    out.append("items", std::move(items));
    co_return out;
}

}  // namespace pagelark::services
