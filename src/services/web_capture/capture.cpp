/*
 * Stores a captured page as a note, keeps a snapshot of its text and reads the finished note back
 * for the answer. The insert comes first, because the other two steps need the note id it returns.
 */
#include "services/web_capture/capture.hpp"

#include "core/record_copy.hpp"
#include "db/models.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_by_ref.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/word_count.hpp"
#include "services/snapshots/snapshots.hpp"

namespace pagelark::services::web_capture {

Task<CapturedNoteId> insert_captured_note(Process& state, const CapturedNote& note) {
    std::vector<std::string> names;
    // The list wins over the single category, and the default steps in when both are absent or
    // empty. So names always holds at least one entry, which names.front() below relies on.
    if (note.categories && !note.categories->empty()) {
        names = *note.categories;
    } else if (note.category && !note.category->empty()) {
        names.push_back(*note.category);
    } else {
        names.emplace_back(kDefaultCategory);
    }
    // A capture is never locked nor processed, links to no note and keeps no
    // stamps: those take their columns' defaults.
    NoteInsert made;
    copy_fields<"category, is_locked, process_status, source_status, source_note_id, created_at, updated_at, "
                "deleted_at">(note, made);
    // The note row takes the first name only; the full list goes to create_note_by_ref beside it.
    made.category = names.front();
    auto saved = co_await create_note_by_ref(state, note.caller, made, names);
    // A repeat returns the earlier note's id and leaves its word count alone, rather than setting
    // it from this request's content.
    if (saved.earlier) co_return CapturedNoteId{true, saved.id.value};
    co_await update_note_word_count(state, note.content, note.caller, saved.id);
    co_return CapturedNoteId{false, saved.id.value};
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
