#pragma once
// Shared note reads and category links: one live note for its owner or for
// anyone, the category links of many notes in one query, replacing a note's
// links by names, and finding or creating a category by name.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/text_patterns.hpp"
#include "state_fwd.hpp"

namespace pagelark::db {
class Executor;
class Transaction;
}  // namespace pagelark::db

namespace pagelark::services {

// A note's title and text with its update time, as backlinks and quote
// checks read them.
struct NoteTextRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> content;
    db::OptTime updated_at;
};
PAGELARK_RECORD(NoteTextRow, id, title, content, updated_at)

inline constexpr std::string_view kDefaultCategory = "默认分类";
inline constexpr std::string_view kDefaultCategoryColor = "#6c757d";

// NotFound "笔记未找到" unless the live note exists (and, for the first, is the caller's).
Task<db::NoteRow> fetch_owned_note(Process& state, CallerId caller, NoteId note);
Task<db::NoteRow> fetch_note_by_id(Process& state, NoteId note);
// The title alone of the caller's live note (the same refusal).
Task<std::string> load_owned_note_title(Process& state, CallerId caller, NoteId note);

using NoteCategoryLinks = std::unordered_map<std::int64_t, std::vector<LinkedCategory>>;
using NoteCategoryMap = std::unordered_map<std::int64_t, std::vector<db::NoteCategoryRef>>;

// Links in the order the database gives them; notes without links are absent.
Task<NoteCategoryLinks> fetch_note_category_rows(Process& state, const std::vector<NoteId>& note_ids);
Task<NoteCategoryMap> load_note_categories_map(Process& state, const std::vector<NoteId>& note_ids);
// The same on a given executor (a transaction reads its own writes and holds no second connection).
Task<NoteCategoryLinks> fetch_note_category_rows(db::Executor& ex, const std::vector<NoteId>& note_ids);
Task<NoteCategoryMap> load_note_categories_map(db::Executor& ex, const std::vector<NoteId>& note_ids);

// A page of notes of a paged answer (http/paged_answer.hpp): the caller's
// notes of `ids` (by primary key, `also` a further condition such as
// "deleted_at IS NOT NULL", or empty) in the order of `ids`, those gone
// meanwhile left out, and the bytes of their stored texts.
struct PagedNotes {
    std::vector<db::NoteRow> rows;
    std::size_t text_bytes = 0;
};
Task<PagedNotes> read_note_page(db::Executor& db, CallerId caller, const std::vector<NoteId>& ids,
                              std::string_view also = {});
// The bytes of a note's stored texts, as a page counts them.
std::size_t note_text_bytes(const db::NoteRow& row);

// Flips the pin of the caller's live note (NotFound as fetch_owned_note) and
// gives the note as it is now.
Task<db::NoteRow> toggle_note_pin(Process& state, CallerId caller, NoteId note);

// GET /api/notes/{id}: the caller's own live note, else one shared with the
// caller for viewing (check_note_access's refusals), with its categories.
Task<db::NoteOut> read_note(Process& state, CallerId caller, NoteId note);
// PUT /api/notes/{id}/pin: toggle_note_pin's note with its categories.
Task<db::NoteOut> pin_note(Process& state, CallerId caller, NoteId note);

// Replaces the note's links by the trimmed, de-duplicated names (blank ones
// skipped), creating missing categories; a failed link fails the call (and
// the transaction).
Task<void> set_note_categories(db::Transaction& tx, const std::vector<std::string>& names, NotesOf owner, NoteId note);
// A new note of `owner` linked to the named categories (as above), in one
// write of its own: a pull gets the note with its links or not at all, and
// a link that waits for another transaction past the write's wait leaves
// nothing (service_unavailable, as every write of notes). `until`: as
// write_notes's.
Task<NoteId> insert_linked_note(Process& state, NotesOf owner, const NoteInsert& note,
                                const std::vector<std::string>& names,
                                std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);
// In a write_notes body, of notes it holds: the links of each note become
// exactly those categories. Only the links that go or come are locked, each
// by its key, so writes of other notes never wait for these. The links are
// read plainly: the notes must be locked before the transaction's first
// plain read (as write_notes locks the notes it is handed), or that read's
// view may miss a link written since.
Task<void> link_notes_to_categories(db::Executor& db, const std::vector<NoteId>& note_ids,
                                    const std::vector<std::int64_t>& category_ids);
// The id of the owner's category of that exact name, created when missing.
Task<std::int64_t> ensure_category_by_name(Process& state, NotesOf owner, std::string_view name);
Task<std::int64_t> ensure_category_by_name(db::Executor& db, NotesOf owner, std::string_view name);
// The same as (id, stored name): the name is found by the database's
// comparison, so the stored one may differ in case. Internal "分类创建失败"
// when the row still cannot be found.
Task<std::pair<std::int64_t, std::string>> ensure_category_named(db::Executor& db, NotesOf owner,
                                                                 std::string_view name);
// The colour a new category of that name gets.
std::string category_color_for(std::string_view name);

// The note as clients see it, with its categories (from the map) and no members.
db::NoteOut build_note_out(const db::NoteRow& row, const NoteCategoryMap& categories, bool is_public);
// Reads the note's links and builds its NoteOut (is_public false).
Task<db::NoteOut> note_out_with_categories(Process& state, const db::NoteRow& row);

}  // namespace pagelark::services
