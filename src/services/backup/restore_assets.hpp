#pragma once
// The uploaded files of a package ("assets/<path>") go back under
// <upload dir>/users/<user id>/<path>. They are first unpacked into a
// staging folder on the upload directory's file system (outside users/),
// and moved into place only once the restore's transaction has committed,
// so a failed restore leaves the upload folder as it was.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pagelark::services::backup {

inline constexpr std::size_t kMaxAssetPathChars = 260;

// The relative path after "assets/" is safe to write below the user's folder.
bool is_safe_asset_path(std::string_view relative);

class StagedAssets {
public:
    StagedAssets() = default;
    StagedAssets(StagedAssets&& o) noexcept;
    StagedAssets& operator=(StagedAssets&& o) noexcept;
    StagedAssets(const StagedAssets&) = delete;
    StagedAssets& operator=(const StagedAssets&) = delete;
    // Removes the staging folder with whatever is left in it.
    ~StagedAssets();

    std::uint64_t restored = 0;  // files staged (then placed)
    std::uint64_t skipped = 0;   // asset members with unsafe names

    // Blocking. Moves every staged file to its destination (replacing a file
    // there, never writing through a link). Throws AppError.
    void place();

private:
    friend StagedAssets stage_backup_assets(const std::filesystem::path&, std::int64_t, std::string_view);
    std::filesystem::path dir_;
    std::filesystem::path target_;
    std::vector<std::pair<std::filesystem::path, std::string>> files_;  // staged file, relative path
};

// Blocking. Unpacks the safe asset members into a fresh staging folder,
// checking that each destination can take a file; staging folders left over
// for more than a day are removed first. Throws AppError ("备份包损坏：..."
// for a damaged package, io_error_to_internal for the file system).
StagedAssets stage_backup_assets(const std::filesystem::path& upload_dir, std::int64_t user_id,
                                 std::string_view zip_bytes);

}  // namespace pagelark::services::backup
