#pragma once
// The collection inbox's batch routes: mark collected notes processed (and
// move them into one category), or file them into a folder of the
// collection box. A batch runs in one write of its notes (a note whose row
// is held elsewhere follows alone) and is journalled as a running entry
// with one item per requested id, completed in that write.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The bodies of the two batch routes, which name them so in refusals.
struct BatchProcessInput {
    static constexpr std::string_view kTypeName = "BatchProcessIn";
    std::vector<std::int64_t> note_ids;
    bool processed = true;
    std::optional<std::string> category;
};
PAGELARK_RECORD(BatchProcessInput, note_ids, processed, category)
PAGELARK_DEFAULTED(BatchProcessInput, processed)
struct BatchFolderInput {
    static constexpr std::string_view kTypeName = "BatchFolderIn";
    std::vector<std::int64_t> note_ids;
    std::string folder;
};
PAGELARK_RECORD(BatchFolderInput, note_ids, folder)
PAGELARK_DEFAULTED(BatchFolderInput, folder)

// The notes a batch changed with the stamps it wrote.
struct BatchUpdatedNote {
    std::int64_t id = 0;
    std::optional<std::string> updated_at;
};
PAGELARK_RECORD(BatchUpdatedNote, id, updated_at)
struct BatchUpdatedOut {
    std::vector<BatchUpdatedNote> updated;
};
PAGELARK_RECORD(BatchUpdatedOut, updated)

// Refusals are UnprocessableEntity.
Task<BatchUpdatedOut> collections_process(Process& state, CallerId caller, BatchProcessInput in);
Task<BatchUpdatedOut> collections_folder(Process& state, CallerId caller, BatchFolderInput in);

}  // namespace pagelark::services
