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
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/server_backup/backup_fwd.hpp"
#include "services/server_backup/request_bodies.hpp"

namespace pagelark::services::server_backup {

inline constexpr std::string_view kDockerContainer = "mysql-container";

// A member of the chain; mode, label, uploads_mode, created_at and bytes are
// the package record's own.
struct RestoreChainMember {
    std::string file;
    PyValue mode, label, uploads_mode, created_at;
    std::int64_t files = 0;
    PyValue bytes;
    std::vector<std::string> sqls;
};
PAGELARK_RECORD(RestoreChainMember, file, mode, label, uploads_mode, created_at, files, bytes, sqls)

struct RestoreChainPlan {
    enum class Outcome { Missing, NoBase, Ready };
    Outcome outcome = Outcome::Missing;
    std::vector<std::string> problems;
    std::optional<std::string> sha256;
    std::optional<bool> sha_match;
    std::vector<std::string> chain;
    std::vector<RestoreChainMember> members;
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

// Where the restore script writes: without a way in (no URL, no root
// password) only the names.
struct RestoreDatabase {
    std::string main;
    std::vector<std::string> others;
    std::optional<std::string> mode;  // "direct" or "docker"
    std::optional<std::string> host;
    std::optional<std::int64_t> port;
    std::optional<std::optional<std::string>> container;  // null for a direct connection
};
PAGELARK_RECORD(RestoreDatabase, main, others, mode, host, port, container)
PAGELARK_OMIT_EMPTY(RestoreDatabase, mode, host, port, container)

struct DatabaseTarget {
    RestoreDatabase object;
    std::optional<std::string> refusal;
};
Task<DatabaseTarget> resolve_restore_database_target(AppState& state, std::vector<std::string> databases);

// The digest members are there once the package was found, the rest once its
// chain is complete.
struct ServerRestorePlan {
    std::string file;
    bool found = false;
    std::optional<std::vector<std::string>> chain;  // null unless complete
    std::vector<RestoreChainMember> members;
    std::vector<std::string> problems;
    std::vector<std::string> warnings;
    std::string scope;
    bool exact = false;
    std::optional<std::optional<std::string>> sha256;
    std::optional<std::optional<bool>> sha_match;
    std::optional<std::int64_t> total_files;
    std::optional<RestoreDatabase> database;
    std::optional<std::string> data_dir;
    std::optional<bool> safety_snapshot;
};
PAGELARK_RECORD(ServerRestorePlan, file, found, chain, members, problems, warnings, scope, exact, sha256, sha_match,
                total_files, database, data_dir, safety_snapshot)
PAGELARK_OMIT_EMPTY(ServerRestorePlan, sha256, sha_match, total_files, database, data_dir, safety_snapshot)

// Throws the refusal of resolve_backup_file.
Task<ServerRestorePlan> plan_server_restore(AppState& state, ServerRestoreIn request);

}  // namespace pagelark::services::server_backup
