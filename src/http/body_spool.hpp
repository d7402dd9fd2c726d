#pragma once
// A body streamed to a spool file: the spool files' room on their volume and
// the watch over it while bodies wait, a body's wait for room there (giving
// way to bodies that keep their pace), and its pieces from memory and the
// rest as it arrives written out on the blocking pool (body_spool.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "http/body_hold.hpp"

namespace pagelark {
class DiskFloor;
}

namespace pagelark::http::wire {

class SharedRead;

// The spool files' room on their volume: the spool total cut to it, the
// volume looked at first when that is due, and while spooled bodies wait,
// the disk looked at and bodies asked to give way four times a second, as
// room comes and paces change.
class SpoolWatch {
public:
    SpoolWatch(IoRuntime& rt, DiskFloor& floor, BodyBudget& budget) : rt_(rt), floor_(floor), budget_(budget) {}

    asio::awaitable<void> look_at_disk();
    // Starts the looks unless they run; `owner`, which holds this watch, is
    // kept while they run.
    void watch(std::shared_ptr<const void> owner);
    const DiskFloor& floor() const { return floor_; }

private:
    static asio::awaitable<void> ticks(SpoolWatch* self, std::shared_ptr<const void> owner);

    IoRuntime& rt_;
    DiskFloor& floor_;
    BodyBudget& budget_;
    std::atomic<bool> watching_{false};
};

// A body streamed to a spool file: bodies the route takes as a file, and
// bodies for memory that are large or moved out of it, which are read back
// into a buffer of their exact size at the end (body_read_back.hpp).
class SpoolFile {
public:
    // A body waiting for room in its spool file: the pace it has shown,
    // for the bodies that may give way to it (`pace_now`, on the
    // connection's strand, followed in `shown` while it waits), and, while
    // it still holds its first pieces in memory, the ask to let go of them,
    // which ends its wait. Only this part's file reads it.
    struct State {
        std::function<double()> pace_now;
        std::atomic<double> shown{0};
        std::shared_ptr<MoveAsk> moving;
        // `100 Continue` sent while it waited: a client that asks for it
        // shows its pace only once asked for its body.
        bool continued = false;
    };

    explicit SpoolFile(SharedRead& r);

    // Raises the spool file of the read's hold to `bytes`, waiting until
    // `deadline` (as hold_at_least), with the free space on its volume
    // looked at first when that is due; the wait ends when the body is
    // asked to let go of its memory (false then, with the ask set).
    asio::awaitable<bool> room(std::uint64_t bytes, std::chrono::steady_clock::time_point deadline,
                               std::optional<std::uint64_t> least = std::nullopt);
    // Without a length, a body takes room in its spool file as it grows, a
    // step ahead of what has come, up to its user's share.
    std::uint64_t unlengthed_room(std::uint64_t need) const;
    // "100 Continue" was sent while it waited for room.
    bool continued() const { return s_.continued; }

    // Streamed to a temporary file on the blocking pool, 64 KiB at a time,
    // after the pieces `from_memory` left. What goes into the file is
    // charged to the spool files' budget before it is written; the file
    // goes when this returns (or, taken as a file, with the request), its
    // room just before it: counted the other way round, a look between the
    // two would see the file's bytes free and still count them as held by
    // the spool.
    asio::awaitable<BodyOutcome> read_through(PiecesLeft from_memory);

private:
    SharedRead& r_;
    State s_;
};

}  // namespace pagelark::http::wire
