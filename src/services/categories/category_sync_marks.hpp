#pragma once
// The marks for sync that a change of a category owes its notes. The change
// commits with the marks of a first group and, in the same transaction, a
// journal entry naming every note still to be marked; each later group's
// write clears its notes from the entry. What a group could not have (a row
// held, a turn not had, a database error) stays in the entry, and one
// finisher per process marks it once it can, retrying with back-off, also
// after a restart: the entry goes once every note in it is marked or gone.
#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

#include "core/coalescing_writer.hpp"
#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// How many notes one write of a category change marks: a save of one of
// them waits for its group's write, not for them all.
inline constexpr std::size_t kSyncMarkGroup = 500;

// Inside the change's write: an entry naming `notes` of the caller as owed
// their marks. None when there are none.
Task<std::optional<BatchOperationId>> record_owed_sync_marks(db::Transaction& tx, CallerId caller,
                                                             CategoryId category, const std::vector<NoteId>& notes);

// Inside a write body holding `held` of `group`: marks them and clears the
// whole group from the entry (a note of it not held is no longer the owner's).
Task<void> mark_owed_notes(db::Transaction& tx, BatchOperationId entry, const std::vector<NoteId>& group,
                           const std::vector<NoteId>& held);

// Removes the entry once no note is left in it.
Task<void> close_owed_sync_marks(db::Executor& db, BatchOperationId entry);

// The one finisher of the process: wake() starts it unless it runs (it then
// looks again before it ends). It works through every entry, marking what is
// free without waiting for any row or turn, and sleeps between passes while
// something is left. It holds the state by reference, as the process's other
// background work does.
class OwedSyncMarks {
public:
    OwedSyncMarks(AppState& state, const ServerJobKey& jobs);
    void wake() { finisher_.add({}, {}); }
    // No pass runs or is to come.
    bool settled() const { return finisher_.settled(); }

private:
    // One key: a look through every entry is owed.
    CoalescingWriter<std::monostate, std::monostate> finisher_;
};

// One pass over every entry: true when none is left.
Task<bool> finish_owed_sync_marks(AppState& state);

}  // namespace pagelark::services
