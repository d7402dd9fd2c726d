#pragma once
// The server-wide slots of package work (writing, reading, rehearsing and
// restoring packages): a holder waits its turn for a free slot and frees it
// when dropped.
#include <string_view>

#include "core/gates.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"

namespace pagelark::services::backup {

// The refusal of a request whose wait for a slot ran out.
inline constexpr std::string_view kPackageJobsBusy = "备份任务繁忙，请稍后重试";
inline constexpr std::uint64_t kPackageJobsRetrySeconds = 30;

class PackageJobSlot {
public:
    explicit PackageJobSlot(SlotGate& gate) : gate_(gate) {}
    PackageJobSlot(const PackageJobSlot&) = delete;
    PackageJobSlot& operator=(const PackageJobSlot&) = delete;
    // True once the slot is held; false when `limit` passed first or `stop`
    // (a request's client gone) was set, and then nothing is held.
    Task<bool> enter(Runtime& rt, Runtime::Clock::duration limit, const Event* stop = nullptr) {
        held_ = co_await gate_.acquire_for(rt, limit, 1, stop);
        co_return static_cast<bool>(held_);
    }

private:
    SlotGate& gate_;
    SemaphoreLease held_;
};

}  // namespace pagelark::services::backup
