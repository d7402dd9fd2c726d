#pragma once
// The restore plan: the restore chain of a package with what each member
// holds, the problems that forbid a restore, the warnings, and the database
// the restore script would write to (probing the database container).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "services/server_backup/backup_fwd.hpp"
#include "services/server_backup/request_bodies.hpp"

namespace pagelark::services::server_backup {

inline constexpr std::string_view kDockerContainer = "mysql-container";

struct RestoreChainPlan {
    enum class Outcome { Missing, NoBase, Ready };
    Outcome outcome = Outcome::Missing;
    std::vector<std::string> problems;
    PyValue sha256;
    PyValue sha_match;
    std::vector<std::string> chain;
    PyValue members = PyValue::array();
    std::int64_t total_files = 0;
};

RestoreChainPlan plan_restore_chain(const fs::path& package, const fs::path& backups,
                                    const std::vector<std::string>& databases);

struct HostPort {
    std::string host;
    std::int64_t port = 3306;
};
HostPort parse_database_host_port(std::string_view url);
std::vector<std::pair<std::string, std::string>> parse_env_lines(std::string_view text);

// A child run with its output captured, killed when it outlives the limit.
struct ProbeResult {
    bool finished = false;
    int exit_code = -1;
    std::string output;
};
ProbeResult run_probe(const std::string& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);

struct DatabaseTarget {
    PyValue object;
    std::optional<std::string> refusal;
};
Task<DatabaseTarget> resolve_restore_database_target(AppState& state, std::vector<std::string> databases);

// ServerRestorePlan; throws the refusal of resolve_backup_file.
Task<PyValue> plan_server_restore(std::shared_ptr<AppState> state, ServerRestoreIn request);

}  // namespace pagelark::services::server_backup
