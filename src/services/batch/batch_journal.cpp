/*
 * Turns the outcomes of a batch into journal rows. The header goes in first, since each item row
 * needs the id its insert returns. Rows are written on the executor passed in, so they commit or
 * roll back with the caller's transaction.
 */
#include "services/batch/batch_journal.hpp"

#include <algorithm>

#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "services/notes/note_create.hpp"

namespace pagelark::services {

BatchItemResult unavailable_item(NoteId note) {
    BatchItemResult item;
    item.note_id = note.value;
    item.status = "failed";
    item.error = std::string(kNoteUnavailable);
    return item;
}

// Works depth first on its own copy, so the caller's value is untouched; arrays keep their order.
// {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}.
PyValue sort_json_keys(PyValue value) {
    if (auto* arr = value.if_arr()) {
        for (auto& v : *arr) v = sort_json_keys(std::move(v));
    } else if (auto* obj = value.if_obj()) {
        for (auto& [k, v] : *obj) v = sort_json_keys(std::move(v));
        std::stable_sort(obj->begin(), obj->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return value;
}

std::string sorted_json_text(const PyValue& value) {
    return py_json_text(sort_json_keys(value), PyJsonStyle::Compact);
}

Task<void> insert_batch_item(db::Executor& db, BatchOperationId batch, const BatchItemResult& item) {
    std::optional<std::string> error;
    if (item.error) error = cut_chars(*item.error, kJournalTextChars);
    std::optional<std::string> old_text, new_text;
    // Unlike title and error, these texts are not cut: a shortened one would no longer parse as
    // JSON.
    if (item.old_values) old_text = sorted_json_text(*item.old_values);
    if (item.new_values) new_text = sorted_json_text(*item.new_values);
    co_await db.execute(
        "INSERT INTO batch_operation_items (batch_id, note_id, title, status, error, old_values, new_values, "
        "undo_status) VALUES (?, ?, ?, ?, ?, ?, ?, '')",
        batch, item.note_id, cut_chars(item.title, kJournalTextChars), item.status, error, old_text, new_text);
}

Task<BatchOperationId> insert_batch_header(db::Executor& db, CallerId caller, const BatchEntry& entry,
                                           std::int64_t total, std::int64_t success, std::int64_t failed,
                                           std::string_view status) {
    // The summary is passed whole because the called overload cuts it. `entry` is held by
    // reference, so it must outlive the await.
    co_return co_await insert_batch_header(db, caller, batch_op_name(entry.op), entry.summary, entry.payload_json,
                                           total, success, failed, status);
}

}  // namespace pagelark::services
