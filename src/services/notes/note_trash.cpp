#include "services/notes/note_trash.hpp"

#include <algorithm>

#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kNotInTrash = "回收站中未找到该笔记";


db::Params id_params(const std::vector<std::int64_t>& ids) {
    db::Params out;
    out.reserve(ids.size());
    for (auto id : ids) out.emplace_back(id);
    return out;
}

}  // namespace

Task<bool> move_note_to_trash(Process& state, CallerId caller, NoteId note) {
    auto r = co_await write_note(
        state, caller, note,
        "UPDATE notes SET deleted_at = NOW(), updated_at = NOW() WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
        db::detail::make_params(note, caller));
    if (r.rows_affected == 0) co_return false;
    forget_note_rooms(*state.collab_hub, note);
    co_return true;
}

Task<std::vector<db::NoteOut>> list_trashed_notes(Process& state, CallerId caller) {
    auto rows = co_await state.pool.fetch_all<db::NoteRow>(
        "SELECT " + std::string(db::kNoteColumns) +
            " FROM notes WHERE user_id = ? AND deleted_at IS NOT NULL ORDER BY deleted_at DESC",
        caller);
    std::vector<std::int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.id);
    NoteCategoryMap categories;
    if (!ids.empty()) categories = co_await load_note_categories_map(state, ids);
    std::vector<db::NoteOut> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(build_note_out(r, categories, false));
    co_return out;
}

Task<db::NoteOut> restore_note_from_trash(Process& state, CallerId caller, NoteId note) {
    auto r = co_await write_note(
        state, caller, note,
        "UPDATE notes SET deleted_at = NULL, updated_at = NOW() WHERE id = ? AND user_id = ? AND deleted_at IS NOT NULL",
        db::detail::make_params(note, caller));
    if (r.rows_affected == 0) throw not_found(kNotInTrash);
    auto row = co_await fetch_owned_note(state, caller, note);
    co_return co_await note_out_with_categories(state, row);
}

Task<void> purge_note_chunk(db::Executor& tx, const std::vector<std::int64_t>& note_ids) {
    const std::string in = "(" + db::placeholders(note_ids.size()) + ")";
    auto share_ids =
        co_await tx.fetch_all<std::int64_t>("SELECT id FROM note_shares WHERE note_id IN " + in, id_params(note_ids));
    if (!share_ids.empty()) {
        const std::string shares_in = "(" + db::placeholders(share_ids.size()) + ")";
        co_await tx.execute("DELETE FROM note_share_likes WHERE share_id IN " + shares_in, id_params(share_ids));
        co_await tx.execute("DELETE FROM note_shares WHERE id IN " + shares_in, id_params(share_ids));
    }
    co_await tx.execute("DELETE FROM flowchart_shares WHERE note_id IN " + in, id_params(note_ids));
    // A purged note cannot come back, so nothing else may keep pointing at it.
    co_await tx.execute("DELETE FROM note_versions WHERE note_id IN " + in, id_params(note_ids));
    co_await tx.execute("DELETE FROM note_categories WHERE note_id IN " + in, id_params(note_ids));
    co_await tx.execute("DELETE FROM note_word_counts WHERE note_id IN " + in, id_params(note_ids));
    co_await tx.execute("DELETE FROM note_comments WHERE note_id IN " + in, id_params(note_ids));
    co_await tx.execute("DELETE FROM note_collaborators WHERE note_id IN " + in, id_params(note_ids));
}

Task<void> purge_note_rows(db::Executor& tx, const std::vector<std::int64_t>& note_ids) {
    // Bounded statements however large the trash is.
    constexpr std::size_t kChunk = 1000;
    for (std::size_t i = 0; i < note_ids.size(); i += kChunk) {
        std::vector<std::int64_t> chunk(note_ids.begin() + static_cast<std::ptrdiff_t>(i),
                                        note_ids.begin() + static_cast<std::ptrdiff_t>(std::min(note_ids.size(), i + kChunk)));
        co_await purge_note_chunk(tx, chunk);
    }
}

namespace {

bool in_trash(const db::NoteRow& row) { return row.deleted_at.has_value(); }

}  // namespace

Task<void> purge_note_from_trash(Process& state, CallerId caller, NoteId note) {
    std::vector<std::int64_t> ids{note.value};
    auto removed = co_await delete_notes(state, caller, std::move(ids), in_trash, purge_note_rows);
    if (removed.empty()) throw not_found(kNotInTrash);
    forget_note_rooms(*state.collab_hub, note);
}

Task<std::uint64_t> empty_user_trash(Process& state, CallerId caller) {
    // A plain read: each note is checked again as locked in its turn, so one
    // restored meanwhile stays.
    auto ids = co_await state.pool.fetch_all<std::int64_t>(
        "SELECT id FROM notes WHERE user_id = ? AND deleted_at IS NOT NULL", caller);
    if (ids.empty()) co_return 0;
    auto removed = co_await delete_notes(state, caller, std::move(ids), in_trash, purge_note_rows);
    for (auto id : removed) forget_note_rooms(*state.collab_hub, NoteId{id});
    co_return removed.size();
}

}  // namespace pagelark::services
