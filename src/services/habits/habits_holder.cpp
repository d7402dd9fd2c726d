// The area's holder in AppState, made here (state_holders.hpp).
#include "services/habits/zones.hpp"

#include "state_holders.hpp"

namespace pagelark::services::habits {

Built<ZoneDb> build_zone_db() { return built<ZoneDb>(); }

}  // namespace pagelark::services::habits
