#include "services/accounts/accounts_state.hpp"

namespace pagelark::services {

// The demo user is looked up afresh on first use.
AccountsState::AccountsState(const Clock& clock)
    : login_attempts(clock), demo_user{Steady::now() - std::chrono::seconds(60), std::nullopt} {}

}  // namespace pagelark::services
