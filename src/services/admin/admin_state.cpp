#include "services/admin/admin_state.hpp"

#include "config.hpp"
#include "services/admin/admin_settings.hpp"
#include "services/health/health_settings.hpp"

namespace pagelark::services {

AdminState::AdminState(const Config& config)
    : perf_samples(*config.health), access{admin_access_instance(*config.admin), {}} {}

}  // namespace pagelark::services
