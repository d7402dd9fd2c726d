#pragma once
// What each batch operation does, beside its definition (batch_op_defs.hpp):
// the apply its run and its resume make from its payload (make_apply), how
// the resume carries on an entry of it that was cut off, and how the undo
// takes back one of its items. One row per payload of BatchPayloads, made
// from that type alone (its name, resume and undo); the resume and the undo
// only look their operation up here.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "services/batch/batch_apply.hpp"
#include "services/batch/batch_journal.hpp"
#include "services/batch/batch_op_defs.hpp"
#include "services/batch/batch_ops.hpp"
#include "services/batch/batch_values.hpp"
#include "services/notes/note_lookup.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// ---- each operation's apply, made from its payload alone: the run makes it
// from the payload it journals, the resume from the payload as stored. What
// a payload cannot say comes beside it: a delete's one stamp, a move's
// category as made (none when it could not be had), whether a folder's
// entry is carried out for any live note (FolderNotes).
template <BatchPayload P, class... More>
std::unique_ptr<typename P::Apply> make_apply(const P& payload, More&&... more) {
    return std::make_unique<typename P::Apply>(payload, std::forward<More>(more)...);
}

// A batch of the caller's notes started from its payload alone: the first
// kBatchIdCap ids, the summary the payload gives for them, its apply (what
// the payload cannot say beside it), begun in the write of its first group
// unless the payload asks for a write of its own (kOwnWrite).
// Its arguments are the caller's to keep until it is done (g++ 12 frees a
// temporary of a co_await's arguments twice).
template <BatchPayload P, class... More>
Task<BatchCarried> start_batch(Process& state, CallerId caller, const P& payload, const std::vector<NoteId>& notes,
                               const More&... more) {
    const auto ids = cap_batch_ids(notes);
    auto apply = make_apply(payload, more...);
    BatchBegin begin = BatchBegin::first_group;
    if constexpr (requires { P::kOwnWrite; }) begin = BatchBegin::own_write;
    const std::string summary = payload.summary(ids.size());
    auto carried = co_await run_batch(state, caller, summary, payload, *apply, ids, begin);
    co_return carried;
}

// What the resume of an entry starts from: its stored type and payload.
struct ResumeFrom {
    Process& state;
    CallerId caller;
    BatchOperationId batch;
    std::string_view op_type;
    const std::optional<std::string>& payload;
};

inline constexpr std::string_view kUndoPurged = "笔记已彻底删除，无法恢复";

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
    std::string_view name;
    BatchResume resume;
    BatchUndo undo;
};

// One row per payload of BatchPayloads, each made from its payload's type.
extern const std::array<BatchOpRules, kBatchOpCount> kBatchOpTable;

// The row of the operation a stored op_type names. An entry of a kind this
// server does not write is treated as a field migration is: neither carried
// on nor taken back, its type named in each item's reason.
const BatchOpRules& batch_op_rules(std::string_view op_type);

}  // namespace pagelark::services
