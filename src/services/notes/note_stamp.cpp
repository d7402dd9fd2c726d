#include "services/notes/note_stamp.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "core/event.hpp"
#include "core/gates.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "db/note_write_check.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"
#include "services/notes/note_settings.hpp"
#include "services/notes/notes_state.hpp"

namespace pagelark::services {

// The write path's pass: the hold of a write's notes on its transaction.
struct NoteWritePath {
    static db::NoteWritePass pass() { return db::NoteWritePass(); }
};

// A try's notes as it locked them (their stamps, as one text) and those it
// made: read back when the answer to its commit was lost.
struct NoteWriteSeen {
    std::map<std::int64_t, std::string> locked;  // as first locked
    std::vector<NoteId> made;
    // The locked notes whose stamps the body moved, as read just before the commit.
    std::map<std::int64_t, std::string> moved;
    // The locked notes the body deleted, as read just before the commit.
    std::set<std::int64_t> deleted;
    void clear() {
        locked.clear();
        made.clear();
        moved.clear();
        deleted.clear();
    }
};

namespace {

constexpr std::size_t kLockChunk = 1000;

// The one statement that makes a note (run_insert): the only insert into
// notes a write's transaction may run.
constexpr std::string_view kInsertNote =
    "INSERT INTO notes (user_id, client_ref, title, content, category, tags, is_pinned, importance, icon, "
    "is_locked, properties, source_url, read_status, origin, process_status, source_status, source_note_id, "
    "created_at, updated_at, deleted_at, sync_pushed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, COALESCE(?, NOW()), COALESCE(?, NOW()), ?, IF(?, NOW(), NULL))";

// What a write's statements may update and delete: the notes it holds.
void hold_rows(db::NoteWriteHold& hold, const std::vector<db::NoteRow>& rows) {
    for (const auto& r : rows) hold.add(NoteId{r.id});
}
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

// Every stamp a write may move, as one text.
constexpr std::string_view kSeenStamps =
    "CONCAT(IFNULL(updated_at, '-'), IFNULL(sync_pushed_at, '-'), IFNULL(deleted_at, '-'))";

// Locks and reads the notes; how long to wait when one of them may not be
// written in this second. A stamp of the next second (rows written before
// stamps stayed behind the clock) waits too, since a write late in this
// second could reach it. The read goes by the primary key: the owner's index
// holds both columns, and a locking scan of it would lock other notes too, in
// its own order, and deadlock against a write that moves a stamp. With
// `skipped` a row another transaction holds is not waited for: its id goes
// there (ids sorted). Without `content` the rows read leave the text out.
Task<std::chrono::microseconds> lock_notes(db::Transaction& tx, NotesOf owner, bool read,
                                           const std::vector<NoteId>& ids, std::vector<db::NoteRow>& rows,
                                           std::vector<NoteId>* skipped = nullptr, NoteWriteSeen* seen = nullptr,
                                           bool content = true) {
    static const std::string stamp =
        ", COALESCE(updated_at BETWEEN NOW() AND NOW() + INTERVAL 1 SECOND, 0) AS stamp_busy, MICROSECOND(NOW(6)) AS "
        "now_micros, " + std::string(kSeenStamps) + " AS seen_stamps FROM notes FORCE INDEX (PRIMARY) WHERE id IN (";
    static const std::string rows_head = "SELECT " + std::string(db::kNoteColumns) + stamp;
    static const std::string textless_head = [] {
        std::string columns(db::kNoteColumns);
        const std::string_view text = ", content,";
        columns.replace(columns.find(text), text.size(), ", NULL AS content,");
        return "SELECT " + columns + stamp;
    }();
    static const std::string ids_head = "SELECT id, user_id" + stamp;
    std::chrono::microseconds wait{0};
    for (std::size_t i = 0; i < ids.size(); i += kLockChunk) {
        const std::size_t end = std::min(ids.size(), i + kLockChunk);
        // The write's wait for these rows ends at its deadline; skipped rows are not waited for.
        auto found = co_await tx.locking().fetch_all<db::Row>(
            (read ? (content ? rows_head : textless_head) : ids_head) + db::placeholders(end - i) +
                (skipped ? ") ORDER BY id FOR UPDATE SKIP LOCKED" : ") ORDER BY id FOR UPDATE"),
            id_params(ids, i, end));
        std::size_t next = i;
        for (auto& row : found) {
            const auto id = row.get<std::int64_t>("id");
            if (skipped) {
                // Rows come in id order: those passed over were held (or are gone).
                for (; next < end && ids[next].value < id; ++next) skipped->push_back(ids[next]);
                if (next < end && ids[next].value == id) ++next;
            }
            if (row.get<std::int64_t>("stamp_busy") != 0)
                wait = std::chrono::microseconds(1'000'000 - row.get<std::int64_t>("now_micros")) + kWakeMargin;
            std::string stamps = seen ? row.get<std::string>("seen_stamps") : std::string();
            db::NoteRow note;
            if (read) {
                note = db::decode_record<db::NoteRow>(std::move(row));
            } else {
                note.id = id;
                note.user_id = row.get<std::optional<std::int64_t>>("user_id");
            }
            // Checked again under the lock: the body is handed the owner's notes only.
            if (note.user_id != user_number(owner.user)) continue;
            if (seen) seen->locked.emplace(note.id, std::move(stamps));
            rows.push_back(std::move(note));
        }
        if (skipped)
            for (; next < end; ++next) skipped->push_back(ids[next]);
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

// This write's turn of each note, or a refusal when it would not come in
// time.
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

// The turns of a write that leaves out the notes it cannot have: each
// note's in id order (so only places below it are held while it waits),
// waited for until `until`; gives those whose turn did not come, or whose
// queue is as long as the bound.
Task<std::vector<NoteId>> take_turns_leaving_out(Process& state, NoteWriteQueues::Places& places,
                                                 const std::vector<NoteId>& ids, Runtime::Clock::time_point until) {
    const std::uint64_t bound = state.config.notes->note_write_wait_secs;
    std::vector<NoteId> left;
    for (auto id : ids) {
        const std::vector<NoteId> one{id};
        NoteWriteQueues::Longest waited;
        if (places.longest_missing(one).writes >= bound || !co_await places.take(state.runtime, one, until, waited))
            left.push_back(id);
    }
    co_return left;
}

// What a line about a write's tries calls it: by the notes whose turns it holds.
std::string write_of(const NoteWriteQueues::Places& places) {
    return places.size() ? fmt::format("write of {} notes", places.size()) : std::string("write holding no turn yet");
}

// Whether `failure` is a database error that `is` says yes to.
template <class Is>
bool database_failure(const std::exception_ptr& failure, Is is) {
    try {
        std::rethrow_exception(failure);
    } catch (const db::DbError& e) {
        return is(e);
    } catch (...) {
        return false;
    }
}

bool is_lock_conflict(const std::exception_ptr& failure) {
    return database_failure(failure,
                            [](const db::DbError& e) { return e.code() == kDeadlock || e.code() == kLockWaitTimeout; });
}

// A node that could not serve it refused it, its commit too: nothing took.
bool refused_by_node(const std::exception_ptr& failure) {
    return database_failure(failure, [](const db::DbError& e) { return db::node_refused(e); });
}

// Its connection went before the commit: the database rolled it back.
bool lost_its_connection(const std::exception_ptr& failure) {
    return database_failure(failure, [](const db::DbError& e) { return db::connection_gone(e); });
}

constexpr unsigned kUnknownThread = 1094;
// How soon a lost commit's thread is asked after again, at first and at most.
constexpr auto kThreadEndFirstPoll = std::chrono::milliseconds(20);
constexpr auto kThreadEndLongestPoll = std::chrono::milliseconds(500);
// A write past its deadline still gets this long to see its lost commit end.
constexpr auto kThreadEndFloor = std::chrono::seconds(1);

enum class LostThread { ended, running, not_here };

// A commit whose answer was lost may still run in the database: its
// connection's thread lives on after the client's end of it is gone, and a
// read of the notes before that thread ends may miss a commit that lands
// later. Killed, again and again until the database says it knows no such
// thread (ids are not given twice in one run of a server), so its
// transaction is over, taken or rolled back; asked less often the longer it
// lasts. `conn` reached a server that tells of itself what the lost one's
// told (`ran_on`): a twin may, so a thread of that id is killed only while
// it shows where the lost connection came from; one that shows another
// place is some other client's, and the lost one never ran here (not_here).
// Running when it was still there at `until`.
Task<LostThread> commit_ended(Process& state, db::Connection& conn, std::uint64_t thread,
                              const db::ServerIdentity& ran_on, Runtime::Clock::time_point until) {
    if (ran_on.peer.empty()) co_return LostThread::not_here;
    const auto host = co_await conn.fetch_optional<std::string>(
        "SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = ?", thread);
    if (!host) co_return LostThread::ended;
    if (*host != ran_on.peer) co_return LostThread::not_here;
    until = std::max(until, Runtime::Clock::now() + kThreadEndFloor);
    auto pause = std::chrono::duration_cast<Runtime::Clock::duration>(kThreadEndFirstPoll);
    for (;;) {
        bool refused = false;
        try {
            co_await conn.execute("KILL CONNECTION ?", thread);
        } catch (const db::DbError& e) {
            if (e.code() == kUnknownThread) co_return LostThread::ended;
            if (db::connection_gone(e)) throw;
            // Refused otherwise (not this user's thread, say): the process list tells.
            refused = true;
        }
        if (refused && co_await conn.fetch_one<std::int64_t>(
                           "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = ?", thread) == 0)
            co_return LostThread::ended;
        const auto now = Runtime::Clock::now();
        if (now >= until) co_return LostThread::running;
        co_await state.runtime.sleep(std::min<Runtime::Clock::duration>(pause, until - now));
        pause = std::min<Runtime::Clock::duration>(pause * 2, kThreadEndLongestPoll);
    }
}

// The stamps of the notes a write locked, as `on` (its transaction, or
// another connection) reads them now; a note gone has none.
template <class On>
Task<std::vector<std::tuple<std::int64_t, std::string>>> stamps_of(On& on, const NoteWriteSeen& seen) {
    std::vector<NoteId> ids;
    ids.reserve(seen.locked.size());
    for (const auto& entry : seen.locked) ids.push_back(NoteId{entry.first});
    std::vector<std::tuple<std::int64_t, std::string>> out;
    for (std::size_t i = 0; i < ids.size(); i += kLockChunk) {
        const std::size_t end = std::min(ids.size(), i + kLockChunk);
        auto now = co_await on.template fetch_all<std::tuple<std::int64_t, std::string>>(
            "SELECT id, " + std::string(kSeenStamps) + " FROM notes WHERE id IN (" + db::placeholders(end - i) + ")",
            id_params(ids, i, end));
        out.insert(out.end(), std::make_move_iterator(now.begin()), std::make_move_iterator(now.end()));
    }
    co_return out;
}

// Which locked notes the body moved the stamps of, or deleted, read in its
// transaction before the commit: should that commit's answer be lost, those
// notes still as they were once it has ended tell that it did not take.
Task<void> read_moved_stamps(db::Transaction& tx, NoteWriteSeen& seen) {
    seen.moved.clear();
    seen.deleted.clear();
    if (!seen.made.empty() || seen.locked.empty()) co_return;
    for (const auto& entry : seen.locked) seen.deleted.insert(entry.first);
    for (auto& [id, stamps] : co_await stamps_of(tx, seen)) {
        seen.deleted.erase(id);
        if (auto it = seen.locked.find(id); it != seen.locked.end() && it->second != stamps)
            seen.moved.emplace(id, std::move(stamps));
    }
}

// After a commit whose answer was lost (on `tx`'s connection): whether it
// took, from the write's notes read once that commit has ended, while the
// write still holds their turns (so nothing else wrote them since). A note
// it made is there, or one it locked has other stamps or is gone as the
// body deleted it: it took; a note it made is not there, or every note it
// locked is as it was though the body moved the stamps of some or deleted
// some: it did not. A missing row never tells that it took: a locked note
// that the body kept and the read does not find is a server that lacks
// what the write saw. None when nothing tells (its notes as they were and
// the body changed none: it may have written other rows only; a row
// missing so), when its commit was still running at `until` or where it
// ran is not known, or the reads fail. Read on another node of the
// cluster than the one that ran it, "did not take" is not known either:
// that node may still hold the commit (its replication held back by a
// lagging node's flow control) and land it later, so the write is not
// started over but told to come back (may_land).
//
// The read runs on a connection opened in place of the lost one. Its id is
// the lost one's only on the server and in the run of it that gave it: only
// there is the lost thread killed and waited for. A server restarted since
// ended that transaction with its run; on another server (a proxy moved, a
// failover to another node of a cluster) it never ran, and what that
// server holds is what counts, read there causally on a cluster so that
// what the lost node committed is seen.
enum class CommitFate { took, not_taken, unknown, may_land };

// When a write told to come back because another node may still land its
// commit is asked to: past a lagging node's usual hold on the cluster.
constexpr std::uint64_t kCommitMayLandSecs = 5;

Task<CommitFate> commit_took(Process& state, db::Transaction& tx, const NoteWriteSeen& seen,
                             Runtime::Clock::time_point until) {
    const std::uint64_t thread = tx.connection_id();
    const db::ServerIdentity ran_on = tx.server();
    std::exception_ptr failure;
    bool causal = false;
    try {
        // A connection of its own (the pool's others may be gone with the
        // lost one), with the lost one's place in the pool.
        auto conn = co_await tx.replace_lost(std::max(until, Runtime::Clock::now() + kThreadEndFloor));
        const db::ServerIdentity reached = conn.server();
        // Where its end is known: once killed there and gone, or its run is
        // over, or it ran on another server.
        bool ended = false;
        bool elsewhere = false;
        if (reached.same_run(ran_on)) {
            if (thread != 0 && thread != conn.connection_id()) {
                switch (co_await commit_ended(state, conn, thread, ran_on, until)) {
                    case LostThread::running:
                        notes_log().warn(
                            "the database connection {} lost at a commit was still running at the write's deadline",
                            thread);
                        co_return CommitFate::unknown;
                    case LostThread::not_here:
                        if (ran_on.peer.empty()) co_return CommitFate::unknown;
                        notes_log().info("the database connection {} lost at a commit is not one of the server "
                                         "reached now, which tells of itself what that one told; no KILL sent",
                                         thread);
                        elsewhere = true;
                        break;
                    case LostThread::ended:
                        break;
                }
                ended = true;
            }
        } else if (ran_on.known() && reached.known()) {
            elsewhere = true;
        }
        if (elsewhere) {
            ended = true;
            if (reached.cluster) {
                co_await conn.execute("SET SESSION wsrep_sync_wait = 1");
                causal = true;
            }
        }
        std::optional<bool> took;
        try {
            if (!seen.made.empty()) {
                const auto found = co_await conn.fetch_one<std::int64_t>(
                    "SELECT COUNT(*) FROM notes WHERE id IN (" + db::placeholders(seen.made.size()) + ")",
                    id_params(seen.made, 0, seen.made.size()));
                if (found > 0)
                    took = true;
                else if (ended)
                    took = false;
            } else {
                std::size_t changed = 0;
                std::set<std::int64_t> found;
                for (const auto& [id, stamps] : co_await stamps_of(conn, seen)) {
                    found.insert(id);
                    if (auto it = seen.locked.find(id); it == seen.locked.end() || it->second != stamps) ++changed;
                }
                bool lacking = false;
                for (const auto& entry : seen.locked)
                    if (!found.contains(entry.first)) {
                        if (seen.deleted.contains(entry.first))
                            ++changed;
                        else
                            lacking = true;
                    }
                if (lacking) {
                    // Read where the write's rows are not: nothing here tells.
                } else if (changed > 0) {
                    took = true;
                } else if (ended && (!seen.moved.empty() || !seen.deleted.empty())) {
                    // Its end was seen, so a commit that took would show the stamps it moved.
                    took = false;
                }
            }
        } catch (const db::DbError&) {
            failure = std::current_exception();
        }
        if (causal) co_await conn.execute("SET SESSION wsrep_sync_wait = DEFAULT");
        if (!failure) {
            if (!took) co_return CommitFate::unknown;
            if (*took) co_return CommitFate::took;
            co_return elsewhere && ran_on.cluster && reached.cluster ? CommitFate::may_land : CommitFate::not_taken;
        }
    } catch (const db::DbError&) {
    }
    co_return CommitFate::unknown;
}

}  // namespace

LockedNotes::LockedNotes(std::vector<db::NoteRow> rows, bool read, NotesLeftOut left_out)
    : rows_(std::move(rows)), read_(read), left_out_(std::move(left_out)) {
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
    auto wait =
        co_await lock_notes(tx, owner, running->read, note_ids, rows, nullptr, running->seen, running->content);
    if (running->hold) hold_rows(*running->hold, rows);
    if (wait.count() > 0 && running->stamps) throw StampBusy{wait};
    co_return LockedNotes(std::move(rows), running->read);
}

namespace {

// The scope of a write's body: a write started inside it would wait for the
// turns that its own body holds.
constexpr char kWriteBody = 0;

// How a write that leaves out the notes it cannot have treats them, and
// what it left out.
struct LeaveOut {
    Runtime::Clock::time_point until;
    bool wait_for_rows = false;  // a held row is waited for until `until`, not skipped
    NotesLeftOut left;
    bool content = true;  // the rows read hold their text
};

// `stamps`: the body moves the notes' stamps, so that a note stamped with
// the current second waits for the next one.
// `by`: the deadline of a wait that began before this write (the turn of
// the reference of a note it creates), instead of one of its own.
Task<void> run_write(Process& state, NotesOf owner, std::vector<NoteId> note_ids, bool read, bool stamps,
                     const NoteWriteBody& body, LeaveOut* leave = nullptr,
                     std::optional<Runtime::Clock::time_point> by = std::nullopt) {
    if (co_await current_scope() == &kWriteBody)
        throw std::logic_error("a write of notes started inside another write's body; lock_notes_for_write takes "
                               "more notes into that write");
    // Sorted, so that two writes of overlapping notes take turns and lock rows in one order.
    sort_ids(note_ids);
    // The right comes before the turn: a note of someone else is not queued for.
    if (!note_ids.empty()) note_ids = co_await owned_ids(state.pool, owner, note_ids);
    auto& queues = state.notes->write_queues;
    const std::uint64_t bound = state.config.notes->note_write_wait_secs;
    const auto until = leave ? leave->until : by ? *by : Runtime::Clock::now() + std::chrono::seconds(bound);
    NoteWriteQueues::Places places(queues);
    if (leave) {
        leave->left.turns = co_await take_turns_leaving_out(state, places, note_ids, until);
        std::erase_if(note_ids, [&](NoteId id) { return !places.holds(id); });
    } else {
        co_await take_turns(state, places, note_ids, until);
    }
    bool reconnected = false;
    db::NoteWriteHold hold(kInsertNote);
    NoteWriteSeen seen;
    for (int conflicts = 0;;) {
        // Open from when it holds its rows (before its first stamp) until its
        // commit is seen; a try still waiting for them has written nothing,
        // so it does not hold the user's sync cursor back meanwhile.
        std::optional<NoteWriteQueues::Open> open;
        // A try's lock waits end by the write's deadline, the one its wait
        // for its turns had, so that turns and tries together keep to it.
        // A start-over after a lost connection opens its own: at a failover
        // the other pooled connections are likely gone too. Named, not a
        // conditional inside the co_await: g++ 12 mis-compiles that form.
        db::Pool pool = reconnected ? state.pool.opening_fresh() : state.pool;
        auto tx = co_await pool.begin_bounded(until);
        hold.clear();
        seen.clear();
        tx.hold_note_writes(NoteWritePath::pass(), hold);
        // A held row is skipped, not waited for, unless this is a try of a
        // note alone with time left to wait.
        const bool skip = leave && (!leave->wait_for_rows || Runtime::Clock::now() >= until);
        if (leave) leave->left.held.clear();
        std::chrono::microseconds wait{0};
        std::vector<NoteId> more_turns;
        std::exception_ptr failure;
        bool committing = false;
        try {
            std::vector<db::NoteRow> rows;
            const bool content = !leave || leave->content;
            wait = co_await lock_notes(tx, owner, read, note_ids, rows, skip ? &leave->left.held : nullptr, &seen,
                                       content);
            open.emplace(queues, owner.user, Runtime::Clock::now());
            hold_rows(hold, rows);
            if (!stamps) wait = std::chrono::microseconds{0};
            if (wait.count() == 0) {
                {
                    NoteWriteQueues::Running running(queues, &tx, places,
                                                     {owner.user, read, stamps, &hold, &seen, content});
                    const LockedNotes locked(std::move(rows), read, leave ? leave->left : NotesLeftOut{});
                    auto run = body(tx, locked);
                    run.set_scope(&kWriteBody);
                    co_await run;
                }
                co_await read_moved_stamps(tx, seen);
                committing = true;
                co_await tx.commit();
                co_return;
            }
        } catch (const StampBusy& busy) {
            wait = busy.wait;
        } catch (TurnsBusy& busy) {
            more_turns = std::move(busy.notes);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && committing && lost_its_connection(failure) && !refused_by_node(failure)) {
            // The commit may have taken, or may still. Its notes' turns are
            // still held, so once it has ended what they are now on another
            // connection tells.
            const auto fate = co_await commit_took(state, tx, seen, until);
            if (fate == CommitFate::took) {
                notes_log().info("{} lost its database connection at its commit; its notes read back show it took",
                                 write_of(places));
                co_return;
            }
            // Nothing tells whether the body's other rows were written.
            if (fate == CommitFate::unknown) std::rethrow_exception(failure);
            if (fate == CommitFate::may_land) {
                // A second write now could be the commit made twice.
                notes_log().warn("{} refused (503): it lost its database connection at its commit on another node "
                                 "of the cluster, which may still hold that commit",
                                 write_of(places));
                throw service_unavailable("服务器繁忙，请稍后重试", kCommitMayLandSecs);
            }
            notes_log().info("{} lost its database connection at its commit; its notes read back show it did not take",
                             write_of(places));
        }
        if (failure && !reconnected && lost_its_connection(failure)) {
            // Nothing of it was committed: it starts over once, on a new
            // connection, with its turns kept.
            reconnected = true;
            notes_log().info("{} lost its database connection before its commit; starting it over", write_of(places));
            continue;
        }
        if (failure && lost_its_connection(failure)) {
            // Lost again, and nothing of it committed: the client may try again.
            notes_log().warn("{} refused (503): it lost its database connection again after starting over",
                             write_of(places));
            throw service_unavailable("服务器繁忙，请稍后重试", 1);
        }
        if (failure) {
            // A deadlock at the commit (as a cluster reports a conflict
            // found as it certifies the write) rolled it back whole too.
            if (!is_lock_conflict(failure)) std::rethrow_exception(failure);
            ++conflicts;
            const bool late = Runtime::Clock::now() >= until;
            if ((conflicts >= kDeadlockTries || late) && leave && leave->wait_for_rows) {
                // A note tried alone that was not had in its wait: left out again.
                leave->left.held = note_ids;
                co_return;
            }
            if (conflicts >= kDeadlockTries || late) {
                notes_log().warn("{} refused (503): it met a deadlock or a lock wait time-out {} times{}",
                                 write_of(places), conflicts,
                                 late ? fmt::format(", within the {} s a write may wait", bound) : std::string());
                throw service_unavailable("该笔记的写入正在排队，请稍后重试", 1);
            }
            notes_log().info("{} met a deadlock or a lock wait time-out{}; starting it over (try {} of {})",
                             write_of(places), committing ? " at its commit" : "", conflicts + 1, kDeadlockTries);
            continue;
        }
        // The locks go before any wait; the turns held stay, so the writes
        // queued behind this one keep waiting for it.
        co_await tx.rollback();
        open.reset();
        if (!more_turns.empty()) co_await take_turns(state, places, more_turns, until);
        if (wait.count() > 0) co_await state.runtime.sleep(wait);
    }
}

}  // namespace

WallTime note_cursor_time(Process& state, AnyUserId owner, WallTime db_now) {
    // Read after the statement that gave db_now: a write open by then began
    // at most `ago` before it did.
    WallTime at = db_now;
    if (auto oldest = state.notes->write_queues.oldest_open(owner)) {
        const auto ago = std::chrono::duration_cast<WallTime::duration>(Runtime::Clock::now() - *oldest);
        if (ago.count() > 0) at -= ago;
    }
    return std::chrono::floor<std::chrono::seconds>(at) - std::chrono::seconds(1);
}

Task<void> write_notes(Process& state, NotesOf owner, std::vector<NoteId> notes, const NoteWriteBody& body,
                       std::optional<std::chrono::steady_clock::time_point> until) {
    co_await run_write(state, owner, std::move(notes), true, true, body, nullptr, until);
}

Task<NotesLeftOut> write_notes_leaving_out(Process& state, NotesOf owner, std::vector<NoteId> notes,
                                           const NoteWriteBody& body, std::chrono::steady_clock::time_point until,
                                           bool with_content) {
    LeaveOut leave{until, false, {}, with_content};
    co_await run_write(state, owner, std::move(notes), true, true, body, &leave);
    co_return std::move(leave.left);
}

Task<NotesLeftOut> write_note_leaving_out(Process& state, NotesOf owner, NoteId note, const NoteWriteBody& body,
                                          std::chrono::steady_clock::time_point until, bool with_content) {
    LeaveOut leave{until, true, {}, with_content};
    std::vector<NoteId> one(1, note);
    co_await run_write(state, owner, std::move(one), true, true, body, &leave);
    co_return std::move(leave.left);
}

Task<void> write_notes_whole(Process& state, NotesOf owner, std::vector<NoteId> notes, const WholeNotesBody& body) {
    NoteWriteBody run = [&body](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        co_await body(tx, notes.ids());
    };
    co_await run_write(state, owner, std::move(notes), false, true, run);
}

Task<void> write_notes_unstamped(Process& state, NotesOf owner, std::vector<NoteId> notes,
                                 const WholeNotesBody& body) {
    NoteWriteBody run = [&body](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        co_await body(tx, notes.ids());
    };
    co_await run_write(state, owner, std::move(notes), false, false, run);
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

namespace {

// The one statement that makes a note.
Task<NoteId> run_insert(db::Transaction& tx, AnyUserId owner, const NoteInsert& n) {
    std::string ref = n.client_ref ? *n.client_ref : new_client_ref();
    db::Params params;
    params.reserve(21);
    params.emplace_back(owner);
    params.emplace_back(std::move(ref));
    params.emplace_back(n.title);
    params.emplace_back(n.content ? db::Param(*n.content) : db::Param());
    params.emplace_back(n.category ? db::Param(*n.category) : db::Param());
    params.emplace_back(n.tags ? db::Param(*n.tags) : db::Param());
    params.emplace_back(n.is_pinned ? db::Param(*n.is_pinned) : db::Param());
    params.emplace_back(n.importance);
    params.emplace_back(n.icon ? db::Param(*n.icon) : db::Param());
    params.emplace_back(n.is_locked);
    params.emplace_back(n.properties ? db::Param(*n.properties) : db::Param());
    params.emplace_back(n.source_url ? db::Param(*n.source_url) : db::Param());
    params.emplace_back(n.read_status);
    params.emplace_back(n.origin);
    params.emplace_back(n.process_status);
    params.emplace_back(n.source_status);
    params.emplace_back(n.source_note_id ? db::Param(*n.source_note_id) : db::Param());
    params.emplace_back(n.created_at ? db::Param(*n.created_at) : db::Param());
    params.emplace_back(n.updated_at ? db::Param(*n.updated_at) : db::Param());
    params.emplace_back(n.deleted_at ? db::Param(*n.deleted_at) : db::Param());
    params.emplace_back(n.updated_at.has_value());
    auto r = co_await tx.execute(kInsertNote, std::move(params));
    co_return NoteId{static_cast<std::int64_t>(r.last_insert_id)};
}

}  // namespace

std::string new_client_ref() {
    std::string bytes = random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
    return to_hex(bytes);
}

Task<NoteId> insert_note(Process& state, NotesOf owner, NoteInsert note) {
    NoteId made{0};
    NoteWriteBody body = [&](db::Transaction& tx, const LockedNotes&) -> Task<void> {
        made = co_await insert_note(state, tx, note);
    };
    co_await write_notes(state, owner, {}, body);
    co_return made;
}

Task<NoteId> insert_note(Process& state, db::Transaction& tx, const NoteInsert& note) {
    auto running = state.notes->write_queues.running_of(&tx);
    if (!running) throw std::logic_error("insert_note on a transaction outside a write_notes body");
    if (!running->owner_locked) {
        // Its owner's row, shared until the commit: an account deletion locks
        // it first, so a note is made before the deletion (which then takes
        // it too) or finds its owner gone.
        auto owner = co_await tx.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? LOCK IN SHARE MODE",
                                                              running->owner);
        if (!owner) throw unauthorized("用户不存在，请重新登录");
        state.notes->write_queues.owner_locked(&tx);
    }
    const NoteId made = co_await run_insert(tx, running->owner, note);
    // The body may write the note it made.
    if (running->hold) running->hold->add(made);
    if (running->seen) running->seen->made.push_back(made);
    co_return made;
}

// The mark a pull reads for a note whose stamp its cursor passed.
constexpr std::string_view kSyncMark = "sync_pushed_at = NOW()";

Task<void> mark_notes_for_sync(db::Transaction& tx, const std::vector<NoteId>& notes) {
    for (std::size_t i = 0; i < notes.size(); i += kLockChunk) {
        const std::size_t end = std::min(notes.size(), i + kLockChunk);
        // By the primary key: a scan of another index would wait on rows
        // that other writes hold.
        co_await tx.execute("UPDATE notes FORCE INDEX (PRIMARY) SET " + std::string(kSyncMark) + " WHERE id IN (" +
                                db::placeholders(end - i) + ")",
                            id_params(notes, i, end));
    }
}

Task<void> mark_notes_for_sync_giving_refs(db::Transaction& tx, NotesOf owner, const std::vector<NoteId>& notes) {
    for (std::size_t i = 0; i < notes.size(); i += kLockChunk) {
        const std::size_t end = std::min(notes.size(), i + kLockChunk);
        // A lock wait of the statement (the reference index's) ends at once.
        std::string sql =
            "SET STATEMENT innodb_lock_wait_timeout = 0 FOR UPDATE notes FORCE INDEX (PRIMARY) SET client_ref = CASE id";
        db::Params params;
        params.reserve(3 * (end - i) + 1);
        for (std::size_t k = i; k < end; ++k) {
            sql += " WHEN ? THEN ?";
            params.emplace_back(notes[k]);
            params.emplace_back(new_client_ref());
        }
        sql += " END, ";
        sql += kSyncMark;
        sql += " WHERE user_id = ? AND client_ref IS NULL AND id IN (" + db::placeholders(end - i) + ")";
        params.emplace_back(owner.user);
        for (std::size_t k = i; k < end; ++k) params.emplace_back(notes[k]);
        co_await tx.execute(sql, std::move(params));
    }
}

Task<std::vector<NoteId>> write_free_notes(Process& state, NotesOf owner, std::vector<NoteId> note_ids,
                                           const WholeNotesBody& body) {
    if (co_await current_scope() == &kWriteBody)
        throw std::logic_error("a write of notes started inside another write's body");
    sort_ids(note_ids);
    if (!note_ids.empty()) note_ids = co_await owned_ids(state.pool, owner, note_ids);
    auto& queues = state.notes->write_queues;
    NoteWriteQueues::Places places(queues);
    places.try_take(note_ids);
    std::erase_if(note_ids, [&](NoteId id) { return !places.holds(id); });
    if (note_ids.empty()) co_return note_ids;
    auto tx = co_await state.pool.begin();
    db::NoteWriteHold hold(kInsertNote);
    tx.hold_note_writes(NoteWritePath::pass(), hold);
    // A row another transaction holds is passed over, not waited for; what
    // moves no stamp waits for no second.
    std::vector<db::NoteRow> rows;
    std::vector<NoteId> skipped;
    co_await lock_notes(tx, owner, false, note_ids, rows, &skipped);
    // Open, as run_write's, from when it holds its rows.
    NoteWriteQueues::Open open(queues, owner.user, Runtime::Clock::now());
    hold_rows(hold, rows);
    std::vector<NoteId> locked;
    locked.reserve(rows.size());
    for (const auto& r : rows) locked.push_back(NoteId{r.id});
    if (locked.empty()) co_return locked;
    auto run = body(tx, locked);
    run.set_scope(&kWriteBody);
    co_await run;
    co_await tx.commit();
    co_return locked;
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
