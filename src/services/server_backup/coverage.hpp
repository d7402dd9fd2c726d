#pragma once
// The backup coverage report: what the latest restore chain holds of each
// kind of data the server keeps, the fixed table that explains those
// sources, the walk of the user and asset folders, and the asset store check.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "services/server_backup/backup_fwd.hpp"

namespace pagelark::services::server_backup {

// The sibling tool installed beside the repository.
inline constexpr std::string_view kSiblingToolDir = "brindle";

// A number when the value is one, a boolean or a decimal float text.
std::optional<double> py_value_as_number(const PyValue& value);

// The fixed description of a source, with the extra members merged in
// (an existing member is replaced in place, new ones appended).
PyValue describe_backup_source(std::string_view key, std::vector<std::pair<std::string, PyValue>> extra);

struct SourceFile {
    fs::path path;
    std::string rel;  // "/"-separated
};
// Regular files under the folder, by relative path; .part/.tmp left out.
std::vector<SourceFile> list_backup_source_files(const fs::path& dir);

// Top-level folder name to the rest paths the chain's packages hold.
using ChainFiles = std::map<std::string, std::set<std::string>>;
ChainFiles collect_chain_files(const std::optional<std::vector<fs::path>>& chain);

struct FolderCoverage {
    std::vector<PyValue> main_items;
    PyValue extra_item;
    std::int64_t uncovered_total = 0;
    std::int64_t suspected_moves = 0;  // main sources only
};
FolderCoverage measure_source_folders(const Config& config, const ChainFiles& chain_files, bool has_chain,
                                      const std::optional<fs::path>& latest, double cutoff);

struct AssetCheck {
    PyValue item;
    std::int64_t pending = 0;
};
AssetCheck check_asset_store(const Config& config, const fs::path& backups, const PyValue& state);

// Each item is its source's description with the figures measured.
struct BackupCoverageReport {
    std::string generated_at;
    std::optional<std::string> latest_backup;
    std::vector<std::string> latest_chain;
    bool chain_ok = false;
    std::vector<PyValue> items;
    std::int64_t uncovered_total = 0;
    std::vector<std::string> problems;
    bool ok = true;
};
PAGELARK_RECORD(BackupCoverageReport, generated_at, latest_backup, latest_chain, chain_ok, items, uncovered_total,
                problems, ok)

// Never fails; blocking.
BackupCoverageReport build_backup_coverage_report(Process& state, const fs::path& backups, const std::vector<PyValue>& packages);

}  // namespace pagelark::services::server_backup
