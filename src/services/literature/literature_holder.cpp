// The area's holder in AppState, made here (state_holders.hpp).
#include "services/literature/cache.hpp"

#include "state_holders.hpp"

namespace pagelark::services::literature {

Built<LiteratureState> build_literature_state() { return built<LiteratureState>(); }

}  // namespace pagelark::services::literature
