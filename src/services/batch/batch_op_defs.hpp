#pragma once
// Each operation the batch journal keeps, defined here once: its name as the
// journal stores it (op_type), its label in the undo centre and the record
// of its stored payload, written and read back only through that record.
// Every place that acts by operation (the resume's apply, the undo) switches
// over BatchOp, so an operation added here is a compile error until each one
// handles it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/json/value.hpp>

#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/typed_body.hpp"

namespace pagelark::services {

enum class BatchOp { replace, tag, archive, delete_, pin, move, folder, process, merge, field_migrate };

struct BatchOpDef {
    BatchOp op;
    std::string_view name;
    std::string_view label;
};

inline constexpr std::array kBatchOpDefs{
    BatchOpDef{BatchOp::replace, "replace", "查找替换"},
    BatchOpDef{BatchOp::tag, "tag", "批量打标"},
    BatchOpDef{BatchOp::archive, "archive", "归档"},
    BatchOpDef{BatchOp::delete_, "delete", "删除"},
    BatchOpDef{BatchOp::pin, "pin", "切换置顶"},
    BatchOpDef{BatchOp::move, "move", "移动分类"},
    BatchOpDef{BatchOp::folder, "folder", "收藏箱归纳"},
    BatchOpDef{BatchOp::process, "process", "整理"},
    BatchOpDef{BatchOp::merge, "merge", "合并"},
    BatchOpDef{BatchOp::field_migrate, "field_migrate", "字段迁移"},
};

constexpr std::string_view batch_op_name(BatchOp op) {
    for (const auto& def : kBatchOpDefs)
        if (def.op == op) return def.name;
    return {};
}

// The operation a stored op_type names; none for one this server does not
// write (an entry of another kind keeps its name as its label).
std::optional<BatchOp> batch_op_named(std::string_view op_type);
std::string batch_op_label(std::string_view op_type);

// ---- the stored payloads

// An operation whose entry keeps no payload: "{}".
struct NoPayload {};

struct ReplacePayload {
    bool case_sensitive = false;
    std::string find;
    bool in_title = true;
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

// Null: out of the collection box's folders.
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

template <BatchOp>
struct BatchOpPayload {
    using type = NoPayload;
};
template <>
struct BatchOpPayload<BatchOp::replace> {
    using type = ReplacePayload;
};
template <>
struct BatchOpPayload<BatchOp::tag> {
    using type = TagPayload;
};
template <>
struct BatchOpPayload<BatchOp::archive> {
    using type = ArchivePayload;
};
template <>
struct BatchOpPayload<BatchOp::move> {
    using type = MovePayload;
};
template <>
struct BatchOpPayload<BatchOp::folder> {
    using type = FolderPayload;
};
template <>
struct BatchOpPayload<BatchOp::process> {
    using type = ProcessPayload;
};
template <>
struct BatchOpPayload<BatchOp::field_migrate> {
    using type = FieldMigratePayload;
};
template <BatchOp Op>
using batch_payload_t = typename BatchOpPayload<Op>::type;

// What a journal header is written from (insert_batch_header): the
// operation, its summary and its payload as stored.
struct BatchEntry {
    BatchOp op;
    std::string summary;
    std::string payload_json;
};

template <BatchOp Op>
    requires std::is_same_v<batch_payload_t<Op>, NoPayload>
BatchEntry batch_entry(std::string summary) {
    return {Op, std::move(summary), "{}"};
}

// The payload with its keys sorted, as the journal has always stored it.
template <BatchOp Op>
    requires(!std::is_same_v<batch_payload_t<Op>, NoPayload>)
BatchEntry batch_entry(std::string summary, const batch_payload_t<Op>& payload) {
    return {Op, std::move(summary), record_text<record_style::sorted>(payload)};
}

// The stored payload of `Op` read back: every member must be there (a null
// one included) and of its type; otherwise none, with `fault` saying why.
template <BatchOp Op>
std::optional<batch_payload_t<Op>> read_batch_payload(const std::optional<std::string>& text, std::string& fault) {
    using P = batch_payload_t<Op>;
    if (!text) {
        fault = "no payload";
        return std::nullopt;
    }
    P out;
    if (auto bad = decode_json_text(*text, [&](typed_body::Context& ctx, typed_body::Node n) {
            typed_body::decode(ctx, n, out);
        })) {
        fault = std::move(bad->description);
        return std::nullopt;
    }
    // The reader lets an optional member be absent; a stored payload has
    // each of its members.
    auto parsed = parse_py_json(*text);
    for_each_field(out, [&](std::string_view key, const auto&) {
        if (fault.empty() && (!parsed.value.is_obj() || !parsed.value.find(key))) fault = std::string(key) + ": missing";
    });
    if (!fault.empty()) return std::nullopt;
    return out;
}

}  // namespace pagelark::services
