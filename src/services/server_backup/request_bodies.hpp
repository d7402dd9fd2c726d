#pragma once
// Member-by-member readers of the console's JSON bodies, with the Python
// back end's 422 issues.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "core/validation.hpp"

namespace pagelark::services::server_backup {

// The text of a member; a wrong type or a missing member without default adds an issue.
std::optional<std::string> read_body_string(const PyValue& body, std::string_view name, std::vector<Issue>& issues,
                                            std::optional<std::string_view> def = std::nullopt);
bool read_body_bool(const PyValue& body, std::string_view name, std::vector<Issue>& issues, bool def);
std::variant<bool, Issue> coerce_body_bool(std::string_view name, const PyValue& value);

struct BackupVerifyIn {
    std::string file;
    bool deep = false;
};
struct BackupRunIn {
    std::string kind;
    std::string label;
};
struct ServerRestoreIn {
    std::string file;
    std::string scope = "all";
    bool exact = false;
    std::string confirm;
};

// Each gives the record or the issues; the object comes from parse_object_body.
std::variant<BackupVerifyIn, std::vector<Issue>> read_backup_verify_body(const PyValue& body);
std::variant<BackupRunIn, std::vector<Issue>> read_backup_run_body(const PyValue& body);
std::variant<std::string, std::vector<Issue>> read_external_sync_body(const PyValue& body);
std::variant<ServerRestoreIn, std::vector<Issue>> read_server_restore_request(const PyValue& body);
std::variant<std::string, std::vector<Issue>> read_backup_delete_body(const PyValue& body);

bool is_valid_snapshot_label(std::string_view label);

}  // namespace pagelark::services::server_backup
