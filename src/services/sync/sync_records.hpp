#pragma once
// Request records of the sync routes, read by the typed body reader.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/typed_body.hpp"

namespace pagelark::services::sync {

struct SyncPullIn {
    static constexpr std::string_view kTypeName = "SyncPullIn";
    std::optional<std::string> since;
};
PAGELARK_RECORD(SyncPullIn, since)

struct SyncNoteIn {
    static constexpr std::string_view kTypeName = "SyncNoteIn";
    std::string ref;
    std::string title;
    std::string content;
    std::string category;
    bool is_pinned = false;
    std::int32_t importance = 0;
    std::string tags;
    std::optional<PyValue> properties;
    std::optional<std::string> icon;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
    std::optional<std::string> deleted_at;
    std::vector<std::string> categories;
};
PAGELARK_RECORD(SyncNoteIn, ref, title, content, category, is_pinned, importance, tags, properties, icon, created_at,
                updated_at, deleted_at, categories)
PAGELARK_DEFAULTED(SyncNoteIn, content, category, is_pinned, importance, tags, categories)

struct SyncCategoryIn {
    static constexpr std::string_view kTypeName = "SyncCategoryIn";
    std::string name;
    std::string color = "#6c757d";
    std::optional<PyValue> config;
    std::optional<std::string> parent_name;
    std::optional<std::int32_t> sort_order;
    bool is_pinned = false;
    std::optional<std::string> icon;
    std::optional<std::string> kind;
};
PAGELARK_RECORD(SyncCategoryIn, name, color, config, parent_name, sort_order, is_pinned, icon, kind)
PAGELARK_DEFAULTED(SyncCategoryIn, color, is_pinned)

struct SyncPushIn {
    static constexpr std::string_view kTypeName = "SyncPushIn";
    std::vector<SyncNoteIn> notes;
    std::vector<SyncCategoryIn> categories;
};
PAGELARK_RECORD(SyncPushIn, notes, categories)
PAGELARK_DEFAULTED(SyncPushIn, notes, categories)

struct ActivityIn {
    static constexpr std::string_view kTypeName = "ActivityIn";
    std::string kind;
    std::optional<std::string> ref;
    std::string title;
    std::optional<std::int64_t> note_id;
    bool local_only = false;
};
PAGELARK_RECORD(ActivityIn, kind, ref, title, note_id, local_only)
PAGELARK_DEFAULTED(ActivityIn, title, local_only)

struct SyncDataItemIn {
    static constexpr std::string_view kTypeName = "SyncDataItemIn";
    PyValue data;
    std::optional<std::string> updated_at;
};
PAGELARK_RECORD(SyncDataItemIn, data, updated_at)

struct SyncDataPushIn {
    static constexpr std::string_view kTypeName = "SyncDataPushIn";
    std::map<std::string, SyncDataItemIn, std::less<>> items;
};
PAGELARK_RECORD(SyncDataPushIn, items)
PAGELARK_DEFAULTED(SyncDataPushIn, items)

// Column widths of what a push writes; a longer value would fail (or be cut)
// in the database on every retry, so the reader refuses it with a 422 that
// names its path in `json_text`, the text `in` was read from. Throws
// RejectResponse.
void check_push_lengths(const SyncPushIn& in, std::string_view json_text);

}  // namespace pagelark::services::sync
