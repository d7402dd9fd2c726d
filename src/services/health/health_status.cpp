/*
 * Builds the health answer from separate reads of the supervisor's status, generation and child
 * pid, so one answer can mix values from before and after a restart.
 */
#include "services/health/health_status.hpp"

#include "process.hpp"
#include "services/proxy/py_supervisor.hpp"

namespace pagelark::services {

namespace {

std::string_view phase_text(PythonPhase p) {
    switch (p) {
        case PythonPhase::Starting: return "starting";
        case PythonPhase::Up: return "up";
        case PythonPhase::Down: return "down";
        case PythonPhase::Stopped: break;
    }
    return "stopped";
}

}  // namespace

HealthOut health_answer(const Process& state) {
    HealthOut out;
    if (!state.supervisor) return out;
    const auto& sup = *state.supervisor;
    PythonStatus status = sup.status();
    PythonHealthOut py;
    py.generation = sup.generation.load();
    py.healthy = status.phase == PythonPhase::Up && status.healthy;
    py.phase = std::string(phase_text(status.phase));
    if (std::uint32_t pid = sup.child_pid.load(); pid != 0) py.pid = pid;
    // Generation 1 is the first start, so generation 3 reports 2 restarts; the zero case keeps the
    // unsigned subtraction from wrapping.
    py.restarts = py.generation == 0 ? 0 : py.generation - 1;
    out.python = std::move(py);
    return out;
}

}  // namespace pagelark::services
