#include "services/notes/word_count.hpp"

#include <memory>
#include <string>

#include "core/time.hpp"
#include "process.hpp"
#include "services/notes/text_patterns.hpp"

namespace pagelark::services {
namespace {

Task<std::int32_t> count_content_words(Process& state, std::string_view content) {
    if (content.size() <= 65536) co_return count_words(content);
    // Long notes are scanned off the I/O threads.
    // Shared, not moved: g++ 12 misreads a long string moved between
    // coroutine-frame slots as an overlapping copy (-Wrestrict).
    auto copy = std::make_shared<const std::string>(content);
    auto job = [copy] { return count_words(*copy); };
    co_return co_await state.runtime.blocking(std::move(job));
}

// With `tolerant` a failed statement is passed over (the pool variant);
// otherwise it is thrown, since it may have ended the caller's transaction.
Task<void> store_word_count(Process& state, db::Executor& ex, std::int32_t words, NotesOf owner, NoteId note,
                            bool tolerant) {
    std::optional<std::int32_t> old;
    try {
        old = co_await ex.fetch_optional<std::int32_t>("SELECT words FROM note_word_counts WHERE note_id = ? LIMIT 1",
                                                       note);
    } catch (const std::exception&) {
        if (!tolerant) throw;
        old.reset();
    }
    std::int32_t delta = 0;
    try {
        if (!old) {
            if (words <= 0) co_return;
            delta = words;
            co_await ex.execute(
                "INSERT INTO note_word_counts (note_id, user_id, words) VALUES (?, ?, ?) "
                "ON DUPLICATE KEY UPDATE words = VALUES(words)",
                note, owner.user, words);
        } else {
            if (*old == words) co_return;
            delta = words - *old;
            co_await ex.execute("UPDATE note_word_counts SET words = ? WHERE note_id = ?", words, note);
        }
    } catch (const std::exception&) {
        if (!tolerant) throw;
        // The daily total is still brought up to date.
    }
    try {
        co_await ex.execute(
            "INSERT INTO writing_daily (user_id, day, words, updated_at) VALUES (?, ?, ?, NOW()) "
            "ON DUPLICATE KEY UPDATE words = GREATEST(0, words + ?), updated_at = NOW()",
            owner.user, today_cst_string(state.clock), std::max(delta, 0), delta);
    } catch (const std::exception&) {
        if (!tolerant) throw;
    }
}

}  // namespace

Task<void> update_note_word_count(Process& state, std::string_view content, NotesOf owner, NoteId note) {
    std::int32_t words = co_await count_content_words(state, content);
    co_await store_word_count(state, state.pool, words, owner, note, true);
}

Task<void> update_note_word_count(Process& state, db::Executor& ex, std::string_view content, NotesOf owner,
                                  NoteId note) {
    std::int32_t words = co_await count_content_words(state, content);
    co_await store_word_count(state, ex, words, owner, note, false);
}

}  // namespace pagelark::services
