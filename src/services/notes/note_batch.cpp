/*
 * Deletes, archives, pins or moves many notes of one user at once. Each batch caps the ids, reads
 * the user's notes outside the trash among them, and builds journal items with the old and new
 * values from that read. Then it writes the found notes, records the operation in the batch
 * journal and builds the answer. The items have to be built from rows read before the write, or
 * the old values would be lost. Ids that match no such note are reported as unavailable and do not
 * stop the others.
 */
#include "services/notes/note_batch.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {


// One parameter per id, in list order. It has to be given the same list whose size went to
// in_list, or placeholders and values no longer match.
db::Params id_params(const std::vector<std::int64_t>& ids) {
    db::Params out;
    out.reserve(ids.size());
    for (auto id : ids) out.emplace_back(id);
    return out;
}

// SQL has no empty IN list, so n must be at least 1; the callers return early or skip the
// statement when they have no ids.
std::string in_list(std::size_t n) {
    std::string out(1, '(');
    out += db::placeholders(n);
    out += ')';
    return out;
}

// The parameters are the user id first, then the n ids. Notes of other users and notes in the
// trash do not match, which is how they end up as unavailable. The columns go into the statement
// as text, so they must come from code and not from a request.
std::string frame_sql(std::string_view columns, std::size_t n) {
    return "SELECT " + std::string(columns) + " FROM notes WHERE user_id = ? AND deleted_at IS NULL AND id IN " +
           in_list(n);
}

PyValue empty_items_answer() {
    return make_py_object({{"items", PyValue::array()}, {"operation_id", PyValue()}});
}

PyValue id_or_null(const std::optional<std::int64_t>& id) { return id ? PyValue(*id) : PyValue(); }

// One journal item per requested id in the order asked; an id not found is
// unavailable, a found one gets its title and values from `fill`.
template <class Row, class Fill>
std::vector<BatchItemResult> batch_items(const std::vector<std::int64_t>& ids, const RowsById<Row>& rows,
                                         Fill fill) {
    std::vector<BatchItemResult> items;
    items.reserve(ids.size());
    for (auto id : ids) {
        // For a missing id this call adds the unavailable item to items itself, so the loop only
        // moves on.
        const Row* row = found_or_unavailable(rows, id, items);
        if (!row) continue;
        BatchItemResult item;
        item.note_id = id;
        item.status = "success";
        fill(*row, item);
        items.push_back(std::move(item));
    }
    return items;
}

Task<PyValue> notes_json(AppState& state, const std::vector<db::NoteRow>& rows) {
    std::vector<std::int64_t> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    // One load covers the categories of all rows, in place of a query per note.
    auto categories = co_await load_note_categories_map(state, ids);
    PyValue out = PyValue::array();
    for (const auto& r : rows) out.push(db::note_out_to_py_value(build_note_out(r, categories, false)));
    co_return out;
}

// The notes a batch changed as they are now, with the batch's operation.
Task<PyValue> changed_notes_answer(AppState& state, std::int64_t user_id, const std::vector<std::int64_t>& found,
                                   const std::optional<std::int64_t>& op) {
    // Read again after the write, so the answer shows the new updated_at. A note put in the trash
    // in the meantime drops out of the answer.
    auto rows = co_await load_batch_notes(state, user_id, found);
    auto notes = co_await notes_json(state, rows);
    co_return make_py_object({{"items", std::move(notes)}, {"operation_id", id_or_null(op)}});
}

}  // namespace

std::vector<std::int64_t> cap_batch_ids(std::vector<std::int64_t> ids) {
    // The first ids are kept and the rest dropped without an error; those appear neither in the
    // journal items nor in the counts.
    if (ids.size() > kBatchIdCap) ids.resize(kBatchIdCap);
    return ids;
}

// The ids must not be empty. The query has no ORDER BY, so the rows need not come in the order of
// the ids; batch_items restores that order for the journal.
Task<std::vector<db::NoteRow>> load_batch_notes(AppState& state, std::int64_t user_id,
                                                const std::vector<std::int64_t>& ids) {
    co_return co_await state.pool.fetch_all<db::NoteRow>(frame_sql(db::kNoteColumns, ids.size()), user_id,
                                                         id_params(ids));
}

// Unlike load_batch_notes, this filters by neither user nor trash, so the caller must have settled
// that the user may see these ids.
Task<PyValue> reread_notes_json(AppState& state, const std::vector<std::int64_t>& ids) {
    PyValue out = PyValue::array();
    if (ids.empty()) co_return out;
    auto rows = co_await state.pool.fetch_all<db::NoteRow>(
        "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE id IN " + in_list(ids.size()), id_params(ids));
    co_return co_await notes_json(state, rows);
}

std::string journal_time_text(WallTime t) {
    std::string text = format_datetime(t);
    // Only the first 'T' is replaced, so a time part "T08:30:00" becomes " 08:30:00"; a text
    // without one stays unchanged.
    if (auto pos = text.find('T'); pos != std::string::npos) text[pos] = ' ';
    return text;
}

// ---------------------------------------------------------------- delete

Task<PyValue> batch_delete_notes(AppState& state, std::int64_t user_id, std::vector<std::int64_t> ids) {
    // An empty request is answered without a journal entry, so its operation_id is null.
    if (ids.empty()) co_return make_py_object({{"message", "已删除 0 条笔记"}, {"operation_id", PyValue()}});
    ids = cap_batch_ids(std::move(ids));
    using TitleRow = std::tuple<std::int64_t, std::string>;
    auto rows = co_await state.pool.fetch_all<TitleRow>(frame_sql("id, title", ids.size()), user_id, id_params(ids));
    const auto read = rows_by_id(rows);
    const auto& found = read.found;
    // Taken once here and not with NOW() in the statement, so that the deleted_at column and the
    // journal's text come from the same moment.
    WallTime stamp = now_cst_secs(state.clock);
    std::string stamp_text = journal_time_text(stamp);

    auto items = batch_items(ids, read, [&](const TitleRow& row, BatchItemResult& item) {
        item.title = std::get<1>(row);
        item.old_values = make_py_object({{"deleted", false}, {"deleted_at", ""}});
        item.new_values = make_py_object({{"deleted", true}, {"deleted_at", stamp_text}});
    });
    if (!found.empty()) {
        // The parameters follow the question marks: stamp, user id, ids. The trash condition is
        // repeated from the read, so a note trashed in between keeps its own deleted_at.
        co_await write_notes(
            state, found,
            "UPDATE notes SET deleted_at = ?, updated_at = NOW() WHERE user_id = ? AND deleted_at IS NULL AND id IN " +
                in_list(found.size()),
            db::detail::make_params(stamp, user_id, id_params(found)));
        // Done only after the write has gone through; if it throws, the rooms of the notes stay.
        for (auto id : found) forget_note_rooms(*state.collab_hub, id);
    }
    // The summary counts the ids asked for, the message below those found: with 5 asked and 3
    // found they say 5 and 3. The operation is recorded even when none was found.
    const std::string summary = "删除 " + std::to_string(ids.size()) + " 篇笔记（进回收站）";
    auto op = co_await record_batch_operation(state, CallerId{user_id}, "delete", summary, PyValue::object(), items);
    co_return make_py_object(
        {{"message", "已删除 " + std::to_string(found.size()) + " 条笔记"}, {"operation_id", id_or_null(op)}});
}

// ---------------------------------------------------------------- archive

Task<PyValue> batch_archive_notes(AppState& state, std::int64_t user_id, BatchArchiveIn in) {
    if (in.note_ids.empty()) co_return empty_items_answer();
    auto ids = cap_batch_ids(std::move(in.note_ids));
    auto rows = co_await load_batch_notes(state, user_id, ids);
    const auto read = rows_by_id(rows);
    const auto& found = read.found;
    // Archiving sets the same state on every found note and is no toggle, so old and new values
    // are equal for a note already in that state.
    auto items = batch_items(ids, read, [&](const db::NoteRow& row, BatchItemResult& item) {
        item.title = row.title;
        item.old_values = make_py_object({{"archived", row.archived_at.has_value()}});
        item.new_values = make_py_object({{"archived", in.archived}});
    });
    if (!found.empty()) {
        co_await write_notes(
            state, found,
            std::string("UPDATE notes SET archived_at = ") + (in.archived ? "NOW()" : "NULL") +
                ", updated_at = NOW() WHERE user_id = ? AND deleted_at IS NULL AND id IN " + in_list(found.size()),
            db::detail::make_params(user_id, id_params(found)));
    }
    const std::string summary =
        std::string(in.archived ? "归档" : "取消归档") + " " + std::to_string(ids.size()) + " 篇笔记";
    const PyValue payload = make_py_object({{"archived", in.archived}});
    auto op = co_await record_batch_operation(state, CallerId{user_id}, "archive", summary, payload, items);
    // Comes after the journal call, so a batch that found nothing is still recorded, though its
    // answer has a null operation_id. It also keeps an empty list from the read below.
    if (found.empty()) co_return empty_items_answer();
    co_return co_await changed_notes_answer(state, user_id, found, op);
}

// ---------------------------------------------------------------- pin

Task<PyValue> batch_pin_notes(AppState& state, std::int64_t user_id, std::vector<std::int64_t> ids) {
    if (ids.empty()) co_return empty_items_answer();
    ids = cap_batch_ids(std::move(ids));
    using PinRow = std::tuple<std::int64_t, std::string, std::optional<bool>>;
    auto rows =
        co_await state.pool.fetch_all<PinRow>(frame_sql("id, title, is_pinned", ids.size()), user_id, id_params(ids));
    const auto read = rows_by_id(rows);
    const auto& found = read.found;
    auto items = batch_items(ids, read, [](const PinRow& row, BatchItemResult& item) {
        // NULL counts as not pinned, in step with the UPDATE below: IF(NULL = 1, 0, 1) gives 1, so
        // such a note becomes pinned.
        const bool pinned = std::get<2>(row).value_or(false);
        item.title = std::get<1>(row);
        item.old_values = make_py_object({{"is_pinned", pinned}});
        item.new_values = make_py_object({{"is_pinned", !pinned}});
    });
    if (!found.empty()) {
        // Each note flips its own state, so a batch of one pinned and one unpinned note swaps the
        // two. One statement does this for all, as the new value is worked out from the row.
        co_await write_notes(state, found,
                             "UPDATE notes SET is_pinned = IF(is_pinned = 1, 0, 1), updated_at = NOW() WHERE "
                             "user_id = ? AND deleted_at IS NULL AND id IN " +
                                 in_list(found.size()),
                             db::detail::make_params(user_id, id_params(found)));
    }
    const std::string summary = "切换 " + std::to_string(ids.size()) + " 篇笔记置顶状态";
    auto op = co_await record_batch_operation(state, CallerId{user_id}, "pin", summary, PyValue::object(), items);
    if (found.empty()) co_return empty_items_answer();
    co_return co_await changed_notes_answer(state, user_id, found, op);
}

// ---------------------------------------------------------------- move

Task<PyValue> batch_move_notes(AppState& state, std::int64_t user_id, std::string_view category,
                               std::vector<std::int64_t> ids) {
    const std::string name(utf8::trim(category));
    // A move answers with "updated" where archive and pin answer with "items", so it has its own
    // empty answer.
    auto empty = [] { return make_py_object({{"operation_id", PyValue()}, {"updated", PyValue::array()}}); };
    if (ids.empty() || name.empty()) co_return empty();
    // A longer name cannot be stored as a category; refuse it before
    // anything is created.
    if (utf8::char_count(name) > kMoveCategoryMaxChars)
        throw unprocessable("分类名称不能超过 " + std::to_string(kMoveCategoryMaxChars) + " 个字符");
    ids = cap_batch_ids(std::move(ids));
    // Runs before the notes are read, so the category is ensured even when none of the ids is
    // found.
    auto category_id = co_await ensure_category_by_name(state, user_id, name);

    using MoveRow = std::tuple<std::int64_t, std::string, std::optional<std::string>>;
    auto rows =
        co_await state.pool.fetch_all<MoveRow>(frame_sql("id, title, category", ids.size()), user_id, id_params(ids));
    // Here a batch that found nothing ends without a journal entry, unlike the other three.
    if (rows.empty()) co_return empty();
    const auto read = rows_by_id(rows);
    const auto& found = read.found;
    // The links have to be read before the transaction below deletes them; the journal's old
    // values need them.
    auto before = co_await load_note_categories_map(state, found);

    auto items = batch_items(ids, read, [&](const MoveRow& row, BatchItemResult& item) {
        const auto& [id, title, old_category] = row;
        PyValue names = PyValue::array();
        if (auto c = before.find(id); c != before.end())
            for (const auto& ref : c->second) names.push(ref.name);
        item.title = title;
        // A note's categories are held twice, as links and as the category text in its own row, so
        // both old values are kept. A note with links A and B moved to C has the names A, B before
        // and C alone after.
        item.old_values = make_py_object(
            {{"categories", std::move(names)}, {"category", old_category ? PyValue(*old_category) : PyValue()}});
        item.new_values = make_py_object({{"categories", PyValue::array({PyValue(name)})}, {"category", name}});
    });

    // One transaction: a failure must not leave notes without their links.
    NoteWriteBody body = [&](db::Transaction& tx) -> Task<void> {
        // A move replaces all links of a note and does not add to them.
        co_await tx.execute("DELETE FROM note_categories WHERE note_id IN " + in_list(found.size()), id_params(found));
        std::string insert = "INSERT IGNORE INTO note_categories (note_id, category_id) VALUES ";
        db::Params params;
        for (std::size_t i = 0; i < found.size(); ++i) {
            // One statement inserts all links: two notes give "(?, ?), (?, ?)" with four
            // parameters, note and category in turn. The order of the two emplace_back calls must
            // follow the column list.
            insert += i ? ", (?, ?)" : "(?, ?)";
            params.emplace_back(found[i]);
            params.emplace_back(category_id);
        }
        co_await tx.execute(insert, std::move(params));
        // Keeps the category text in the note's row in step with the new link.
        co_await tx.execute(
            "UPDATE notes SET category = ?, updated_at = NOW() WHERE user_id = ? AND id IN " + in_list(found.size()),
            name, user_id, id_params(found));
    };
    co_await write_notes(state, found, body);

    const std::string summary = "移动 " + std::to_string(ids.size()) + " 篇笔记到「" + name + "」";
    const PyValue payload = make_py_object({{"category", name}});
    auto op = co_await record_batch_operation(state, CallerId{user_id}, "move", summary, payload, items);
    using StampRow = std::tuple<std::int64_t, std::optional<WallTime>>;
    // updated_at was set by the database's NOW(), so it is read back. Without an ORDER BY the
    // entries need not follow the order of the request; each carries its id.
    auto stamps = co_await state.pool.fetch_all<StampRow>(
        "SELECT id, updated_at FROM notes WHERE id IN " + in_list(found.size()), id_params(found));
    PyValue updated = PyValue::array();
    for (auto& [id, at] : stamps)
        updated.push(make_py_object({{"id", id}, {"updated_at", at ? PyValue(format_datetime(*at)) : PyValue()}}));
    co_return make_py_object({{"operation_id", id_or_null(op)}, {"updated", std::move(updated)}});
}

}  // namespace pagelark::services
