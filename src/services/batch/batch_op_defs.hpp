#pragma once
// Each operation the batch journal keeps, defined here once, by the record
// of its stored payload (written and read back only through that record):
// its name as the journal stores it (op_type, kName), its label in the undo
// centre (kLabel), the change of notes its apply is made as (Apply) and, for
// an operation the undo takes back, the record of the values its items keep
// (Values); one started from its payload alone (start_batch) gives its
// journal summary (summary) and may ask for a write of its own (kOwnWrite).
// Its row of batch_op_table.hpp (the resume's apply, the undo) is made from
// that type alone, one for each payload of BatchPayloads.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/stored_record.hpp"
#include "services/batch/batch_values.hpp"

namespace pagelark::services {

// Each one is the kOp of one payload of BatchPayloads.
enum class BatchOp { replace, tag, archive, delete_, pin, move, folder, process, merge, field_migrate };

// ---- the stored payloads
// A payload's Apply is its change of notes (batch_apply.hpp), declared where
// the payload names it (`using Apply = class …`).
// A member's initial value is what a stored payload without it (or with it
// of another type) is read as.

// An operation whose entry keeps no payload: "{}".
struct NoPayload {};
// Of their own types, so that each operation's apply is found by its payload.
struct DeletePayload : NoPayload {
    static constexpr BatchOp kOp = BatchOp::delete_;
    static constexpr std::string_view kName = "delete", kLabel = "删除";
    using Apply = class DeleteApply;
    static std::string summary(std::size_t notes) { return "删除 " + std::to_string(notes) + " 篇笔记（进回收站）"; }
};
struct PinPayload : NoPayload {
    static constexpr BatchOp kOp = BatchOp::pin;
    static constexpr std::string_view kName = "pin", kLabel = "切换置顶";
    using Apply = class PinApply;
    using Values = PinnedValues;
    static std::string summary(std::size_t notes) { return "切换 " + std::to_string(notes) + " 篇笔记置顶状态"; }
};
// One write, never cut off.
struct MergePayload : NoPayload {
    static constexpr BatchOp kOp = BatchOp::merge;
    static constexpr std::string_view kName = "merge", kLabel = "合并";
};

// An empty find text matches nothing.
struct ReplacePayload {
    static constexpr BatchOp kOp = BatchOp::replace;
    static constexpr std::string_view kName = "replace", kLabel = "查找替换";
    using Apply = class ReplaceApply;
    bool case_sensitive = false;
    std::string find;
    bool in_title = true;  // only a stored false keeps the titles
    std::string replace_with;
};
PAGELARK_RECORD(ReplacePayload, case_sensitive, find, in_title, replace_with)

struct TagPayload {
    static constexpr BatchOp kOp = BatchOp::tag;
    static constexpr std::string_view kName = "tag", kLabel = "批量打标";
    using Apply = class TagApply;
    using Values = TagsValues;
    static constexpr bool kOwnWrite = true;
    std::vector<std::string> add;
    std::vector<std::string> remove;
    static std::string summary(std::size_t notes) { return "批量编辑 " + std::to_string(notes) + " 篇笔记标签"; }
};
PAGELARK_RECORD(TagPayload, add, remove)

struct ArchivePayload {
    static constexpr BatchOp kOp = BatchOp::archive;
    static constexpr std::string_view kName = "archive", kLabel = "归档";
    using Apply = class ArchiveApply;
    using Values = ArchivedValues;
    bool archived = false;
    std::string summary(std::size_t notes) const {
        return std::string(archived ? "归档" : "取消归档") + " " + std::to_string(notes) + " 篇笔记";
    }
};
PAGELARK_RECORD(ArchivePayload, archived)

// An empty name: nothing to move the notes to.
struct MovePayload {
    static constexpr BatchOp kOp = BatchOp::move;
    static constexpr std::string_view kName = "move", kLabel = "移动分类";
    using Apply = class MoveApply;
    using Values = CategoryValues;
    std::string category;
    std::string summary(std::size_t notes) const {
        return "移动 " + std::to_string(notes) + " 篇笔记到「" + category + "」";
    }
};
PAGELARK_RECORD(MovePayload, category)

// Null (or none): out of the collection box's folders.
struct FolderPayload {
    static constexpr BatchOp kOp = BatchOp::folder;
    static constexpr std::string_view kName = "folder", kLabel = "收藏箱归纳";
    using Apply = class CollectionApply;
    using Values = FolderValues;
    std::optional<std::string> folder;
};
PAGELARK_RECORD(FolderPayload, folder)

// A null or empty category: the notes stay where they are.
struct ProcessPayload {
    static constexpr BatchOp kOp = BatchOp::process;
    static constexpr std::string_view kName = "process", kLabel = "整理";
    using Apply = class CollectionApply;
    using Values = ProcessValues;
    std::optional<std::string> category;
    bool processed = false;
};
PAGELARK_RECORD(ProcessPayload, category, processed)

// Kept for the record only: a migration is never resumed.
struct FieldMigratePayload {
    static constexpr BatchOp kOp = BatchOp::field_migrate;
    static constexpr std::string_view kName = "field_migrate", kLabel = "字段迁移";
    std::int64_t category_id = 0;
    std::string field_key;
    boost::json::value new_field;
    boost::json::value old_field;
};
PAGELARK_RECORD(FieldMigratePayload, category_id, field_key, new_field, old_field)

// ---- the operations

// Every operation, by its payload, in no order that matters: each payload's
// own members say which operation it is.
using BatchPayloads = std::tuple<ReplacePayload, TagPayload, ArchivePayload, DeletePayload, PinPayload, MovePayload,
                                 FolderPayload, ProcessPayload, MergePayload, FieldMigratePayload>;

template <class P>
concept BatchPayload = requires {
    { P::kOp } -> std::convertible_to<BatchOp>;
    { P::kName } -> std::convertible_to<std::string_view>;
    { P::kLabel } -> std::convertible_to<std::string_view>;
};

inline constexpr std::size_t kBatchOpCount = std::tuple_size_v<BatchPayloads>;

template <BatchOp Op, class List>
struct batch_payload_of;
template <BatchOp Op, class First, class... Rest>
struct batch_payload_of<Op, std::tuple<First, Rest...>>
    : std::conditional_t<First::kOp == Op, std::type_identity<First>, batch_payload_of<Op, std::tuple<Rest...>>> {};

// The payload whose kOp is `Op`.
template <BatchOp Op>
using batch_payload_t = typename batch_payload_of<Op, BatchPayloads>::type;

// The definitions without their payloads' types, to look up by value.
struct BatchOpDef {
    BatchOp op;
    std::string_view name;
    std::string_view label;
};

template <BatchPayload... P>
constexpr std::array<BatchOpDef, sizeof...(P)> batch_op_defs_of(const std::tuple<P...>*) {
    return {BatchOpDef{P::kOp, P::kName, P::kLabel}...};
}

inline constexpr auto kBatchOpDefs = batch_op_defs_of(static_cast<const BatchPayloads*>(nullptr));

constexpr bool batch_ops_distinct() {
    for (std::size_t i = 0; i < kBatchOpDefs.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (kBatchOpDefs[i].op == kBatchOpDefs[j].op || kBatchOpDefs[i].name == kBatchOpDefs[j].name) return false;
    return true;
}
static_assert(batch_ops_distinct(), "each payload of BatchPayloads is its own operation, of its own name");

constexpr std::string_view batch_op_name(BatchOp op) {
    for (const auto& def : kBatchOpDefs)
        if (def.op == op) return def.name;
    return {};
}

// The operation a stored op_type names; none for one this server does not
// write (an entry of another kind keeps its name as its label).
std::optional<BatchOp> batch_op_named(std::string_view op_type);
std::string batch_op_label(std::string_view op_type);

// What a journal header is written from (insert_batch_header): the
// operation, its summary and its payload as stored.
struct BatchEntry {
    BatchOp op;
    std::string summary;
    std::string payload_json;
};

// The entry of the payload's operation: "{}" for one that keeps none,
// otherwise the payload with its keys sorted, as the journal has always
// stored it.
template <BatchPayload P>
BatchEntry batch_entry(std::string summary, const P& payload) {
    if constexpr (std::derived_from<P, NoPayload>)
        return {P::kOp, std::move(summary), "{}"};
    else
        return {P::kOp, std::move(summary), record_text<record_style::sorted>(payload)};
}

// The stored payload read back as the journal's readers take it,
// rows of earlier servers and hand-written ones included: the text parsed
// once (none, unreadable or not an object reads as {}), and each member
// missing or of another type taking its default, the record's initial
// value. `faults` names what was defaulted, for the caller's line.
template <BatchPayload P>
    requires(!std::derived_from<P, NoPayload>)
P read_batch_payload(const std::optional<std::string>& text, StoredFaults& faults) {
    return read_stored_record<P>(text, faults);
}

template <BatchOp Op>
batch_payload_t<Op> read_batch_payload(const std::optional<std::string>& text, StoredFaults& faults) {
    return read_batch_payload<batch_payload_t<Op>>(text, faults);
}

}  // namespace pagelark::services
