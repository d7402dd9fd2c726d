/*
 * Deletes, pins and moves many notes in one request, and holds the queries that turn a finished
 * batch into an answer. An action with no notes asked answers empty at once; otherwise it builds a
 * payload, hands it with the ids to start_batch, and makes its answer from the outcomes marked
 * "success". Pin and move then read the changed rows again, so their answers show stored values,
 * while delete answers with a count. Nothing is kept here between calls: the outcomes travel in
 * BatchCarried.
 */
#include "services/batch/batch_actions.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_apply.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_op_table.hpp"
#include "services/batch/batch_running.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"

namespace pagelark::services {
namespace {


db::Params id_params(const std::vector<std::int64_t>& ids) {
    db::Params out;
    out.reserve(ids.size());
    for (auto id : ids) out.emplace_back(id);
    return out;
}

// Needs n of at least 1, since MySQL rejects an empty "IN ()". The actions here return before they
// get this far with no ids; load_batch_notes leaves that check to its caller.
std::string in_list(std::size_t n) {
    std::string out(1, '(');
    out += db::placeholders(n);
    out += ')';
    return out;
}

// The owner's placeholder comes before those of the ids, so the caller must be bound first and the
// ids after it.
std::string frame_sql(std::string_view columns, std::size_t n) {
    return "SELECT " + std::string(columns) + " FROM notes WHERE user_id = ? AND deleted_at IS NULL AND id IN " +
           in_list(n);
}

Task<std::vector<db::NoteOut>> notes_out(Process& state, const std::vector<db::NoteRow>& rows) {
    // One call loads the categories of all rows together, in place of a query for each note; the
    // output keeps the order of the rows.
    std::vector<NoteId> ids;
    for (const auto& r : rows) ids.push_back(NoteId{r.id});
    auto categories = co_await load_note_categories_map(state, ids);
    std::vector<db::NoteOut> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(build_note_out(r, categories, false));
    co_return out;
}

}  // namespace

// Ids that are trashed or another user's drop out without an error, so the result can be shorter
// than the list given.
Task<std::vector<db::NoteRow>> load_batch_notes(Process& state, CallerId caller,
                                                const std::vector<NoteId>& ids) {
    co_return co_await state.pool.fetch_all<db::NoteRow>(frame_sql(db::kNoteColumns, ids.size()), caller,
                                                         db::Params(ids.begin(), ids.end()));
}

Task<std::vector<db::NoteOut>> reread_notes(Process& state, const std::vector<NoteId>& ids) {
    if (ids.empty()) co_return std::vector<db::NoteOut>{};
    auto rows = co_await state.pool.fetch_all<db::NoteRow>(
        "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE id IN " + in_list(ids.size()),
        db::Params(ids.begin(), ids.end()));
    co_return co_await notes_out(state, rows);
}

Task<PyValue> reread_notes_json(Process& state, const std::vector<NoteId>& ids) {
    auto notes = co_await reread_notes(state, ids);
    co_return py_array_of(notes, [](const db::NoteOut& n) { return db::note_out_to_py_value(n); });
}

Task<BatchNotesOut> changed_notes_answer(Process& state, CallerId caller, const BatchCarried& carried) {
    const auto found = succeeded_notes(carried);
    // Without a success the answer carries no operation id, even when the batch was journalled.
    if (found.empty()) co_return BatchNotesOut{};
    auto rows = co_await load_batch_notes(state, caller, found);
    // Awaited apart: g++ 12 frees a co_await inside a braced co_return twice.
    auto notes = co_await notes_out(state, rows);
    co_return BatchNotesOut{std::move(notes), carried.operation};
}

std::string journal_time_text(WallTime t) {
    std::string text = format_datetime(t);
    // The time is written with a blank where ISO text has its "T": "T08:30:00" becomes "
    // 08:30:00".
    if (auto pos = text.find('T'); pos != std::string::npos) text[pos] = ' ';
    return text;
}

// ---------------------------------------------------------------- delete

// Each of these commits its notes and its journal in one write, unless a
// note's row is held elsewhere: that note is then tried again alone
// (carry_out_batch).

Task<BatchDeleteOut> batch_delete_notes(Process& state, CallerId caller, std::vector<NoteId> notes) {
    if (notes.empty()) co_return BatchDeleteOut{"已删除 0 条笔记", std::nullopt};
    const DeletePayload payload;
    // One clock reading serves the whole batch, so notes written in different groups do not get
    // different deletion times.
    const WallTime stamp = now_cst_secs(state.clock);
    auto carried = co_await start_batch(state, caller, payload, notes, stamp);
    // Counts successes, not requests: five ids of which two are unavailable report 3, and an id
    // sent twice counts once.
    const auto deleted = succeeded_notes(carried).size();
    co_return BatchDeleteOut{"已删除 " + std::to_string(deleted) + " 条笔记", carried.operation};
}

// ---------------------------------------------------------------- pin

Task<BatchNotesOut> batch_pin_notes(Process& state, CallerId caller, std::vector<NoteId> notes) {
    if (notes.empty()) co_return BatchNotesOut{};
    const PinPayload payload;
    auto carried = co_await start_batch(state, caller, payload, notes);
    co_return co_await changed_notes_answer(state, caller, carried);
}

// ---------------------------------------------------------------- move

Task<BatchMoveOut> batch_move_notes(Process& state, CallerId caller, BatchMoveQuery to, std::vector<NoteId> notes) {
    const std::string name(utf8::trim(to.category));
    // A name of blanks alone ends here with an empty answer, not an error, and before a category
    // could be created.
    if (notes.empty() || name.empty()) co_return BatchMoveOut{};
    // A longer name cannot be stored as a category; refuse it before
    // anything is created.
    if (utf8::char_count(name) > kMoveCategoryMaxChars)
        throw unprocessable("分类名称不能超过 " + std::to_string(kMoveCategoryMaxChars) + " 个字符");
    // Made or found before the write, each statement committed as it runs:
    // the category's lock is not held across the notes' writes.
    const std::optional<std::int64_t> category_id = co_await ensure_category_by_name(state, caller, name);
    const MovePayload payload{.category = name};
    auto carried = co_await start_batch(state, caller, payload, notes, category_id);
    auto found = id_numbers(succeeded_notes(carried));
    if (found.empty()) co_return BatchMoveOut{};

    // Read after the batch has committed. Without an ORDER BY the rows may come in another order
    // than the request's, so they are to be matched by id.
    auto stamps = co_await state.pool.fetch_all<NoteStampOut>(
        "SELECT id, updated_at FROM notes WHERE id IN " + in_list(found.size()), id_params(found));
    co_return BatchMoveOut{carried.operation, std::move(stamps)};
}

}  // namespace pagelark::services
