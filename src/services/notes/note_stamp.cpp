#include "services/notes/note_stamp.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>

#include "core/log.hpp"
#include "core/time.hpp"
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
// A deadlock or a lock wait that timed out: the write's transaction is rolled
// back whole and starts over, a few times, then is refused as busy.
constexpr int kDeadlockTries = 5;
constexpr unsigned kDeadlock = 1213;
constexpr unsigned kLockWaitTimeout = 1205;

db::Params id_params(const std::vector<NoteId>& ids, std::size_t from, std::size_t to) {
    db::Params params;
    params.reserve(to - from + 1);
    for (std::size_t k = from; k < to; ++k) params.emplace_back(ids[k]);
    return params;
}

// The notes of `owner` among `ids`, by a plain read: what a write may take
// turns of.
Task<std::vector<NoteId>> owned_ids(db::Executor& db, NotesOf owner, const std::vector<NoteId>& ids) {
    std::vector<NoteId> out;
    for (std::size_t i = 0; i < ids.size(); i += kLockChunk) {
        const std::size_t end = std::min(ids.size(), i + kLockChunk);
        db::Params params = id_params(ids, i, end);
        params.emplace_back(owner.user);
        auto found = co_await db.fetch_all<std::int64_t>(
            "SELECT id FROM notes WHERE id IN (" + db::placeholders(end - i) + ") AND user_id = ? ORDER BY id",
            std::move(params));
        for (auto id : found) out.push_back(NoteId{id});
    }
    co_return out;
}

// Locks and reads the notes; how long to wait when one of them may not be
// written in this second. A stamp of the next second (rows written before
// stamps stayed behind the clock) waits too, since a write late in this
// second could reach it. The read goes by the primary key: the owner's index
// holds both columns, and a locking scan of it would lock other notes too, in
// its own order, and deadlock against a write that moves a stamp.
Task<std::chrono::microseconds> lock_notes(db::Transaction& tx, NotesOf owner, bool read,
                                           const std::vector<NoteId>& ids, std::vector<db::NoteRow>& rows) {
    static const std::string stamp =
        ", COALESCE(updated_at BETWEEN NOW() AND NOW() + INTERVAL 1 SECOND, 0) AS stamp_busy, MICROSECOND(NOW(6)) AS "
        "now_micros FROM notes FORCE INDEX (PRIMARY) WHERE id IN (";
    static const std::string rows_head = "SELECT " + std::string(db::kNoteColumns) + stamp;
    static const std::string ids_head = "SELECT id, user_id" + stamp;
    std::chrono::microseconds wait{0};
    for (std::size_t i = 0; i < ids.size(); i += kLockChunk) {
        const std::size_t end = std::min(ids.size(), i + kLockChunk);
        // The write's wait for these rows ends at its deadline.
        auto found = co_await tx.locking().fetch_all<db::Row>(
            (read ? rows_head : ids_head) + db::placeholders(end - i) + ") ORDER BY id FOR UPDATE",
            id_params(ids, i, end));
        for (auto& row : found) {
            if (row.get<std::int64_t>("stamp_busy") != 0)
                wait = std::chrono::microseconds(1'000'000 - row.get<std::int64_t>("now_micros")) + kWakeMargin;
            db::NoteRow note;
            if (read) {
                note = db::decode_record<db::NoteRow>(std::move(row));
            } else {
                note.id = row.get<std::int64_t>("id");
                note.user_id = row.get<std::optional<std::int64_t>>("user_id");
            }
            // Checked again under the lock: the body is handed the owner's notes only.
            if (note.user_id == user_number(owner.user)) rows.push_back(std::move(note));
        }
    }
    co_return wait;
}

void sort_ids(std::vector<NoteId>& ids) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Thrown by lock_notes_for_write to the write_notes around it; not
// std::exceptions, so that a body dropping its own errors lets them through.
struct StampBusy {
    std::chrono::microseconds wait;
};
struct TurnsBusy {
    std::vector<NoteId> notes;
};

spdlog::logger& notes_log() { return log::get("pagelark_backend::services::notes"); }

[[noreturn]] void refuse(Process& state, const NoteWriteQueues::Longest& queue, std::size_t notes,
                         std::uint64_t bound, std::optional<double> waited) {
    // A crowd of refused writes of one note is one line a minute.
    if (auto lines = state.notes->refusal_log.admit(std::to_string(queue.note.value))) {
        const std::string what = notes > 1 ? fmt::format(" (a write of {} notes)", notes) : std::string();
        const std::string more =
            lines > 1 ? fmt::format(" ({} refusals of writes of that note since its last line)", lines)
                      : std::string();
        if (waited)
            notes_log().warn("write of note {} refused (503){} after {:.1f} s: its turn did not come within {} s, {} "
                             "writes of that note queued{}",
                             queue.note.value, what, *waited, bound, queue.writes, more);
        else
            notes_log().warn("write of note {} refused (503){}: {} writes of that note queued, each may hold it for "
                             "a second, more than the {} s a write may wait{}",
                             queue.note.value, what, queue.writes, bound, more);
    }
    throw service_unavailable("该笔记的写入正在排队，请稍后重试", std::clamp<std::uint64_t>(queue.writes, 1, 3600));
}

// This write's turn of each note, or a refusal when it would not come in time.
Task<void> take_turns(Process& state, NoteWriteQueues::Places& places, const std::vector<NoteId>& ids,
                      Runtime::Clock::time_point until) {
    const std::uint64_t bound = state.config.notes->note_write_wait_secs;
    // Each write ahead may hold the note until the next second begins.
    auto longest = places.longest_missing(ids);
    if (longest.writes >= bound) refuse(state, longest, ids.size(), bound, std::nullopt);
    const auto start = Runtime::Clock::now();
    NoteWriteQueues::Longest waited;
    if (!co_await places.take(state.runtime, ids, until, waited))
        refuse(state, waited, ids.size(), bound,
               std::chrono::duration<double>(Runtime::Clock::now() - start).count());
}

// What a line about a write's tries calls it: by the notes whose turns it holds.
std::string write_of(const NoteWriteQueues::Places& places) {
    return places.size() ? fmt::format("write of {} notes", places.size()) : std::string("write holding no turn yet");
}

bool is_lock_conflict(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const db::DbError& e) {
        return e.code() == kDeadlock || e.code() == kLockWaitTimeout;
    } catch (...) {
        return false;
    }
}

// Its connection went before the commit: the database rolled it back.
bool lost_its_connection(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const db::DbError& e) {
        return db::connection_gone(e);
    } catch (...) {
        return false;
    }
}

}  // namespace

LockedNotes::LockedNotes(std::vector<db::NoteRow> rows, bool read) : rows_(std::move(rows)), read_(read) {
    std::sort(rows_.begin(), rows_.end(), [](const db::NoteRow& a, const db::NoteRow& b) { return a.id < b.id; });
}

const std::vector<db::NoteRow>& LockedNotes::rows() const {
    if (!read_) throw std::logic_error("the rows of a write of notes whole are not read");
    return rows_;
}

const db::NoteRow* LockedNotes::find(NoteId note) const {
    if (!read_) throw std::logic_error("the rows of a write of notes whole are not read");
    auto it = std::lower_bound(rows_.begin(), rows_.end(), note.value,
                               [](const db::NoteRow& r, std::int64_t id) { return r.id < id; });
    return it != rows_.end() && it->id == note.value ? &*it : nullptr;
}

std::vector<NoteId> LockedNotes::ids() const {
    std::vector<NoteId> out;
    out.reserve(rows_.size());
    for (const auto& r : rows_) out.push_back(NoteId{r.id});
    return out;
}

Task<LockedNotes> lock_notes_for_write(Process& state, db::Transaction& tx, std::vector<NoteId> note_ids) {
    sort_ids(note_ids);
    auto running = state.notes->write_queues.running_of(&tx);
    // Outside write_notes there is no write to join.
    if (!running) throw std::logic_error("lock_notes_for_write outside a write_notes body");
    // Ids a body found in a request: only the owner's notes are queued for.
    const NotesOf owner{running->owner};
    if (!note_ids.empty()) note_ids = co_await owned_ids(tx, owner, note_ids);
    if (!running->places->try_take(note_ids)) throw TurnsBusy{std::move(note_ids)};
    std::vector<db::NoteRow> rows;
    auto wait = co_await lock_notes(tx, owner, running->read, note_ids, rows);
    if (wait.count() > 0) throw StampBusy{wait};
    co_return LockedNotes(std::move(rows), running->read);
}

namespace {

// The scope of a write's body: a write started inside it would wait for the
// turns that its own body holds.
constexpr char kWriteBody = 0;

Task<void> run_write(Process& state, NotesOf owner, std::vector<NoteId> note_ids, bool read,
                     const NoteWriteBody& body) {
    if (co_await current_scope() == &kWriteBody)
        throw std::logic_error("a write of notes started inside another write's body; lock_notes_for_write takes "
                               "more notes into that write");
    // Sorted, so that two writes of overlapping notes take turns and lock rows in one order.
    sort_ids(note_ids);
    // The right comes before the turn: a note of someone else is not queued for.
    if (!note_ids.empty()) note_ids = co_await owned_ids(state.pool, owner, note_ids);
    auto& queues = state.notes->write_queues;
    const std::uint64_t bound = state.config.notes->note_write_wait_secs;
    const auto until = Runtime::Clock::now() + std::chrono::seconds(bound);
    NoteWriteQueues::Places places(queues);
    co_await take_turns(state, places, note_ids, until);
    bool reconnected = false;
    for (int conflicts = 0;;) {
        // Open from before its first stamp until its commit is seen.
        NoteWriteQueues::Open open(queues, owner.user, state.clock.now_utc());
        // A try's lock waits end by the write's deadline, the one its wait
        // for its turns had, so that turns and tries together keep to it.
        auto tx = co_await state.pool.begin_bounded(until);
        tx.hold_note_writes();
        std::chrono::microseconds wait{0};
        std::vector<NoteId> more_turns;
        std::exception_ptr failure;
        try {
            std::vector<db::NoteRow> rows;
            wait = co_await lock_notes(tx, owner, read, note_ids, rows);
            if (wait.count() == 0) {
                NoteWriteQueues::Running running(queues, &tx, places, {owner.user, read});
                const LockedNotes locked(std::move(rows), read);
                auto run = body(tx, locked);
                run.set_scope(&kWriteBody);
                co_await run;
            }
        } catch (const StampBusy& busy) {
            wait = busy.wait;
        } catch (TurnsBusy& busy) {
            more_turns = std::move(busy.notes);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && !reconnected && lost_its_connection(failure)) {
            // Nothing of it was committed: it starts over once, on a new
            // connection, with its turns kept.
            reconnected = true;
            notes_log().info("{} lost its database connection before its commit; starting it over", write_of(places));
            continue;
        }
        if (failure) {
            if (!is_lock_conflict(failure)) std::rethrow_exception(failure);
            ++conflicts;
            const bool late = Runtime::Clock::now() >= until;
            if (conflicts >= kDeadlockTries || late) {
                notes_log().warn("{} refused (503): it met a deadlock or a lock wait time-out {} times{}",
                                 write_of(places), conflicts,
                                 late ? fmt::format(", within the {} s a write may wait", bound) : std::string());
                throw service_unavailable("该笔记的写入正在排队，请稍后重试", 1);
            }
            notes_log().info("{} met a deadlock or a lock wait time-out; starting it over (try {} of {})",
                             write_of(places), conflicts + 1, kDeadlockTries);
            continue;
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

}  // namespace

WallTime note_cursor_time(Process& state, AnyUserId owner) {
    auto at = state.clock.now_utc();
    if (auto oldest = state.notes->write_queues.oldest_open(owner)) at = std::min(at, *oldest);
    return std::chrono::floor<std::chrono::seconds>(to_cst(at)) - std::chrono::seconds(1);
}

Task<void> write_notes(Process& state, NotesOf owner, std::vector<NoteId> notes, const NoteWriteBody& body) {
    co_await run_write(state, owner, std::move(notes), true, body);
}

Task<void> write_notes_whole(Process& state, NotesOf owner, std::vector<NoteId> notes, const WholeNotesBody& body) {
    NoteWriteBody run = [&body](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        co_await body(tx, notes.ids());
    };
    co_await run_write(state, owner, std::move(notes), false, run);
}

Task<db::ExecResult> write_notes(Process& state, NotesOf owner, std::vector<NoteId> notes, std::string sql,
                                 db::Params params) {
    db::ExecResult result;
    NoteWriteBody body = [&result, &sql, &params](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        result = {};
        if (!notes.empty()) result = co_await tx.execute(sql, params);
    };
    co_await write_notes(state, owner, std::move(notes), body);
    co_return result;
}

Task<db::ExecResult> write_note(Process& state, NotesOf owner, NoteId note, std::string sql, db::Params params) {
    std::vector<NoteId> ids{note};
    co_return co_await write_notes(state, owner, std::move(ids), std::move(sql), std::move(params));
}

Task<db::ExecResult> insert_note(Process& state, NotesOf owner, std::string sql, db::Params params) {
    db::ExecResult result;
    NoteWriteBody body = [&result, &sql, &params](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        result = co_await tx.execute(sql, params);
    };
    co_await write_notes(state, owner, {}, body);
    co_return result;
}

Task<std::vector<NoteId>> delete_notes(Process& state, NotesOf owner, std::vector<NoteId> note_ids,
                                       const std::function<bool(const db::NoteRow&)>& keep,
                                       const NotePurgeBody& purge) {
    sort_ids(note_ids);
    std::vector<NoteId> removed;
    for (std::size_t i = 0; i < note_ids.size(); i += kLockChunk) {
        std::vector<NoteId> chunk(note_ids.begin() + static_cast<std::ptrdiff_t>(i),
                                        note_ids.begin() +
                                            static_cast<std::ptrdiff_t>(std::min(note_ids.size(), i + kLockChunk)));
        std::vector<NoteId> gone;
        NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
            gone.clear();
            for (const auto& row : notes.rows())
                if (keep(row)) gone.push_back(NoteId{row.id});
            if (gone.empty()) co_return;
            co_await purge(tx, gone);
            co_await tx.execute("DELETE FROM notes WHERE id IN (" + db::placeholders(gone.size()) + ")",
                                id_params(gone, 0, gone.size()));
        };
        co_await write_notes(state, owner, std::move(chunk), body);
        removed.insert(removed.end(), gone.begin(), gone.end());
    }
    co_return removed;
}

}  // namespace pagelark::services
