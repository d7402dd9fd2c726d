#pragma once
// Sliding-window limits held in AppState.

namespace pagelark::services {

class RateLimiter {};

class LoginAttemptLimiter {};

}  // namespace pagelark::services
