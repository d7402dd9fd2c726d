#include "services/web_capture/capture.hpp"

#include "db/models.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/word_count.hpp"
#include "services/snapshots/snapshots.hpp"

namespace pagelark::services::web_capture {

Task<CapturedNoteId> insert_captured_note(Process& state, const CapturedNote& note) {
    std::vector<std::string> names;
    if (note.categories && !note.categories->empty()) {
        names = *note.categories;
    } else if (note.category && !note.category->empty()) {
        names.push_back(*note.category);
    } else {
        names.emplace_back(kDefaultCategory);
    }
    // The look-up of an earlier capture of the reference and the insert run
    // in the reference's turn, shared with every create keyed by one.
    ClientRefTurns turn;
    if (note.client_ref && !note.client_ref->empty()) {
        std::vector<std::string> refs{*note.client_ref};
        turn = co_await take_client_ref_turns(state, note.caller, std::move(refs));
    }
    std::optional<std::int64_t> earlier;
    std::int64_t note_id = 0;
    NoteWriteBody capture = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        if (note.client_ref && !note.client_ref->empty()) {
            earlier = co_await tx.fetch_optional<std::int64_t>(
                "SELECT id FROM notes WHERE user_id = ? AND client_ref = ? ORDER BY id DESC LIMIT 1", note.caller,
                *note.client_ref);
            if (earlier) co_return;
        }
        NoteInsert made;
        made.title = note.title;
        made.content = note.content;
        made.category = names.front();
        made.tags = note.tags;
        made.is_pinned = note.is_pinned;
        made.importance = note.importance;
        made.icon = note.icon;
        made.properties = note.properties;
        made.source_url = note.source_url;
        made.read_status = note.read_status;
        made.origin = note.origin;
        made.client_ref = note.client_ref;
        note_id = (co_await insert_note(state, tx, made)).value;
        // The categories it makes and its links go with the note, whole or not at all.
        for (const auto& name : names) {
            const auto id = co_await ensure_category_by_name(tx, note.caller, name);
            co_await tx.execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", note_id, id);
        }
    };
    co_await write_notes(state, note.caller, {}, capture);
    if (earlier) co_return CapturedNoteId{true, *earlier};
    co_await update_note_word_count(state, note.content, note.caller, NoteId{note_id});
    co_return CapturedNoteId{false, note_id};
}

Task<void> store_source_snapshot(Process& state, CallerId caller, NoteId note, std::string url,
                                 std::string_view content, const PyValue* meta) {
    // The snapshot service does the steps in one transaction under the note's row lock.
    const PyValue* object_meta = meta && meta->is_obj() ? meta : nullptr;
    co_await save_snapshot(state, caller, note, std::move(url), content, object_meta);
}

Task<db::NoteOut> created_note(Process& state, CallerId caller, NoteId note) {
    auto row = co_await fetch_owned_note(state, caller, note);
    const std::vector<NoteId> ids{note};
    auto categories = co_await load_note_categories_map(state, ids);
    co_return build_note_out(row, categories, false);
}

}  // namespace pagelark::services::web_capture
