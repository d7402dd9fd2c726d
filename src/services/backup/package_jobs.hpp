#pragma once
// The server-wide slots of package work (writing, reading, rehearsing and
// restoring packages): a holder waits its turn for a free slot and frees it
// when dropped.
#include "core/gates.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"

namespace pagelark::services::backup {

class PackageJobSlot {
public:
    explicit PackageJobSlot(SlotGate& gate) : gate_(gate) {}
    PackageJobSlot(const PackageJobSlot&) = delete;
    PackageJobSlot& operator=(const PackageJobSlot&) = delete;
    Task<void> enter(Runtime& rt) { held_ = co_await gate_.acquire(rt); }

private:
    SlotGate& gate_;
    SemaphoreLease held_;
};

}  // namespace pagelark::services::backup
