#pragma once
// The shared skin gallery: the check of a submitted configuration, the JSON
// form of a skin, and publishing, installing and deleting skins.
#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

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
};
PAGELARK_RECORD(SkinRow, id, name, description, author_id, author_name, config, installs, created_at)

// A skin as answered (to_json): the stored configuration as its JSON value,
// null when it does not parse.
struct SkinOut {
    std::optional<std::int64_t> author_id;
    std::string author_name;
    boost::json::value config;
    db::OptTime created_at;
    std::string description;
    std::int64_t id = 0;
    std::int32_t installs = 0;
    bool is_mine = false;
    std::string name;
};
PAGELARK_RECORD(SkinOut, author_id, author_name, config, created_at, description, id, installs, is_mine, name)

// The normalised configuration to store, or UnprocessableEntity naming the
// first rule that failed.
PyValue validate_skin_config(const PyValue& config);
SkinOut skin_out(const SkinRow& row, bool is_mine);

Task<std::vector<SkinOut>> list_skins(Process& state, CallerId caller);
struct InstallsOut {
    std::int64_t installs = 0;
};
PAGELARK_RECORD(InstallsOut, installs)
Task<InstallsOut> install_skin(Process& state, SkinId skin);
Task<void> delete_skin(Process& state, CallerId caller, SkinId skin);

struct SkinCreateIn {
    static constexpr std::string_view kTypeName = "SkinCreateIn";
    std::string name;
    PyValue config;
    std::string description;
};
PAGELARK_RECORD(SkinCreateIn, name, config, description)
PAGELARK_DEFAULTED(SkinCreateIn, description)
// Publishes (or re-publishes under the same name) after the checks; the
// caller's row gives the author's name.
Task<SkinOut> create_skin(Process& state, CallerId caller, const db::UserRow& author, SkinCreateIn in);

}  // namespace pagelark::services
