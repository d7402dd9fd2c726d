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
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/task.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

using NoteWriteBody = std::function<Task<void>(db::Transaction&)>;

// Runs body in a transaction of its own, once this write's turn of each
// listed note has come, with the notes (those that exist) locked and none of
// them stamped with the current second, so that the body's
// `updated_at = NOW()` always moves their stamps; commits when the body
// returns. The body may run more than once: it must keep its effects inside
// the transaction until it returns. Throws service_unavailable (503 with
// Retry-After) when the turn would not come within the bound.
Task<void> write_notes(Process& state, std::vector<std::int64_t> note_ids, const NoteWriteBody& body);

// Inside a write_notes body: takes the turns of notes the body finds only as
// it runs, and locks them. It never waits for a turn while the transaction
// holds locks: when one of those notes is another write's turn, or is
// stamped with the current second, the body's transaction is dropped and the
// body starts over once the turn has come, or after the wait.
Task<void> lock_notes_for_write(Process& state, db::Transaction& tx, std::vector<std::int64_t> note_ids);

// One statement that writes the note (or the listed notes) and sets their
// updated_at = NOW(), in its own transaction as above.
Task<db::ExecResult> write_note(Process& state, std::int64_t note_id, std::string sql, db::Params params);
Task<db::ExecResult> write_notes(Process& state, std::vector<std::int64_t> note_ids, std::string sql,
                                 db::Params params);

}  // namespace pagelark::services
