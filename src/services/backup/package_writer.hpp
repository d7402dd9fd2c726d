#pragma once
// Builds a user backup package (layout in package_layout.hpp) into a
// temporary file: note texts from memory, e-book and asset files streamed
// from disk, the archive refused as soon as it grows past kMaxPackageBytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/clock.hpp"
#include "db/models.hpp"
#include "services/backup/package_layout.hpp"
#include "services/backup/package_sections.hpp"
#include "services/backup/scratch_dir.hpp"
#include "services/categories/categories.hpp"

struct zip;
struct zip_source;

namespace pagelark::services::backup {

// Watches an archive while zip_close writes it to a temporary file of its
// own in `dir` (the package folder, whose largest file is then the archive
// so far): past `max_bytes` the close is cancelled and `exceeded` is set.
struct ArchiveSizeWatch {
    std::filesystem::path dir;
    std::uint64_t max_bytes = 0;
    unsigned calls = 0;
    bool exceeded = false;

    bool over();
};
void watch_archive_size(zip* archive, ArchiveSizeWatch& watch);

// Adds `source` as the member `name`: deflated at `level`, dated at the zip
// epoch (no clock reading in an archive), with `unix_mode` as its file mode
// when given. False when libzip refuses; the source is freed then.
bool add_zip_member(zip* archive, const std::string& name, zip_source* source, int level,
                    std::optional<std::uint32_t> unix_mode);
// zip_open with libzip's error text on failure.
std::variant<zip*, std::string> open_zip(const std::filesystem::path& path, int flags);
struct ZipDiscard {
    void operator()(zip* archive) const;
};


struct BackupManifestUser {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname;
};

struct BackupPacketInput {
    std::vector<db::NoteRow> notes;           // ascending id, trashed and archived included
    std::vector<CategoryRow> categories;      // ascending id
    std::unordered_map<std::int64_t, std::vector<std::string>> category_names;  // by note id
    std::optional<std::string> settings;
    DataSectionExport sections;
    BackupManifestUser user;
    bool include_assets = false;
    std::filesystem::path upload_root;
    std::filesystem::path ebook_root;         // <data dir>/ebooks
    std::filesystem::path work_dir;           // where the package is built; empty: the system temp folder
    std::uint64_t max_bytes = kMaxPackageBytes;
    const Clock* clock = nullptr;             // for "exported_at"; null: the system clock
};

// A fresh private folder "<prefix>-XXXXXX" under base (the temporary folder
// when empty); the error text on failure.
std::variant<std::filesystem::path, std::string> make_work_dir(const std::filesystem::path& base,
                                                               std::string_view prefix);

// A finished package on disk; the file and its folder go with the owner.
class PackageFile {
public:
    PackageFile() = default;
    explicit PackageFile(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::filesystem::path path() const { return dir_.path() / "package.zip"; }
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    ScratchDir dir_;
};

struct BackupPacket {
    PackageFile file;
    std::uint64_t size = 0;
    CountList counts;
    std::int64_t notes = 0;
    std::int64_t trashed = 0;
    std::int64_t categories = 0;
    std::int64_t assets = 0;
};

// Blocking. The failure text on error.
std::variant<BackupPacket, std::string> write_user_backup_packet(BackupPacketInput input);

// <ebook root>/<user id>/<sha256>.<format> for a usable "ebook" value, else
// the text "404: Ebook file not found".
std::variant<std::filesystem::path, std::string> resolve_ebook_file_path(const std::filesystem::path& ebook_root,
                                                                        UserId owner,
                                                                        const PyValue& ebook);

// Appends every regular file below `dir`, never following a symbolic link;
// unreadable entries are skipped. Only a failure to list `dir` itself is
// returned.
std::optional<std::string> collect_files_recursive(const std::filesystem::path& dir,
                                                   std::vector<std::filesystem::path>& out);

// The "categories.json" text.
std::string write_categories_member(const std::vector<CategoryRow>& categories);

}  // namespace pagelark::services::backup
