// The area's holder in AppState, made here (state_holders.hpp).
#include "services/full_export/full_export_state.hpp"

#include "state_holders.hpp"

namespace pagelark::services::full_export {

Built<FullExportState> build_full_export_state() { return built<FullExportState>(); }

}  // namespace pagelark::services::full_export
