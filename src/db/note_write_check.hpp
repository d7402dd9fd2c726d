#pragma once
// Every statement that writes or deletes note rows runs inside a write of
// notes (services/notes/note_stamp.hpp), on the transaction it opened, and
// touches only the notes that write locked: that is what keeps each note's
// writes in turn and lets a sync pull hold its cursor below the writes still
// running. Builds with PAGELARK_CHECK_NOTE_WRITES (scripts/test.sh turns it
// on) refuse any other such statement, so a writer that goes around the turn
// fails the tests that run it; other builds check nothing.
//
// The check reads a statement's verb first: a read (SELECT, SHOW, ...) goes
// through at once. Of a statement that names notes it then finds whether it
// writes their rows: a note is made only by insert_note's own insert, and
// updated or deleted only by a statement on that one table whose WHERE binds
// its ids by the primary key (`id = ?`, `id IN (?, ...)`, as one of the
// conditions joined by AND), each id one its write holds. An UPDATE or
// DELETE that names notes beside other tables is refused, even where it
// only reads them (such a write reads them in a subquery). What it cannot
// read (an executable comment, CALL, PREPARE, LOAD DATA, DDL naming notes,
// whence a view, a routine or a trigger over them) is refused as well.
#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "db/pool.hpp"

namespace pagelark::db {

// How every refusal's message and log line begin.
inline constexpr std::string_view kNoteWriteRefusal = "the note-write check refused a statement";

// What a statement does to rows of `notes`, as the check reads it.
struct NoteWriteJudgement {
    enum class Kind {
        none,      // writes no note row: a read, another table's rows, notes only read
        insert,    // INSERT INTO notes
        by_ids,    // UPDATE or DELETE of notes alone, by the ids it binds
        other,     // writes note rows otherwise (by another column, their ids moved, REPLACE, TRUNCATE)
        joined,    // an UPDATE or DELETE that names notes beside other tables
        unjudged,  // might write them in a way the check does not read
    };
    Kind kind = Kind::none;
    // by_ids: the placeholders that bind the ids (their indices among the
    // statement's `?`) and the ids written as numbers.
    std::vector<std::size_t> id_params;
    std::vector<std::int64_t> id_numbers;
};
NoteWriteJudgement judge_note_write(std::string_view sql);

// Whether the statement writes, or may write, rows of `notes` (the table
// itself, not one whose name starts with it).
inline bool writes_note_rows(std::string_view sql) {
    return judge_note_write(sql).kind != NoteWriteJudgement::Kind::none;
}

#ifdef PAGELARK_CHECK_NOTE_WRITES
inline constexpr bool kCheckNoteWrites = true;
#else
inline constexpr bool kCheckNoteWrites = false;
#endif

// The notes a write of notes holds (locked, or made by it): what its
// statements may update and delete; and the one statement that makes a note.
class NoteWriteHold {
public:
    explicit NoteWriteHold(std::string_view insert_sql) : insert_sql_(insert_sql) {}
    void add(NoteId note);
    void add(const std::vector<NoteId>& notes);
    void clear() { ids_.clear(); }
    bool holds(std::int64_t id) const;
    std::string_view insert_sql() const { return insert_sql_; }

private:
    std::string_view insert_sql_;
    std::vector<std::int64_t> ids_;  // sorted
};

// Throws DbError (and counts it on the pool) when `sql` writes note rows
// other than `hold` allows: any outside a write of notes (no hold), and
// inside one any but insert_note's insert and updates and deletes of the
// notes it holds, by id. Called in checking builds only, on a handle that is
// not exempt.
void check_note_write(std::string_view sql, const Params& params, const NoteWriteHold* hold,
                      std::atomic<std::uint64_t>& refused);
// The same for a script of several statements: refused when it names notes.
void refuse_note_script(std::string_view sql, std::atomic<std::uint64_t>& refused);

}  // namespace pagelark::db
