#pragma once
// What the batch area keeps across requests.
#include "services/batch/batch_live.hpp"

namespace pagelark::services {

struct BatchState {
    // Batches that commit a few notes at a time, while their run goes on.
    LiveBatches live_batches;
};

}  // namespace pagelark::services
