#include "services/accounts/accounts_state.hpp"

namespace pagelark::services {

// The demo user is looked up afresh on first use.
AccountsState::AccountsState(const Clock& clock, Runtime& rt, const db::Pool& pool, const ServerJobKey& jobs)
    : login_attempts(clock),
      touches_owed(std::make_shared<SessionTouches>(rt, pool, jobs)),
      demo_user{Steady::now() - std::chrono::seconds(60), std::nullopt} {}

}  // namespace pagelark::services
