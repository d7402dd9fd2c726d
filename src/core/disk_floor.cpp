#include "core/disk_floor.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "core/fs_usage.hpp"
#include "core/log.hpp"

namespace pagelark {
namespace fs = std::filesystem;

struct DiskFloor::Volume {
    std::vector<fs::path> roots;  // lexically normal, the first named
    std::string name;
    bool dev_known = false;
    dev_t dev = 0;
    // Free bytes at the last look; none before one succeeded.
    std::optional<std::uint64_t> free;
    // Taken since the last look (less spool files removed), held by rooms
    // and not yet written, and promised to spool files and not yet written
    // (the data directory's volume only). Looks drop only the first.
    std::int64_t since = 0;
    std::int64_t held = 0;
    std::int64_t promised = 0;
    // Bytes in spool files now (the data directory's volume only).
    std::int64_t spooled = 0;
    std::chrono::steady_clock::time_point next_look{};
    bool looking = false;

    // Free bytes now, as the last look found them less what writers took
    // since and hold (promises not counted); `free` is known.
    std::int64_t free_now() const { return static_cast<std::int64_t>(*free) - since - held; }
};

namespace {

spdlog::logger& disk_log() { return log::get("pagelark_backend::disk"); }

bool below(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end() || (std::next(r) == root.end() && r->empty());
}

// The volume of `path`, or of its nearest ancestor that exists.
std::optional<dev_t> device_of(fs::path path) {
    for (;;) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) return st.st_dev;
        if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
        path = path.parent_path();
    }
}

std::optional<std::uint64_t> volume_free(fs::path path) {
    for (;;) {
        struct statvfs st {};
        if (::statvfs(path.c_str(), &st) == 0) return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        if (errno != ENOENT || !path.has_parent_path() || path.parent_path() == path) return std::nullopt;
        path = path.parent_path();
    }
}

}  // namespace

DiskFloor::DiskFloor(Options options) : options_(std::move(options)) {
    for (const auto& root : options_.roots) {
        const fs::path path = root.path.lexically_normal();
        const auto dev = device_of(path);
        auto same = std::find_if(volumes_.begin(), volumes_.end(),
                                 [&](const auto& v) { return dev && v->dev_known && v->dev == *dev; });
        if (same != volumes_.end()) {
            (*same)->roots.push_back(path);
            continue;
        }
        auto v = std::make_unique<Volume>();
        v->roots.push_back(path);
        v->name = root.name;
        v->dev_known = dev.has_value();
        v->dev = dev.value_or(0);
        volumes_.push_back(std::move(v));
    }
    if (volumes_.empty()) {
        auto v = std::make_unique<Volume>();
        v->roots.push_back(fs::temp_directory_path());
        v->name = "the temporary folder";
        volumes_.push_back(std::move(v));
    }
    // The first look before any writer: one that came during it would find
    // nothing to keep to.
    look();
}

DiskFloor::~DiskFloor() = default;

std::uint64_t DiskFloor::floor() const noexcept { return options_.floor; }

DiskFloor::Volume& DiskFloor::volume_of(const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    Volume* best = volumes_.front().get();
    std::size_t longest = 0;
    for (const auto& v : volumes_) {
        for (const auto& root : v->roots) {
            const auto depth = static_cast<std::size_t>(std::distance(root.begin(), root.end()));
            if (depth > longest && below(normal, root)) {
                best = v.get();
                longest = depth;
            }
        }
    }
    return *best;
}

// Called with the lock held; reads the volume without it. What was taken
// while it read may or may not be in the reading: it stays counted.
void DiskFloor::look_locked(std::unique_lock<std::mutex>& lock, Volume& v, std::chrono::steady_clock::time_point now) {
    if (v.looking || now < v.next_look) return;
    v.looking = true;
    v.next_look = now + options_.look_every;
    const std::int64_t since_before = v.since;
    const auto roots = v.roots;
    lock.unlock();
    std::optional<std::uint64_t> reading;
    try {
        if (options_.test_volume) {
            std::uint64_t used = 0;
            for (const auto& root : roots) {
                const bool nested = std::any_of(roots.begin(), roots.end(),
                                                [&](const fs::path& r) { return r != root && below(root, r); });
                if (!nested) used += summarize_dir_usage(root).total_bytes;
            }
            reading = *options_.test_volume > used ? *options_.test_volume - used : 0;
        } else {
            reading = volume_free(roots.front());
        }
    } catch (...) {
    }
    lock.lock();
    v.looking = false;
    // A failed look leaves what the last one found.
    if (!reading) return;
    v.free = reading;
    v.since -= since_before;
}

DiskFloor::Room::Room(Room&& other) noexcept
    : floor_(std::exchange(other.floor_, nullptr)), volume_(other.volume_), left_(std::exchange(other.left_, 0)) {}

DiskFloor::Room& DiskFloor::Room::operator=(Room&& other) noexcept {
    if (this != &other) {
        release();
        floor_ = std::exchange(other.floor_, nullptr);
        volume_ = other.volume_;
        left_ = std::exchange(other.left_, 0);
    }
    return *this;
}

DiskFloor::Room::~Room() { release(); }

// Bytes on the disk move from held to taken: the next look that starts
// after this sees them and drops them from the count.
void DiskFloor::Room::wrote(std::uint64_t bytes) noexcept {
    if (!floor_) return;
    const auto n = static_cast<std::int64_t>(std::min(bytes, left_));
    left_ -= static_cast<std::uint64_t>(n);
    std::lock_guard lock(floor_->mutex_);
    volume_->held -= n;
    volume_->since += n;
}

void DiskFloor::Room::release() noexcept {
    if (!floor_) return;
    wrote(left_);
    floor_ = nullptr;
}

DiskFloor::Room DiskFloor::take(const fs::path& path, std::uint64_t bytes) {
    std::unique_lock lock(mutex_);
    Volume& v = volume_of(path);
    look_locked(lock, v, std::chrono::steady_clock::now());
    const auto grant = [&] {
        v.held += static_cast<std::int64_t>(bytes);
        Room room;
        room.floor_ = this;
        room.volume_ = &v;
        room.left_ = bytes;
        return room;
    };
    if (!v.free) return grant();
    const std::int64_t free_now = v.free_now();
    const std::int64_t left = free_now - v.promised - static_cast<std::int64_t>(options_.floor);
    if (static_cast<std::int64_t>(bytes) <= left) return grant();
    const std::int64_t promised = v.promised;
    const std::string name = v.name;
    const std::uint64_t lines = lines_.admit(name);
    lock.unlock();
    if (lines > 0) {
        disk_log().warn("file write refused on the volume of {}: {} bytes would leave less than {} bytes free there "
                        "({} free, {} of them promised to spool files){}",
                        name, bytes, options_.floor, std::max<std::int64_t>(free_now, 0), promised,
                        lines > 1 ? fmt::format(" ({} in all since the last such line)", lines) : std::string());
    }
    return {};
}

void DiskFloor::spool_promise(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    volumes_.front()->promised += bytes;
}

void DiskFloor::spool_wrote(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    auto& v = *volumes_.front();
    v.promised -= static_cast<std::int64_t>(bytes);
    v.since += static_cast<std::int64_t>(bytes);
    v.spooled += static_cast<std::int64_t>(bytes);
}

void DiskFloor::spool_removed(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    auto& v = *volumes_.front();
    v.since -= static_cast<std::int64_t>(bytes);
    v.spooled -= static_cast<std::int64_t>(bytes);
}

std::optional<std::int64_t> DiskFloor::spool_room() const {
    std::lock_guard lock(mutex_);
    const auto& v = *volumes_.front();
    if (!v.free) return std::nullopt;
    return v.spooled + v.free_now() - static_cast<std::int64_t>(options_.floor);
}

bool DiskFloor::due() const {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    return std::any_of(volumes_.begin(), volumes_.end(),
                       [&](const auto& v) { return !v->looking && now >= v->next_look; });
}

void DiskFloor::look() {
    std::unique_lock lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& v : volumes_) look_locked(lock, *v, now);
}

AppError disk_floor_refusal() {
    thread_local std::mt19937 rng{std::random_device{}()};
    // Spread, so that the clients refused together do not come back together.
    std::uniform_int_distribution<std::uint64_t> secs(30, 60);
    return service_unavailable("服务器存储空间不足，请稍后重试", secs(rng));
}

bool is_full_volume_error(int error) noexcept { return error == ENOSPC || error == EDQUOT; }

}  // namespace pagelark
