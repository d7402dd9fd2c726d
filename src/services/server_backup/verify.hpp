#pragma once
// Package verification (digest against the manifest, every member's CRC-32,
// the main dump, and in deep mode every indexed member's size and SHA-256),
// and the verify job's report over all packages.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"

namespace pagelark::services::server_backup {

namespace fs = std::filesystem;

// BackupVerifyResult: file, ok, problems, checked, size_bytes, sha256,
// sha_match, members, index_entries, mode, uploads_mode, created_at.
PyValue verify_backup_package(const fs::path& package, bool deep, const std::vector<std::string>& databases,
                              const std::vector<PyValue>& manifest);

// The main database of DATABASE_URL (default "ridizizo"), then "brindle".
std::vector<std::string> backup_database_names(std::string_view database_url);

struct SingleVerify {
    PyValue result;
    PyValue chains;
};
SingleVerify verify_single_backup(const fs::path& package, const fs::path& backups,
                                  const std::vector<std::string>& databases, bool deep);
// {"ok":..,"backups":[result],"chain":{..}}, compact.
std::string single_verify_json(const SingleVerify& v);

// The job's work: writes the report to the run log; 0 when all passed, else 1.
int verify_server_backups(const fs::path& backups, const std::vector<std::string>& databases, const fs::path& log_path,
                          bool deep);
// The report text itself (what verify_server_backups writes).
std::string verify_report(const fs::path& backups, const std::vector<std::string>& databases, bool deep, bool& passed);

}  // namespace pagelark::services::server_backup
