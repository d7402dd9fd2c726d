/*
 * Reads the caller's live notes, inserts and updates notes, and builds the note records that split
 * and merge answers carry. Each read by id also filters on the owner and on deleted_at, so a
 * foreign or trashed note looks the same as an absent one. A row read here can go through
 * notes_out, which adds its categories, or through note_fields_from_row, whose result is the
 * current side that update_note_fields compares against.
 */
#include "services/split_merge/split_merge_notes.hpp"

#include <tuple>

#include "core/record_copy.hpp"
#include "core/time.hpp"
#include "db/update_sets.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/split_merge/split_json.hpp"

namespace pagelark::services::split_merge {
namespace {

const std::string& owned_note_sql() {
    static const std::string sql = "SELECT " + std::string(db::kNoteColumns) +
                                   " FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1";
    return sql;
}


}  // namespace

Task<std::optional<NoteRef>> fetch_note_ref_owned(Process& state, CallerId caller, NoteId note) {
    // Runs on the pool, outside a transaction the caller may have open; fetch_owned_note_row takes
    // the executor and can read within one.
    co_return co_await state.pool.fetch_optional<NoteRef>(
        "SELECT id, title FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1", note, caller);
}

Task<std::optional<db::NoteRow>> fetch_owned_note_row(db::Executor& ex, CallerId caller, NoteId note) {
    co_return co_await ex.fetch_optional<db::NoteRow>(owned_note_sql(), note, caller);
}

Task<db::NoteRow> load_owned_note_tx(db::Executor& ex, CallerId caller, NoteId note) {
    auto row = co_await fetch_owned_note_row(ex, caller, note);
    if (!row) throw not_found("笔记未找到");
    co_return std::move(*row);
}

Task<std::vector<db::NoteRow>> load_owned_notes(Process& state, CallerId caller,
                                                const std::vector<NoteId>& ids) {
    std::vector<db::NoteRow> out;
    out.reserve(ids.size());
    // One query per id, each awaited before the next, so the result lines up with ids by index and
    // the first 404 stops the rest.
    for (auto id : ids) out.push_back(co_await load_owned_note_tx(state.pool, caller, id));
    co_return out;
}

SplitMergeNoteOut split_merge_note_out(const db::NoteRow& row, std::vector<db::NoteCategoryRef> categories) {
    SplitMergeNoteOut out;
    // is_public, deleted_at, collect_folder and collab_members stay empty in these answers.
    copy_fields<"is_pinned, categories, is_public, deleted_at, properties, collect_folder, collab_members">(row, out);
    // is_pinned, categories and properties are left out of the copy because they need converting:
    // a NULL is_pinned reads as false.
    out.is_pinned = row.is_pinned.value_or(false);
    out.categories = std::move(categories);
    // NULL, empty or invalid text, and valid JSON such as [1, 2] that is not an object, all leave
    // properties at its default instead of failing the answer.
    if (row.properties && !row.properties->empty()) {
        auto parsed = parse_py_json(*row.properties);
        if (parsed && parsed.value.is_obj()) out.properties = std::move(parsed.value);
    }
    return out;
}

Task<std::vector<SplitMergeNoteOut>> notes_out(Process& state, const std::vector<db::NoteRow>& rows) {
    std::vector<NoteId> ids;
    for (const auto& r : rows) ids.push_back(NoteId{r.id});
    // One call covers the categories of all rows. A note without an entry in the map gets an empty
    // list.
    auto categories = co_await load_note_categories_map(state, ids);
    std::vector<SplitMergeNoteOut> out;
    out.reserve(rows.size());
    for (const auto& r : rows) {
        auto it = categories.find(r.id);
        out.push_back(split_merge_note_out(r, it == categories.end() ? std::vector<db::NoteCategoryRef>{} : it->second));
    }
    co_return out;
}

Task<std::int64_t> insert_derived_note(Process& state, db::Transaction& tx, std::string_view title,
                                       std::string_view content, std::string_view category, std::string_view tags,
                                       std::int32_t importance, std::string_view properties) {
    NoteInsert note;
    note.title = std::string(title);
    note.content = std::string(content);
    note.category = std::string(category);
    note.tags = std::string(tags);
    note.importance = importance;
    note.properties = std::string(properties);
    co_return (co_await insert_note(state, tx, note)).value;
}

NoteFields note_fields_from_row(const db::NoteRow& row) {
    // NULL content becomes "", so update_note_fields sees no change between NULL and "".
    // Properties stay optional, so there NULL and "" do differ.
    return {row.title, row.content.value_or(""), row.properties};
}

Task<void> update_note_fields(db::Executor& ex, const NoteFields& current, const NoteFields& wanted,
                              NoteId note) {
    db::UpdateSets sets;
    // The comparison is with current, not with the database, so current has to be what the row
    // holds now: a stale value could skip a needed write.
    if (current.title != wanted.title) sets.add("title", wanted.title);
    if (current.content != wanted.content) sets.add("content", wanted.content);
    if (current.properties != wanted.properties) sets.add("properties", db::Param(wanted.properties));
    // Leaving here also keeps updated_at as it was when nothing changed.
    if (sets.empty()) co_return;
    // The id goes in last because its placeholder comes last: with title and content changed, the
    // parameters are title, content, id.
    sets.params.emplace_back(note);
    co_await ex.execute("UPDATE notes SET " + sets.sql + ", updated_at = NOW() WHERE id = ?", std::move(sets.params));
}

}  // namespace pagelark::services::split_merge
