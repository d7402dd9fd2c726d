#include "services/notes/word_count.hpp"

#include <memory>
#include <string>

#include "core/time.hpp"
#include "services/notes/text_patterns.hpp"
#include "state.hpp"

namespace pagelark::services {

Task<void> update_note_word_count(AppState& state, std::string_view content, std::int64_t user_id,
                                  std::int64_t note_id) {
    std::int32_t words = 0;
    if (content.size() > 65536) {
        // Long notes are scanned off the I/O threads.
        // Shared, not moved: g++ 12 misreads a long string moved between
        // coroutine-frame slots as an overlapping copy (-Wrestrict).
        auto copy = std::make_shared<const std::string>(content);
        auto job = [copy] { return count_words(*copy); };
        words = co_await state.runtime.blocking(std::move(job));
    } else {
        words = count_words(content);
    }
    std::optional<std::int32_t> old;
    try {
        old = co_await state.pool.fetch_optional<std::int32_t>(
            "SELECT words FROM note_word_counts WHERE note_id = ? LIMIT 1", note_id);
    } catch (const std::exception&) {
        old.reset();
    }
    std::int32_t delta = 0;
    try {
        if (!old) {
            if (words == 0) co_return;
            delta = words;
            co_await state.pool.execute(
                "INSERT INTO note_word_counts (note_id, user_id, words) VALUES (?, ?, ?) "
                "ON DUPLICATE KEY UPDATE words = VALUES(words)",
                note_id, user_id, words);
        } else {
            if (*old == words) co_return;
            delta = words - *old;
            co_await state.pool.execute("UPDATE note_word_counts SET words = ? WHERE note_id = ?", words, note_id);
        }
    } catch (const std::exception&) {
        // The daily total is still brought up to date.
    }
    try {
        co_await state.pool.execute(
            "INSERT INTO writing_daily (user_id, day, words, updated_at) VALUES (?, ?, ?, NOW()) "
            "ON DUPLICATE KEY UPDATE words = GREATEST(0, words + ?), updated_at = NOW()",
            user_id, today_cst_string(state.clock), std::max(delta, 0), delta);
    } catch (const std::exception&) {
    }
}

}  // namespace pagelark::services
