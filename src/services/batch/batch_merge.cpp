/*
 * Joins a caller's live notes into one new note inside a single write_notes transaction. The
 * lambda handed to write_notes gets the locked rows, builds the text, writes the journal header,
 * inserts the merged note with the sources' category links, then has trash_source move and journal
 * each source. Results leave the lambda through captured locals, which the steps after the write
 * use to drop collaboration rooms, update the word count and read the new note back. The header
 * comes before the items because they are journalled under its id.
 */
#include "services/batch/batch_merge.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_actions.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_body.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/word_count.hpp"

namespace pagelark::services {
namespace {

constexpr std::string_view kNothingToMerge = "没有找到要合并的笔记";

// What the journal keeps of a source before and after its move to the trash.
struct LiveValues {
    bool deleted = false;
};
PAGELARK_RECORD(LiveValues, deleted)

struct TrashedValues {
    bool deleted = true;
    std::string deleted_at;
};
PAGELARK_RECORD(TrashedValues, deleted, deleted_at)


db::Params id_params(const std::vector<std::int64_t>& ids) {
    db::Params out;
    for (auto id : ids) out.emplace_back(id);
    return out;
}

// Least recently updated first; the sources come newest first.
std::string merged_text(const std::vector<db::NoteRow>& sources) {
    // Walks the newest-first list backwards: with B newer than A the result is "## A", A's text,
    // the rule, "## B", B's text. The heading makes the text non-empty after the first source, so
    // the rule appears only between sources.
    std::string out;
    for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
        if (!out.empty()) out += "\n\n---\n\n";
        out += "## ";
        out += it->title;
        out += '\n';
        if (it->content) out += *it->content;
    }
    return out;
}

// Moves one source to the trash and journals it. A source that cannot be
// moved is journalled as failed; its savepoint keeps the rest of the merge.
Task<bool> trash_source(db::Transaction& tx, CallerId caller, BatchOperationId batch, const db::NoteRow& src,
                        WallTime stamp, const std::string& stamp_text) {
    // The name is reused for each source; MySQL replaces an earlier savepoint of the same name, so
    // a rollback reaches back only to the current source.
    co_await tx.execute("SAVEPOINT merge_source");
    BatchItemResult item;
    item.note_id = src.id;
    item.title = src.title;
    // Carries the outcome past the catch block, since C++ allows no co_await inside a handler and
    // the rollback needs one.
    bool moved = false;
    try {
        auto r = co_await tx.execute("UPDATE notes SET deleted_at = ?, updated_at = NOW() WHERE id = ? AND user_id = ?",
                                     stamp, src.id, caller);
        // An update that matches no row throws nothing, yet it counts as a failed move too.
        moved = r.rows_affected > 0;
    } catch (const std::exception& e) {
        log::get("pagelark_backend::routers::notes").warn("merge: moving note {} to the trash failed: {}", src.id, e.what());
    }
    if (moved) {
        item.status = "success";
        item.old_values = to_py(LiveValues{false});
        item.new_values = to_py(TrashedValues{true, stamp_text});
    } else {
        // Undo whatever the failed statement left; throws when the
        // transaction itself is gone, which fails the whole merge.
        co_await tx.execute("ROLLBACK TO SAVEPOINT merge_source");
        item.status = "failed";
        item.error = "移入回收站失败";
    }
    try {
        co_await insert_batch_item(tx, batch, item);
    } catch (const std::exception&) {
        // The header's counts still name this source.
    }
    co_return moved;
}

}  // namespace

std::vector<std::int64_t> merge_kept_ids(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> kept;
    for (auto id : ids) {
        // The cap counts positive ids before duplicates are removed, so repeats use it up: 5, 5,
        // -1, 3 takes three ids and keeps 3, 5.
        if (kept.size() >= kMergeIdCap) break;
        if (id > 0) kept.push_back(id);
    }
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    return kept;
}

Task<BatchMergeOut> batch_merge_notes(Process& state, CallerId caller, std::vector<NoteId> notes) {
    auto kept = merge_kept_ids(id_numbers(notes));
    if (kept.empty()) throw not_found(kNothingToMerge);

    // The sources, the merged text and the journal are of the notes as
    // locked in this write's turn: a save queued ahead of the merge is in it.
    std::string content;
    // Filled by the lambda through its reference captures and read once write_notes has returned.
    std::int64_t op_id = 0, new_id = 0;
    std::vector<std::int64_t> trashed;
    NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        // Starts every run of the lambda from an empty list, so no ids are carried over from a
        // previous run.
        trashed.clear();
        std::vector<db::NoteRow> sources;
        for (const auto& row : notes.rows())
            if (!row.deleted_at) sources.push_back(row);
        if (sources.empty()) throw not_found(kNothingToMerge);
        // Newest first.
        std::stable_sort(sources.begin(), sources.end(), [](const db::NoteRow& a, const db::NoteRow& b) {
            return a.updated_at > b.updated_at;
        });
        content = merged_text(sources);
        // A note cannot hold more; refusing keeps the sources untouched.
        if (utf8::char_count(content) > kNoteContentMaxChars)
            throw unprocessable("合并后的正文超过 " + std::to_string(kNoteContentMaxChars) +
                                " 字上限，请减少要合并的笔记");
        const db::NoteRow& first = sources.front();
        const auto n = static_cast<std::int32_t>(sources.size());
        const std::string summary = "合并 " + std::to_string(n) + " 篇笔记为「" + cut_chars(first.title, 50) + "」";
        std::int32_t importance = first.importance;
        // Importance is the highest among the sources, not the front note's: 1, 3 and 2 give 3.
        for (const auto& s : sources) importance = std::max(importance, s.importance);
        std::vector<std::int64_t> source_ids;
        for (const auto& s : sources) source_ids.push_back(s.id);

        const auto entry = batch_entry(summary, MergePayload{});
        // Written as if all n sources succeed; the real counts replace these once the moves are
        // done.
        op_id = (co_await insert_batch_header(tx, caller, entry, n, n, 0, "completed")).value;
        NoteInsert merged;
        merged.title = first.title;
        merged.content = content;
        merged.category = first.category.value_or(std::string(kDefaultCategory));
        merged.tags = first.tags.value_or("");
        merged.is_pinned = first.is_pinned;
        merged.importance = importance;
        merged.icon = first.icon;
        new_id = (co_await insert_note(state, tx, merged)).value;
        auto category_ids = co_await tx.fetch_all<std::int64_t>(
            "SELECT DISTINCT category_id FROM note_categories WHERE note_id IN (" + db::placeholders(source_ids.size()) + ")",
            id_params(source_ids));
        // Without this check, VALUES would have no rows and the statement would be invalid SQL.
        if (!category_ids.empty()) {
            std::string sql = "INSERT IGNORE INTO note_categories (note_id, category_id) VALUES ";
            db::Params params;
            for (std::size_t i = 0; i < category_ids.size(); ++i) {
                // Category ids 4 and 9 give "(?, ?), (?, ?)", bound as new_id, 4, new_id, 9.
                sql += i ? ", (?, ?)" : "(?, ?)";
                params.emplace_back(new_id);
                params.emplace_back(category_ids[i]);
            }
            co_await tx.execute(sql, std::move(params));
        }

        // Taken once, so all sources share one deletion time and the journal's text comes from the
        // same value.
        WallTime stamp = now_cst_secs(state.clock);
        std::string stamp_text = journal_time_text(stamp);
        for (const auto& src : sources) {
            if (co_await trash_source(tx, caller, BatchOperationId{op_id}, src, stamp, stamp_text))
                trashed.push_back(src.id);
        }
        const auto moved = static_cast<std::int32_t>(trashed.size());
        try {
            // With three sources and one failed move, the header goes from 3 and 0 to 2 and 1.
            co_await tx.execute(
                "UPDATE batch_operations SET result_note_id = ?, success_count = ?, failed_count = ? WHERE id = ?",
                new_id, moved, n - moved, op_id);
        } catch (const std::exception&) {
        }
    };
    co_await write_notes(state, caller, ids_from<NoteId>(kept), body);
    // Only sources that were moved lose their rooms; one whose move failed is still a live note.
    for (auto id : trashed) forget_note_rooms(*state.collab_hub, NoteId{id});
    co_await update_note_word_count(state, content, caller, NoteId{new_id});

    auto row = co_await state.pool.fetch_one<db::NoteRow>(
        "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1",
        new_id, caller);
    auto note = co_await note_out_with_categories(state, row);
    co_return BatchMergeOut{std::move(note), op_id};
}

}  // namespace pagelark::services
