#pragma once
// The server-wide slots of package work (writing, reading, rehearsing and
// restoring packages): a holder waits for a free slot and frees it when dropped.
#include <chrono>

#include "core/gates.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"

namespace pagelark::services::backup {

class PackageJobSlot {
public:
    explicit PackageJobSlot(SlotGate& gate) : gate_(gate) {}
    PackageJobSlot(const PackageJobSlot&) = delete;
    PackageJobSlot& operator=(const PackageJobSlot&) = delete;
    ~PackageJobSlot() {
        if (held_) gate_.leave();
    }
    Task<void> enter(Runtime& rt) {
        while (!gate_.try_enter()) co_await rt.sleep(std::chrono::milliseconds(50));
        held_ = true;
    }

private:
    SlotGate& gate_;
    bool held_ = false;
};

}  // namespace pagelark::services::backup
