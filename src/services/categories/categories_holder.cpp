// The area's holder in AppState, made here (state_holders.hpp).
#include "services/categories/categories_state.hpp"

#include "state_holders.hpp"

namespace pagelark::services {

Built<CategoriesState> build_categories_state(AppState& state, const ServerJobKey& jobs) {
    return built<CategoriesState>(state, jobs);
}

}  // namespace pagelark::services
