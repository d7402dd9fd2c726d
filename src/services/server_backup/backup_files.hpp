#pragma once
// The backups folder shared with the backup scripts: settings read from the
// environment at the moment of use, the +08:00 time texts, byte sizes, and
// the lenient readers and atomic writers of its JSON state files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/py_json.hpp"

namespace pagelark::services::server_backup {

namespace fs = std::filesystem;

inline constexpr std::string_view kStateFile = "backup-state.json";
inline constexpr std::string_view kManifestFile = "backup-manifest.json";
inline constexpr std::string_view kRestoreInProgress = ".restore-in-progress";
// JSON files larger than this are read as absent.
inline constexpr std::uintmax_t kMaxJsonFileBytes = 256ull << 20;

// The "backups" folder of the data directory.
fs::path backups_dir(const fs::path& data_dir);

// Settings: read from the environment at each call. An integer is an
// optional sign and digits, nothing else; a text must be set and non-empty.
std::int64_t env_int_or(std::string_view name, std::int64_t def);
std::string env_string_or(std::string_view name, std::string_view def);
// Set, valid UTF-8 and not blank after trimming; the value untrimmed.
std::optional<std::string> env_nonblank(std::string_view name);

std::string now_text_cst();    // "%Y-%m-%dT%H:%M:%S" in +08:00
std::string now_file_stamp();  // "%Y%m%d-%H%M%S" in +08:00
// Whole seconds from the first 19 bytes (a +08:00 wall time) to now.
std::optional<double> seconds_since_text(std::optional<std::string_view> text);
std::optional<double> text_to_epoch_secs(std::string_view text);

std::string format_byte_size(std::optional<double> size);

// stat(2) through links; false on any error, nothing thrown.
bool stat_is_dir(const fs::path& p);
bool stat_is_regular(const fs::path& p);

// Missing, unreadable, too large, not UTF-8 or not JSON: the default.
PyValue read_json_file_or(const fs::path& path, PyValue def);
// Single-line spaced JSON through a unique temporary file, fsync and rename;
// failures are logged with the target and leave the old file in place.
// Creates the folder (0700) when missing; the file is 0600.
bool write_json_atomic(const fs::path& path, const PyValue& value);

PyValue read_backup_state(const fs::path& backups);
// Replaces or appends the members in order, then updated_at, and writes.
void update_backup_state(const fs::path& backups, std::vector<std::pair<std::string, PyValue>> members);
std::vector<PyValue> read_backup_manifest(const fs::path& backups);
// The name of a manifest entry: its first "file" member when that is a string.
std::string manifest_entry_name(const PyValue& entry);
void remove_backup_manifest_entry(const fs::path& backups, const std::vector<std::string>& names);

// Folders (0700) and files (0600) the server itself makes in the backups folder.
void create_private_dirs(const fs::path& dir);
bool write_private_file(const fs::path& path, std::string_view text);

bool restore_in_progress_file_exists(const fs::path& backups);

// The last path component as UTF-8 text (invalid bytes replaced).
std::string file_name_text(const fs::path& path);

}  // namespace pagelark::services::server_backup

namespace pagelark::services::server_backup {

// One entry of a list-of-folders setting.
struct LabelledDir {
    std::string key;
    std::string path;
    friend bool operator==(const LabelledDir&, const LabelledDir&) = default;
};

// "label=path; ..." (bare paths too when allow_bare); drive paths such as
// D:\x are never labelled.
std::vector<LabelledDir> parse_labelled_dirs(std::string_view text, bool allow_bare);
// BACKUP_EXTERNAL_DIRS trimmed, or empty.
std::string read_external_dirs_setting();

}  // namespace pagelark::services::server_backup
