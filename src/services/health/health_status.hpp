#pragma once
// GET /api/health: the server answers, and reports the Python back end it
// supervises.
#include <cstdint>
#include <optional>
#include <string>

#include "core/record_fields.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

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

}  // namespace pagelark::services
