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
// write_notes, on the transaction it hands its body, and a body writes only
// the notes it holds, by their ids: the checking builds refuse any other
// statement that writes note rows (db/note_write_check.hpp).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/time.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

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
// also one reported at the commit, or when it must wait): it keeps its
// effects inside the transaction until it returns. A commit whose answer
// is lost with its connection is told from the notes read back, the turns
// still held, once that connection's transaction is over (it is killed and
// its end awaited, within the write's wait): answered as done when they
// show it, else the failure. Throws service_unavailable (503 with Retry-After) when the
// turn would not come within the bound, or its tries (each lock wait of
// theirs ends within what is left of it) do not end within it. A write runs
// to its end whether the client of its request stays or not: its request
// arrived whole, so only the answer goes unread. A write
// started inside a body (of any write) would wait for the turns that body
// holds: it throws std::logic_error at once; the body takes more notes with
// lock_notes_for_write.
// `until`: the end of the write's wait when it began before the write (a
// turn its caller took first, which shares the one bound); by default
// NOTE_WRITE_WAIT_SECS from now.
Task<void> write_notes(Process& state, NotesOf owner, std::vector<NoteId> notes, const NoteWriteBody& body,
                       std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

// A write of one group of a batch: as write_notes, except that a note it
// cannot have is left out rather than refusing the whole write with 503:
// one whose turn does not come by `until` (or that has as many writes queued
// as a write may wait seconds), and one whose row another connection holds,
// which is not waited for (its lock is skipped). The body is handed the notes
// had and those left out; gives those left out by the try that committed.
// Without `with_content` the rows it is handed (and those
// lock_notes_for_write gives it) hold every column but the text, whose
// content is null: for a body that derives nothing from the text.
Task<NotesLeftOut> write_notes_leaving_out(Process& state, NotesOf owner, std::vector<NoteId> notes,
                                           const NoteWriteBody& body, std::chrono::steady_clock::time_point until,
                                           bool with_content = true);
// A note so left out, tried again alone: its turn and its row waited for
// until `until` (the row not at all once that has passed); one not had by
// then is left out again instead of refused.
Task<NotesLeftOut> write_note_leaving_out(Process& state, NotesOf owner, NoteId note, const NoteWriteBody& body,
                                          std::chrono::steady_clock::time_point until, bool with_content = true);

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

// A new note, column by column: what a creator leaves as it is takes the
// column's default. Every note is made with a client reference, a new one
// (new_client_ref) unless the creator names its own, so that a sync pull
// never has to give one. Stamps left out are the database's NOW(); an
// updated_at kept from elsewhere (a file, a package, a device) lies in the
// past of a device that synced before, so such a note is marked for sync as
// well (sync_pushed_at = NOW()), and comes with that device's next pull.
struct NoteInsert {
    std::string title;
    std::optional<std::string> content;
    std::optional<std::string> category;
    std::optional<std::string> tags;
    std::optional<bool> is_pinned = false;
    std::int32_t importance = 0;
    std::optional<std::string> icon;
    bool is_locked = false;
    std::optional<std::string> properties;
    std::optional<std::string> source_url;
    std::string read_status;
    std::string origin;
    std::string process_status;
    std::string source_status;
    std::optional<NoteId> source_note_id;
    std::optional<std::string> client_ref;
    std::optional<db::DateTime> created_at;
    std::optional<db::DateTime> updated_at;
    std::optional<db::DateTime> deleted_at;
};
PAGELARK_RECORD(NoteInsert, title, content, category, tags, is_pinned, importance, icon, is_locked, properties,
                source_url, read_status, origin, process_status, source_status, source_note_id, client_ref,
                created_at, updated_at, deleted_at)

// A new note of `owner`, in a write of no stored note (which waits for no
// turn), committed at once. Gives its id.
Task<NoteId> insert_note(Process& state, NotesOf owner, NoteInsert note);
// Inside a write_notes body: a new note of that write's owner, on its
// transaction (committed with the body's other work). Outside such a body it
// throws std::logic_error.
Task<NoteId> insert_note(Process& state, db::Transaction& tx, const NoteInsert& note);

// 32 lower-case hex digits of a random version-4 UUID: a note's client
// reference.
std::string new_client_ref();

// Inside a write body: marks the listed notes for sync with the database's
// time, leaving updated_at as callers see it. For a write that changes what
// a sync pull carries of a note without moving its stamp (a category renamed
// or removed, a stamp kept from elsewhere).
Task<void> mark_notes_for_sync(db::Transaction& tx, const std::vector<NoteId>& notes);
// The same for the listed notes of `owner` still without a client reference,
// each given a new one (new_client_ref) in the same write of its row: a
// library's first pull gives every note its reference and writes each row
// once.
Task<void> mark_notes_for_sync_giving_refs(db::Transaction& tx, NotesOf owner, const std::vector<NoteId>& notes);

// A write that replaces or removes notes whole and derives nothing from
// them (a restore that replaces a library): the same turns and locks, without
// reading the rows; its body, and lock_notes_for_write inside it, are handed
// the locked ids only.
using WholeNotesBody = std::function<Task<void>(db::Transaction&, const std::vector<NoteId>&)>;
Task<void> write_notes_whole(Process& state, NotesOf owner, std::vector<NoteId> notes, const WholeNotesBody& body);
// The same for a write that moves no stamp (it sets no updated_at, as a mark
// for sync): its notes take their turns and are locked, but one stamped with
// the current second does not wait for the next.
Task<void> write_notes_unstamped(Process& state, NotesOf owner, std::vector<NoteId> notes,
                                 const WholeNotesBody& body);

// A write that waits for nothing, for work that moves no stamp (it sets no
// updated_at): of the listed notes of `owner`, only those whose turn is free
// now and whose rows no other transaction holds (they are skipped, never
// waited for) are locked and handed to the body, in a transaction of its
// own, committed when it returns. The rest are left for a later call. Gives
// the ids handed to the body.
Task<std::vector<NoteId>> write_free_notes(Process& state, NotesOf owner, std::vector<NoteId> notes,
                                           const WholeNotesBody& body);

// The latest time a sync cursor of `owner`'s notes may name now, on the
// database's clock, which stamps the notes (`db_now`: its NOW(6), read by a
// statement that has just ended): a second before the current one, and
// before the second in which the oldest write of those notes still open
// came to hold its rows (one waiting for them has written nothing). A
// write's stamps are the times of its statements, seen only once it
// commits, maybe seconds later: a cursor past one of them would pass it for
// good. How long ago that write came to them is measured on the steady
// clock, so the process's own clock plays no part.
WallTime note_cursor_time(Process& state, AnyUserId owner, WallTime db_now);

// Removes notes of `owner` for good, each in its turn, in chunks of one
// transaction each: `purge` removes what hangs on the notes, then the rows
// go. Only the notes that `keep` accepts, as they are under the lock, are
// removed. Gives the ids removed.
using NotePurgeBody = std::function<Task<void>(db::Transaction&, const std::vector<NoteId>&)>;
Task<std::vector<NoteId>> delete_notes(Process& state, NotesOf owner, std::vector<NoteId> notes,
                                       const std::function<bool(const db::NoteRow&)>& keep,
                                       const NotePurgeBody& purge);

}  // namespace pagelark::services
