#pragma once
// What imports keep across requests.
#include "core/gates.hpp"

namespace pagelark::services::imports {

struct ImportsState {
    // Uploads parsed at once, one of them per user (the others wait with
    // their bodies on disk), and the staging tokens being applied.
    KeyedSlotGate parses{2, 1};
    KeyedGate tokens;
};

}  // namespace pagelark::services::imports
