/*
 * Cuts a Markdown note into chapter notes, previews that cut, reports the series a note belongs to
 * and takes a split back. The notes are tied together by their properties JSON: "split_source" on
 * the source lists the chapter ids in order and may name a stored version, and "split" on a
 * chapter points back to the source. Preview and execute share text_to_split, plan_split_chapters
 * and chapter_body, so both cut by the same rules. Execute and undo write inside write_notes, lock
 * the chapters in that transaction, and leave results in outer locals from which the answer is
 * built.
 */
#include "services/split_merge/note_split.hpp"

#include <unordered_set>

#include <openssl/rand.h>

#include <stdexcept>
#include <tuple>

#include "core/record.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/note_versions.hpp"
#include "services/notes/word_count.hpp"
#include "services/split_merge/markdown_text.hpp"
#include "services/split_merge/split_json.hpp"
#include "services/split_merge/split_merge_notes.hpp"

namespace pagelark::services::split_merge {
namespace {

// Raised when the record names a version but that version can't be read. Falling back to the
// note's own content would cut the directory page instead of the full text.
constexpr std::string_view kSnapshotGone =
    "原始全文快照已被版本留存策略清理，无法在目录页上重跑拆分；请先撤销拆分";
constexpr std::string_view kUndoSnapshotGone =
    "拆分前的全文快照已被版本留存策略清理，无法自动还原；章节笔记未受影响";
constexpr std::string_view kNoSplitRecord = "该笔记没有拆分记录，无需撤销";
// Counted in characters, not bytes: 96 Chinese characters of three UTF-8 bytes take 288 bytes.
constexpr std::size_t kSnippetChars = 96;

std::int64_t as_int(std::size_t n) { return static_cast<std::int64_t>(n); }

// What a split keeps in the properties of each chapter ("split") and of the
// source ("split_source").
struct ChapterMark {
    // Kept as a raw JSON value, because a repeated split copies whatever truthy id the old record
    // holds, string or not.
    PyValue group_id;
    // index counts from 0, so the last chapter of five has index 4 and total 5.
    std::int64_t source_id = 0, index = 0, total = 0, level = 0;
};
PAGELARK_RECORD(ChapterMark, group_id, source_id, index, total, level)

struct SourceMark {
    PyValue group_id;
    // In chapter order. A later split matches its chapters to these ids by position, so reordering
    // the list would put texts into the wrong notes.
    std::vector<std::int64_t> note_ids;
    // The version from which a later split takes its text and from which undo restores. When it is
    // null, undo leaves title and content as they are.
    std::optional<std::int64_t> version_id;
    std::string split_at;
    bool as_index = false;
};
PAGELARK_RECORD(SourceMark, group_id, note_ids, version_id, split_at, as_index)

// The text a split cuts: the version a directory page replaced, when the
// split record names one, else the note's own content.
struct SplitSource {
    std::string text;
    std::optional<std::int64_t> version_id;
};

// Takes an executor so that preview can read through the pool while execute reads inside its
// transaction. A record that is not an object, is empty or has no truthy version_id falls through
// to the note's content.
Task<SplitSource> text_to_split(db::Executor& ex, const db::NoteRow& row, const PyValue::Object& members) {
    const PyValue* record = members_get(members, "split_source");
    if (record && record->is_obj() && !record->as_obj().empty()) {
        if (const PyValue* vid = truthy_member(record, "version_id")) {
            auto id = json_as_i64(*vid);
            if (!id) throw conflict(kSnapshotGone);
            // The outer optional tells whether a row was found, the inner one whether its content
            // is NULL. A missing row is a conflict, a NULL content is an empty text. The note_id
            // condition keeps a version of another note from matching.
            auto content = co_await ex.fetch_optional<std::optional<std::string>>(
                "SELECT content FROM note_versions WHERE id = ? AND note_id = ? LIMIT 1", *id, row.id);
            if (!content) throw conflict(kSnapshotGone);
            co_return SplitSource{content->value_or(""), *id};
        }
    }
    co_return SplitSource{row.content.value_or(""), std::nullopt};
}

// Any truthy value counts as a record, even one that is not an object; such a record yields no
// chapter ids but can still be undone. The result points into members and is good only while that
// member is left alone.
const PyValue* split_record(const PyValue::Object& members) {
    const PyValue* record = members_get(members, "split_source");
    return record && py_value_truthy(*record) ? record : nullptr;
}

std::vector<std::int64_t> record_note_ids(const PyValue* record) {
    if (!record || !record->is_obj()) return {};
    return json_note_id_list(members_get(record->as_obj(), "note_ids"));
}

// A chapter's body: its own footnote definitions out, blank ends trimmed.
struct ChapterBody {
    Lines lines;
    std::vector<std::string> refs;
};
// References are collected after the definitions are taken out, so text inside a definition adds
// none. The caller decides what to do with refs: preview lists them, execute appends the matching
// definitions.
ChapterBody chapter_body(const SplitChapter& chapter) {
    auto extract = extract_footnotes(chapter.lines);
    ChapterBody out;
    out.refs = collect_footnote_refs(extract.lines);
    out.lines = trim_blank_lines(extract.lines);
    return out;
}

}  // namespace

std::string new_split_group_id() {
    // Six bytes give twelve digits, high half first: the byte 0xa7 becomes "a7".
    unsigned char bytes[6];
    // RAND_bytes returns 1 on success; with any other result the buffer can't be relied on, so no
    // id is made from it.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for a split group id");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "sp_";
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Preview passes a minimum of 0, which means outline without chapters; execute passes 1. Level 0
// is therefore fine for a preview and a 422 for a split.
void check_split_bounds(std::int64_t level, std::int64_t min_level, std::size_t skip_count) {
    if (level < min_level || level > 6)
        throw unprocessable("level 需在 " + std::to_string(min_level) + "~6 之间");
    if (skip_count > kMaxSkipEntries) throw unprocessable("skip 不能超过 500 项");
}

// ---------------------------------------------------------------- preview

Task<SplitPreviewOut> preview_split(Process& state, CallerId caller, NoteId note, const SplitOutlineIn& in) {
    check_split_bounds(in.level, 0, in.skip.size());
    auto row = co_await fetch_owned_note(state, caller, note);
    auto members = properties_members(row.properties);
    auto source = co_await text_to_split(state.pool, row, members);
    const PyValue* record = split_record(members);
    auto prev_ids = record_note_ids(record);

    // Without a record the group keeps its defaults: exists false and a count of 0.
    SplitGroupOut group;
    if (record) {
        const PyValue* gid = record->is_obj() ? members_get(record->as_obj(), "group_id") : nullptr;
        group = {true, gid ? *gid : PyValue(), as_int(prev_ids.size()), truthy_member(record, "version_id") != nullptr};
    }

    // The scan and the cut are CPU work on a text of up to a few hundred
    // thousand characters: off the I/O threads.
    struct Computed {
        std::vector<OutlineHeadingOut> outline;
        PyValue::Object level_counts;
        std::vector<ChapterPlanOut> chapters;
        std::int64_t preamble_chars = 0;
    };
    // The lambda captures by reference. That holds because this coroutine stays suspended, with
    // source, in and prev_ids alive in its frame, until the job is done.
    auto computed = co_await state.runtime.blocking([&] {
        Computed c;
        auto lines = split_note_lines(source.text);
        // Indexed directly by heading level, so seven slots cover levels 1 to 6 and slot 0 stays
        // unused. order remembers when a level is first met: headings of levels 2, 3, 2 give {"2":
        // 2, "3": 1}.
        std::vector<std::int64_t> counts(7, 0);
        std::vector<std::size_t> order;
        for (const auto& h : scan_heading_outline(lines)) {
            c.outline.push_back({as_int(h.index), as_int(h.level), h.title, as_int(h.line)});
            if (counts[h.level]++ == 0) order.push_back(h.level);
        }
        for (auto level : order) c.level_counts.emplace_back(std::to_string(level), PyValue(counts[level]));
        // Level 0 stops here with no chapters; the matching check after the job leaves the three
        // optional members out of the answer.
        if (in.level == 0) return c;
        auto plan = plan_split_chapters(source.text, in.level, in.skip);
        for (std::size_t i = 0; i < plan.chapters.size(); ++i) {
            const auto& chapter = plan.chapters[i];
            auto body = chapter_body(chapter);
            // The size and snippet come from the body without footnote definitions or navigation
            // line, so a chapter written by execute can be longer than chars says.
            std::string joined = join_lines(body.lines);
            std::optional<std::int64_t> existing;
            if (i < prev_ids.size()) existing = prev_ids[i];
            c.chapters.push_back({as_int(i), chapter.title, as_int(chapter.level), as_int(utf8::char_count(joined)),
                                  std::move(body.refs),
                                  std::string(utf8::take_chars(heading_plain_text(joined), kSnippetChars)), existing,
                                  existing ? "update" : "create"});
        }
        c.preamble_chars = as_int(utf8::char_count(join_lines(trim_blank_lines(plan.preamble))));
        return c;
    });

    SplitPreviewOut out{.note = {row.id, row.title},
                        .group = std::move(group),
                        .outline = std::move(computed.outline),
                        .level_counts = PyValue(std::move(computed.level_counts)),
                        .chapters = std::move(computed.chapters)};
    if (in.level >= 1) {
        out.preamble_chars = computed.preamble_chars;
        out.nav = in.nav;
        // Fills the outer optional even when there is no version, so the member appears as null
        // rather than being omitted.
        out.reusing_version_id = source.version_id;
    }
    co_return out;
}

// ---------------------------------------------------------------- execute

Task<SplitDoneOut> execute_split(Process& state, CallerId caller, NoteId note, const SplitExecuteIn& in) {
    check_split_bounds(in.level, 1, in.skip.size());
    db::NoteRow row;
    std::int64_t created = 0, updated = 0, removed = 0;
    std::vector<std::int64_t> chapter_ids;
    PyValue group_id;
    std::optional<std::int64_t> version_id;
    // The body is a coroutine that reaches its captures through the closure, so the closure is a
    // named local that outlives the awaited write_notes call. What the answer needs is written to
    // the locals above.
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        const db::NoteRow* locked = notes.find(note);
        if (!locked || locked->deleted_at) throw not_found("笔记未找到");
        // Copied out of the locked set, since row is still used after the transaction, when notes
        // is gone.
        row = *locked;
        auto members = properties_members(row.properties);
        auto source = co_await text_to_split(tx, row, members);

        struct Cut {
            std::vector<SplitChapter> chapters;
            std::vector<std::string> contents;
            Lines directory_preamble;
        };
        auto cut = co_await state.runtime.blocking([&] {
            Cut c;
            auto plan = plan_split_chapters(source.text, in.level, in.skip);
            // Definitions are gathered from the whole text, not per chapter, because a note often
            // keeps them at its end. A chapter that refers to a footnote defined in the last
            // chapter thus still gets its definition.
            auto defs = extract_footnotes(split_note_lines(source.text)).definitions;
            c.directory_preamble = trim_blank_lines(strip_series_marker_lines(plan.preamble).lines);
            for (const auto& chapter : plan.chapters) {
                auto body = chapter_body(chapter);
                c.contents.push_back(join_lines(append_footnotes_block(std::move(body.lines), defs, body.refs)));
            }
            // Moved after the loop, which still reads the plan. contents[i] belongs to chapters[i]
            // from here on.
            c.chapters = std::move(plan.chapters);
            return c;
        });

        const PyValue* previous = split_record(members);
        const bool first_split = previous == nullptr;
        auto prev_ids = record_note_ids(previous);
        // The chapters of an earlier split, as locked in this turn.
        auto chapters = co_await lock_notes_for_write(state, tx, ids_from<NoteId>(prev_ids));
        // A chapter that is missing from the locked set or is in the trash counts as gone. Its
        // position then gets a new note instead of reviving the old one.
        auto live_chapter = [&](std::int64_t id) -> std::optional<db::NoteRow> {
            const db::NoteRow* found = chapters.find(NoteId{id});
            if (!found || found->deleted_at) return std::nullopt;
            return *found;
        };
        // A repeated split stays in the same group; a new id is drawn when there is no record or
        // its group_id is falsy.
        const PyValue* prev_group = truthy_member(previous, "group_id");
        group_id = prev_group ? *prev_group : PyValue(new_split_group_id());
        const std::int64_t total = as_int(cut.chapters.size());

        // Reset inside the body, so that a second run of it would not add to the counts and ids of
        // the first.
        created = updated = removed = 0;
        chapter_ids.clear();
        const std::string category =
            row.category && !row.category->empty() ? *row.category : std::string(kDefaultCategory);
        // Chapters are matched to earlier notes by position, not by title. With earlier ids 11,
        // 12, 13 and note 12 in the trash, a new cut of two chapters updates 11, creates a note
        // for the second and leaves 13 to the clean-up loop below.
        for (std::size_t i = 0; i < cut.chapters.size(); ++i) {
            const auto& chapter = cut.chapters[i];
            const std::string& content = cut.contents[i];
            PyValue record = to_py(ChapterMark{group_id, row.id, as_int(i), total, as_int(chapter.level)});
            std::optional<db::NoteRow> existing;
            if (i < prev_ids.size()) existing = live_chapter(prev_ids[i]);
            if (existing) {
                ebook_content_guard(existing->properties, content);
                std::optional<std::string> new_title = chapter.title, new_text = content;
                // Comes before the update, while the note still holds its earlier text, which can
                // then be kept as a version.
                co_await save_note_version(state, tx, *existing, new_title, new_text, "edit", true);
                // Starts from the chapter's present members, so that only "split" is replaced and
                // its other properties survive.
                auto chapter_members = properties_members(existing->properties);
                members_set(chapter_members, "split", std::move(record));
                // Named: g++ 12 destroys braced temporaries of a co_await twice.
                NoteFields before = note_fields_from_row(*existing);
                NoteFields after{chapter.title, content, properties_text(PyValue(std::move(chapter_members)))};
                co_await update_note_fields(tx, before, after, NoteId{existing->id});
                co_await update_note_word_count(state, tx, content, caller, NoteId{existing->id});
                chapter_ids.push_back(existing->id);
                ++updated;
                continue;
            }
            PyValue::Object props_members;
            members_set(props_members, "split", std::move(record));
            std::string props = properties_text(PyValue(std::move(props_members)));
            // A new chapter takes tags, importance and category from the source; an updated one
            // keeps its own.
            std::string tags = row.tags.value_or("");
            auto id = co_await insert_derived_note(state, tx, chapter.title, content, category, tags, row.importance,
                                                   props);
            auto category_id = co_await ensure_category_by_name(tx, caller, category);
            co_await tx.execute("INSERT INTO note_categories (note_id, category_id) VALUES (?, ?)", id, category_id);
            co_await update_note_word_count(state, tx, content, caller, NoteId{id});
            chapter_ids.push_back(id);
            ++created;
        }

        // A second pass, because a chapter's next neighbour may not have an id until the loop
        // above has ended. For ids 11, 40, 13 the middle note links to 11 and 13, the first has no
        // previous and the last no next.
        if (in.nav) {
            for (std::size_t i = 0; i < chapter_ids.size(); ++i) {
                std::optional<NoteId> prev, next;
                if (i > 0) prev = NoteId{chapter_ids[i - 1]};
                if (i + 1 < chapter_ids.size()) next = NoteId{chapter_ids[i + 1]};
                // Built from the cut text rather than the stored one, so repeated splits don't
                // stack navigation lines. The word count was taken earlier and leaves this line
                // out.
                std::string text = build_series_nav_line(NoteId{row.id}, prev, next) + "\n\n" + cut.contents[i];
                co_await tx.execute("UPDATE notes SET content = ?, updated_at = NOW() WHERE id = ?", text,
                                    chapter_ids[i]);
            }
        }

        // Trashes what a shorter cut leaves over: with five earlier ids and three chapters,
        // positions 3 and 4. Notes already in the trash are neither touched nor counted.
        for (std::size_t j = cut.chapters.size(); j < prev_ids.size(); ++j) {
            if (!live_chapter(prev_ids[j])) continue;
            co_await tx.execute("UPDATE notes SET deleted_at = NOW(), updated_at = NOW() WHERE id = ?", prev_ids[j]);
            ++removed;
        }

        // When the text came from a stored version, its id is carried into the new record, so
        // later splits and the undo still find it.
        version_id = source.version_id;
        std::string new_content = row.content.value_or("");
        if (in.as_index) {
            // The page is the preamble without series marker lines, a blank line if there is a
            // preamble, the numbered links and a closing remark. Numbers start at 1 although the
            // stored index starts at 0.
            Lines page = cut.directory_preamble;
            if (!page.empty()) page.emplace_back();
            for (std::size_t i = 0; i < chapter_ids.size(); ++i)
                page.push_back(std::to_string(i + 1) + ". [" + cut.chapters[i].title + "](note://" +
                               std::to_string(chapter_ids[i]) + ")");
            page.emplace_back();
            page.push_back("> 📚 本文已拆分为系列（" + std::to_string(chapter_ids.size()) +
                           " 章），原全文已存入历史版本，可在「历史版本」撤销拆分。");
            new_content = join_lines(page);
            ebook_content_guard(row.properties, new_content);
            std::optional<std::string> same_title = row.title, page_text = new_content;
            if (first_split) {
                co_await save_note_version(state, tx, row, same_title, page_text, "split", true);
                version_id = co_await tx.fetch_optional<std::int64_t>(
                    "SELECT id FROM note_versions WHERE note_id = ? ORDER BY id DESC LIMIT 1", row.id);
            } else {
                co_await save_note_version(state, tx, row, same_title, page_text, "edit", true);
            }
            co_await update_note_word_count(state, tx, new_content, caller, NoteId{row.id});
        }

        // Must come after the chapter loop, which fills chapter_ids. It also replaces the value
        // that previous and prev_group point to, so neither may be used past this line.
        members_set(members, "split_source",
                    to_py(SourceMark{group_id, chapter_ids, version_id, format_datetime(now_cst(state.clock)),
                                     in.as_index}));
        NoteFields before = note_fields_from_row(row);
        NoteFields after{row.title, std::move(new_content), properties_text(PyValue(std::move(members)))};
        co_await update_note_fields(tx, before, after, NoteId{row.id});
    };
    std::vector<NoteId> note_ids{note};
    co_await write_notes(state, caller, std::move(note_ids), write);

    std::vector<db::NoteRow> rows;
    // Read again after the write, so the answer shows the stored rows, including the navigation
    // lines.
    rows.push_back(co_await fetch_owned_note(state, caller, NoteId{row.id}));
    for (auto id : chapter_ids) rows.push_back(co_await fetch_owned_note(state, caller, NoteId{id}));
    auto notes = co_await notes_out(state, rows);
    // The source was pushed first, so the front entry is the source and the rest are the chapters
    // in order.
    SplitMergeNoteOut source_out = std::move(notes.front());
    notes.erase(notes.begin());
    co_return SplitDoneOut{std::move(group_id), version_id, created, updated, removed, std::move(chapter_ids),
                           std::move(source_out), std::move(notes)};
}

// ---------------------------------------------------------------- info

namespace {

// Keeps the order of ids and drops those for which no reference is found, so the list can be
// shorter than the stored one.
Task<std::vector<NoteRef>> note_refs(Process& state, CallerId caller, const std::vector<std::int64_t>& ids) {
    std::vector<NoteRef> out;
    for (auto id : ids)
        if (auto ref = co_await fetch_note_ref_owned(state, caller, NoteId{id})) out.push_back(std::move(*ref));
    co_return out;
}

PyValue member_or_null(const PyValue* object, std::string_view key) {
    if (!object || !object->is_obj()) return PyValue();
    const PyValue* v = members_get(object->as_obj(), key);
    return v ? *v : PyValue();
}

}  // namespace

Task<SplitInfoOut> get_split_info(Process& state, CallerId caller, NoteId note) {
    auto row = co_await fetch_owned_note(state, caller, note);
    auto members = properties_members(row.properties);
    NoteRef self{row.id, row.title};

    // Tested before "split", so a chapter that was itself split further answers as a source, not
    // as a chapter.
    if (const PyValue* record = split_record(members)) {
        auto ids = record_note_ids(record);
        SplitInfoOut out{.role = "source", .group_id = member_or_null(record, "group_id"), .note = std::move(self)};
        out.chapters = co_await note_refs(state, caller, ids);
        co_return out;
    }
    const PyValue* chapter = members_get(members, "split");
    if (chapter && py_value_truthy(*chapter)) {
        std::int64_t source_id = 0;
        if (const PyValue* sid = truthy_member(chapter, "source_id")) source_id = json_as_i64(*sid).value_or(0);
        std::optional<NoteRef> source;
        std::vector<NoteRef> chapters;
        if (auto ref = co_await fetch_note_ref_owned(state, caller, NoteId{source_id})) {
            source = std::move(*ref);
            // Has no owner condition of its own; it runs only after the lookup above has found the
            // source for this caller.
            auto props = co_await state.pool.fetch_optional<std::optional<std::string>>(
                "SELECT properties FROM notes WHERE id = ? LIMIT 1", source_id);
            std::vector<std::int64_t> siblings;
            if (props) {
                auto source_members = properties_members(*props);
                const PyValue* record = members_get(source_members, "split_source");
                siblings = record_note_ids(record);
            }
            chapters = co_await note_refs(state, caller, siblings);
        }
        // index, total and source are set even when nothing was found, so they appear as null and
        // are not omitted.
        co_return SplitInfoOut{"chapter",
                               member_or_null(chapter, "group_id"),
                               std::move(self),
                               member_or_null(chapter, "index"),
                               member_or_null(chapter, "total"),
                               std::move(source),
                               std::move(chapters)};
    }
    co_return SplitInfoOut{.role = std::nullopt, .group_id = PyValue(), .note = std::move(self)};
}

// ---------------------------------------------------------------- undo

Task<SplitUndoneOut> undo_split(Process& state, CallerId caller, NoteId note) {
    bool restored = false;
    std::int64_t trashed = 0;
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        auto row = co_await load_owned_note_tx(tx, caller, note);
        auto members = properties_members(row.properties);
        const PyValue* record = split_record(members);
        if (!record) throw conflict(kNoSplitRecord);

        restored = false;
        // The source is left out, as write_notes already has it. A record may list it, and the
        // trashing loop below skips it too.
        std::vector<NoteId> chapters;
        for (auto id : record_note_ids(record))
            if (id != note.value) chapters.push_back(NoteId{id});
        auto locked_chapters = co_await lock_notes_for_write(state, tx, std::move(chapters));
        if (const PyValue* vid = truthy_member(record, "version_id")) {
            auto version_id = json_as_i64(*vid);
            // This check, the missing version and the ebook guard all throw before the first write
            // of the body, so no chapter is trashed when the text can't be restored.
            if (!version_id) throw conflict(kUndoSnapshotGone);
            auto current = co_await load_owned_note_tx(tx, caller, note);
            auto version = co_await tx.fetch_optional<std::tuple<std::string, std::optional<std::string>>>(
                "SELECT title, content FROM note_versions WHERE id = ? AND note_id = ? LIMIT 1", *version_id, note);
            if (!version) throw conflict(kUndoSnapshotGone);
            auto& [title, content_opt] = *version;
            std::string content = content_opt.value_or("");
            ebook_content_guard(current.properties, content);
            // The title goes back too, which drops a rename made since the split. If nothing
            // differs, no version is added, yet restored still becomes true.
            if (title != current.title || content != current.content.value_or("")) {
                std::optional<std::string> restored_title = title, restored_text = content;
                co_await save_note_version(state, tx, current, restored_title, restored_text, "restore", true);
                co_await tx.execute("UPDATE notes SET title = ?, content = ?, updated_at = NOW() WHERE id = ?", title,
                                    content, note);
            }
            restored = true;
        }

        trashed = 0;
        // Guards the count against repeated ids, since the locked rows don't show the update
        // below: for 11, 11, 12 with 12 already in the trash, trashed ends at 1.
        std::unordered_set<std::int64_t> seen;
        for (auto id : record_note_ids(record)) {
            if (id == note.value || !seen.insert(id).second) continue;
            const db::NoteRow* chapter = locked_chapters.find(NoteId{id});
            if (!chapter || chapter->deleted_at) continue;
            co_await tx.execute("UPDATE notes SET deleted_at = NOW(), updated_at = NOW() WHERE id = ?", id);
            ++trashed;
        }

        // Properties come from the row as it stands after the restore, and only the split record
        // is taken out of them.
        auto reloaded = co_await load_owned_note_tx(tx, caller, note);
        auto remaining = properties_members(reloaded.properties);
        members_remove(remaining, "split_source");
        // Stays empty when no member is left, which stores NULL rather than an empty object.
        std::optional<std::string> props;
        if (!remaining.empty()) props = properties_text(PyValue(std::move(remaining)));
        co_await tx.execute("UPDATE notes SET properties = ?, updated_at = NOW() WHERE id = ?", props, note);
    };
    std::vector<NoteId> note_ids{note};
    co_await write_notes(state, caller, std::move(note_ids), write);
    co_return SplitUndoneOut{note.value, restored, trashed};
}

}  // namespace pagelark::services::split_merge
