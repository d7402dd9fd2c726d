/*
 * Reads a note's kept versions and puts one back, after asking for "view" access to list or read
 * and "edit" access to restore. A restore loads the version first, then hands write_notes a body
 * that compares it with the locked note, keeps the replaced state through save_note_version and
 * updates the row on the same transaction. The body reports back through two locals: the row as
 * re-read and whether the text was rewritten. Word counts and co-editing rooms are touched after
 * write_notes returns, and not at all when nothing was rewritten.
 */
#include "services/notes/note_version_history.hpp"

#include <tuple>

#include <boost/json/object.hpp>

#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_access.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_properties.hpp"
#include "services/notes/note_save.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/note_versions.hpp"
#include "services/notes/word_count.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kVersionGone = "历史版本不存在（可能已被留存策略清理）";


struct NoteVersionRow {
    std::int64_t id = 0;
    std::int64_t note_id = 0;
    std::int64_t user_id = 0;
    std::string title;
    std::string content;
    std::string reason;
    std::optional<WallTime> created_at;
};

using VersionTuple = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::string, std::string, std::string,
                                std::optional<WallTime>>;

// The note id is part of the match because access was checked for that note alone: a version of
// note 2 asked for under note 1 is answered as not found, like one that was pruned.
Task<NoteVersionRow> fetch_version(Process& state, NoteId note, VersionId version) {
    auto row = co_await state.pool.fetch_optional<VersionTuple>(
        "SELECT id, note_id, user_id, title, content, reason, created_at FROM note_versions "
        "WHERE id = ? AND note_id = ? LIMIT 1",
        version, note);
    if (!row) throw not_found(kVersionGone);
    auto& [id, nid, uid, title, content, reason, created] = *row;
    co_return NoteVersionRow{id, nid, uid, std::move(title), std::move(content), std::move(reason), created};
}

std::string shown_reason(const std::string& reason) { return reason.empty() ? std::string("edit") : reason; }

}  // namespace

Task<NoteVersionList> list_note_version_summaries(Process& state, CallerId caller, NoteId note) {
    co_await check_note_access(state, caller, note, "view");
    using Summary = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::optional<WallTime>>;
    // The length is counted in the database so that listing a long history does not carry its
    // texts; a null content counts as 0.
    auto rows = co_await state.pool.fetch_all<Summary>(
        "SELECT id, title, reason, CAST(CHAR_LENGTH(COALESCE(content, '')) AS SIGNED), created_at "
        "FROM note_versions WHERE note_id = ? ORDER BY id DESC",
        note);
    NoteVersionList out;
    out.items.reserve(rows.size());
    for (auto& [id, title, reason, size, created] : rows)
        out.items.push_back({size, created, id, shown_reason(reason), std::move(title)});
    co_return out;
}

Task<NoteVersionOut> read_note_version(Process& state, CallerId caller, NoteId note, VersionId version) {
    co_await check_note_access(state, caller, note, "view");
    auto v = co_await fetch_version(state, note, version);
    // Counted before the next statement moves the content out.
    auto size = static_cast<std::int64_t>(utf8::char_count(v.content));
    co_return NoteVersionOut{std::move(v.content), size, v.created_at, v.id, shown_reason(v.reason), std::move(v.title)};
}

Task<db::NoteOut> restore_version_into_note(Process& state, CallerId caller, NoteId note_ref,
                                            VersionId version_ref) {
    // A collaborator may restore too, so access.owner, not the caller, names whose note is written
    // and whose word count is updated.
    auto access = co_await check_note_access(state, caller, note_ref, "edit");
    auto version = co_await fetch_version(state, note_ref, version_ref);

    // The version kept "before the restore" and the e-book check are of the
    // note as locked in this write's turn: a save queued ahead of it is what
    // the restore keeps.
    std::optional<db::NoteRow> written;
    bool rewritten = false;
    NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        // The flag lives outside the body, so a run sets it afresh: one that finds nothing to
        // change must not inherit true from an earlier run.
        rewritten = false;
        const db::NoteRow* note = notes.find(note_ref);
        if (!note || note->deleted_at) throw not_found("笔记未找到");
        check_ebook_content_edit(*note, version.content, nullptr);
        // Restoring a version equal to the locked note adds no version and leaves updated_at as it
        // was; a null content counts as empty.
        if (version.title != note->title || version.content != note->content.value_or("")) {
            // Forced, so the replaced state is kept even when the last version is younger than the
            // 300 s interval. A failed insert throws, and the UPDATE below is not reached.
            co_await save_note_version(state, tx, *note, version.title, version.content, "restore", true);
            co_await tx.execute("UPDATE notes SET title = ?, content = ?, updated_at = NOW() WHERE id = ?",
                                version.title, version.content, note_ref);
            rewritten = true;
        }
        // The answer and the event carry the note as this restore left it.
        written = co_await tx.fetch_optional<db::NoteRow>(
            "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE id = ? AND deleted_at IS NULL", note_ref);
    };
    std::vector<NoteId> ids{note_ref};
    co_await write_notes(state, access.owner, std::move(ids), body);
    if (!written) throw not_found("笔记未找到");
    const db::NoteRow& saved = *written;
    if (rewritten) {
        // A restore rewrites the text like a save: the counts and the open
        // co-editing rooms must follow it.
        co_await update_note_word_count(state, version.content, access.owner, note_ref);
        push_saved_note_to_rooms(*state.collab_hub, note_ref, saved.content.value_or(""));
        broadcast_note_event(*state.collab_hub, note_ref, note_updated_event(note_updated_rev(saved.updated_at)));
    }
    co_return co_await note_out_with_categories(state, saved);
}

}  // namespace pagelark::services
