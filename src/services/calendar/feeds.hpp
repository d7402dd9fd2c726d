#pragma once
// Calendar feeds: a user-named ICS address fetched through the guarded
// fetch and passed through unchanged (no redirects, 8 s, 1 MiB), cached per
// user and address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/fetch/guard.hpp"
#include "services/fetch/url.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::calendar {

inline constexpr std::size_t kFeedMaxBytes = 1'048'576;

// Whether a feed may be fetched from this address.
bool is_public_ip(const fetch::IpAddress& address);
// The parsed address, or the refusal's text.
std::variant<fetch::WhatwgUrl, std::string> check_ics_url(std::string_view url);

// A feed's text as fetched, answered as text/calendar.
struct IcsFeed {
    std::string text;
};

// The fetch ends once `gone` (the request's client-gone event) is set, and
// then nothing is cached.
Task<IcsFeed> fetch_ics_subscription(AppState& state, CallerId caller, std::string url, const Event* gone);

struct IcsQuery {
    std::optional<std::string> url;
};
PAGELARK_RECORD(IcsQuery, url)
Task<IcsFeed> get_ics_by_query(AppState& state, CallerId caller, IcsQuery q, const Event* gone);

// The posted address, trimmed; 422 with its message for a body that has none
// (read after the user's rate limit: check_ics_post_rate).
struct IcsBody {
    std::string url;
    static IcsBody from_body(std::string_view body);
};
void check_ics_post_rate(Process& state, CallerId caller);
Task<IcsFeed> post_ics(AppState& state, CallerId caller, IcsBody in, const Event* gone);

}  // namespace pagelark::services::calendar
