#pragma once
// What the accounts area keeps across requests: sign-in limits, the TOTP
// codes already used, the open channels of each sign-in and the caches of
// users and sessions.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/server_job.hpp"
#include "core/sharded_map.hpp"
#include "db/models.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/accounts/session_touches.hpp"
#include "services/accounts/signed_in_channels.hpp"
#include "services/accounts/totp.hpp"

namespace pagelark::services {

struct AccountsState {
    using Steady = std::chrono::steady_clock;

    AccountsState(const Clock& clock, Runtime& rt, const db::Pool& pool, const ServerJobKey& jobs);

    LoginAttemptLimiter login_attempts;
    // Sign-ins refused (a wrong password, a wrong code, a lock, an address's
    // limit, no room in a limiter's table), for the line written at most
    // once a minute.
    RefusalCounts<5> sign_in_refusals;
    TotpReplayGuard totp_replay;
    // The open channels of each sign-in, which the revoking routes end.
    SignedInChannels signed_in_channels;

    ShardedMap<std::int64_t, std::pair<Steady::time_point, db::UserRow>> user_cache;
    // Sessions seen at most in each (a session past it is looked up again).
    static constexpr std::size_t kSessionKeys = 65536;
    ShardedMap<std::string, std::pair<Steady::time_point, std::int64_t>> session_cache{
        MapBound{.entries = kSessionKeys}};
    ShardedMap<std::string, Steady::time_point> session_touches{MapBound{.entries = kSessionKeys}};
    // The touches due and not written yet, and their writer.
    std::shared_ptr<SessionTouches> touches_owed;

    std::shared_mutex demo_user_mutex;
    std::pair<Steady::time_point, std::optional<std::int64_t>> demo_user;
};

}  // namespace pagelark::services
