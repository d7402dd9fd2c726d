#pragma once
// Front-end error reports, sent from pages whether anyone is signed in or
// not: read, rate limited by the client's address, and stored in the
// background: the report is answered at once and a failed insert costs only
// that row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "db/pool.hpp"
#include "http/headers.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The body limit of a report.
inline constexpr std::uint64_t kClientErrorBodyLimit = 16'384;

struct ClientErrorIn {
    std::string kind = "error";
    std::string version;
    std::string platform;
    std::string message;
    std::string stack;
    std::string page;
    std::string trail;
    std::string ua;
};

std::string default_error_kind();

// An object of strings; unknown keys ignored, a repeated key, a non-string
// value of a known key or anything after the value refuses.
std::optional<ClientErrorIn> parse_client_error_report(std::string_view body);
// The first field over its character limit, in declaration order.
bool client_error_fields_within_limits(const ClientErrorIn& in);

// The first `max_chars` characters, or none (NULL) when that is empty.
std::optional<std::string> clip_report_field(std::string_view text, std::size_t max_chars);

// A report as sent: past the limit (by its announced length or its bytes),
// or read (none when it is no report). Refused only once the rate limit has
// counted it, so that a page looping on bad reports is limited too.
struct ClientErrorBody {
    bool too_large = false;
    std::optional<ClientErrorIn> report;
    static ClientErrorBody read(const http::Headers& headers, std::string_view body);
};
// 413 for a body too large, 429 past the address's rate, 422 for a body that
// is no report or a field over its limit; else the report is stored (when
// reports are kept at all), charged to the caller's owner: dropped (still
// answered as stored) when the bound of work nobody awaits is full
// (core/detached_work.hpp).
Task<void> accept_client_error(Process& state, std::string ip, ClientErrorBody body);

struct ClientErrorInsert {
    db::Pool pool;
    std::string kind;
    std::optional<std::string> version, platform, message, stack, page, trail, user_agent;
};
// Logs a failure at warn level and returns.
Task<void> insert_client_error(ClientErrorInsert job);
// Started, not awaited: charged to the awaiting task's owner, under the
// bound of work nobody awaits.
Task<void> spawn_client_error_insert(Process& state, ClientErrorInsert job);

}  // namespace pagelark::services
