#pragma once
// A note's updated_at names one state of it: a save checked against a stamp
// must pass only while the note is still in the state that stamp was handed
// out with. The column holds whole seconds, so a second write within one
// second would leave the stamp as it was and a holder of it would pass over
// that write. Every write of a note therefore runs here: with the note locked
// and stamped before the current second. One that already carries the current
// second is let go, and the write waits (holding no lock) for the next second.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/task.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

using NoteWriteBody = std::function<Task<void>(db::Transaction&)>;

// Runs body in a transaction of its own, with the listed notes (those that
// exist) locked and none of them stamped with the current second, so that the
// body's `updated_at = NOW()` always moves their stamps; commits when the body
// returns. The body may run more than once: it must keep its effects inside
// the transaction until it returns.
Task<void> write_notes(AppState& state, std::vector<std::int64_t> note_ids, const NoteWriteBody& body);

// Inside a write_notes body: locks notes the body finds only as it runs;
// when one of them is stamped with the current second, the body's
// transaction is dropped and the body starts over after the wait.
Task<void> lock_notes_for_write(db::Transaction& tx, std::vector<std::int64_t> note_ids);

// One statement that writes the note (or the listed notes) and sets their
// updated_at = NOW(), in its own transaction as above.
Task<db::ExecResult> write_note(AppState& state, std::int64_t note_id, std::string sql, db::Params params);
Task<db::ExecResult> write_notes(AppState& state, std::vector<std::int64_t> note_ids, std::string sql,
                                 db::Params params);

}  // namespace pagelark::services
