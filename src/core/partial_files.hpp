#pragma once
// Files that a write leaves half done when the process dies (spooled request
// bodies, staged uploads, archives being built), and their sweep at start-up.
// Several server processes may share a folder (tests run dozens at once), so
// a folder is swept only by a process that finds itself alone on it: every
// live process holds a shared lock on the folder for its life, and a start-up
// that gets the lock exclusively knows the files in it belong to dead ones.
// Blocking: run on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pagelark::partial_files {

class FolderClaim {
public:
    // Creates `folder` when missing and locks it: exclusively when no other
    // live process holds it, else shared (after any sweep running elsewhere
    // has ended). Throws std::system_error.
    explicit FolderClaim(const std::filesystem::path& folder);
    FolderClaim(FolderClaim&& o) noexcept;
    FolderClaim& operator=(FolderClaim&&) = delete;
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    ~FolderClaim();

    // No other live process holds the folder: what lies in it may be swept.
    bool exclusive() const noexcept { return exclusive_; }
    // Exclusive to shared, once the sweep is done; a second process may then
    // start beside this one. False when that failed and the lock was let go.
    bool share() noexcept;
    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
    int fd_ = -1;
    bool exclusive_ = false;
};

// Where partial files are left: the folders `below` names under `root` ("*"
// is every real subfolder), and in them the entries ending in `suffix`
// (regular files only), or every entry when `suffix` is empty.
struct Place {
    std::filesystem::path root;
    std::vector<std::string> below;
    std::string suffix;
};

struct Removed {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Removes the partial entries of `places` (a folder entry with all it holds)
// and counts the regular files among them. Links are never followed; an
// entry that cannot be removed is left and not counted.
Removed sweep(const std::vector<Place>& places);

}  // namespace pagelark::partial_files
