#pragma once
// Each operation the batch journal keeps, defined here once: its name as the
// journal stores it (op_type), its label in the undo centre and the record
// of its stored payload, written and read back only through that record.
// What it does (the resume's apply, the undo) is its row of
// batch_op_table.hpp, which has one row for each operation here.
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

namespace pagelark::services {

// Each one has its row in kBatchOps, at its place in this order.
enum class BatchOp { replace, tag, archive, delete_, pin, move, folder, process, merge, field_migrate };

// ---- the stored payloads
// A member's initial value is what a stored payload without it (or with it
// of another type) is read as.

// An operation whose entry keeps no payload: "{}".
struct NoPayload {};
// Of their own types, so that each operation's apply is found by its payload.
struct DeletePayload : NoPayload {};
struct PinPayload : NoPayload {};

// An empty find text matches nothing.
struct ReplacePayload {
    bool case_sensitive = false;
    std::string find;
    bool in_title = true;  // only a stored false keeps the titles
    std::string replace_with;
};
PAGELARK_RECORD(ReplacePayload, case_sensitive, find, in_title, replace_with)

struct TagPayload {
    std::vector<std::string> add;
    std::vector<std::string> remove;
};
PAGELARK_RECORD(TagPayload, add, remove)

struct ArchivePayload {
    bool archived = false;
};
PAGELARK_RECORD(ArchivePayload, archived)

// An empty name: nothing to move the notes to.
struct MovePayload {
    std::string category;
};
PAGELARK_RECORD(MovePayload, category)

// Null (or none): out of the collection box's folders.
struct FolderPayload {
    std::optional<std::string> folder;
};
PAGELARK_RECORD(FolderPayload, folder)

// A null or empty category: the notes stay where they are.
struct ProcessPayload {
    std::optional<std::string> category;
    bool processed = false;
};
PAGELARK_RECORD(ProcessPayload, category, processed)

// Kept for the record only: a migration is never resumed.
struct FieldMigratePayload {
    std::int64_t category_id = 0;
    std::string field_key;
    boost::json::value new_field;
    boost::json::value old_field;
};
PAGELARK_RECORD(FieldMigratePayload, category_id, field_key, new_field, old_field)

// ---- the operations

template <typename Payload>
struct BatchOpKind {
    using payload = Payload;
    BatchOp op;
    std::string_view name;
    std::string_view label;
};

// One row per operation, in the order of BatchOp.
inline constexpr std::tuple kBatchOps{
    BatchOpKind<ReplacePayload>{BatchOp::replace, "replace", "查找替换"},
    BatchOpKind<TagPayload>{BatchOp::tag, "tag", "批量打标"},
    BatchOpKind<ArchivePayload>{BatchOp::archive, "archive", "归档"},
    BatchOpKind<DeletePayload>{BatchOp::delete_, "delete", "删除"},
    BatchOpKind<PinPayload>{BatchOp::pin, "pin", "切换置顶"},
    BatchOpKind<MovePayload>{BatchOp::move, "move", "移动分类"},
    BatchOpKind<FolderPayload>{BatchOp::folder, "folder", "收藏箱归纳"},
    BatchOpKind<ProcessPayload>{BatchOp::process, "process", "整理"},
    BatchOpKind<NoPayload>{BatchOp::merge, "merge", "合并"},
    BatchOpKind<FieldMigratePayload>{BatchOp::field_migrate, "field_migrate", "字段迁移"},
};

inline constexpr std::size_t kBatchOpCount = std::tuple_size_v<std::remove_cvref_t<decltype(kBatchOps)>>;

template <BatchOp Op>
using batch_payload_t =
    typename std::tuple_element_t<static_cast<std::size_t>(Op), std::remove_cvref_t<decltype(kBatchOps)>>::payload;

// The rows without their payloads' types, to look up by value.
struct BatchOpDef {
    BatchOp op;
    std::string_view name;
    std::string_view label;
};

inline constexpr auto kBatchOpDefs = std::apply(
    [](const auto&... kind) { return std::array{BatchOpDef{kind.op, kind.name, kind.label}...}; }, kBatchOps);

constexpr bool batch_ops_in_order() {
    for (std::size_t i = 0; i < kBatchOpDefs.size(); ++i)
        if (kBatchOpDefs[i].op != static_cast<BatchOp>(i)) return false;
    return true;
}
// batch_payload_t and the table of what each operation does find an
// operation's row by its value.
static_assert(batch_ops_in_order(), "the rows of kBatchOps are in the order of BatchOp");

constexpr std::string_view batch_op_name(BatchOp op) { return kBatchOpDefs[static_cast<std::size_t>(op)].name; }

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

template <BatchOp Op>
    requires std::derived_from<batch_payload_t<Op>, NoPayload>
BatchEntry batch_entry(std::string summary) {
    return {Op, std::move(summary), "{}"};
}

// The payload with its keys sorted, as the journal has always stored it.
template <BatchOp Op>
    requires(!std::derived_from<batch_payload_t<Op>, NoPayload>)
BatchEntry batch_entry(std::string summary, const batch_payload_t<Op>& payload) {
    return {Op, std::move(summary), record_text<record_style::sorted>(payload)};
}

// The stored payload of `Op` read back as the journal's readers take it,
// rows of earlier servers and hand-written ones included: the text parsed
// once (none, unreadable or not an object reads as {}), and each member
// missing or of another type taking its default, the record's initial
// value. `faults` names what was defaulted, for the caller's line.
template <BatchOp Op>
    requires(!std::derived_from<batch_payload_t<Op>, NoPayload>)
batch_payload_t<Op> read_batch_payload(const std::optional<std::string>& text, StoredFaults& faults) {
    return read_stored_record<batch_payload_t<Op>>(text, faults);
}

}  // namespace pagelark::services
