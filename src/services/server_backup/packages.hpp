#pragma once
// Server backup packages: the file-name grammar, the description of a
// package, restore chains, and the read-only zip access the console needs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"

typedef struct zip zip_t;

namespace pagelark::services::server_backup {

namespace fs = std::filesystem;

inline constexpr std::string_view kPackagePrefix = "ridizizo-";
inline constexpr std::string_view kPackageManifestEntry = "pagelark-manifest.json";
inline constexpr std::string_view kFilesIndexEntry = "files-index.json";

struct BackupKind {
    std::string kind;  // "daily", "weekly", "manual" or "legacy"
    std::optional<std::string> label;  // manual only
};

std::optional<BackupKind> parse_backup_kind(std::string_view name);
bool is_file_stamp(std::string_view text);
std::string stamp_from_name(std::string_view name);
bool package_order_less(const fs::path& a, const fs::path& b);
bool file_name_less(const fs::path& a, const fs::path& b);

// Package files of the folder, newest first.
std::vector<fs::path> list_backup_packages(const fs::path& backups);
// A package name from a request to the path of an existing package; throws
// NotFound "备份文件名无效" / "备份文件不存在".
fs::path resolve_backup_file(const fs::path& data_dir, std::string_view name);

// A zip archive opened read-only.
class ZipArchive {
public:
    // None with the reader's error text when the file is not a readable zip.
    static std::variant<ZipArchive, std::string> open(const fs::path& path);
    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ~ZipArchive();

    std::uint64_t size() const;
    // The stored name of entry i; none when the entry cannot be examined.
    std::optional<std::string> name(std::uint64_t i) const;
    std::optional<std::uint64_t> locate(std::string_view name) const;
    // Streams entry i to its end (the CRC-32 is checked there); the error
    // text of the reader on failure ("Invalid checksum" for a bad CRC).
    std::optional<std::string> read(std::uint64_t i, const std::function<void(std::string_view)>& sink) const;
    // The whole entry when it is at most max_bytes long and reads back intact.
    std::optional<std::string> read_whole(std::uint64_t i, std::uint64_t max_bytes) const;

private:
    explicit ZipArchive(zip_t* z) : z_(z) {}
    zip_t* z_ = nullptr;
};

std::optional<std::string> read_zip_entry_bytes(const fs::path& package, std::string_view entry);
std::optional<PyValue> read_zip_json_entry(const fs::path& package, std::string_view entry);
// Members of files-index.json whose values are objects, in order.
std::vector<std::pair<std::string, PyValue>> read_files_index(const fs::path& package);
std::vector<std::string> list_zip_file_names(const fs::path& package);
bool is_folder_entry(std::string_view name);

std::string to_hex_lower(std::string_view bytes);

// SHA-256 fed in pieces.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(std::string_view data);
    std::string hex();  // lowercase; once

private:
    void* ctx_;
};
std::optional<std::string> sha256_file_hex(const fs::path& path);

void merge_json_object(PyValue& target, const PyValue& value);
void set_json_default(PyValue& target, std::string_view key, PyValue value);
// BackupPackageInfo.
PyValue read_backup_package_info(const fs::path& package, const std::vector<PyValue>& manifest);

// The packages of a folder with their uploads modes, each package's own
// manifest read once, so that many chains cost one pass over the folder.
class PackageCatalog {
public:
    static PackageCatalog load(const fs::path& backups, const std::optional<fs::path>& also = std::nullopt);
    // Newest first.
    const std::vector<fs::path>& packages() const { return newest_first_; }
    // Base first, the package last; none when an incremental has no base.
    std::optional<std::vector<fs::path>> chain_of(const fs::path& package) const;

private:
    std::vector<fs::path> newest_first_;
    std::vector<std::pair<fs::path, std::string>> oldest_first_;  // with modes
};

std::optional<std::vector<fs::path>> resolve_backup_chain(const fs::path& backups, const fs::path& package);
struct BackupChainSummary {
    bool ok = false;
    std::int64_t total = 0;
    std::int64_t restorable = 0;
    std::vector<std::string> orphans;
    std::vector<std::string> latest_chain;
};
PAGELARK_RECORD(BackupChainSummary, ok, total, restorable, orphans, latest_chain)

BackupChainSummary summarize_backup_chains(const fs::path& backups);

}  // namespace pagelark::services::server_backup
