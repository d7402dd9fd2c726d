#pragma once
// The shared skin gallery: the check of a submitted configuration, the JSON
// form of a skin, and publishing, installing and deleting skins.
#include <cstdint>
#include <optional>
#include <string>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services {

struct SkinRow {
    std::int64_t id = 0;
    std::string name;
    std::string description;
    std::optional<std::int64_t> author_id;
    std::string author_name;
    std::string config;
    std::int32_t installs = 0;
    db::OptTime created_at;
    static SkinRow from_row(const db::Row& r);
};

// The normalised configuration to store, or UnprocessableEntity naming the
// first rule that failed.
PyValue validate_skin_config(const PyValue& config);
// Compact text, members of every object in ascending key order.
std::string skin_to_json_text(const SkinRow& row, bool is_mine);

Task<std::string> list_skins_json(AppState& state, std::int64_t caller_id);
// Publishes (or re-publishes under the same name) after the checks.
Task<std::string> create_skin(AppState& state, const db::UserRow& author, const std::string& name,
                              const std::string& description, const PyValue& config);
Task<std::int32_t> install_skin(AppState& state, std::int64_t skin_id);
Task<void> delete_skin(AppState& state, std::int64_t caller_id, std::int64_t skin_id);

}  // namespace pagelark::services
