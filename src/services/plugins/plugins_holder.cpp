// The area's holder in AppState, made here (state_holders.hpp).
#include "services/plugins/plugin_registry.hpp"

#include "state_holders.hpp"

namespace pagelark::services::plugins {

Built<PluginCaches> build_plugin_caches() { return built<PluginCaches>(); }

}  // namespace pagelark::services::plugins
