// The area's holders in the process state (process.hpp), made here.
#include "services/accounts/accounts_state.hpp"

#include "process.hpp"
#include "services/accounts/rate_limit.hpp"

namespace pagelark::services {

Built<RateLimiter> build_rate_limiter(const Clock& clock) { return built<RateLimiter>(clock); }
Built<AccountsState> build_accounts_state(const Clock& clock, Runtime& rt, const db::Pool& pool,
                                         const ServerJobKey& jobs) {
    return built<AccountsState>(clock, rt, pool, jobs);
}

}  // namespace pagelark::services
