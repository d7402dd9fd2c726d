#include "services/admin/admin_state.hpp"

#include "config.hpp"

namespace pagelark::services {

// The settings are taken by reference only: a changed setting rebuilds the
// files that read it, not this one.
AdminState::AdminState(const Config& config)
    : perf_samples(*config.health), access{admin_access_instance(*config.admin), {}} {}

}  // namespace pagelark::services
