#include "services/notes/note_stamp.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "db/sql_text.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

constexpr std::size_t kLockChunk = 1000;
// The database's clock and the timer's are not one: wake a little late.
constexpr auto kWakeMargin = std::chrono::milliseconds(5);

// Locks the notes; how long to wait when one of them may not be written in
// this second. A stamp of the next second (rows written before stamps stayed
// behind the clock) waits too, since a write late in this second could reach it.
// The read goes by the primary key: the owner's index holds both columns, and
// a locking scan of it would lock other notes too, in its own order, and
// deadlock against a write that moves a stamp.
Task<std::chrono::microseconds> lock_notes(db::Transaction& tx, const std::vector<std::int64_t>& ids) {
    std::chrono::microseconds wait{0};
    for (std::size_t i = 0; i < ids.size(); i += kLockChunk) {
        const std::size_t end = std::min(ids.size(), i + kLockChunk);
        std::string sql =
            "SELECT COALESCE(MAX(updated_at BETWEEN NOW() AND NOW() + INTERVAL 1 SECOND), 0), MICROSECOND(NOW(6)) "
            "FROM notes FORCE INDEX (PRIMARY) WHERE id IN (" + db::placeholders(end - i) + ") FOR UPDATE";
        db::Params params;
        for (std::size_t k = i; k < end; ++k) params.emplace_back(ids[k]);
        auto [busy, micros] = co_await tx.fetch_one<std::tuple<std::int64_t, std::int64_t>>(sql, std::move(params));
        if (busy != 0) wait = std::chrono::microseconds(1'000'000 - micros) + kWakeMargin;
    }
    co_return wait;
}

void sort_ids(std::vector<std::int64_t>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Thrown by lock_notes_for_write to the write_notes around it; not an
// std::exception, so that a body dropping its own errors lets it through.
struct StampBusy {
    std::chrono::microseconds wait;
};

}  // namespace

Task<void> lock_notes_for_write(db::Transaction& tx, std::vector<std::int64_t> note_ids) {
    sort_ids(note_ids);
    auto wait = co_await lock_notes(tx, note_ids);
    if (wait.count() > 0) throw StampBusy{wait};
}

Task<void> write_notes(AppState& state, std::vector<std::int64_t> note_ids, const NoteWriteBody& body) {
    // Sorted, so that two writes of overlapping notes lock them in one order.
    sort_ids(note_ids);
    for (;;) {
        auto tx = co_await state.pool.begin();
        auto wait = co_await lock_notes(tx, note_ids);
        if (wait.count() == 0) {
            try {
                co_await body(tx);
            } catch (const StampBusy& busy) {
                wait = busy.wait;
            }
        }
        if (wait.count() > 0) {
            // The locks go before the wait: other writes of these notes run meanwhile.
            co_await tx.rollback();
            co_await state.runtime.sleep(wait);
            continue;
        }
        co_await tx.commit();
        co_return;
    }
}

Task<db::ExecResult> write_notes(AppState& state, std::vector<std::int64_t> note_ids, std::string sql,
                                 db::Params params) {
    db::ExecResult result;
    NoteWriteBody body = [&result, &sql, &params](db::Transaction& tx) -> Task<void> {
        result = co_await tx.execute(sql, params);
    };
    co_await write_notes(state, std::move(note_ids), body);
    co_return result;
}

Task<db::ExecResult> write_note(AppState& state, std::int64_t note_id, std::string sql, db::Params params) {
    std::vector<std::int64_t> ids{note_id};
    co_return co_await write_notes(state, std::move(ids), std::move(sql), std::move(params));
}

}  // namespace pagelark::services
