#pragma once
// The free space that every file a request writes to the data directory
// leaves on its volume (spool files of bodies, uploads, chunks, imports,
// e-books, restore packages): a write takes its bytes here first and is
// refused when they would leave less than the floor. A volume is looked at
// (statvfs) at most every 250 ms; what every writer took since counts
// against what that look found, so writers at once cannot pass the floor
// between looks. Room taken for a write stays counted until the write says
// its bytes are on the disk, or ends; then the next look sees what it left.
// Spool files of request bodies promise their whole length
// when they start (http/body_budget.hpp): other writes leave that room to
// them. Thread-safe; take() and look() may read the volume, so they run on
// the blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log_throttle.hpp"
#include "error.hpp"

namespace pagelark {

class DiskFloor {
public:
    struct Options {
        // The folders requests write below, each with its name for the log
        // line: the first is the data directory, whose volume holds the spool
        // files. A folder on another volume keeps its floor there.
        struct Root {
            std::filesystem::path path;
            std::string name;
        };
        std::vector<Root> roots;
        std::uint64_t floor = 0;
        // A test setting: each volume is taken to hold this many bytes, its
        // free space that less what the roots on it hold, in place of what
        // the volume says.
        std::optional<std::uint64_t> test_volume;
        std::chrono::milliseconds look_every{250};
    };
    // Looks at the volumes once (blocking).
    explicit DiskFloor(Options options);
    ~DiskFloor();
    DiskFloor(const DiskFloor&) = delete;
    DiskFloor& operator=(const DiskFloor&) = delete;

    std::uint64_t floor() const noexcept;

private:
    struct Volume;

public:
    // Room taken for one write, counted against the floor for as long as it
    // is held, less what wrote() says is on the disk (a look sees that).
    // When it ends, the rest counts until the next look, which sees whatever
    // the write left, so a write that ended early or failed costs no more
    // than one look's wait.
    class Room {
    public:
        Room() = default;
        Room(Room&& other) noexcept;
        Room& operator=(Room&& other) noexcept;
        ~Room();
        // False when refused.
        explicit operator bool() const noexcept { return floor_ != nullptr; }
        // `bytes` of it are on the disk now.
        void wrote(std::uint64_t bytes) noexcept;
        void release() noexcept;

    private:
        friend class DiskFloor;
        DiskFloor* floor_ = nullptr;
        Volume* volume_ = nullptr;
        std::uint64_t left_ = 0;
    };

    // Takes `bytes` for a write below `path`: an empty Room, taking nothing,
    // when they would leave less than the floor free (the refusal is logged,
    // once a minute per volume). A path below no root counts on the first's
    // volume. Hold it until the write is done.
    [[nodiscard]] Room take(const std::filesystem::path& path, std::uint64_t bytes);

    // The spool files' side, on the data directory's volume: a body's room
    // promised (or, below zero, given up unwritten), bytes of it written, a
    // spool file of that many bytes removed.
    void spool_promise(std::int64_t bytes);
    void spool_wrote(std::uint64_t bytes);
    void spool_removed(std::uint64_t bytes);
    // The room of the spool files: what they hold on the disk and the free
    // bytes above the floor (what was written since the last look and rooms
    // held counted, promises not), read together, so that a spool write or
    // removal (which moves one as much as the other) never shows in one
    // without the other. Empty before the volume could be read.
    std::optional<std::int64_t> spool_room() const;

    // A look is due on some volume; look() makes the due ones.
    bool due() const;
    void look();

private:
    Volume& volume_of(const std::filesystem::path& path);
    void look_locked(std::unique_lock<std::mutex>& lock, Volume& v, std::chrono::steady_clock::time_point now);
    Options options_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Volume>> volumes_;
    LogThrottle lines_;
};

// The answer to a write refused at the floor (or by a full volume): 503
// with a detail that says so and a Retry-After spread over a minute.
AppError disk_floor_refusal();
// A write failed with this errno because the volume is full.
bool is_full_volume_error(int error) noexcept;

}  // namespace pagelark
