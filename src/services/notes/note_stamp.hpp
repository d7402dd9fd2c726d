#pragma once
// A note's updated_at names one state of it: a save checked against a stamp
// must pass only while the note is still in the state that stamp was handed
// out with. The column holds whole seconds, so a second write within one
// second would leave the stamp as it was and a holder of it would pass over
// that write. Every write of a note therefore runs here: with the note locked
// and stamped before the current second. One that already carries the current
// second is let go, and the write waits (holding no lock) for the next second.
//
// Writes of one note take turns in the order they came (NoteWriteQueues):
// only the write whose turn it is locks the row, or waits for the next
// second, so one note is written at most once a second. A write that would
// wait for its turn longer than NOTE_WRITE_WAIT_SECS is refused with 503.
//
// What a write derives from a note (its text, title, tags, the version it
// keeps) comes from the rows its body is handed, read under the row locks in
// its turn: a write queued behind another sees what that one wrote, never a
// state read before its turn. No note row is written or deleted outside
// write_notes, on the transaction it hands its body: the test builds refuse
// any other statement that writes note rows (db/note_write_check.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// Whose notes a write is of. A write takes the turns only of that user's
// notes, found by a plain read before any turn is taken (so that nobody can
// queue behind the notes of another), and its body is handed only them.
// From a CallerId: the caller's own notes. From a UserId: the notes of an
// owner on whose behalf the caller writes, once the caller's right to them
// is known (a collaborator's edit, the server's own work on them).
struct NotesOf {
    NotesOf(CallerId caller) : user(caller) {}  // NOLINT(google-explicit-constructor)
    NotesOf(UserId owner) : user(owner) {}      // NOLINT(google-explicit-constructor)
    explicit NotesOf(AnyUserId who) : user(who) {}
    AnyUserId user;
};

// The notes a write that leaves out what it cannot have (a batch's group,
// write_notes_leaving_out) did not get, by id.
struct NotesLeftOut {
    std::vector<NoteId> turns;  // their turns did not come within the wait
    std::vector<NoteId> held;   // another connection held their rows
    bool empty() const { return turns.empty() && held.empty(); }
};

// The notes a write holds, as they are under its row locks: those of the
// listed ids that exist and are the writer's, by id.
class LockedNotes {
public:
    LockedNotes() = default;
    // `read`: the rows hold every column; otherwise their ids alone (a
    // write of notes whole, below), and find() and rows() refuse.
    LockedNotes(std::vector<db::NoteRow> rows, bool read, NotesLeftOut left_out = {});

    // nullptr when the note does not exist or is not the writer's.
    const db::NoteRow* find(NoteId note) const;
    const std::vector<db::NoteRow>& rows() const;
    std::vector<NoteId> ids() const;
    bool empty() const { return rows_.empty(); }
    // Of a write that leaves notes out: the listed notes it does not hold.
    const NotesLeftOut& left_out() const { return left_out_; }

private:
    std::vector<db::NoteRow> rows_;  // by id
    bool read_ = true;
    NotesLeftOut left_out_;
};

using NoteWriteBody = std::function<Task<void>(db::Transaction&, const LockedNotes&)>;

// Runs body in a transaction of its own, once this write's turn of each
// listed note of `owner` has come, with those notes locked, none of them
// stamped with the current second (so that the body's `updated_at = NOW()`
// always moves their stamps), and read: the body is handed them. Commits
// when the body returns. The body may run more than once (after a deadlock,
// or when it must wait): it keeps its effects inside the transaction until
// it returns. Throws service_unavailable (503 with Retry-After) when the
// turn would not come within the bound, or its tries (each lock wait of
// theirs ends within what is left of it) do not end within it. A write
// started inside a body (of any write) would wait for the turns that body
// holds: it throws std::logic_error at once; the body takes more notes with
// lock_notes_for_write.
Task<void> write_notes(Process& state, NotesOf owner, std::vector<NoteId> notes, const NoteWriteBody& body);

// A write of one group of a batch: as write_notes, except that a note it
// cannot have is left out rather than refusing the whole write with 503:
// one whose turn does not come by `until` (or that has as many writes queued
// as a write may wait seconds), and one whose row another connection holds,
// which is not waited for (its lock is skipped). The body is handed the notes
// had and those left out; gives those left out by the try that committed.
Task<NotesLeftOut> write_notes_leaving_out(Process& state, NotesOf owner, std::vector<NoteId> notes,
                                           const NoteWriteBody& body, std::chrono::steady_clock::time_point until);
// A note so left out, tried again alone: its turn and its row waited for
// until `until` (the row not at all once that has passed); one not had by
// then is left out again instead of refused.
Task<NotesLeftOut> write_note_leaving_out(Process& state, NotesOf owner, NoteId note, const NoteWriteBody& body,
                                          std::chrono::steady_clock::time_point until);

// Inside a write_notes body: takes the turns of notes the body finds only as
// it runs, and locks and reads them (those of the write's owner). It never
// waits for a turn while the transaction holds locks: when one of those
// notes is another write's turn, or is stamped with the current second, the
// body's transaction is dropped and the body starts over once the turn has
// come, or after the wait.
Task<LockedNotes> lock_notes_for_write(Process& state, db::Transaction& tx, std::vector<NoteId> notes);

// One statement that writes the listed notes of `owner` and sets their
// updated_at = NOW(), in its own transaction as above. It computes what it
// writes in SQL, from the rows as locked, or writes values that derive
// nothing from them. Gives what the statement changed; nothing is run when
// none of the notes is the owner's.
Task<db::ExecResult> write_notes(Process& state, NotesOf owner, std::vector<NoteId> notes, std::string sql,
                                 db::Params params);
Task<db::ExecResult> write_note(Process& state, NotesOf owner, NoteId note, std::string sql, db::Params params);

// A write of one new note of `owner`: the statement inserts it in a write of
// no stored note (which waits for no turn), committed at once. Gives what
// the statement gave (the new id).
Task<db::ExecResult> insert_note(Process& state, NotesOf owner, std::string sql, db::Params params);

// A write that replaces or removes notes whole and derives nothing from
// them (a restore that replaces a library): the same turns and locks, without
// reading the rows; its body, and lock_notes_for_write inside it, are handed
// the locked ids only.
using WholeNotesBody = std::function<Task<void>(db::Transaction&, const std::vector<NoteId>&)>;
Task<void> write_notes_whole(Process& state, NotesOf owner, std::vector<NoteId> notes, const WholeNotesBody& body);

// The latest time a sync cursor of `owner`'s notes may name now: a second
// before the current one, and before the second in which the oldest write of
// those notes still open began. A write's stamps are the times of its
// statements, seen only once it commits, maybe seconds later: a cursor past
// one of them would pass it for good.
WallTime note_cursor_time(Process& state, AnyUserId owner);

// Removes notes of `owner` for good, each in its turn, in chunks of one
// transaction each: `purge` removes what hangs on the notes, then the rows
// go. Only the notes that `keep` accepts, as they are under the lock, are
// removed. Gives the ids removed.
using NotePurgeBody = std::function<Task<void>(db::Transaction&, const std::vector<NoteId>&)>;
Task<std::vector<NoteId>> delete_notes(Process& state, NotesOf owner, std::vector<NoteId> notes,
                                       const std::function<bool(const db::NoteRow&)>& keep,
                                       const NotePurgeBody& purge);

}  // namespace pagelark::services
