#include "services/notes/note_stamp.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "core/log.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_settings.hpp"
#include "services/notes/notes_state.hpp"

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

// Thrown by lock_notes_for_write to the write_notes around it; not
// std::exceptions, so that a body dropping its own errors lets them through.
struct StampBusy {
    std::chrono::microseconds wait;
};
struct TurnsBusy {
    std::vector<std::int64_t> note_ids;
};

spdlog::logger& notes_log() { return log::get("pagelark_backend::services::notes"); }

[[noreturn]] void refuse(const NoteWriteQueues::Longest& queue, std::size_t notes, std::uint64_t bound,
                         std::optional<double> waited) {
    const std::string what = notes > 1 ? fmt::format(" (a write of {} notes)", notes) : std::string();
    if (waited)
        notes_log().warn("write of note {} refused (503){} after {:.1f} s: its turn did not come within {} s, {} "
                         "writes of that note queued",
                         queue.note_id, what, *waited, bound, queue.writes);
    else
        notes_log().warn("write of note {} refused (503){}: {} writes of that note queued, each may hold it for a "
                         "second, more than the {} s a write may wait",
                         queue.note_id, what, queue.writes, bound);
    throw service_unavailable("该笔记的写入正在排队，请稍后重试", std::clamp<std::uint64_t>(queue.writes, 1, 3600));
}

// This write's turn of each note, or a refusal when it would not come in time.
Task<void> take_turns(Process& state, NoteWriteQueues::Places& places, const std::vector<std::int64_t>& ids,
                      Runtime::Clock::time_point until) {
    const std::uint64_t bound = state.config.notes->note_write_wait_secs;
    // Each write ahead may hold the note until the next second begins.
    auto longest = places.longest_missing(ids);
    if (longest.writes >= bound) refuse(longest, ids.size(), bound, std::nullopt);
    const auto start = Runtime::Clock::now();
    NoteWriteQueues::Longest waited;
    if (!co_await places.take(state.runtime, ids, until, waited))
        refuse(waited, ids.size(), bound, std::chrono::duration<double>(Runtime::Clock::now() - start).count());
}

}  // namespace

Task<void> lock_notes_for_write(Process& state, db::Transaction& tx, std::vector<std::int64_t> note_ids) {
    sort_ids(note_ids);
    // Outside write_notes there are no turns to take.
    if (auto* places = state.notes->write_queues.places_of(&tx))
        if (!places->try_take(note_ids)) throw TurnsBusy{std::move(note_ids)};
    auto wait = co_await lock_notes(tx, note_ids);
    if (wait.count() > 0) throw StampBusy{wait};
}

Task<void> write_notes(Process& state, std::vector<std::int64_t> note_ids, const NoteWriteBody& body) {
    // Sorted, so that two writes of overlapping notes take turns and lock rows in one order.
    sort_ids(note_ids);
    auto& queues = state.notes->write_queues;
    const auto until = Runtime::Clock::now() + std::chrono::seconds(state.config.notes->note_write_wait_secs);
    NoteWriteQueues::Places places(queues);
    co_await take_turns(state, places, note_ids, until);
    for (;;) {
        auto tx = co_await state.pool.begin();
        auto wait = co_await lock_notes(tx, note_ids);
        std::vector<std::int64_t> more_turns;
        if (wait.count() == 0) {
            NoteWriteQueues::Running running(queues, &tx, places);
            try {
                co_await body(tx);
            } catch (const StampBusy& busy) {
                wait = busy.wait;
            } catch (TurnsBusy& busy) {
                more_turns = std::move(busy.note_ids);
            }
        }
        if (wait.count() > 0 || !more_turns.empty()) {
            // The locks go before any wait; the turns held stay, so the
            // writes queued behind this one keep waiting for it.
            co_await tx.rollback();
            if (!more_turns.empty()) co_await take_turns(state, places, more_turns, until);
            if (wait.count() > 0) co_await state.runtime.sleep(wait);
            continue;
        }
        co_await tx.commit();
        co_return;
    }
}

Task<db::ExecResult> write_notes(Process& state, std::vector<std::int64_t> note_ids, std::string sql,
                                 db::Params params) {
    db::ExecResult result;
    NoteWriteBody body = [&result, &sql, &params](db::Transaction& tx) -> Task<void> {
        result = co_await tx.execute(sql, params);
    };
    co_await write_notes(state, std::move(note_ids), body);
    co_return result;
}

Task<db::ExecResult> write_note(Process& state, std::int64_t note_id, std::string sql, db::Params params) {
    std::vector<std::int64_t> ids{note_id};
    co_return co_await write_notes(state, std::move(ids), std::move(sql), std::move(params));
}

}  // namespace pagelark::services
