#pragma once
// Package verification (digest against the manifest, every member's CRC-32,
// the main dump, and in deep mode every indexed member's size and SHA-256),
// and the verify job's report over all packages.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "services/server_backup/packages.hpp"

namespace pagelark::services::server_backup {

namespace fs = std::filesystem;

// The mode, uploads_mode and created_at are the package record's own.
struct BackupVerifyResult {
    std::string file;
    bool ok = false;
    std::vector<std::string> problems;
    std::vector<std::string> checked;
    std::optional<std::int64_t> size_bytes;
    std::optional<std::string> sha256;
    std::optional<bool> sha_match;
    std::int64_t members = 0;
    std::int64_t index_entries = 0;
    PyValue mode, uploads_mode, created_at;
};
PAGELARK_RECORD(BackupVerifyResult, file, ok, problems, checked, size_bytes, sha256, sha_match, members, index_entries,
                mode, uploads_mode, created_at)

BackupVerifyResult verify_backup_package(const fs::path& package, bool deep, const std::vector<std::string>& databases,
                              const std::vector<PyValue>& manifest);

// The main database of DATABASE_URL (default "ridizizo"), then "brindle".
std::vector<std::string> backup_database_names(std::string_view database_url);

// The answer of a verify of one package.
struct SingleVerify {
    bool ok = false;
    std::vector<BackupVerifyResult> backups;  // the one package
    BackupChainSummary chain;
};
PAGELARK_RECORD(SingleVerify, ok, backups, chain)
SingleVerify verify_single_backup(const fs::path& package, const fs::path& backups,
                                  const std::vector<std::string>& databases, bool deep);

// The job's work: writes the report to the run log; 0 when all passed, else 1.
int verify_server_backups(const fs::path& backups, const std::vector<std::string>& databases, const fs::path& log_path,
                          bool deep);
// The report text itself (what verify_server_backups writes).
std::string verify_report(const fs::path& backups, const std::vector<std::string>& databases, bool deep, bool& passed);

}  // namespace pagelark::services::server_backup
