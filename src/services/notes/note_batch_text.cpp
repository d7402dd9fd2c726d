#include "services/notes/note_batch_text.hpp"

#include <unordered_map>
#include <unordered_set>

#include <boost/json/object.hpp>

#include "core/record.hpp"
#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_running.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_batch.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_properties.hpp"
#include "services/notes/note_save.hpp"
#include "services/notes/note_search.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/note_tags.hpp"
#include "services/notes/note_versions.hpp"
#include "services/notes/word_count.hpp"

namespace pagelark::services {
namespace {


// What the journal keeps of a note before and after, and of the request.
struct TitleValues {
    std::string title;
};
PAGELARK_RECORD(TitleValues, title)

struct TagsValues {
    std::string tags;
};
PAGELARK_RECORD(TagsValues, tags)

struct ReplacePayload {
    bool case_sensitive = false;
    std::string find;
    bool in_title = true;
    std::string replace_with;
};
PAGELARK_RECORD(ReplacePayload, case_sensitive, find, in_title, replace_with)

struct TagPayload {
    std::vector<std::string> add;
    std::vector<std::string> remove;
};
PAGELARK_RECORD(TagPayload, add, remove)

// One note of a find and replace, worked out from its row as locked in the
// write's turn and written on that write's transaction: the item tells what
// came of it, and on success `next_content` and `count` what was written.
Task<void> replace_in_note(Process& state, db::Transaction& tx, const db::NoteRow* row, NoteId note,
                           const LiteralMatcher& matcher, const BatchReplaceIn& in, BatchItemResult& item,
                           std::string& next_content, std::size_t& count) {
    if (!row || row->deleted_at) {
        item = unavailable_item(note);
        co_return;
    }
    item.note_id = note.value;
    item.title = row->title;
    const std::string content = row->content.value_or("");
    auto new_content = matcher.replace_all(content, in.replace_with);
    std::string new_title = row->title;
    std::size_t title_count = 0;
    if (in.in_title) {
        auto t = matcher.replace_all(row->title, in.replace_with);
        title_count = t.count;
        if (t.count > 0) new_title = cut_chars(t.text, 200);
    }
    if (new_content.count == 0 && title_count == 0) {
        item.status = "ignored";
        item.error = "无匹配";
        co_return;
    }
    next_content = new_content.count > 0 ? std::move(new_content.text) : content;
    try {
        check_ebook_content_edit(*row, next_content, nullptr);
    } catch (const AppError&) {
        item.status = "ignored";
        item.error = "电子书正文跳过";
        co_return;
    }
    // What a note cannot hold is refused, not stored.
    if (utf8::char_count(next_content) > kNoteContentMaxChars) {
        item.status = "failed";
        item.error = "替换后正文超过 " + std::to_string(kNoteContentMaxChars) + " 字上限，未修改";
        co_return;
    }
    // Whatever the spacing of versions: the journal keeps no text, so the
    // version is where the text before the replace is found again.
    co_await save_note_version(state, tx, *row, new_title, next_content, "edit", true);
    co_await tx.execute("UPDATE notes SET title = ?, content = ?, updated_at = NOW() WHERE id = ?", new_title,
                        next_content, note);
    count = new_content.count + title_count;
    item.status = "success";
    item.old_values = to_py(TitleValues{row->title});
    item.new_values = to_py(TitleValues{new_title});
    item.title = std::move(new_title);
}

// A stepped run writes its notes a group at a time, each group in one write
// with its journal items: a few statements and a commit shared by the group,
// and a save of one of them waits at most for the group's write. A replace
// holds its group's texts, so its groups are smaller.
constexpr std::size_t kTagGroup = 25;
constexpr std::size_t kReplaceGroup = 8;

// The distinct ids in the order asked, in groups of at most `size`.
std::vector<std::vector<NoteId>> run_groups(const std::vector<NoteId>& ids, std::size_t size) {
    std::vector<std::vector<NoteId>> out;
    std::unordered_set<std::int64_t> seen;
    for (auto note : ids) {
        if (!seen.insert(note.value).second) continue;
        if (out.empty() || out.back().size() == size) out.emplace_back();
        out.back().push_back(note);
    }
    return out;
}

// One group of a stepped run written in its turns; false when the run was
// resumed from elsewhere, so the rest is not this run's.
Task<bool> write_group_of_run(Process& state, CallerId caller, const std::vector<NoteId>& group,
                              const NoteWriteBody& write) {
    try {
        co_await write_notes(state, caller, group, write);
    } catch (const BatchTakenOver&) {
        co_return false;
    }
    co_return true;
}

Task<BatchReplaceOut> replace_answer(Process& state, std::optional<std::int64_t> op, std::int64_t replaced,
                                     const std::vector<NoteId>& changed) {
    if (changed.empty()) co_return BatchReplaceOut{};
    auto updated = co_await reread_notes(state, changed);
    // Co-editors learn of the new text as after a save.
    for (const auto& note : updated)
        broadcast_note_event(*state.collab_hub, NoteId{note.id}, note_updated_event(note.updated_at.value_or("")));
    co_return BatchReplaceOut{op, replaced, std::move(updated)};
}

std::string_view strip_leading_hashes(std::string_view s) {
    while (!s.empty() && s.front() == '#') s.remove_prefix(1);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- matcher

LiteralMatcher::LiteralMatcher(std::string_view find, bool case_sensitive)
    : re_(Regex::compile(find, {.literal = true, .caseless = !case_sensitive})) {}

LiteralMatcher::~LiteralMatcher() = default;

LiteralReplace LiteralMatcher::replace_all(std::string_view text, std::string_view with) const {
    LiteralReplace out;
    std::size_t copied = 0;
    // A text that is not UTF-8 is left as it is.
    if (re_ && utf8::is_valid(text)) {
        re_->each(text, [&](const Regex::Match& m) {
            out.text.append(text.substr(copied, m.start() - copied));
            out.text.append(with);
            copied = m.end();
            ++out.count;
            return true;
        });
    }
    out.text.append(text.substr(copied));
    return out;
}

// ---------------------------------------------------------------- replace

Task<BatchReplaceOut> batch_replace_notes(Process& state, CallerId caller, BatchReplaceIn in) {
    if (in.find.empty() || in.note_ids.empty()) co_return BatchReplaceOut{};
    auto ids = cap_batch_ids(ids_from<NoteId>(in.note_ids));
    LiteralMatcher matcher(in.find, in.case_sensitive);
    if (!matcher.ok()) throw bad_request("无效的查找表达式");

    const std::string summary = "查找替换「" + in.find + "」→「" + in.replace_with + "」";
    const PyValue payload = to_py(ReplacePayload{in.case_sensitive, in.find, in.in_title, in.replace_with});
    // Each group of notes commits with its journal items.
    auto run = co_await SteppedBatch::begin(state, caller, "replace", summary, sorted_json_text(payload), ids);

    std::vector<NoteId> changed;
    // Matches written by note; an id asked twice is written once and counted
    // and journalled twice.
    std::unordered_map<std::int64_t, std::size_t> written;
    bool taken_over = false;
    struct Replaced {
        NoteId note;
        std::string content;
        std::size_t count = 0;
    };
    for (const auto& group : run_groups(ids, kReplaceGroup)) {
        // Everything below is worked out from the notes as locked in this
        // write's turn, so a save queued ahead of it is kept.
        std::vector<BatchItemResult> items;
        std::vector<Replaced> done;
        NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
            items.clear();
            done.clear();
            for (auto note : group) {
                BatchItemResult item;
                Replaced r{note, {}, 0};
                co_await replace_in_note(state, tx, notes.find(note), note, matcher, in, item, r.content, r.count);
                if (item.status == "success") done.push_back(std::move(r));
                items.push_back(std::move(item));
            }
            co_await run.settle(tx, items);
        };
        if (!co_await write_group_of_run(state, caller, group, write)) {
            taken_over = true;
            break;
        }
        for (auto& r : done) {
            co_await update_note_word_count(state, r.content, caller, r.note);
            push_saved_note_to_rooms(*state.collab_hub, r.note, r.content);
            written.emplace(r.note.value, r.count);
            changed.push_back(r.note);
        }
    }
    std::int64_t replaced = 0;
    for (auto note : ids)
        if (auto it = written.find(note.value); it != written.end()) replaced += static_cast<std::int64_t>(it->second);
    std::optional<std::int64_t> op = run.id().value;
    if (!taken_over) op = co_await run.finish(state);
    co_return co_await replace_answer(state, op, replaced, changed);
}

// ---------------------------------------------------------------- tag

std::vector<std::string> normalize_tag_inputs(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    std::unordered_set<std::string> keys;
    for (const auto& text : texts) {
        for (const auto& piece : parse_tag_list(text)) {
            std::string_view tag = strip_leading_hashes(piece);
            if (tag.empty() || utf8::char_count(tag) > 50) continue;
            if (!keys.insert(unicode_lower(tag)).second) continue;
            out.emplace_back(tag);
        }
    }
    return out;
}

namespace {

std::string join_tags(const std::vector<std::string>& tags) {
    std::string out;
    std::size_t chars = 0;
    for (const auto& tag : tags) {
        std::size_t n = utf8::char_count(tag);
        std::size_t next = chars + (out.empty() ? 0 : 1) + n;
        if (next > 255) break;
        if (!out.empty()) out += ',';
        out += tag;
        chars = next;
    }
    return out;
}

// What tagging does to one note, from its row as locked in the write's turn;
// on success `joined` holds the tags to write.
BatchItemResult tag_outcome(const db::NoteRow* row, NoteId note, const std::unordered_set<std::string>& removal,
                            const std::vector<std::string>& to_add, std::string& joined) {
    if (!row || row->deleted_at) return unavailable_item(note);
    BatchItemResult item;
    item.note_id = note.value;
    item.title = row->title;
    const std::string old = row->tags.value_or("");
    std::vector<std::string> tags;
    std::unordered_set<std::string> present;
    for (auto& t : parse_tag_list(old)) {
        auto key = unicode_lower(t);
        if (removal.contains(key)) continue;
        present.insert(std::move(key));
        tags.push_back(std::move(t));
    }
    for (const auto& t : to_add) {
        if (present.insert(unicode_lower(t)).second) tags.push_back(t);
    }
    joined = join_tags(tags);
    if (joined == old) {
        item.status = "ignored";
        item.error = "标签无变化";
        return item;
    }
    item.status = "success";
    item.old_values = to_py(TagsValues{old});
    item.new_values = to_py(TagsValues{joined});
    return item;
}

}  // namespace

Task<BatchNotesOut> batch_tag_notes(Process& state, CallerId caller, BatchTagIn in) {
    auto to_add = normalize_tag_inputs(in.add);
    auto to_remove = normalize_tag_inputs(in.remove);
    if (in.note_ids.empty() || (to_add.empty() && to_remove.empty())) co_return BatchNotesOut{};
    auto ids = cap_batch_ids(ids_from<NoteId>(in.note_ids));
    std::unordered_set<std::string> removal;
    for (const auto& t : to_remove) removal.insert(unicode_lower(t));

    const std::string summary = "批量编辑 " + std::to_string(ids.size()) + " 篇笔记标签";
    const PyValue payload = to_py(TagPayload{to_add, to_remove});
    // Each group of notes commits with its journal items.
    auto run = co_await SteppedBatch::begin(state, caller, "tag", summary, sorted_json_text(payload), ids);

    std::vector<NoteId> rewritten;
    bool taken_over = false;
    // An id asked twice is written once, journalled twice.
    for (const auto& group : run_groups(ids, kTagGroup)) {
        // The tags are worked out from the notes as locked in this write's turn.
        std::vector<BatchItemResult> items;
        std::vector<NoteId> done;
        NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
            items.clear();
            done.clear();
            for (auto note : group) {
                std::string joined;
                auto item = tag_outcome(notes.find(note), note, removal, to_add, joined);
                if (item.status == "success") {
                    co_await tx.execute("UPDATE notes SET tags = ?, updated_at = NOW() WHERE id = ?", joined, note);
                    done.push_back(note);
                }
                items.push_back(std::move(item));
            }
            co_await run.settle(tx, items);
        };
        if (!co_await write_group_of_run(state, caller, group, write)) {
            taken_over = true;
            break;
        }
        rewritten.insert(rewritten.end(), done.begin(), done.end());
    }
    std::optional<std::int64_t> op = run.id().value;
    if (!taken_over) op = co_await run.finish(state);
    if (rewritten.empty()) co_return BatchNotesOut{};
    auto notes = co_await reread_notes(state, rewritten);
    co_return BatchNotesOut{std::move(notes), op};
}

}  // namespace pagelark::services
