/*
 * Checks a user's notes against the writing dictionary, applies chosen terms to notes, lists past
 * applies and undoes them. The check only reads, page by page, and builds its JSON answer as text.
 * Apply and undo each run as a body under write_notes, which may start that body over, so the body
 * resets the results it shares with the enclosing function. Apply journals each note's text before
 * the change, and undo writes exactly those texts back. The collaboration rooms are told only
 * after write_notes has returned.
 */
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/note_versions.hpp"
#include "services/notes/word_count.hpp"
#include "services/writing_dict/matcher.hpp"
#include "services/writing_dict/term_record.hpp"
#include "services/writing_dict/writing_dict.hpp"

namespace pagelark::services::writing_dict {
namespace {

// Serves both as the LIMIT of a page query and as the test for the last page, so the two cannot
// drift apart.
constexpr std::size_t kNotesPerPage = 50;
// Counted per user. An operation pushed out by newer ones loses its journal too, and undoing it
// then ends in not_found.
constexpr std::size_t kOperationsKept = 20;

CheckNoteRow check_note_from(const db::Row& r) {
    CheckNoteRow n;
    n.id = r.get<std::int64_t>("id");
    n.title = r.get<std::string>("title");
    n.category = r.get<std::optional<std::string>>("category");
    n.content = r.get<std::optional<std::string>>("content");
    return n;
}

// The note as apply and undo read it, under its row lock.
Task<std::optional<db::NoteRow>> lock_note(db::Executor& tx, NoteId note, CallerId caller,
                                           bool include_trash) {
    // Ownership is part of the WHERE clause, so another user's note looks the same as a missing
    // one. FOR UPDATE holds the row only as long as the surrounding transaction, so tx has to be
    // one.
    std::string sql = "SELECT id, user_id, title, content, properties FROM notes WHERE id = ? AND user_id = ?";
    if (!include_trash) sql += " AND deleted_at IS NULL";
    sql += " LIMIT 1 FOR UPDATE";
    auto r = co_await tx.fetch_optional(sql, note, caller);
    if (!r) co_return std::nullopt;
    db::NoteRow n;
    n.id = r->get<std::int64_t>("id");
    n.user_id = r->get<std::optional<std::int64_t>>("user_id");
    n.title = r->get<std::string>("title");
    n.content = r->get<std::optional<std::string>>("content");
    n.properties = r->get<std::optional<std::string>>("properties");
    co_return n;
}

// Takes the turns and row locks of all notes a request may rewrite at once,
// in id order, so two applies or undos over the same notes wait for each
// other instead of deadlocking; the per-note reads after it find the locks
// already held. A note stamped with the current second starts the request
// over (see write_notes).
Task<void> lock_notes_in_order(Process& state, db::Transaction& tx, std::vector<NoteId> ids) {
    if (ids.empty()) co_return;
    co_await lock_notes_for_write(state, tx, std::move(ids));
}

// Writes a note's new text as a save does: a version first, then the text,
// its word count; the collaboration rooms follow after the commit.
Task<void> rewrite_note(Process& state, db::Executor& tx, const db::NoteRow& note, std::string_view reason,
                        const std::string& text) {
    // The note passed in still carries the old content while text is the new one; both go to the
    // version step before the UPDATE replaces what is stored.
    co_await save_note_version_wd(state, tx, note, reason, text);
    co_await tx.execute("UPDATE notes SET content = ?, updated_at = NOW() WHERE id = ?", text, note.id);
    co_await update_note_word_count(state, tx, text, UserId{note.user_id.value_or(0)}, NoteId{note.id});
}

// Takes one final text per note id, so a note rewritten by several terms is pushed once, with the
// last text.
void push_rooms(Process& state, const std::map<std::int64_t, std::string>& texts) {
    for (const auto& [id, text] : texts) push_saved_note_to_rooms(*state.collab_hub, NoteId{id}, text);
}

}  // namespace

Task<void> save_note_version_wd(Process& state, db::Executor& tx, const db::NoteRow& note, std::string_view reason,
                                const std::string& new_text) {
    co_await save_note_version(state, tx, note, std::nullopt, new_text, reason, true);
}

Task<std::string> check_writing_terms(Process& state, CallerId caller, WritingCheckIn in) {
    auto rows = co_await state.pool.fetch_all<WritingTermRow>(
        fmt::format("SELECT {} FROM writing_dict WHERE user_id = ? AND enabled = 1 ORDER BY id", kTermColumns),
        caller);
    // Filtered here rather than with one placeholder per requested id.
    if (!in.term_ids.empty()) {
        // Sorted because the filter below uses binary_search. An empty list skips the filter and
        // means all enabled terms, and an id that is unknown or disabled simply has no row to
        // keep.
        std::sort(in.term_ids.begin(), in.term_ids.end());
        std::erase_if(rows, [&](const WritingTermRow& r) {
            return !std::binary_search(in.term_ids.begin(), in.term_ids.end(), r.id);
        });
    }
    std::vector<TermCheckState> terms;
    terms.reserve(rows.size());
    for (auto& r : rows) terms.push_back(begin_term_check(std::move(r)));
    CheckRun run;
    run.include_ignored = in.include_ignored;

    std::vector<CheckNoteRow> page;
    // Captures page, terms and run by reference. That holds because the coroutine awaits each scan
    // before it touches them again, so a single scan at a time adds to the shared counts.
    auto scan = [&] {
        for (const auto& note : page) check_note_against_terms(note, terms, run);
    };
    if (in.scope == "note") {
        if (!in.note_id) throw conflict("scope=note 需提供 noteId");
        auto r = co_await state.pool.fetch_optional(
            "SELECT id, title, category, content FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL",
            *in.note_id, caller);
        // A note in the trash, or one of another user, ends here as well, since the query filters
        // on both.
        if (!r) throw not_found("笔记未找到");
        page.push_back(check_note_from(*r));
        co_await state.runtime.blocking(scan);
    } else {
        // Pages by (updated_at, id), newest first; NULL times sort last. The
        // index hint keeps each page a range that starts at the last note:
        // left to itself the optimizer reads every earlier note's row again
        // on each page.
        const std::string head =
            "SELECT id, title, category, content, updated_at FROM notes FORCE INDEX (idx_notes_user_live) WHERE "
            "user_id = ? AND deleted_at IS NULL";
        const std::string tail = " ORDER BY updated_at DESC, id DESC LIMIT " + std::to_string(kNotesPerPage);
        // The sort key of the last note read, empty before the first page. After a page ending at
        // (T, 40) the next one takes older times, then time T with an id below 40, then the NULL
        // times; once a NULL time is reached only the id counts.
        std::optional<std::pair<db::OptTime, std::int64_t>> last;
        while (true) {
            std::vector<db::Row> got;
            if (!last)
                got = co_await state.pool.fetch_all(head + tail, caller);
            else if (last->first)
                got = co_await state.pool.fetch_all(
                    head + " AND (updated_at < ? OR (updated_at = ? AND id < ?) OR updated_at IS NULL)" + tail,
                    caller, *last->first, *last->first, last->second);
            else
                got = co_await state.pool.fetch_all(head + " AND updated_at IS NULL AND id < ?" + tail, caller,
                                                    last->second);
            if (got.empty()) break;
            page.clear();
            for (const auto& r : got) page.push_back(check_note_from(r));
            // Time and id must come from the same row, the last one of the page, or the next page
            // would skip or repeat notes. The time is read from got because CheckNoteRow has no
            // field for it.
            last.emplace(got.back().get<db::OptTime>("updated_at"), page.back().id);
            // The page holds its own copies by now, so the raw rows need not stay in memory during
            // the scan.
            got.clear();
            co_await state.runtime.blocking(scan);
            // A short page is the last one: 120 notes take three queries, with 50, 50 and 20 rows.
            // With exactly 100 notes the third query comes back empty and ends the loop above.
            if (page.size() < kNotesPerPage) break;
        }
    }

    // The terms are written out only now because each one gathers its notes and totals over all
    // pages.
    std::string out = "{\"terms\":[";
    for (std::size_t i = 0; i < terms.size(); ++i) {
        if (i) out += ',';
        finish_term_check(terms[i], out);
    }
    out += "],\"scanned\":" + std::to_string(run.scanned) + ",\"skipped\":[" + run.skipped_json + "]}";
    co_return out;
}

Task<ApplyOut> apply_terms_to_notes(Process& state, CallerId caller, WritingApplyIn in) {
    std::vector<WritingApplyItem> items = std::move(in.items);
    struct Entry {
        std::string title, term, before, after;
        std::int64_t note_id, term_id, replaced;
    };
    std::vector<Entry> journal;
    std::map<std::int64_t, std::string> written;
    std::int64_t op_id = 0, total = 0;
    // The lambda is a coroutine and reaches its captures through the closure object, so it is kept
    // in a named local that lives until write_notes has finished.
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        std::vector<std::int64_t> ids;
        for (const auto& it : items) ids.push_back(it.term_id);
        // Several items may name the same term; after sorting and unique each id is bound once,
        // and the terms are loaded with a single query.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // The caller goes first because the parameters fill the placeholders in order: user_id,
        // then the ids.
        db::Params params{caller};
        for (auto id : ids) params.emplace_back(id);
        auto rows = co_await tx.fetch_all<WritingTermRow>(
            fmt::format("SELECT {} FROM writing_dict WHERE user_id = ? AND id IN ({})", kTermColumns,
                        db::placeholders(ids.size())),
            std::move(params));
        struct Loaded {
            WritingTermRow row;
            std::vector<std::int64_t> ignored;
            std::optional<CompiledTerm> compiled;
        };
        std::map<std::int64_t, Loaded> terms;
        for (auto& r : rows) {
            // The ignored list and the id are taken out before the row is moved into Loaded, since
            // reading them from a moved-from row would be too late.
            auto ignored = decode_ignored_notes(r.ignored_notes);
            auto id = r.id;
            terms.emplace(id, Loaded{std::move(r), std::move(ignored), std::nullopt});
        }
        // One unknown term fails the whole request before any note is touched. A disabled term is
        // different: it exists, and its items are passed over below.
        for (auto id : ids)
            if (!terms.contains(id)) throw not_found("词条不存在：" + std::to_string(id));
        std::vector<NoteId> note_ids;
        for (const auto& it : items) note_ids.push_back(NoteId{it.note_id});
        co_await lock_notes_in_order(state, tx, std::move(note_ids));

        // A body that is started over must not keep entries from the earlier attempt, or they
        // would be journaled and pushed along with the new ones.
        journal.clear();
        written.clear();
        for (const auto& item : items) {
            Loaded& t = terms.at(item.term_id);
            if (!t.row.enabled) continue;
            // binary_search needs the ignored ids in ascending order, so this relies on the order
            // decode_ignored_notes gives.
            if (std::binary_search(t.ignored.begin(), t.ignored.end(), item.note_id)) continue;
            // Read again for each item, not once per note: when two terms change the same note,
            // the second has to start from the text the first has just written.
            auto note = co_await lock_note(tx, NoteId{item.note_id}, caller, false);
            if (!note) continue;
            const std::string content = note->content.value_or("");
            // The same limit the check uses, so a note that the check reports as skipped is left
            // unwritten here too.
            if (content.size() > kMaxScannedChars && utf8::char_count(content) > kMaxScannedChars) continue;
            // Compiled at the first item that needs it and reused for the term's later notes; a
            // term whose items are all passed over is never compiled.
            if (!t.compiled) t.compiled = compile_term(t.row.term, decode_alternatives(t.row.alternatives));
            const CompiledTerm& compiled = *t.compiled;
            auto job = [&] { return apply_term_to_text(content, compiled); };
            auto replaced = co_await state.runtime.blocking(job);
            std::string text = std::move(replaced.first);
            const std::int64_t count = replaced.second;
            // An unchanged note gets no version, no journal row and no new updated_at.
            if (count == 0 || text == content) continue;
            // Nothing here catches the conflict, so one refused note ends the whole apply, while
            // undo skips such a note and goes on.
            check_ebook_write(note->properties, text);
            co_await rewrite_note(state, tx, *note, "edit", text);
            // A copy, because the next line moves text into the journal. A later term on the same
            // note overwrites the entry.
            written[note->id] = text;
            journal.push_back(Entry{note->title, t.row.term, content, std::move(text), note->id, t.row.id, count});
        }
        // Leaves without an operation row when nothing changed, so the list never shows an empty
        // apply.
        if (journal.empty()) co_return;
        total = 0;
        for (const auto& e : journal) total += e.replaced;
        // The count stored in notes_changed is the number of journal rows, one per note and term:
        // a single note changed by two terms adds 2.
        auto op = co_await tx.execute(
            "INSERT INTO writing_dict_operations (user_id, status, notes_changed, replaced_total, created_at) "
            "VALUES (?, 'done', ?, ?, NOW())",
            caller, static_cast<std::int64_t>(journal.size()), total);
        op_id = static_cast<std::int64_t>(op.last_insert_id);
        for (const auto& e : journal)
            co_await tx.execute(
                "INSERT INTO writing_dict_operations_items (operation_id, user_id, note_id, note_title, term_id, term, "
                "replaced, before_content, after_content) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                op_id, caller, e.note_id, e.title, e.term_id, e.term, e.replaced, e.before, e.after);
        // Read after the insert, so the new operation takes one of the kept places. With 21 rows
        // in descending order, index 20, the oldest, is the one deleted.
        auto all = co_await tx.fetch_all<std::int64_t>(
            "SELECT id FROM writing_dict_operations WHERE user_id = ? ORDER BY id DESC", caller);
        if (all.size() > kOperationsKept) {
            db::Params old(all.begin() + kOperationsKept, all.end());
            auto list = db::placeholders(old.size());
            co_await tx.execute("DELETE FROM writing_dict_operations_items WHERE operation_id IN (" + list + ")", old);
            co_await tx.execute("DELETE FROM writing_dict_operations WHERE id IN (" + list + ")", old);
        }
    };
    // Passed empty because the body itself collects the note ids and locks them through
    // lock_notes_in_order.
    std::vector<NoteId> found_inside;
    co_await write_notes(state, caller, std::move(found_inside), write);
    if (journal.empty()) co_return ApplyOut{};
    push_rooms(state, written);

    ApplyOut out{op_id, {}, total, static_cast<std::int64_t>(journal.size())};
    for (const auto& e : journal) out.results.push_back({e.note_id, e.term_id, e.replaced});
    co_return out;
}

Task<OperationList> list_writing_dict_operations(Process& state, CallerId caller) {
    using OpRow = std::tuple<std::int64_t, std::string, std::int64_t, std::int64_t, db::OptTime, db::OptTime>;
    // The tuple is filled by position, so OpRow and the SELECT list have to change together;
    // ItemRow below depends on its query in the same way.
    auto ops = co_await state.pool.fetch_all<OpRow>(
        "SELECT id, status, notes_changed, replaced_total, created_at, undone_at FROM writing_dict_operations "
        "WHERE user_id = ? ORDER BY id DESC LIMIT 10",
        caller);
    std::map<std::int64_t, std::vector<OperationItem>> items;
    // Without operations there would be no placeholders, and the IN list would be empty, which is
    // not valid SQL in MySQL.
    if (!ops.empty()) {
        db::Params params;
        for (const auto& op : ops) params.emplace_back(std::get<0>(op));
        using ItemRow = std::tuple<std::int64_t, std::int64_t, std::string, std::string, std::int64_t>;
        auto rows = co_await state.pool.fetch_all<ItemRow>(
            "SELECT operation_id, note_id, note_title, term, replaced FROM writing_dict_operations_items "
            "WHERE operation_id IN (" + db::placeholders(params.size()) + ") ORDER BY id",
            std::move(params));
        for (auto& [op, note, title, term, replaced] : rows)
            items[op].push_back({note, std::move(title), std::move(term), replaced});
    }
    OperationList out;
    out.operations.reserve(ops.size());
    // items[id] creates an empty list for an operation without item rows, so such an operation is
    // still listed.
    for (auto& [id, status, changed, total, created, undone] : ops)
        out.operations.push_back({id, std::move(status), changed, total, created, undone, std::move(items[id])});
    co_return out;
}

Task<UndoOut> undo_writing_dict_operation(Process& state, CallerId caller, WritingDictOperationId operation) {
    std::int64_t restored = 0, skipped = 0;
    std::map<std::int64_t, std::string> written;
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        // The row lock makes a second undo of the same operation wait and then
        // see "undone".
        auto status = co_await tx.fetch_optional<std::string>(
            "SELECT status FROM writing_dict_operations WHERE id = ? AND user_id = ? LIMIT 1 FOR UPDATE", operation,
            caller);
        // This also covers an operation of another user, which is why the item query below can go
        // by operation id alone.
        if (!status) throw not_found("操作记录不存在");
        if (*status != "done") throw conflict("该操作已撤销过");
        auto rows = co_await tx.fetch_all<std::tuple<std::int64_t, std::string>>(
            "SELECT note_id, before_content FROM writing_dict_operations_items WHERE operation_id = ? ORDER BY id",
            operation);
        std::vector<NoteId> note_ids;
        for (const auto& r : rows) note_ids.push_back(NoteId{std::get<0>(r)});
        co_await lock_notes_in_order(state, tx, std::move(note_ids));
        restored = skipped = 0;
        written.clear();
        // Newest row first: a note changed by several terms ends with the text
        // it had before the operation, not with a half-undone one.
        std::reverse(rows.begin(), rows.end());
        for (const auto& journal_row : rows) {
            const std::int64_t note_id = std::get<0>(journal_row);
            const std::string& before = std::get<1>(journal_row);
            // Trashed notes are included, unlike in apply, so a note deleted since then still gets
            // its old text back.
            auto note = co_await lock_note(tx, NoteId{note_id}, caller, true);
            if (!note) {
                ++skipped;
                continue;
            }
            // Already at the wanted text: counted as restored, but without a new version or a
            // write. Both counters go by journal row, so a note changed by two terms can add 2.
            if (note->content.value_or("") == before) {
                ++restored;
                continue;
            }
            try {
                check_ebook_write(note->properties, before);
            } catch (const AppError& e) {
                // Only the ebook conflict turns into a skip. Unreadable properties raise an
                // internal error, which passes through and stops the undo.
                if (e.status() != 409) throw;
                ++skipped;
                continue;
            }
            co_await rewrite_note(state, tx, *note, "restore", before);
            // Rows run newest first, so for a note that went from A to B to C this holds B, then
            // A, and the rooms receive A.
            written[note_id] = before;
            ++restored;
        }
        // Set even if every note was skipped, so an operation can be undone once and no more.
        co_await tx.execute("UPDATE writing_dict_operations SET status = 'undone', undone_at = ? WHERE id = ?",
                            now_cst_secs(state.clock), operation);
    };
    std::vector<NoteId> found_inside;
    co_await write_notes(state, caller, std::move(found_inside), write);
    push_rooms(state, written);
    co_return UndoOut{operation.value, restored, skipped};
}

}  // namespace pagelark::services::writing_dict
