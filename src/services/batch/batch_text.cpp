/*
 * Find and replace and tag changes across notes: both entry points clean their input, describe the
 * work in a payload and hand it to the shared batch runner. A replace builds its apply object
 * first, since the same object is asked after the run for the matches and the notes it changed. A
 * tag batch reads its successes from what the runner returns. Either way the answer is made of
 * notes read again after the run, and a request that changes nothing gets the default, empty
 * answer. LiteralMatcher does the text substitution on its own and knows nothing of notes.
 */
#include "services/batch/batch_text.hpp"

#include <unordered_set>

#include <boost/json/object.hpp>

#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/batch/batch_actions.hpp"
#include "services/batch/batch_apply.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_op_table.hpp"
#include "services/batch/batch_running.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_save.hpp"
#include "services/notes/note_search.hpp"
#include "services/notes/note_tags.hpp"

namespace pagelark::services {
namespace {

// Takes the changed notes by id and reads them again, so that the answer and the events to
// co-editors carry the stored `updated_at` instead of a guess made during the run.
Task<BatchReplaceOut> replace_answer(Process& state, std::optional<std::int64_t> op, std::int64_t replaced,
                                     const std::vector<NoteId>& changed) {
    // With nothing changed the answer is the default one: no operation id and a count of 0,
    // whatever `op` and `replaced` hold.
    if (changed.empty()) co_return BatchReplaceOut{};
    auto updated = co_await reread_notes(state, changed);
    // Co-editors learn of the new text as after a save.
    for (const auto& note : updated)
        broadcast_note_event(*state.collab_hub, NoteId{note.id}, note_updated_event(note.updated_at.value_or("")));
    co_return BatchReplaceOut{op, replaced, std::move(updated)};
}

// Returns a view into the caller's text, which must outlive it: "##a" gives "a", and a text of
// hashes alone gives the empty view.
std::string_view strip_leading_hashes(std::string_view s) {
    while (!s.empty() && s.front() == '#') s.remove_prefix(1);
    return s;
}

}  // namespace

// ---------------------------------------------------------------- matcher

LiteralMatcher::LiteralMatcher(std::string_view find, bool case_sensitive)
    : re_(Regex::compile(find, {.literal = true, .caseless = !case_sensitive})) {}

// Defined here because the header only forward-declares Regex, and unique_ptr needs the complete
// type to delete it.
LiteralMatcher::~LiteralMatcher() = default;

// Copies the text between matches and puts `with` in place of each match. With "-" replaced by
// "+", "a-b" gives "a" and "+" at the match, then the tail "b": "a+b", count 1.
LiteralReplace LiteralMatcher::replace_all(std::string_view text, std::string_view with) const {
    LiteralReplace out;
    // Offset in `text` up to which the output is complete; it moves to the end of each match.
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
    // The rest after the last match. Without a match, or without a usable matcher, `copied` is
    // still 0 and this copies the whole text.
    out.text.append(text.substr(copied));
    return out;
}

// ---------------------------------------------------------------- replace

// A stepped run writes its notes a group at a time, each group in one write
// with its journal items: a few statements and a commit shared by the group,
// and a save of one of them waits at most for the group's write.

Task<BatchReplaceOut> batch_replace_notes(Process& state, CallerId caller, BatchReplaceIn in) {
    if (in.find.empty() || in.note_ids.empty()) co_return BatchReplaceOut{};
    auto ids = cap_batch_ids(ids_from<NoteId>(in.note_ids));
    const ReplacePayload payload{.case_sensitive = in.case_sensitive,
                                 .find = in.find,
                                 .in_title = in.in_title,
                                 .replace_with = in.replace_with};
    auto apply = make_apply(payload);
    // Refused before run_batch, so that an unusable search text starts no batch.
    if (!apply->usable()) throw bad_request("无效的查找表达式");

    const std::string summary = "查找替换「" + in.find + "」→「" + in.replace_with + "」";
    auto carried = co_await run_batch(state, caller, summary, payload, *apply, ids, BatchBegin::own_write);
    // An id asked twice is written once and counted twice.
    std::int64_t replaced = 0;
    // Walks the asked ids, not the match table: with ids 7, 7 and three matches in note 7 the
    // count is 6.
    for (auto note : ids)
        if (auto it = apply->matches().find(note.value); it != apply->matches().end())
            replaced += static_cast<std::int64_t>(it->second);
    co_return co_await replace_answer(state, carried.operation, replaced, apply->changed());
}

// ---------------------------------------------------------------- tag

std::vector<std::string> normalize_tag_inputs(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    // Lower-case forms already taken; the spelling that came first is the one put out, so "#Go"
    // followed by "go" gives just "Go".
    std::unordered_set<std::string> keys;
    for (const auto& text : texts) {
        for (const auto& piece : parse_tag_list(text)) {
            std::string_view tag = strip_leading_hashes(piece);
            // The limit is in characters, not bytes, so 50 Chinese characters still pass. A longer
            // tag is dropped, not cut.
            if (tag.empty() || utf8::char_count(tag) > 50) continue;
            if (!keys.insert(unicode_lower(tag)).second) continue;
            out.emplace_back(tag);
        }
    }
    return out;
}

Task<BatchNotesOut> batch_tag_notes(Process& state, CallerId caller, BatchTagIn in) {
    auto to_add = normalize_tag_inputs(in.add);
    auto to_remove = normalize_tag_inputs(in.remove);
    // Checked after normalizing: a request whose tags all fall away there starts no batch.
    if (in.note_ids.empty() || (to_add.empty() && to_remove.empty())) co_return BatchNotesOut{};
    const TagPayload payload{.add = std::move(to_add), .remove = std::move(to_remove)};
    const auto ids = ids_from<NoteId>(in.note_ids);
    auto carried = co_await start_batch(state, caller, payload, ids);
    auto rewritten = succeeded_notes(carried);
    if (rewritten.empty()) co_return BatchNotesOut{};
    auto notes = co_await reread_notes(state, rewritten);
    co_return BatchNotesOut{std::move(notes), carried.operation};
}

}  // namespace pagelark::services
