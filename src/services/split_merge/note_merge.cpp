/*
 * Joins several notes of one caller into a new note, shows that result beforehand, and takes a
 * finished merge back. Preview and execution load the sources and run the same merge step, which
 * builds the text on a blocking worker and enforces the length limit. Execution then merges again
 * inside its write, from the locked rows, and stores a JSON record of source ids and options in
 * the new note's properties. Undo depends on that record: it tells whether the note is a merge at
 * all and which sources to unarchive.
 */
#include "services/split_merge/note_merge.hpp"

#include <unordered_set>

#include "core/record.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_body.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/word_count.hpp"
#include "services/split_merge/markdown_text.hpp"
#include "services/split_merge/split_json.hpp"
#include "services/split_merge/split_merge_notes.hpp"

namespace pagelark::services::split_merge {
namespace {

// What a merge keeps in the new note's properties: {"merge": {...}}.
struct MergeOptionsMark {
    // Undo reads archive_sources back by this name, so renaming it would stop older merges from
    // having their sources unarchived.
    bool insert_titles = true, dedupe_headings = true, renumber_footnotes = true, archive_sources = false;
};
PAGELARK_RECORD(MergeOptionsMark, insert_titles, dedupe_headings, renumber_footnotes, archive_sources)

struct MergeMark {
    // Kept in request order; undo reads this list only when the options say the sources were
    // archived.
    std::vector<std::int64_t> note_ids;
    std::string merged_at;
    MergeOptionsMark options;
};
PAGELARK_RECORD(MergeMark, note_ids, merged_at, options)

struct MergeMarkHolder {
    // The field name is the JSON key undo looks up; a note without a truthy "merge" entry can't be
    // undone.
    MergeMark merge;
};
PAGELARK_RECORD(MergeMarkHolder, merge)

constexpr std::size_t kMinMergeNotes = 2;
constexpr std::size_t kMaxMergeNotes = 200;
constexpr std::size_t kMergeTitleChars = 200;

void check_note_count(const std::vector<std::int64_t>& ids) {
    if (ids.size() < kMinMergeNotes || ids.size() > kMaxMergeNotes)
        throw unprocessable("note_ids 数量需在 2~200 之间");
}

// An option left out of the request counts as on. The values are positional, so their order must
// follow the fields of MergeOptions.
MergeOptions options_of(const MergePreviewIn& in) {
    return {in.insert_titles.value_or(true), in.dedupe_headings.value_or(true), in.renumber_footnotes.value_or(true)};
}

// May exceed the title limit, so callers cut it: a 198-character title grows to 203 with the
// suffix and is cut to 200, ending in "（合".
std::string default_title(const db::NoteRow& first) { return first.title + "（合并稿）"; }

struct Merged {
    MergeDocument doc;
    std::size_t chars = 0;
};

// The merged text of the notes, refused when it is longer than a note may be.
Task<Merged> merge_notes(Process& state, const std::vector<db::NoteRow>& rows, const MergeOptions& options) {
    // The lambda borrows rows and options by reference, which holds because this coroutine stays
    // suspended, with both alive, until the work is done.
    auto merged = co_await state.runtime.blocking([&] {
        std::vector<MergeSource> sources;
        sources.reserve(rows.size());
        for (const auto& r : rows) {
            // The source holds views into the row, so rows must outlive the build. Null content
            // becomes an empty text rather than dropping the note.
            MergeSource s{r.id, r.title, r.content ? std::string_view(*r.content) : std::string_view(), std::nullopt};
            if (r.properties && !r.properties->empty()) s.properties = *r.properties;
            sources.push_back(s);
        }
        Merged m;
        m.doc = build_merge_document(sources, options);
        m.chars = utf8::char_count(m.doc.text);
        return m;
    });
    // Compares characters, not bytes, so Chinese text isn't charged three times over; a text
    // exactly at the limit passes.
    if (merged.chars > kNoteContentMaxChars)
        throw unprocessable("合并后的正文超过 300000 字上限，请减少要合并的笔记");
    co_return merged;
}

}  // namespace

Task<MergePreviewOut> preview_merge(Process& state, CallerId caller, const MergePreviewIn& in) {
    check_note_count(in.note_ids);
    auto rows = co_await load_owned_notes(state, caller, ids_from<NoteId>(in.note_ids));
    const MergeOptions options = options_of(in);
    auto merged = co_await merge_notes(state, rows, options);
    co_return MergePreviewOut{std::string(utf8::take_chars(default_title(rows.front()), kMergeTitleChars)),
                              std::move(merged.doc.text), static_cast<std::int64_t>(merged.chars),
                              std::move(merged.doc.report)};
}

Task<MergeDoneOut> execute_merge(Process& state, CallerId caller, const MergeExecuteIn& in) {
    check_note_count(in.note_ids);
    if (in.title && utf8::char_count(*in.title) > kMergeTitleChars) throw unprocessable("title 不能超过 200 字符");
    // Refused before any turn is taken when a source is missing or too long.
    const MergeOptions options = options_of(in);
    {
        // This result is discarded: the pass only serves to fail early, and the scope frees the
        // loaded rows before the write starts.
        auto rows = co_await load_owned_notes(state, caller, ids_from<NoteId>(in.note_ids));
        co_await merge_notes(state, rows, options);
    }
    const bool archive = in.archive_sources.value_or(false);
    const MergeMarkHolder record{
        {in.note_ids, format_datetime(now_cst(state.clock)),
         {options.insert_titles, options.dedupe_headings, options.renumber_footnotes, archive}}};
    const std::string properties = properties_text(to_py(record));

    // The merged text is of the sources as locked in this write's turn, so
    // a save of one of them queued ahead is in it.
    std::optional<Merged> merged;
    std::int64_t new_id = 0, archived = 0;
    // The body fills merged, new_id and archived by reference, and they are read only after
    // write_notes has been awaited.
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        std::vector<db::NoteRow> rows;
        rows.reserve(in.note_ids.size());
        // Rows are rebuilt in request order because the first one supplies the default title,
        // category and tags. A source deleted since the early pass ends the merge here.
        for (auto id : in.note_ids) {
            const db::NoteRow* row = notes.find(NoteId{id});
            if (!row || row->deleted_at) throw not_found("笔记未找到");
            rows.push_back(*row);
        }
        merged = co_await merge_notes(state, rows, options);
        const db::NoteRow& first = rows.front();
        std::string title = in.title && !in.title->empty() ? *in.title : default_title(first);
        // A title of only spaces passes the empty check above but trims to nothing and becomes
        // "合并稿". trimmed points into title, so the replacement string is built completely before
        // it is assigned.
        std::string_view trimmed = utf8::trim(title);
        title = trimmed.empty() ? std::string("合并稿") : std::string(utf8::take_chars(trimmed, kMergeTitleChars));
        const std::string category =
            first.category && !first.category->empty() ? *first.category : std::string(kDefaultCategory);
        std::int32_t importance = first.importance;
        // The highest importance among the sources wins: 1, 3, 2 gives 3. Tags, by contrast, come
        // from the first note alone.
        for (const auto& r : rows) importance = std::max(importance, r.importance);
        const std::string tags = first.tags.value_or("");

        new_id =
            co_await insert_derived_note(state, tx, title, merged->doc.text, category, tags, importance, properties);
        // Needs new_id from the insert above, as does the word count below.
        auto category_id = co_await ensure_category_by_name(tx, caller, category);
        co_await tx.execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", new_id, category_id);
        co_await update_note_word_count(state, tx, merged->doc.text, caller, NoteId{new_id});
        // Reset here rather than only at the declaration, so a repeated run of the body would not
        // add to an earlier count.
        archived = 0;
        if (archive) {
            for (auto id : in.note_ids) {
                // Runs in the transaction that inserts the merged note, so archiving and the
                // insert are committed together.
                co_await tx.execute("UPDATE notes SET archived_at = NOW(), updated_at = NOW() WHERE id = ?", id);
                ++archived;
            }
        }
    };
    co_await write_notes(state, caller, ids_from<NoteId>(in.note_ids), write);

    std::vector<db::NoteRow> created;
    created.push_back(co_await fetch_owned_note(state, caller, NoteId{new_id}));
    auto notes = co_await notes_out(state, created);
    co_return MergeDoneOut{std::move(notes.front()), std::move(merged->doc.report), archived};
}

// Soft-deletes the merged note and, if the merge archived its sources, clears their archive mark.
// Source texts need no restoring, since merging never rewrites them.
Task<MergeUndoneOut> undo_merge(Process& state, CallerId caller, NoteId note) {
    // At most this many source ids are read back from a merge record.
    constexpr std::size_t kRecordIdCap = 200;
    std::int64_t unarchived = 0;
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        const db::NoteRow* locked = notes.find(note);
        if (!locked || locked->deleted_at) throw not_found("笔记未找到");
        const db::NoteRow& row = *locked;
        auto members = properties_members(row.properties);
        // A missing entry and a falsy one, such as null or an empty object, are both refused as a
        // conflict before anything is changed.
        const PyValue* merge = members_get(members, "merge");
        if (!merge || !py_value_truthy(*merge)) throw conflict("该笔记不是合并稿（没有合并记录），无法撤回");

        co_await tx.execute("UPDATE notes SET deleted_at = NOW(), updated_at = NOW() WHERE id = ?", note);
        std::vector<std::int64_t> ids;
        const PyValue* options = merge->is_obj() ? members_get(merge->as_obj(), "options") : nullptr;
        // Without a truthy archive_sources, ids stays empty, so the loop below touches no source
        // and unarchived remains 0.
        if (options && options->is_obj() && !options->as_obj().empty() && truthy_member(options, "archive_sources"))
            ids = json_note_id_list(members_get(merge->as_obj(), "note_ids"));
        // Equals the largest merge accepted, so a record written by execute_merge is never
        // shortened; a list of 250 would keep its first 200.
        if (ids.size() > kRecordIdCap) ids.resize(kRecordIdCap);
        // The sources are locked here, not through write_notes, because their ids are known only
        // once the merge record has been read.
        auto sources = co_await lock_notes_for_write(state, tx, ids_from<NoteId>(ids));

        unarchived = 0;
        std::unordered_set<std::int64_t> done;
        for (auto id : ids) {
            const db::NoteRow* source = sources.find(NoteId{id});
            // Sources that are gone, deleted or already unarchived are skipped without failing the
            // undo. The set is needed because the locked row still shows archived_at after the
            // update: ids 5, 5, 8, all archived, count as 2.
            if (!source || source->deleted_at || !source->archived_at || !done.insert(id).second) continue;
            co_await tx.execute("UPDATE notes SET archived_at = NULL, updated_at = NOW() WHERE id = ?", id);
            ++unarchived;
        }
    };
    // Only the merged note is named up front; the body finds the rest.
    std::vector<NoteId> note_ids{note};
    co_await write_notes(state, caller, std::move(note_ids), write);
    co_return MergeUndoneOut{note.value, 1, unarchived};
}

}  // namespace pagelark::services::split_merge
