/*
 * Carries batch operations out on locked notes, in groups, and produces the outcome of each note
 * for the journal and the answer. carry_out_batch splits the ids into groups; Carrier::write locks
 * one group, lets the operation's apply change it inside the transaction, settles the journal
 * there, and calls committed once the write has gone through. Operations that need something after
 * the commit hold it in group_ between those two calls. Notes that another connection holds are
 * left out of their group and tried alone at the end; those still not had are recorded as
 * unavailable.
 */
#include "services/batch/batch_apply.hpp"

#include <algorithm>
#include <chrono>
#include <set>
#include <tuple>

#include "core/log.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "process.hpp"
#include "services/batch/batch_actions.hpp"
#include "services/batch/batch_op_table.hpp"
#include "services/batch/batch_running.hpp"
#include "services/batch/batch_text.hpp"
#include "services/batch/batch_values.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_body.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_properties.hpp"
#include "services/notes/note_search.hpp"
#include "services/notes/note_settings.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/note_tags.hpp"
#include "services/notes/note_versions.hpp"
#include "services/notes/word_count.hpp"

namespace pagelark::services {
namespace {

// Limit of the joined tag text, counted in characters with the commas included.
constexpr std::size_t kTagsMaxChars = 255;

db::Params id_params(const std::vector<NoteId>& ids) {
    db::Params out;
    out.reserve(ids.size());
    for (auto id : ids) out.emplace_back(id);
    return out;
}

// The callers here skip their statement when no note is left, because an empty "IN ()" is not
// valid SQL.
std::string in_list(std::size_t n) { return "(" + db::placeholders(n) + ")"; }

// An update of `n` notes by their ids that moves their stamps, by their keys:
// on a table not much larger than the list the database would scan the whole
// index and lock every note on it, another user's and a row held elsewhere
// included.
std::string update_notes(std::string_view set, std::size_t n) {
    // The placeholders in `set` come before the ids, so parameters are bound in that order:
    // "deleted_at = ?" with n = 2 takes the stamp and then two ids. `set` must not be empty, as a
    // comma follows it.
    return "UPDATE notes FORCE INDEX (PRIMARY) SET " + std::string(set) + ", updated_at = NOW() WHERE id IN " +
           in_list(n);
}

// A found note's item, "success" until the operation says otherwise.
BatchItemResult found_item(const db::NoteRow& row) {
    BatchItemResult item;
    item.note_id = row.id;
    item.title = row.title;
    item.status = "success";
    return item;
}

// The live notes among `notes` (their rows as locked); an unavailable item
// for each other one.
std::vector<const db::NoteRow*> live_rows(const LockedNotes& locked, const std::vector<NoteId>& notes,
                                          std::vector<BatchItemResult>& items) {
    // The pointers lead into `locked`, which must outlive them. Unavailable items are pushed
    // before the caller adds its own, so the items do not follow the order asked and are matched
    // by note_id.
    std::vector<const db::NoteRow*> out;
    for (auto note : notes) {
        const db::NoteRow* row = locked.find(note);
        if (!row || row->deleted_at) {
            items.push_back(unavailable_item(note));
            continue;
        }
        out.push_back(row);
    }
    return out;
}

std::vector<NoteId> ids_of(const std::vector<const db::NoteRow*>& rows) {
    std::vector<NoteId> out;
    out.reserve(rows.size());
    for (const auto* row : rows) out.push_back(NoteId{row->id});
    return out;
}

std::string join_tags(const std::vector<std::string>& tags) {
    std::string out;
    std::size_t chars = 0;
    for (const auto& tag : tags) {
        std::size_t n = utf8::char_count(tag);
        std::size_t next = chars + (out.empty() ? 0 : 1) + n;
        // Stops at the first tag that does not fit, so a tag is not cut in half, and shorter ones
        // after it are dropped too. With 250 characters used, a tag of 4 fits (250 + 1 + 4 = 255),
        // while one of 5 would make 256 and ends the list.
        if (next > kTagsMaxChars) break;
        if (!out.empty()) out += ',';
        out += tag;
        chars = next;
    }
    return out;
}

}  // namespace

spdlog::logger& batch_log() { return log::get("pagelark_backend::services::batch"); }

// The default for operations with nothing to do after a commit.
Task<void> BatchApply::committed(Process&, CallerId) { co_return; }

// ---------------------------------------------------------------- replace

ReplaceApply::ReplaceApply(const ReplacePayload& payload)
    : BatchApply(kReplaceGroup), with_(payload.replace_with), in_title_(payload.in_title) {
    // An empty search text, or one the matcher does not accept, leaves matcher_ null instead of
    // throwing. apply then marks each live note as failed, so the request still ends with an
    // outcome for each note.
    if (payload.find.empty()) return;
    auto matcher = std::make_unique<LiteralMatcher>(payload.find, payload.case_sensitive);
    if (matcher->ok()) matcher_ = std::move(matcher);
}

ReplaceApply::~ReplaceApply() = default;

Task<std::vector<BatchItemResult>> ReplaceApply::apply(Process& state, CallerId, db::Transaction& tx,
                                                       const LockedNotes& locked, const std::vector<NoteId>& notes) {
    // A write that failed never reached committed and may have left its notes here; they must not
    // be counted with this group.
    group_.clear();
    std::vector<BatchItemResult> items;
    for (const auto* row : live_rows(locked, notes, items)) {
        BatchItemResult item = found_item(*row);
        if (!matcher_) {
            item.status = "failed";
            item.error = "查找表达式不合法";
            items.push_back(std::move(item));
            continue;
        }
        // A note without content is searched as empty text, so its title can still match.
        const std::string content = row->content.value_or("");
        auto new_content = matcher_->replace_all(content, with_);
        std::string new_title = row->title;
        std::size_t title_count = 0;
        if (in_title_) {
            auto t = matcher_->replace_all(row->title, with_);
            title_count = t.count;
            // The cut applies when the title matched; a title without a match is kept at whatever
            // length it has.
            if (t.count > 0) new_title = cut_chars(t.text, kJournalTextChars);
        }
        // Decided by the number of matches, not by comparing texts: replacing a word with itself
        // still counts as a change and goes on to save a version.
        if (new_content.count == 0 && title_count == 0) {
            item.status = "ignored";
            item.error = "无匹配";
            items.push_back(std::move(item));
            continue;
        }
        std::string next = new_content.count > 0 ? std::move(new_content.text) : content;
        try {
            // The check refuses by throwing. Catching it here turns the refusal into an ignored
            // item; let through, it would end the write for the other notes of the group as well.
            check_ebook_content_edit(*row, next, nullptr);
        } catch (const AppError&) {
            item.status = "ignored";
            item.error = "电子书正文跳过";
            items.push_back(std::move(item));
            continue;
        }
        // What a note cannot hold is refused, not stored.
        if (utf8::char_count(next) > kNoteContentMaxChars) {
            item.status = "failed";
            item.error = "替换后正文超过 " + std::to_string(kNoteContentMaxChars) + " 字上限，未修改";
            items.push_back(std::move(item));
            continue;
        }
        // Whatever the spacing of versions: the journal keeps no text, so the
        // version is where the text before the replace is found again.
        co_await save_note_version(state, tx, *row, new_title, next, "edit", true);
        // The update runs in the transaction that saved the version, so a rollback takes both away
        // and no version is left for a replace that did not happen.
        co_await tx.execute("UPDATE notes SET title = ?, content = ?, updated_at = NOW() WHERE id = ?", new_title, next,
                            row->id);
        item.old_values = to_py(TitleValues{.title = row->title});
        item.new_values = to_py(TitleValues{.title = new_title});
        item.title = std::move(new_title);
        // `next` is moved away here, after the update has used it; committed needs the text for
        // the word count and the rooms. The count joins both places: three matches in the content
        // and one in the title give 4.
        group_.push_back({NoteId{row->id}, std::move(next), new_content.count + title_count});
        items.push_back(std::move(item));
    }
    co_return items;
}

// Runs after the commit, so that open rooms are not sent text that a rollback would have undone.
// group_ holds one write's notes, while matches_ and changed_ gather them across the groups of the
// batch.
Task<void> ReplaceApply::committed(Process& state, CallerId caller) {
    for (auto& r : group_) {
        co_await update_note_word_count(state, r.content, caller, r.note);
        push_saved_note_to_rooms(*state.collab_hub, r.note, r.content);
        matches_.insert_or_assign(r.note.value, r.count);
        changed_.push_back(r.note);
    }
    group_.clear();
}

// ---------------------------------------------------------------- tag

TagApply::TagApply(const TagPayload& payload) : BatchApply(kTagGroup), add_(payload.add) {
    // Removal ignores case because both sides are lowered before they are compared; the tags to
    // add keep their spelling.
    for (const auto& t : payload.remove) removal_.insert(unicode_lower(t));
}

Task<std::vector<BatchItemResult>> TagApply::apply(Process&, CallerId, db::Transaction& tx, const LockedNotes& locked,
                                                   const std::vector<NoteId>& notes) {
    std::vector<BatchItemResult> items;
    for (const auto* row : live_rows(locked, notes, items)) {
        BatchItemResult item = found_item(*row);
        const std::string old = row->tags.value_or("");
        std::vector<std::string> tags;
        std::unordered_set<std::string> present;
        // Removal comes before adding, and the tags that stay keep their order and spelling. From
        // "A,b", removing "a" and adding "c" and "B" gives "b,c": "A" goes, "c" is appended, and
        // "B" is skipped because "b" is present. A tag both removed and added therefore moves to
        // the end.
        for (auto& t : parse_tag_list(old)) {
            auto key = unicode_lower(t);
            if (removal_.contains(key)) continue;
            present.insert(std::move(key));
            tags.push_back(std::move(t));
        }
        for (const auto& t : add_)
            if (present.insert(unicode_lower(t)).second) tags.push_back(t);
        std::string joined = join_tags(tags);
        // Compared as joined text, with no tags (NULL) read as the empty text, so removing from an
        // untagged note is ignored. Tags dropped by the length limit can also make the two equal.
        if (joined == old) {
            item.status = "ignored";
            item.error = "标签无变化";
        } else {
            // One statement for each note, unlike the group updates below, because each note ends
            // with its own tag text.
            co_await tx.execute("UPDATE notes SET tags = ?, updated_at = NOW() WHERE id = ?", joined, row->id);
            item.old_values = to_py(TagsValues{.tags = old});
            item.new_values = to_py(TagsValues{.tags = std::move(joined)});
        }
        items.push_back(std::move(item));
    }
    co_return items;
}

// ---------------------------------------------------------------- archive, delete, pin, move

Task<std::vector<BatchItemResult>> ArchiveApply::apply(Process&, CallerId, db::Transaction& tx,
                                                       const LockedNotes& locked, const std::vector<NoteId>& notes) {
    std::vector<BatchItemResult> items;
    auto rows = live_rows(locked, notes, items);
    for (const auto* row : rows) {
        BatchItemResult item = found_item(*row);
        // The old state comes from the locked row, before the update. A note already in the wanted
        // state still counts as success, and its stamps are renewed with the others.
        item.old_values = to_py(ArchivedValues{.archived = row->archived_at.has_value()});
        item.new_values = to_py(ArchivedValues{.archived = archived_});
        items.push_back(std::move(item));
    }
    // One statement for the whole group; with no live note it is skipped, since the id list would
    // be empty.
    if (!rows.empty())
        co_await tx.execute(update_notes(archived_ ? "archived_at = NOW()" : "archived_at = NULL", rows.size()),
                            id_params(ids_of(rows)));
    co_return items;
}

Task<std::vector<BatchItemResult>> DeleteApply::apply(Process&, CallerId, db::Transaction& tx,
                                                      const LockedNotes& locked, const std::vector<NoteId>& notes) {
    std::vector<BatchItemResult> items;
    auto rows = live_rows(locked, notes, items);
    const std::string stamp_text = journal_time_text(stamp_);
    for (const auto* row : rows) {
        BatchItemResult item = found_item(*row);
        // The old state can be written as a constant because live_rows has already turned trashed
        // notes into unavailable items.
        item.old_values = to_py(DeletedValues{.deleted = false, .deleted_at = ""});
        item.new_values = to_py(DeletedValues{.deleted = true, .deleted_at = stamp_text});
        items.push_back(std::move(item));
    }
    // Assigned, not appended, so notes of an earlier write that failed are replaced. The list also
    // gives the update its ids.
    group_ = ids_of(rows);
    if (!rows.empty())
        co_await tx.execute(update_notes("deleted_at = ?", rows.size()), stamp_, id_params(group_));
    co_return items;
}

Task<void> DeleteApply::committed(Process& state, CallerId) {
    // Done after the commit: if the write were rolled back, the notes would still be live and
    // their rooms still needed.
    for (auto note : group_) forget_note_rooms(*state.collab_hub, note);
    group_.clear();
    co_return;
}

Task<std::vector<BatchItemResult>> PinApply::apply(Process&, CallerId, db::Transaction& tx, const LockedNotes& locked,
                                                   const std::vector<NoteId>& notes) {
    std::vector<BatchItemResult> items;
    auto rows = live_rows(locked, notes, items);
    for (const auto* row : rows) {
        BatchItemResult item = found_item(*row);
        // The journal works out the flipped value here while the update flips it in SQL; the two
        // agree because the row is locked between the read and the write. A NULL counts as not
        // pinned on both sides: value_or gives false, and IF(NULL = 1, 0, 1) gives 1.
        const bool pinned = row->is_pinned.value_or(false);
        item.old_values = to_py(PinnedValues{.is_pinned = pinned});
        item.new_values = to_py(PinnedValues{.is_pinned = !pinned});
        items.push_back(std::move(item));
    }
    if (!rows.empty())
        co_await tx.execute(update_notes("is_pinned = IF(is_pinned = 1, 0, 1)", rows.size()),
                            id_params(ids_of(rows)));
    co_return items;
}

Task<std::vector<BatchItemResult>> MoveApply::apply(Process&, CallerId, db::Transaction& tx, const LockedNotes& locked,
                                                    const std::vector<NoteId>& notes) {
    std::vector<BatchItemResult> items;
    auto rows = live_rows(locked, notes, items);
    if (rows.empty()) co_return items;
    const auto found = ids_of(rows);
    // The items made here keep the status "success" although no row is written, so such notes
    // count among the changed ones.
    if (!category_) {
        // Nothing to move them to: each is journalled with nothing changed.
        for (const auto* row : rows) {
            BatchItemResult item = found_item(*row);
            item.old_values = PyValue(PyValue::Object{});
            item.new_values = PyValue(PyValue::Object{});
            items.push_back(std::move(item));
        }
        co_return items;
    }
    const auto& [category_id, name] = *category_;
    // Read before the notes are linked to the new category, since old_values needs the names they
    // had until now.
    auto before = co_await load_note_categories_map(tx, found);
    for (const auto* row : rows) {
        BatchItemResult item = found_item(*row);
        CategoryValues old_values{.categories = {}, .category = row->category};
        // A note without links has no entry in the map and is journalled with an empty list. The
        // note's own category text is recorded beside the linked names, as the two are stored
        // apart.
        if (auto c = before.find(row->id); c != before.end())
            for (const auto& ref : c->second) old_values.categories.push_back(ref.name);
        item.old_values = to_py(old_values);
        item.new_values = to_py(CategoryValues{.categories = {name}, .category = name});
        items.push_back(std::move(item));
    }
    const std::vector<std::int64_t> target{category_id};
    co_await link_notes_to_categories(tx, found, target);
    // The category text on the note is written in the same transaction as the links, so that both
    // name the same category.
    co_await tx.execute(update_notes("category = ?", found.size()), name, id_params(found));
    co_return items;
}

// ---------------------------------------------------------------- folder, process

Task<std::vector<BatchItemResult>> CollectionApply::apply(Process&, CallerId caller, db::Transaction& tx,
                                                          const LockedNotes& locked, const std::vector<NoteId>& notes) {
    // One of three changes follows: setting a folder, setting the process status alone, or setting
    // the status together with a category. Clearing first drops the stamps of a write that did not
    // reach committed.
    group_.clear();
    std::vector<BatchItemResult> items;
    std::vector<const db::NoteRow*> rows;
    for (const auto* row : live_rows(locked, notes, items)) {
        // Only collected notes go into the collection box's folders.
        if (folder_op_ && collected_only_ && row->origin.empty())
            items.push_back(unavailable_item(NoteId{row->id}));
        else
            rows.push_back(row);
    }
    if (rows.empty()) co_return items;
    const auto changed = ids_of(rows);
    // Taking the processed mark away stores an empty text, not NULL.
    const std::string new_status = processed_ ? "done" : "";
    if (folder_op_) {
        for (const auto* row : rows) {
            BatchItemResult item = found_item(*row);
            const auto& old = row->collect_folder;
            // An empty folder name is journalled as none, the same as NULL, so the old value has a
            // single form for "in no folder".
            item.old_values =
                to_py(FolderValues{.collect_folder = old && !old->empty() ? old : std::optional<std::string>()});
            item.new_values = to_py(FolderValues{.collect_folder = folder_});
            items.push_back(std::move(item));
        }
        co_await tx.execute(update_notes("collect_folder = ?", changed.size()), folder_, id_params(changed));
    } else if (!category_) {
        for (const auto* row : rows) {
            BatchItemResult item = found_item(*row);
            // No category keys: the notes keep theirs.
            item.old_values = to_py(ProcessValues{
                .categories = std::nullopt, .category = std::nullopt, .process_status = row->process_status});
            item.new_values = to_py(
                ProcessValues{.categories = std::nullopt, .category = std::nullopt, .process_status = new_status});
            items.push_back(std::move(item));
        }
        co_await tx.execute(update_notes("process_status = ?", changed.size()), new_status, id_params(changed));
    } else {
        // Found or made inside this transaction, so a category created here disappears again if
        // the group's write is rolled back.
        auto category = co_await ensure_category_named(tx, caller, *category_);
        db::Params params{caller};
        for (auto id : changed) params.emplace_back(id);
        using Link = std::tuple<std::int64_t, std::string>;
        // The former names are read before the links change. The join keeps to the caller's
        // categories, and the order by category id gives the journalled lists a fixed order. The
        // caller is bound first, then the note ids.
        auto links = co_await tx.fetch_all<Link>(
            "SELECT nc.note_id, c.name FROM note_categories nc JOIN categories c ON c.id = nc.category_id WHERE "
            "c.user_id = ? AND nc.note_id IN " +
                in_list(changed.size()) + " ORDER BY nc.category_id",
            std::move(params));
        std::map<std::int64_t, std::vector<std::string>> former;
        for (auto& [note_id, name] : links) former[note_id].push_back(std::move(name));
        for (const auto* row : rows) {
            BatchItemResult item = found_item(*row);
            // For a note without links, operator[] makes an empty list. That differs from the
            // nullopt of the branch above: an empty list says the note had no categories, while
            // nullopt says categories were not touched.
            item.old_values = to_py(ProcessValues{.categories = former[row->id],
                                                  .category = std::optional<std::string>(row->category),
                                                  .process_status = row->process_status});
            item.new_values =
                to_py(ProcessValues{.categories = std::vector<std::string>{category.second},
                                    .category = std::optional<std::string>(category.second),
                                    .process_status = new_status});
            items.push_back(std::move(item));
        }
        const std::vector<std::int64_t> target{category.first};
        co_await link_notes_to_categories(tx, changed, target);
        // Three kinds of parameters in the order of the statement: the status, the category name,
        // then the ids.
        co_await tx.execute(update_notes("process_status = ?, category = ?", changed.size()), new_status,
                            category.second, id_params(changed));
    }
    // The stamps answered are the ones this write set, read before it commits.
    using Stamp = std::tuple<std::int64_t, db::OptTime>;
    for (auto& [id, at] : co_await tx.fetch_all<Stamp>(
             "SELECT id, updated_at FROM notes WHERE id IN " + in_list(changed.size()) + " ORDER BY id",
             id_params(changed)))
        group_.emplace_back(id, at);
    co_return items;
}

Task<void> CollectionApply::committed(Process&, CallerId) {
    // Stamps move over after the commit, so a failed write leaves none in the answer. Sorting is
    // done again each time because groups follow the order asked, and notes tried again alone come
    // last.
    stamps_.insert(stamps_.end(), group_.begin(), group_.end());
    std::sort(stamps_.begin(), stamps_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    group_.clear();
    co_return;
}

// ---------------------------------------------------------------- refused

Task<std::vector<BatchItemResult>> RefusedApply::apply(Process&, CallerId, db::Transaction&, const LockedNotes& locked,
                                                       const std::vector<NoteId>& notes) {
    std::vector<BatchItemResult> items;
    for (auto note : notes) {
        const db::NoteRow* row = locked.find(note);
        // With whatever_the_note_ set, missing and trashed notes get the refusal message too;
        // otherwise they are reported as unavailable and the message goes to live notes alone.
        if (!whatever_the_note_ && (!row || row->deleted_at)) {
            items.push_back(unavailable_item(note));
            continue;
        }
        // Filled by hand instead of through found_item, because the row can be null here; the item
        // thus carries no title.
        BatchItemResult item;
        item.note_id = note.value;
        item.status = "failed";
        item.error = message_;
        items.push_back(std::move(item));
    }
    co_return items;
}

// ---------------------------------------------------------------- resumed

Task<std::unique_ptr<BatchApply>> resumed_apply(Process& state, CallerId caller, BatchOperationId batch,
                                                std::string_view op_type, const std::optional<std::string>& payload) {
    // The operation type selects the rules, and their resume builds the apply object from the
    // stored payload and the batch's id.
    const ResumeFrom from{state, caller, batch, op_type, payload};
    co_return co_await batch_op_rules(op_type).resume(from);
}

// ---------------------------------------------------------------- carrying out

namespace {

// The distinct ids in the order asked, in groups of at most `size`.
std::vector<std::vector<NoteId>> run_groups(const std::vector<NoteId>& ids, std::size_t size) {
    // Ids 5, 3, 5, 8 with a size of 2 give {5, 3} and {8}: the second 5 is dropped, so a note is
    // not changed twice by one batch. No ids give no groups.
    std::vector<std::vector<NoteId>> out;
    std::set<std::int64_t> seen;
    for (auto note : ids) {
        if (!seen.insert(note.value).second) continue;
        if (out.empty() || out.back().size() == size) out.emplace_back();
        out.back().push_back(note);
    }
    return out;
}

bool listed(const std::vector<NoteId>& ids, NoteId note) {
    return std::find(ids.begin(), ids.end(), note) != ids.end();
}

// What the writes of one batch share. The references must outlive it; `out` gathers outcomes by
// note id, so a later outcome of a note replaces its earlier one.
struct Carrier {
    Process& state;
    CallerId caller;
    SteppedBatch& run;
    BatchApply& apply;
    BatchCarried out;

    // One write of `notes`: a group (the batch's only one when `only`), or
    // with `alone_until` one note left out before, tried again by itself.
    Task<NotesLeftOut> write(const std::vector<NoteId>& notes, bool only,
                             std::optional<std::chrono::steady_clock::time_point> alone_until) {
        // Declared outside the body so that the outcomes survive the transaction; they reach `out`
        // after the commit. The body assigns them as a whole, so nothing from an earlier run of it
        // would remain.
        std::vector<BatchItemResult> outcomes;
        NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes& locked) -> Task<void> {
            const NotesLeftOut& left = locked.left_out();
            std::vector<NoteId> had;
            bool found = false;
            for (auto note : notes) {
                // Leaves `had` with the notes this write can decide on, including those that turn
                // out missing or trashed. Notes left out get no outcome here: the held ones are
                // tried again, the others are refused by carry_out_batch.
                if (listed(left.turns, note) || listed(left.held, note)) continue;
                had.push_back(note);
                if (const auto* row = locked.find(note); row && !row->deleted_at) found = true;
            }
            // A write that met no live note asks for no entry, unless notes were left out, which
            // may still be changed later or must be recorded as failed, or the operation journals
            // such notes anyway.
            const bool write_entry = found || !left.empty() || apply.journals_unfound();
            // The batch's only write: its entry is written as it ends.
            const bool whole = only && left.held.empty();
            // The order matters: the group is opened in the journal, apply works on the notes that
            // open_group returned, and settle records what came of them. All three use the same
            // transaction, so notes and journal commit or roll back together.
            auto open = co_await run.open_group(tx, had, write_entry, whole);
            outcomes = co_await apply.apply(state, caller, tx, locked, open);
            co_await run.settle(tx, outcomes);
            // Held notes rule this out, as their second try would come after the entry had ended.
            // Notes that did not get their turn have no second try, so they are recorded before
            // the entry is finished.
            if (whole) {
                for (auto note : left.turns) run.keep(unavailable_item(note));
                co_await run.finish_on(tx);
            }
        };
        NotesLeftOut left;
        // A note tried alone keeps to the deadline it was given, shared with the other retries,
        // while each group starts a wait of its own.
        if (alone_until)
            left = co_await write_note_leaving_out(state, caller, notes.front(), body, *alone_until,
                                                   apply.reads_content());
        else
            left = co_await write_notes_leaving_out(
                state, caller, notes, body,
                std::chrono::steady_clock::now() + std::chrono::seconds(state.config.notes->note_write_wait_secs),
                apply.reads_content());
        // Reached when the write returned without throwing, so neither the run nor the operation
        // treats a rolled-back group as done.
        run.group_committed();
        co_await apply.committed(state, caller);
        for (auto& outcome : outcomes) out.outcomes.insert_or_assign(outcome.note_id, std::move(outcome));
        co_return left;
    }
};

std::string some_ids(const std::vector<NoteId>& notes) {
    std::string out;
    // Keeps the log line short: twelve notes print the first ten ids and then an ellipsis.
    for (std::size_t i = 0; i < notes.size() && i < 10; ++i) out += (i ? ", " : "") + std::to_string(notes[i].value);
    if (notes.size() > 10) out += ", …";
    return out;
}

}  // namespace

std::vector<NoteId> succeeded_notes(const BatchCarried& carried) {
    std::vector<NoteId> out;
    // Ignored and failed notes are passed over, so a replace without a match does not count as a
    // change.
    for (const auto& [note, outcome] : carried.outcomes)
        if (outcome.status == "success") out.push_back(NoteId{note});
    return out;
}

Task<BatchCarried> carry_out_batch(Process& state, CallerId caller, SteppedBatch& run, BatchApply& apply,
                                   const std::vector<NoteId>& ids) {
    Carrier c{state, caller, run, apply, {}};
    const auto groups = run_groups(ids, apply.group_size());
    const std::uint64_t bound = state.config.notes->note_write_wait_secs;
    std::vector<NoteId> held, refused;
    try {
        for (const auto& group : groups) {
            // With a single group, its write may also finish the journal entry, which saves a
            // further one. Held notes are put aside for a second try; those that did not get their
            // turn are refused at once.
            auto left = co_await c.write(group, groups.size() == 1, std::nullopt);
            held.insert(held.end(), left.held.begin(), left.held.end());
            refused.insert(refused.end(), left.turns.begin(), left.turns.end());
        }
        // The rows another connection held are waited for now, each note
        // alone and all of them within one write wait, so that neither their
        // groups nor the rest of the batch waited for them.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
        for (auto note : held) {
            // Named: g++ 12 cannot keep a braced list across a co_await.
            const std::vector<NoteId> alone{note};
            auto left = co_await c.write(alone, false, until);
            // In the second try the reason no longer matters: a note left out again, held or
            // waiting for its turn, is refused.
            if (!left.empty()) refused.push_back(note);
        }
    } catch (const BatchTakenOver&) {
        // Another run has the batch now, so this one stops without recording refusals or finishing
        // the entry. The answer carries the outcomes of the groups committed so far.
        c.out.taken_over = true;
        c.out.operation = run.id().value;
        co_return std::move(c.out);
    }
    for (auto note : refused) {
        // Each refusal goes to the journal through run.keep and to the answer through `outcomes`;
        // it must be there before finish is called below.
        auto item = unavailable_item(note);
        run.keep(item);
        c.out.outcomes.insert_or_assign(note.value, std::move(item));
    }
    if (!refused.empty())
        batch_log().warn("batch operation {}: {} of its notes counted failed, not had within the {} s a write may "
                         "wait (a row held by another connection, or writes of the note queued ahead): {}",
                         run.id().value, refused.size(), bound, some_ids(refused));
    // Called also when there were no groups, or when the single write has already finished the
    // entry on its own transaction.
    c.out.operation = co_await run.finish(state);
    co_return std::move(c.out);
}

Task<BatchCarried> run_batch_entry(Process& state, CallerId caller, BatchEntry entry, BatchApply& apply,
                                   const std::vector<NoteId>& ids, BatchBegin begin) {
    // With own_write the entry is begun and awaited before a note is touched. Otherwise
    // begin_in_first_group is not awaited, and the entry is left to the first group's write, so
    // both commit together.
    if (begin == BatchBegin::own_write) {
        auto run = co_await SteppedBatch::begin(state, caller, std::move(entry), ids);
        co_return co_await carry_out_batch(state, caller, run, apply, ids);
    }
    auto run = SteppedBatch::begin_in_first_group(state, caller, std::move(entry), ids,
                                                  begin == BatchBegin::first_group_last_of_repeats);
    // Awaited here rather than passed on, because carry_out_batch takes `run` by reference and it
    // lives in this coroutine's frame.
    co_return co_await carry_out_batch(state, caller, run, apply, ids);
}

}  // namespace pagelark::services
