#pragma once
// The machine's volumes, as the backup console sees drives: on POSIX systems
// the mounts of /proc/self/mountinfo that are "/", a block device or a
// network file system, one per device. Paths on network mounts are queried
// with a time limit, since a dead server can make stat or statvfs hang for
// ever: at most one query per mount is pending at a time, and a late one is
// given up on (its thread finishes on its own).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark::platform {

struct MountEntry {
    std::string mount_point;  // unescaped
    std::string fs_type;
    std::string source;
    std::uint64_t device = 0;  // major:minor as one number
    bool network = false;
};

// The lines of a mountinfo text, in order; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);

struct SpaceInfo {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // available to the calling user
};

struct DriveInfo {
    std::string root;   // the mount point
    std::string label;  // empty when none
    std::string type;   // fixed, removable, network, cdrom, ram
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
};

// Where the layer reads from; tests put fixtures here.
struct VolumeSources {
    std::function<std::string()> mountinfo;  // /proc/self/mountinfo
    std::function<std::optional<SpaceInfo>(const std::filesystem::path&)> space;  // statvfs
    std::filesystem::path labels_dir = "/dev/disk/by-label";
    std::filesystem::path sys_block_dir = "/sys/block";
};
VolumeSources system_volume_sources();

class Volumes {
public:
    explicit Volumes(VolumeSources sources = system_volume_sources(),
                     std::chrono::milliseconds network_limit = std::chrono::seconds(5));
    Volumes(const Volumes&) = delete;
    Volumes& operator=(const Volumes&) = delete;

    std::vector<MountEntry> mounts() const;
    // Drives ordered by mount point; a network drive that does not answer
    // in time is left out.
    std::vector<DriveInfo> list_drives();
    // The mount a path lies on by its text (nothing is touched on disk).
    std::optional<MountEntry> mount_of(const std::filesystem::path& path) const;

    // Runs `fn` for `path`, on a network mount on a thread of its own with
    // the time limit: false when it ran late or another query of that mount
    // was still pending (`fn` may then still run, later: it must own what
    // it writes to). `fn` must not throw.
    bool run_limited(const std::filesystem::path& path, std::function<void()> fn);
    // The same for one answer: none when late.
    std::optional<bool> query_bool(const std::filesystem::path& path, std::function<bool()> fn);
    std::optional<SpaceInfo> space_of(const std::filesystem::path& path);

    // The device id of the nearest existing ancestor, links resolved; none
    // on a network mount or when nothing exists.
    std::optional<std::uint64_t> volume_key(const std::filesystem::path& path);

    void set_sources(VolumeSources sources);

    struct Pending;

private:
    mutable std::mutex mu_;
    VolumeSources sources_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<Pending> pending_;
};

// "/" or a path beginning with it.
bool is_absolute_volume_path(std::string_view path);

}  // namespace pagelark::platform
