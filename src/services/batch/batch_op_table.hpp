#pragma once
// What each batch operation does, beside its definition (batch_op_defs.hpp):
// how the resume carries on an entry of it that was cut off, and how the undo
// takes back one of its items. One row per operation, each naming its two
// functions; the resume and the undo only look their operation up here, so
// an operation is its definition, its row and the functions the row names.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "services/batch/batch_op_defs.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/notes/note_lookup.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

class BatchApply;

// What the resume of an entry starts from: its stored type and payload.
struct ResumeFrom {
    Process& state;
    CallerId caller;
    BatchOperationId batch;
    std::string_view op_type;
    const std::optional<std::string>& payload;
};

inline constexpr std::string_view kUndoPurged = "笔记已彻底删除，无法恢复";

struct UndoVerdict {
    std::string status;  // "undone", "noop" or "skipped"
    std::optional<std::string> reason;
};

// The undo of one entry, on its transaction: its notes (trashed ones
// included) locked and read, and their categories.
struct UndoOn {
    Process& state;
    db::Transaction& tx;
    CallerId caller;
    const std::unordered_map<std::int64_t, db::NoteRow>& notes;
    const NoteCategoryMap& categories;

    // The note's links become the old names again; categories that are gone
    // are made anew on the pool, so they outlive a rolled-back undo.
    Task<void> restore_categories(NoteId note, const std::vector<std::string>& names);
    // A merge's source note out of the trash.
    Task<UndoVerdict> decide_merge_source(const BatchOperationItemRow& item);
    // What becomes of one item: its operation's undo.
    Task<UndoVerdict> decide(const BatchOperationRow& op, const BatchOperationItemRow& item);
};

using BatchResume = Task<std::unique_ptr<BatchApply>> (*)(const ResumeFrom& from);
using BatchUndo = Task<UndoVerdict> (*)(UndoOn& on, const BatchOperationRow& op, const BatchOperationItemRow& item);

struct BatchOpRules {
    BatchOp op;
    BatchResume resume;
    BatchUndo undo;
};

// In the order of BatchOp, as kBatchOps.
extern const std::array<BatchOpRules, kBatchOpCount> kBatchOpTable;

// The row of the operation a stored op_type names. An entry of a kind this
// server does not write is treated as a field migration is: neither carried
// on nor taken back, its type named in each item's reason.
const BatchOpRules& batch_op_rules(std::string_view op_type);

}  // namespace pagelark::services
