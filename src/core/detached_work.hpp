#pragma once
// Work that nobody awaits (the insert of a site visit or of a client's error
// report): started at once and left to end on its own, so nothing but a
// bound keeps a flood of it from holding memory and the pool's queue. It is
// bounded in number over all and per owner; past either bound the work is
// dropped, counted, and said in a line once a minute per kind of work. Each
// task is charged to its owner (core/work_owner.hpp), which it keeps.
// Light header: no Asio.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/runtime.hpp"
#include "core/task.hpp"
#include "core/work_owner.hpp"

namespace pagelark {

class DetachedWork {
public:
    // Tasks running at once, over all and of one owner. An insert takes a few
    // milliseconds: these are never reached but by a flood, or by a pool that
    // hands out no connection (each then waits up to its time-out).
    static constexpr std::size_t kTotal = 256;
    static constexpr std::size_t kPerOwner = 16;

    explicit DetachedWork(Runtime& rt, std::size_t total = kTotal, std::size_t per_owner = kPerOwner);
    DetachedWork(const DetachedWork&) = delete;
    DetachedWork& operator=(const DetachedWork&) = delete;
    ~DetachedWork();

    // Starts `task` on an I/O thread, charged to `owner`; false (the task is
    // dropped unrun) when `owner` or all already run their bound. `what`
    // names the work in the line that counts what was dropped.
    bool start(std::string_view what, OwnerKey owner, Task<void> task);

    // Running now (over all, of one owner) and dropped since the start.
    std::size_t running() const;
    std::size_t running(const OwnerKey& owner) const;
    std::uint64_t dropped() const;

private:
    struct Shared;
    static Task<void> run_counted(std::shared_ptr<Shared> sh, OwnerKey owner, Task<void> work);
    Runtime& rt_;
    std::shared_ptr<Shared> sh_;  // also held by each running task
};

}  // namespace pagelark
