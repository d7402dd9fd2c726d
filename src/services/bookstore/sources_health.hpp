#pragma once
// The health check of a user's sources: probes, switch-offs and revivals.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "services/bookstore/source_bodies.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::services::bookstore {

struct HealthResultOut {
    std::int32_t id = 0;
    std::string name;
    bool enabled = false;
    std::string health;
    std::optional<std::string> error;
};
PAGELARK_RECORD(HealthResultOut, id, name, enabled, health, error)
struct HealthCheckOut {
    std::int64_t checked = 0, disabled = 0, revived = 0;
    std::int64_t ok = 0, blocked403 = 0, dead = 0, stale = 0, timeout = 0, flaky = 0, error = 0;
    std::vector<HealthResultOut> results;
};
PAGELARK_RECORD(HealthCheckOut, checked, disabled, revived, ok, blocked403, dead, stale, timeout, flaky, error,
                results)

// `gone`: the request's client-gone event; once it is set the probes end
// and nothing is recorded.
// Its probes run detached, holding the state.
Task<HealthCheckOut> check_book_sources(std::shared_ptr<AppState> state, CallerId caller, HealthCheckIn in,
                                        const Event* gone);

}  // namespace pagelark::services::bookstore
