/*
 * Keeps a user's writing-dictionary terms and each term's list of ignored notes. Apart from
 * deletion, changes run in a transaction that locks first, then tests, writes and commits, and the
 * row is read again for the answer. Creation and update lock the user's row, update then the
 * term's as well; a change of the ignore list locks the term's row alone. Refusals are thrown
 * before anything is written.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/lenient.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/writing_dict/term_record.hpp"
#include "services/writing_dict/writing_dict.hpp"

namespace pagelark::services::writing_dict {
namespace {

const std::string kByIdAndUser =
    fmt::format("SELECT {} FROM writing_dict WHERE id = ? AND user_id = ? LIMIT 1", kTermColumns);

// Another user's term gives the same not-found as a missing id. A row lock lasts until its
// transaction ends, so `lock` belongs with a transaction as `ex`, not with the pool.
Task<WritingTermRow> fetch_writing_term(db::Executor& ex, WritingTermId term, CallerId caller,
                                        bool lock = false) {
    std::string sql = kByIdAndUser;
    if (lock) sql += " FOR UPDATE";
    auto row = co_await ex.fetch_optional<WritingTermRow>(sql, term, caller);
    if (!row) throw not_found("词条不存在");
    co_return std::move(*row);
}

// Does not test the owner: pass an id just written or already fetched for the caller.
Task<WritingTermRow> reload_writing_term(db::Executor& ex, WritingTermId term) {
    auto row = co_await ex.fetch_optional<WritingTermRow>(
        fmt::format("SELECT {} FROM writing_dict WHERE id = ? LIMIT 1", kTermColumns), term);
    if (!row) throw not_found("词条不存在");
    co_return std::move(*row);
}

// `except` is the term being renamed, left out so that it cannot clash with itself. The result
// holds until the write only while the caller keeps the lock from lock_user.
Task<void> ensure_writing_term_unique(db::Executor& ex, CallerId caller, const std::string& term,
                                      std::optional<std::int64_t> except) {
    std::optional<std::int64_t> found;
    if (except)
        found = co_await ex.fetch_optional<std::int64_t>(
            "SELECT id FROM writing_dict WHERE user_id = ? AND term = ? AND id != ? LIMIT 1", caller, term, *except);
    else
        found = co_await ex.fetch_optional<std::int64_t>(
            "SELECT id FROM writing_dict WHERE user_id = ? AND term = ? LIMIT 1", caller, term);
    if (found) throw conflict("偏好词「" + term + "」已存在");
}

// Creation and renaming hold the owner's row lock from the count and the
// duplicate test to the write, so concurrent requests take turns.
Task<void> lock_user(db::Executor& tx, CallerId caller) {
    co_await tx.execute("SELECT id FROM users WHERE id = ? FOR UPDATE", caller);
}

// Trims before cutting, so leading blanks use up none of the 500 characters. A blank note becomes
// null.
std::optional<std::string> stored_note(std::string_view note) {
    auto t = utf8::take_chars(py_strip(note), 500);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

Task<WritingTermList> list_writing_terms(Process& state, CallerId caller) {
    auto rows = co_await state.pool.fetch_all<WritingTermRow>(
        fmt::format("SELECT {} FROM writing_dict WHERE user_id = ? ORDER BY id", kTermColumns), caller);
    WritingTermList out;
    out.terms.reserve(rows.size());
    for (const auto& r : rows) out.terms.push_back(writing_term_out(r));
    co_return out;
}

Task<WritingTermAnswer> create_writing_term(Process& state, CallerId caller, WritingTermCreateIn in) {
    auto chars = utf8::char_count(in.term);
    if (chars < 1 || chars > 100) throw conflict("偏好词需 1~100 个字符");
    auto tx = co_await state.pool.begin();
    // Comes before the plain reads: under repeatable read, an earlier one could fix a view of the
    // table from before the lock was gained.
    co_await lock_user(tx, caller);
    auto count = co_await tx.fetch_one<std::int64_t>("SELECT COUNT(*) FROM writing_dict WHERE user_id = ?", caller);
    // With 499 terms and two concurrent creations, the second waits, counts 500 and is refused.
    // The number in the message is literal and has to follow kMaxTermsPerUser.
    if (count >= kMaxTermsPerUser) throw conflict("词条已达上限（500 条）");
    co_await ensure_writing_term_unique(tx, caller, in.term, std::nullopt);
    auto r = co_await tx.execute(
        "INSERT INTO writing_dict (user_id, term, alternatives, note, enabled, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, NOW(), NOW())",
        caller, in.term, alternatives_to_json_text(normalize_alternatives(in.alternatives)), stored_note(in.note),
        in.enabled);
    co_await tx.commit();
    // Read after the commit, so the answer carries the times set by NOW().
    auto row = co_await reload_writing_term(state.pool, WritingTermId{static_cast<std::int64_t>(r.last_insert_id)});
    co_return WritingTermAnswer{writing_term_out(row)};
}

Task<WritingTermAnswer> update_writing_term(Process& state, CallerId caller, WritingTermUpdateIn in,
                                            WritingTermId term_id) {
    auto tx = co_await state.pool.begin();
    // User row first, term row second: taking them in the opposite order elsewhere could make two
    // requests wait for each other.
    co_await lock_user(tx, caller);
    auto row = co_await fetch_writing_term(tx, term_id, caller, true);

    std::string term = row.term;
    if (in.term) {
        if (in.term->empty()) throw conflict("偏好词需 1~100 个字符");
        if (*in.term != row.term) co_await ensure_writing_term_unique(tx, caller, *in.term, row.id);
        term = *in.term;
    }
    auto stored_alts = decode_alternatives(row.alternatives);
    // The decoded lists are compared below, so a mere difference in the stored JSON text does not
    // count as a change.
    auto alts = in.alternatives ? normalize_alternatives(*in.alternatives) : stored_alts;
    auto note = in.note ? stored_note(*in.note) : row.note;
    bool enabled = in.enabled.value_or(row.enabled);
    // Nothing to write, so updated_at stays as it is. An empty note sent for a null column lands
    // here too, because stored_note gives none for it.
    if (term == row.term && alts == stored_alts && note == row.note && enabled == row.enabled) {
        co_await tx.commit();
        co_return WritingTermAnswer{writing_term_out(row)};
    }
    co_await tx.execute(
        "UPDATE writing_dict SET term = ?, alternatives = ?, note = ?, enabled = ?, updated_at = NOW() "
        "WHERE id = ? AND user_id = ?",
        term, alternatives_to_json_text(alts), note, enabled, row.id, caller);
    co_await tx.commit();
    auto fresh = co_await reload_writing_term(state.pool, WritingTermId{row.id});
    co_return WritingTermAnswer{writing_term_out(fresh)};
}

Task<void> delete_writing_term(Process& state, CallerId caller, WritingTermId term_id) {
    // This fetch establishes ownership, which is why the delete can go by id alone.
    auto row = co_await fetch_writing_term(state.pool, term_id, caller);
    co_await state.pool.execute("DELETE FROM writing_dict WHERE id = ?", row.id);
}

Task<WritingTermAnswer> ignore_writing_term_for_note(Process& state, CallerId caller, WritingTermIgnoreIn in,
                                                     WritingTermId term_id) {
    auto tx = co_await state.pool.begin();
    // Read under the row lock: concurrent changes of the list take turns.
    auto row = co_await fetch_writing_term(tx, term_id, caller, true);
    auto note = co_await tx.fetch_optional<std::int64_t>("SELECT id FROM notes WHERE id = ? AND user_id = ? LIMIT 1",
                                                          in.note_id, caller);
    if (!note) throw not_found("笔记未找到");
    auto ids = decode_ignored_notes(row.ignored_notes);
    // Relies on the sorted list. `at` serves as both the test and the insert position: with 3, 7
    // and note 5 it points at 7, so 5 is absent and goes in before it, giving 3, 5, 7.
    auto at = std::lower_bound(ids.begin(), ids.end(), in.note_id);
    bool present = at != ids.end() && *at == in.note_id;
    // The list already is as asked, so repeating a request leaves the row and its updated_at
    // alone.
    if (in.ignored == present) {
        co_await tx.commit();
        co_return WritingTermAnswer{writing_term_out(row)};
    }
    if (in.ignored) ids.insert(at, in.note_id);
    else ids.erase(at);
    // Removing the last id stores null, not an empty array.
    co_await tx.execute("UPDATE writing_dict SET ignored_notes = ?, updated_at = NOW() WHERE id = ?",
                        ignored_notes_to_json_text(ids), row.id);
    co_await tx.commit();
    auto fresh = co_await reload_writing_term(state.pool, WritingTermId{row.id});
    co_return WritingTermAnswer{writing_term_out(fresh)};
}

}  // namespace pagelark::services::writing_dict
