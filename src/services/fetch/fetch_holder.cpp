// The holder in the process state, made here (process.hpp).
#include "services/fetch/guard.hpp"

#include "process.hpp"
#include "process_settings.hpp"
#include "services/fetch/fetch_settings.hpp"

namespace pagelark::services::fetch {

Built<FetchGuard> build_fetch_guard(Runtime& rt, const Config& config) {
    return built<FetchGuard>(rt, guard_options(*config.fetch));
}

}  // namespace pagelark::services::fetch
