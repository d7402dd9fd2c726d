#pragma once
// A category as the backup package and the full export write it: the same
// fields, each with its configuration in its own value type.
#include <cstdint>
#include <optional>
#include <string>

#include "core/record_fields.hpp"
#include "services/backup/package_json.hpp"
#include "services/categories/categories.hpp"

namespace pagelark::services::backup {

// The fields before the configuration.
struct PackageCategoryHead {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::string> color;
    std::optional<std::int64_t> parent_id;
    bool is_pinned = false;
    std::optional<std::int64_t> sort_order;
    std::optional<std::string> icon, cover_url, description;
    std::string kind;
};
PAGELARK_RECORD(PackageCategoryHead, id, name, color, parent_id, is_pinned, sort_order, icon, cover_url, description,
                kind)

inline PackageCategoryHead package_category_head(const CategoryRow& c) {
    return {c.id,   c.name,      c.color,     c.parent_id,   c.is_pinned,
            c.sort_order, c.icon, c.cover_url, c.description, c.kind.empty() ? std::string("folder") : c.kind};
}

inline PackageSeconds package_category_created(const CategoryRow& c) {
    PackageSeconds out;
    if (c.created_at) out.at = db::DateTime::from_local(*c.created_at);
    return out;
}

}  // namespace pagelark::services::backup
