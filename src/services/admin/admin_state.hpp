#pragma once
// What the admin console keeps across requests: the request timings behind
// its performance pages, the console's access lock and the storage walk.
#include "services/admin/admin_access.hpp"
#include "services/admin/admin_perf.hpp"
#include "services/health/perf_metrics.hpp"

namespace pagelark {
struct Config;
}

namespace pagelark::services {

struct AdminState {
    explicit AdminState(const Config& config);

    PerfSampleBuffer perf_samples;
    AdminAccessState access;
    admin::StorageWalk storage_walk;
};

}  // namespace pagelark::services
