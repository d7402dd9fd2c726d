// The area's holder in AppState, made here (state_holders.hpp).
#include "services/categories/categories_state.hpp"

#include "state.hpp"
#include "state_holders.hpp"

namespace pagelark::services {

CategoriesState::CategoriesState(AppState& state, const ServerJobKey& jobs)
    : enrichment_tasks(state.runtime, 4, 1000, "note covers"), owed_sync_marks(state, jobs) {}

Built<CategoriesState> build_categories_state(AppState& state, const ServerJobKey& jobs) {
    return built<CategoriesState>(state, jobs);
}

}  // namespace pagelark::services
