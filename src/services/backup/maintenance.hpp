#pragma once
// The restore-marker gate. An outside restore process signals a running
// restore and a pending restart with marker files in <data dir>/backups; the
// gate answers cheaply whether the server must stay closed.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

namespace pagelark::services {

class MaintenanceGate {
public:
    using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
    using WallNow = std::function<std::chrono::system_clock::time_point()>;

    // Empty clock functions mean the real clocks.
    explicit MaintenanceGate(const std::filesystem::path& data_dir, SteadyNow steady_now = {},
                             WallNow wall_now = {});

    // True while ".restore-in-progress" or ".restore-pending-restart" exists.
    // The markers are probed at most once per 500 ms; callers in between get
    // the stored answer. Safe from any thread; never fails.
    bool is_restore_in_progress();

    const std::filesystem::path& in_progress_path() const { return in_progress_path_; }
    const std::filesystem::path& pending_restart_path() const { return pending_restart_path_; }
    const std::filesystem::path& lock_path() const { return lock_path_; }

private:
    friend void clear_stale_restore_markers(MaintenanceGate& gate);

    std::filesystem::path in_progress_path_;
    std::filesystem::path pending_restart_path_;
    std::filesystem::path lock_path_;
    SteadyNow steady_now_;
    WallNow wall_now_;

    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_probe_;
    bool answer_ = false;
};

MaintenanceGate create_maintenance_gate(const std::filesystem::path& data_dir);

// Start-up clean-up: the pending-restart marker always goes (a restart has
// happened); the in-progress marker stays only while ".lock" was modified
// within the last 1800 s. Errors are ignored; nothing is logged.
void clear_stale_restore_markers(MaintenanceGate& gate);

}  // namespace pagelark::services
