#include "services/batch/batch_resume.hpp"

#include <unordered_set>

#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/batch/batch_running.hpp"
#include "services/notes/note_batch.hpp"
#include "services/notes/note_batch_text.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_search.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/note_tags.hpp"
#include "services/notes/note_versions.hpp"

namespace pagelark::services {
namespace {

constexpr std::size_t kTagsMaxChars = 255;


// A note's values before or after an item, as the journal keeps them
// (sorted keys); only what the operation changed is there. A category or
// folder that was none is there as null.
struct JournalValues {
    std::optional<bool> archived;
    std::optional<std::optional<std::string>> category;
    std::optional<std::vector<std::string>> categories;
    std::optional<std::optional<std::string>> collect_folder;
    std::optional<bool> deleted;
    std::optional<std::string> deleted_at;
    std::optional<bool> is_pinned;
    std::optional<std::string> process_status, tags, title;
};
PAGELARK_RECORD(JournalValues, archived, category, categories, collect_folder, deleted, deleted_at, is_pinned,
                process_status, tags, title)
PAGELARK_OMIT_EMPTY(JournalValues, archived, category, categories, collect_folder, deleted, deleted_at, is_pinned,
                    process_status, tags, title)

// The tags after removing (case-insensitively) and adding, joined with ",".
std::string resumed_tags(std::string_view old, const std::vector<std::string>& add,
                         const std::vector<std::string>& remove) {
    std::unordered_set<std::string> removal, present;
    for (const auto& t : remove) removal.insert(unicode_lower(t));
    std::vector<std::string> tags;
    for (auto& t : parse_tag_list(old)) {
        auto key = unicode_lower(t);
        if (removal.contains(key)) continue;
        present.insert(std::move(key));
        tags.push_back(std::move(t));
    }
    for (const auto& t : add)
        if (present.insert(unicode_lower(t)).second) tags.push_back(t);
    std::string joined;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i) joined += ',';
        joined += tags[i];
    }
    return std::string(utf8::take_chars(joined, kTagsMaxChars));
}

struct Resume {
    Process& state;
    db::Transaction& tx;
    CallerId caller;
    const BatchOperationRow& op;
    const PyValue& payload;
    const std::unordered_map<std::int64_t, db::NoteRow>& notes;
    const NoteCategoryLinks& links;
    WallTime now;
    std::int64_t resumed = 0, failed = 0;

    Task<void> fail(const BatchOperationItemRow& item, std::string_view message) {
        co_await settle_item_failed(tx, BatchItemId{item.id}, message);
        ++failed;
    }
    Task<void> succeed(const BatchOperationItemRow& item, std::string_view title, const JournalValues& old_v,
                       const JournalValues& new_v) {
        const std::string old_text = record_text<record_style::py_sorted>(old_v),
                          new_text = record_text<record_style::py_sorted>(new_v);
        co_await settle_item_success(tx, BatchItemId{item.id}, title, old_text, new_text);
        ++resumed;
    }
    Task<void> ignore(const BatchOperationItemRow& item, std::string_view error, std::string_view title) {
        const std::string cut = cut_chars(title, kJournalTextChars);
        co_await tx.execute("UPDATE batch_operation_items SET status = 'ignored', error = ?, title = ? WHERE id = ?",
                            error, cut, item.id);
    }

    // The note's links become the one category of that name; false when the
    // category could not be had (the change is then left out).
    Task<bool> change_category(const db::NoteRow& note, const std::string& name, JournalValues& old_v,
                               JournalValues& new_v) {
        std::optional<std::int64_t> category_id;
        try {
            category_id = co_await ensure_category_by_name(state, caller, name);
        } catch (const std::exception&) {
        }
        if (!category_id) co_return false;
        std::vector<std::string> old_names;
        if (auto it = links.find(note.id); it != links.end())
            for (const auto& c : it->second) old_names.push_back(c.name);
        const std::vector<NoteId> one{NoteId{note.id}};
        const std::vector<std::int64_t> target{*category_id};
        co_await link_notes_to_categories(tx, one, target);
        co_await tx.execute("UPDATE notes SET category = ?, updated_at = NOW() WHERE id = ?", name, note.id);
        old_v.category = note.category;
        old_v.categories = std::move(old_names);
        new_v.category = name;
        new_v.categories = std::vector<std::string>{name};
        co_return true;
    }

    Task<void> replace(const std::vector<BatchOperationItemRow>& items) {
        const std::string* find = journal_text(payload, "find");
        const std::string* with = journal_text(payload, "replace_with");
        const std::string replacement = with ? *with : std::string();
        const bool case_sensitive = journal_bool(payload, "case_sensitive").value_or(false);
        const bool in_title = journal_bool(payload, "in_title").value_or(true);
        std::optional<LiteralMatcher> matcher;
        if (find && !find->empty()) matcher.emplace(*find, case_sensitive);
        const bool usable = matcher && matcher->ok();
        for (const auto& item : items) {
            auto it = notes.find(item.note_id);
            if (it == notes.end() || it->second.deleted_at) {
                co_await fail(item, kNoteUnavailable);
                continue;
            }
            if (!usable) {
                co_await fail(item, "查找表达式不合法");
                continue;
            }
            const db::NoteRow& note = it->second;
            const std::string content = note.content.value_or("");
            auto new_content = matcher->replace_all(content, replacement);
            std::string new_title = note.title;
            std::size_t title_hits = 0;
            if (in_title) {
                auto t = matcher->replace_all(note.title, replacement);
                title_hits = t.count;
                if (t.count > 0) new_title = cut_chars(t.text, kJournalTextChars);
            }
            if (new_content.count == 0 && title_hits == 0) {
                co_await ignore(item, "无匹配", note.title);
                continue;
            }
            std::string next = new_content.count > 0 ? std::move(new_content.text) : content;
            // What a note cannot hold is refused, not stored, as the batch
            // replace does.
            if (utf8::char_count(next) > kNoteContentMaxChars) {
                const std::string too_long =
                    "替换后正文超过 " + std::to_string(kNoteContentMaxChars) + " 字上限，未修改";
                co_await fail(item, too_long);
                continue;
            }
            std::optional<std::string> title_opt = new_title, content_opt = next;
            // Forced, as the batch replace keeps it: the journal holds no text.
            co_await save_note_version(state, tx, note, title_opt, content_opt, "edit", true);
            co_await tx.execute("UPDATE notes SET title = ?, content = ?, updated_at = NOW() WHERE id = ?", new_title,
                                next, note.id);
            JournalValues old_v, new_v;
            old_v.title = note.title;
            new_v.title = new_title;
            co_await succeed(item, new_title, old_v, new_v);
        }
    }

    Task<void> other(const BatchOperationItemRow& item) {
        auto it = notes.find(item.note_id);
        if (it == notes.end() || it->second.deleted_at) {
            co_await fail(item, kNoteUnavailable);
            co_return;
        }
        const db::NoteRow& note = it->second;
        const std::string& type = op.op_type;
        JournalValues old_v, new_v;
        if (type == "archive") {
            bool archived = journal_bool(payload, "archived").value_or(false);
            co_await tx.execute("UPDATE notes SET archived_at = IF(?, NOW(), NULL), updated_at = NOW() WHERE id = ?",
                                archived, note.id);
            old_v.archived = note.archived_at.has_value();
            new_v.archived = archived;
        } else if (type == "delete") {
            co_await tx.execute("UPDATE notes SET deleted_at = ?, updated_at = NOW() WHERE id = ?", now, note.id);
            old_v.deleted = false;
            old_v.deleted_at = "";
            new_v.deleted = true;
            new_v.deleted_at = journal_time_text(now);
        } else if (type == "pin") {
            bool pinned = note.is_pinned.value_or(false);
            co_await tx.execute("UPDATE notes SET is_pinned = ?, updated_at = NOW() WHERE id = ?", !pinned, note.id);
            old_v.is_pinned = pinned;
            new_v.is_pinned = !pinned;
        } else if (type == "tag") {
            const std::string old = note.tags.value_or("");
            std::string joined = resumed_tags(old, journal_texts(payload, "add"), journal_texts(payload, "remove"));
            if (joined == old) {
                co_await ignore(item, "标签无变化", note.title);
                co_return;
            }
            co_await tx.execute("UPDATE notes SET tags = ?, updated_at = NOW() WHERE id = ?", joined, note.id);
            old_v.tags = old;
            new_v.tags = joined;
        } else if (type == "folder") {
            std::optional<std::string> folder;
            if (const std::string* f = journal_text(payload, "folder")) folder = *f;
            co_await tx.execute("UPDATE notes SET collect_folder = ?, updated_at = NOW() WHERE id = ?", folder,
                                note.id);
            old_v.collect_folder = note.collect_folder;
            new_v.collect_folder = folder;
        } else if (type == "process") {
            std::string status = journal_bool(payload, "processed").value_or(false) ? "done" : "";
            co_await tx.execute("UPDATE notes SET process_status = ?, updated_at = NOW() WHERE id = ?", status,
                                note.id);
            old_v.process_status = note.process_status;
            new_v.process_status = status;
            if (const std::string* category = journal_text(payload, "category"))
                co_await change_category(note, *category, old_v, new_v);
        } else if (type == "move") {
            if (const std::string* category = journal_text(payload, "category"))
                co_await change_category(note, *category, old_v, new_v);
        } else {
            const std::string unsupported = "不支持的批量字段操作类型：" + type;
            co_await fail(item, unsupported);
            co_return;
        }
        co_await succeed(item, note.title, old_v, new_v);
    }
};

}  // namespace

Task<ResumeOut> resume_batch_operation(Process& state, CallerId caller, BatchOperationId batch) {
    constexpr std::string_view kNotInterrupted = "只有未完成（中断）的批量操作才能继续";
    // Only an entry whose run was cut off is carried on: not one finished,
    // nor one whose run goes on in this process (two runs of one entry would
    // both work out its pending items). Refused before the notes' turns are
    // taken, so that a run going on is not held up for a refusal.
    auto refuse = [&](const BatchOperationRow& op) {
        if (op.status != "running" || batch_is_live(state, batch)) throw conflict(kNotInterrupted);
    };
    refuse(co_await fetch_batch_operation(state.pool, caller, batch));
    // The operation row is locked (after its notes) and its status read
    // under the lock, so two resumes cannot both carry out the pending items.
    auto note_ids = co_await fetch_batch_note_ids(state.pool, batch);
    std::int64_t resumed = 0, failed = 0;
    bool kept = false;
    NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        auto op = co_await fetch_batch_operation(tx, caller, batch, true);
        refuse(op);
        std::vector<BatchOperationItemRow> pending;
        for (auto& item : co_await fetch_batch_items(tx, batch, false))
            if (item.status == "pending") pending.push_back(std::move(item));
        const PyValue payload = parse_json_object_or_empty(op.payload);
        std::vector<NoteId> ids;
        for (const auto& item : pending) ids.push_back(NoteId{item.note_id});
        auto notes = co_await lock_batch_notes(state, tx, ids);
        auto links = co_await fetch_note_category_rows(tx, ids);

        Resume run{state, tx, caller, op, payload, notes, links, now_cst_secs(state.clock)};
        if (op.op_type == "merge") {
            for (const auto& item : pending) co_await run.fail(item, "合并为原子操作，无需也无法续传");
        } else if (op.op_type == "replace") {
            co_await run.replace(pending);
        } else {
            for (const auto& item : pending) co_await run.other(item);
        }
        auto counts = co_await finish_running_batch(tx, batch);
        resumed = run.resumed;
        failed = run.failed;
        kept = counts.kept;
    };
    co_await write_notes(state, caller, std::move(note_ids), body);
    if (!kept) throw not_found(kBatchOperationNotFound);

    // Named: g++ 12 destroys braced temporaries of a co_await twice.
    auto operation = co_await batch_operation_detail(state, caller, batch);
    co_return ResumeOut{batch.value, resumed, failed, std::move(operation)};
}

}  // namespace pagelark::services
