#pragma once
// The Python back end supervisor as the core sees it: the mode decision at
// start-up and the handle whose published status health and the forwarder
// read.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace pagelark {
struct Config;
}

namespace pagelark::services {

enum class PythonPhase { Starting, Up, Down, Stopped };

struct PythonStatus {
    PythonPhase phase = PythonPhase::Stopped;
    bool healthy = false;
};

struct PythonSupervisorConfig {
    std::string fallback_url;
};

class PythonSupervisorHandle {
public:
    explicit PythonSupervisorHandle(PythonSupervisorConfig config) : config_(std::move(config)) {}

    const PythonSupervisorConfig& config() const noexcept { return config_; }
    PythonStatus status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    void publish(PythonStatus s) {
        std::lock_guard lock(mutex_);
        status_ = s;
    }

    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint32_t> child_pid{0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};

private:
    PythonSupervisorConfig config_;
    mutable std::mutex mutex_;
    PythonStatus status_;
};

// Supervision off (monostate), its settings, or the error text that stops start-up.
using SupervisorDecision = std::variant<std::monostate, PythonSupervisorConfig, std::string>;
SupervisorDecision load_python_supervisor_config(const Config& config);

}  // namespace pagelark::services
