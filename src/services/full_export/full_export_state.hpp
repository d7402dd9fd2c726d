#pragma once
// What full exports keep across requests.
#include "core/gates.hpp"

namespace pagelark::services::full_export {

struct FullExportState {
    // Full exports being built or sent: one per user, two in all.
    KeyedSlotGate exports{2, 1};
};

}  // namespace pagelark::services::full_export
