#pragma once
// GET /api/health and POST /api/client-errors (front-end error reports).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/record_fields.hpp"
#include "routers/router_fwd.hpp"

namespace pagelark::routers {

// The route body limit of POST /api/client-errors.
inline constexpr std::uint64_t kClientErrorBodyLimit = 16'384;

// The supervised Python back end as the health answer reports it.
struct PythonHealthOut {
    std::uint64_t generation = 0;
    bool healthy = false;
    std::string phase;
    std::optional<std::uint32_t> pid;  // null while no child runs
    std::uint64_t restarts = 0;
};
PAGELARK_RECORD(PythonHealthOut, generation, healthy, phase, pid, restarts)

// {"status":"ok"}, with the supervised Python back end's report first when
// the state holds a supervisor handle.
struct HealthOut {
    std::optional<PythonHealthOut> python;
    std::string status = "ok";
};
PAGELARK_RECORD(HealthOut, python, status)
PAGELARK_OMIT_EMPTY(HealthOut, python)

HealthOut health_answer(const Process& state);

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

// Both routes register themselves; the client-error route carries its own
// body limit.
void add_health_route(http::Router& router, std::shared_ptr<AppState> state);
void add_health_client_errors_route(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
