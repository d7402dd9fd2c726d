#pragma once
// Taking a journalled batch operation back note by note: each item still to
// be undone is restored where the note still shows what the operation
// wrote, found already restored (noop), or skipped with a reason.
#include <cstdint>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The same texts the same number of times, order ignored.
bool same_names_ignoring_order(std::vector<std::string> a, std::vector<std::string> b);

struct SkippedItem {
    std::int64_t note_id = 0;
    std::string title;
    std::string reason;
};
PAGELARK_RECORD(SkippedItem, note_id, title, reason)

// Written with sorted keys; the notes (their properties the user's own)
// have theirs sorted already.
struct UndoOut {
    std::int64_t operation_id = 0;
    std::string status;
    std::int64_t undone = 0;
    std::int64_t noop = 0;
    std::int64_t skipped = 0;
    std::vector<SkippedItem> skipped_items;
    PyValue updated_notes;
};
PAGELARK_RECORD(UndoOut, operation_id, status, undone, noop, skipped, skipped_items, updated_notes)

Task<UndoOut> undo_batch_operation(Process& state, CallerId caller, BatchOperationId batch);

}  // namespace pagelark::services
