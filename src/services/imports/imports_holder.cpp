// The area's holder in AppState, made here (state_holders.hpp).
#include "services/imports/imports_state.hpp"

#include "state_holders.hpp"

namespace pagelark::services::imports {

Built<ImportsState> build_imports_state() { return built<ImportsState>(); }

}  // namespace pagelark::services::imports
