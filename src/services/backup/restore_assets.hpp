#pragma once
// The uploaded files of a package ("assets/<path>") go back under
// <upload dir>/users/<user id>/<path>. Their paths are checked against each
// other and against the user's folder before anything of the restore is
// written; the files are unpacked into a staging folder on the upload
// directory's file system (outside users/) and moved into place just before
// the restore's transaction commits, keeping what they replace until then,
// so a failed restore leaves the upload folder as it was.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/partial_files.hpp"
#include "services/backup/scratch_dir.hpp"

namespace pagelark {
class DiskFloor;
}

namespace pagelark::services::backup {

inline constexpr std::size_t kMaxAssetPathChars = 260;

// Blocking; for a start-up alone on the upload folder. Removes the staging
// folders of restores that a killed run left while unpacking; a folder that
// holds files a placement replaced is left (they are the user's originals)
// to the sweep by age.
partial_files::Removed sweep_unpacked_restore_staging(const std::filesystem::path& upload_dir);

// The relative path after "assets/" is safe to write below the user's folder.
bool is_safe_asset_path(std::string_view relative);

// Blocking. Throws AppError 400 when two asset members name the same file
// or one names a folder of another's path, 409 when the user's folder has a
// folder where a file goes or a file where a folder goes, and the damaged
// package's Internal error when the bytes are no zip.
void check_backup_asset_paths(const std::filesystem::path& upload_dir, CallerId caller,
                              std::string_view zip_bytes);

class StagedAssets {
public:
    StagedAssets() = default;
    StagedAssets(StagedAssets&& o) noexcept;
    StagedAssets& operator=(StagedAssets&& o) noexcept;
    StagedAssets(const StagedAssets&) = delete;
    StagedAssets& operator=(const StagedAssets&) = delete;

    std::uint64_t restored = 0;  // files staged (then placed)
    std::uint64_t skipped = 0;   // asset members with unsafe names

    // Blocking. Moves every staged file to its destination, never writing
    // through a link; a file it replaces is kept aside. On a failure what
    // was placed is undone before the AppError is thrown.
    void place();
    // Blocking, never throws. Puts back what place() changed: the files it
    // replaced, and no new file or folder left.
    void undo() noexcept;

private:
    friend StagedAssets stage_backup_assets(const std::filesystem::path&, CallerId, std::string_view, DiskFloor*);
    // Paths are made from these when needed: a path object holds every
    // component apart, several hundred bytes a file.
    struct Staged {
        std::uint64_t member = 0;  // staged as <dir>/<member index>
        std::string rel;           // placed as <target>/<rel>
    };
    struct Placed {
        std::size_t file = 0;  // in files_; a replaced file is kept as <dir>/kept-<position in placed_>
        bool kept = false;
        bool moved = false;  // the staged file is at the destination
    };
    std::filesystem::path staged_path(const Staged& f) const;
    std::filesystem::path kept_path(std::size_t placed) const;
    // The staging folder, removed with whatever is left in it (the replaced
    // files of a placement that was kept).
    ScratchDir dir_;
    std::filesystem::path target_;
    std::vector<Staged> files_;
    std::vector<Placed> placed_;
    std::vector<std::filesystem::path> made_dirs_;  // in creation order
};

// Blocking. Checks the paths (check_backup_asset_paths), then unpacks the
// safe asset members into a fresh staging folder; staging folders left over
// for more than a day are removed first. Throws AppError ("备份包损坏：..."
// for a damaged package, io_error_to_internal for the file system), or,
// when what the members declare would pass the floor of free space, the
// refusal of a write at `floor` before a file is written.
StagedAssets stage_backup_assets(const std::filesystem::path& upload_dir, CallerId caller,
                                 std::string_view zip_bytes, DiskFloor* floor = nullptr);

}  // namespace pagelark::services::backup
