#pragma once
// The supervised Python back end: the settings decided at start-up, the
// shared handle whose published status health and the forwarder read, and
// the task that starts, probes, restarts and stops the child.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/event.hpp"
#include "core/server_job.hpp"
#include "core/task.hpp"

namespace pagelark {
struct Config;
class Environment;
class Runtime;
}  // namespace pagelark

namespace pagelark::platform {
class ChildJob;
}

namespace pagelark::http {
class HttpClient;
}

namespace pagelark::services {

enum class PythonPhase { Starting, Up, Down, Stopped };

struct PythonStatus {
    PythonPhase phase = PythonPhase::Stopped;
    bool healthy = false;             // meaningful only while Up
    std::uint64_t generation = 0;     // the start attempt this status belongs to
    std::uint64_t retry_in_ms = 0;    // only for Down: the back-off about to be waited
};

struct PythonSupervisorConfig {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    std::vector<std::pair<std::string, std::string>> extra_env;
    std::string health_url;
    std::chrono::seconds startup_timeout{30};
};

class PythonSupervisorHandle {
public:
    using Steady = std::chrono::steady_clock;

    // The client probes the health URL and every child joins the job; both
    // are required (create_kill_on_close_job makes the job and reports its failure).
    PythonSupervisorHandle(PythonSupervisorConfig config, std::shared_ptr<http::HttpClient> client,
                           std::shared_ptr<platform::ChildJob> job);
    ~PythonSupervisorHandle();
    PythonSupervisorHandle(const PythonSupervisorHandle&) = delete;
    PythonSupervisorHandle& operator=(const PythonSupervisorHandle&) = delete;

    const PythonSupervisorConfig& config() const noexcept { return config_; }
    const std::shared_ptr<http::HttpClient>& client() const noexcept { return client_; }
    const std::shared_ptr<platform::ChildJob>& job() const noexcept { return job_; }

    // The published status (one consistent copy).
    PythonStatus status() const;
    // The status with the number of publications so far, for waiting on the next one.
    std::pair<PythonStatus, std::uint64_t> status_and_version() const;
    // Resumes once a publication after `seen` happened (true) or at
    // `deadline` (false), whichever comes first.
    Task<bool> wait_status_change(Runtime& rt, std::uint64_t seen, Steady::time_point deadline);

    // Publications with the wall-clock time they were made (the last 100).
    std::vector<std::pair<std::chrono::system_clock::time_point, PythonStatus>> history() const;

    // The wake signal: at most one pending permit.
    void wake();
    // True when woken (consuming the permit), false when `d` passed.
    Task<bool> wait_wake(Runtime& rt, Steady::duration d);

    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint32_t> child_pid{0};
    std::atomic<bool> started{false};
    std::atomic<bool> stopping{false};

private:
    friend void publish_python_status(PythonSupervisorHandle& handle, PythonStatus status);

    PythonSupervisorConfig config_;
    std::shared_ptr<http::HttpClient> client_;
    std::shared_ptr<platform::ChildJob> job_;

    mutable std::mutex mutex_;
    PythonStatus status_;
    std::uint64_t version_ = 0;
    // Set by the next publication, then replaced.
    std::shared_ptr<Event> changed_ = std::make_shared<Event>();
    std::deque<std::pair<std::chrono::system_clock::time_point, PythonStatus>> history_;

    Event wake_{Event::Reset::Auto};
};

// Supervision off (monostate), its settings, or the error text that stops start-up.
using SupervisorDecision = std::variant<std::monostate, PythonSupervisorConfig, std::string>;
SupervisorDecision load_python_supervisor_config(const Config& config);
SupervisorDecision load_python_supervisor_config(const Config& config, const Environment& env);

// Windows command-line rules (quotes, backslashes before quotes).
std::vector<std::string> split_command_line(std::string_view text);

// No proxy, connect 3 s, 2 s for a whole request. Throws when it cannot be built.
std::shared_ptr<http::HttpClient> build_supervisor_http_client(Runtime& rt);

// The handle with its kill-on-close job, or the job's error text.
std::variant<std::shared_ptr<PythonSupervisorHandle>, std::string> create_kill_on_close_job(
    PythonSupervisorConfig config, std::shared_ptr<http::HttpClient> client);

// Starts the supervisor task once; later calls do nothing.
void spawn_python_supervisor(const ServerJobKey& jobs, Runtime& rt, std::shared_ptr<PythonSupervisorHandle> handle);

// Stops the task and the child; true when the stopped phase was published
// within 15 s (at once when the task never started).
Task<bool> stop_python_supervisor(Runtime& rt, std::shared_ptr<PythonSupervisorHandle> handle);
// The shutdown step: stop_python_supervisor, and the warning when it took too long.
Task<void> shutdown_python_supervisor(Runtime& rt, std::shared_ptr<PythonSupervisorHandle> handle);

void publish_python_status(PythonSupervisorHandle& handle, PythonStatus status);
void wake_python_supervisor(PythonSupervisorHandle& handle);

enum class PythonNotReady { Unhealthy, TimedOut, Stopped };
std::string_view python_not_ready_text(PythonNotReady reason);
// Waits (at most the start-up limit) for a healthy child; none when ready.
Task<std::optional<PythonNotReady>> wait_for_python_ready(Runtime& rt, std::shared_ptr<PythonSupervisorHandle> handle);

// "2s", "1.5s", "250ms", "12µs", "7ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace pagelark::services
