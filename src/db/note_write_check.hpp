#pragma once
// Every statement that writes or deletes note rows runs inside a write of
// notes (services/notes/note_stamp.hpp), on the transaction it opened: that
// is what keeps each note's writes in turn and lets a sync pull hold its
// cursor below the writes still running. Builds with
// PAGELARK_CHECK_NOTE_WRITES (the test builds) refuse any other such
// statement, so a writer that goes around the turn fails the tests that run
// it; the server's own build checks nothing.
#include <atomic>
#include <cstdint>
#include <string_view>

namespace pagelark::db {

// How the refusal's message and log line begin.
inline constexpr std::string_view kNoteWriteRefusal =
    "a statement that writes note rows ran outside a write of notes (write_notes)";

// Whether the statement inserts, updates, replaces or deletes rows of
// `notes` (the table itself, not one whose name starts with it). A
// statement that only reads notes (a subquery, a join's ON) is none.
bool writes_note_rows(std::string_view sql);

#ifdef PAGELARK_CHECK_NOTE_WRITES
inline constexpr bool kCheckNoteWrites = true;
#else
inline constexpr bool kCheckNoteWrites = false;
#endif

// Throws DbError (and counts it on the pool) when `sql` writes note rows;
// called, in checking builds only, for a statement on a connection that no
// write of notes opened.
void refuse_note_write(std::string_view sql, std::atomic<std::uint64_t>& refused);

}  // namespace pagelark::db
