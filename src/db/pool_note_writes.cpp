// The note-write check on the pool's statements (db/note_write_check.hpp):
// in checking builds, each statement of a handle that is not exempt from
// note turns is read before it goes out, against the notes its write of
// notes holds (a transaction's hold, none outside one), and each refusal is
// counted on the pool, where a test reads the count at its end.
#include "db/note_write_check.hpp"
#include "db/pool_parts.hpp"

namespace pagelark::db {

void check_note_statement(PoolShared& p, bool exempt, const NoteWriteHold* hold, const std::string& sql,
                          const Params& params) {
    if (!exempt) check_note_write(sql, params, hold, p.note_writes_refused);
}

void check_note_script(PoolShared& p, bool exempt, const std::string& sql) {
    if (!exempt) refuse_note_script(sql, p.note_writes_refused);
}

std::uint64_t Pool::note_writes_refused() const {
    return shared_ ? shared_->note_writes_refused.load(std::memory_order_relaxed) : 0;
}

}  // namespace pagelark::db
