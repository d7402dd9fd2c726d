// The area's holder in AppState (state_holders.hpp) and the process's
// request limits (process.hpp), made here.
#include "services/accounts/accounts_state.hpp"

#include "services/accounts/rate_limit.hpp"
#include "process.hpp"
#include "state_holders.hpp"

namespace pagelark::services {

Built<RateLimiter> build_rate_limiter(const Clock& clock) { return built<RateLimiter>(clock); }
Built<AccountsState> build_accounts_state(const Clock& clock) { return built<AccountsState>(clock); }

}  // namespace pagelark::services
