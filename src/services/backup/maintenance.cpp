/*
 * Answers whether a marker file in the backups folder says that a restore is running or a restart
 * is due, and removes leftover markers. A mutex guards the stored answer and the time of the last
 * probe, and the disk is asked again only once the interval has passed.
 * clear_stale_restore_markers works on the files alone, so a gate asked just before it can repeat
 * its old answer until the next probe.
 */
#include "services/backup/maintenance.hpp"

#include <unistd.h>

#include <system_error>

namespace pagelark::services {
namespace {

constexpr auto kProbeInterval = std::chrono::milliseconds(500);
constexpr auto kLockFreshFor = std::chrono::seconds(1800);

// Any entry whose metadata can be read counts, a directory included.
bool marker_present(const std::filesystem::path& p) {
    std::error_code ec;
    auto st = std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(st);
}

// unlink(2) removes files only: a directory of a marker's name must stay.
void remove_marker_file(const std::filesystem::path& p) { (void)::unlink(p.c_str()); }

}  // namespace

MaintenanceGate::MaintenanceGate(const std::filesystem::path& data_dir, SteadyNow steady_now,
                                 WallNow wall_now)
    : in_progress_path_(data_dir / "backups" / ".restore-in-progress"),
      pending_restart_path_(data_dir / "backups" / ".restore-pending-restart"),
      lock_path_(data_dir / "backups" / ".lock"),
      steady_now_(steady_now ? std::move(steady_now) : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      wall_now_(wall_now ? std::move(wall_now) : WallNow([] { return std::chrono::system_clock::now(); })) {
    // Ten seconds in the past, so the first question probes at once.
    last_probe_ = steady_now_() - std::chrono::seconds(10);
}

bool MaintenanceGate::is_restore_in_progress() {
    std::lock_guard lock(mutex_);
    auto now = steady_now_();
    if (now >= last_probe_ && now - last_probe_ >= kProbeInterval) {
        answer_ = marker_present(in_progress_path_) || marker_present(pending_restart_path_);
        // Reads the clock again so the interval counts from the end of the probe: if probing took
        // 200 ms, the next one is due 700 ms after this one began.
        last_probe_ = steady_now_();
    }
    return answer_;
}

MaintenanceGate create_maintenance_gate(const std::filesystem::path& data_dir) {
    return MaintenanceGate(data_dir);
}

void clear_stale_restore_markers(MaintenanceGate& gate) {
    remove_marker_file(gate.pending_restart_path_);

    std::error_code ec;
    auto modified = std::filesystem::last_write_time(gate.lock_path_, ec);
    if (!ec) {
        auto modified_sys = std::chrono::file_clock::to_sys(modified);
        auto age = gate.wall_now_() - modified_sys;
        // A lock dated in the future has a negative age and does not protect the marker, nor does
        // one exactly 1800 s old or one whose time cannot be read.
        if (age >= std::chrono::system_clock::duration::zero() && age < kLockFreshFor) return;
    }
    remove_marker_file(gate.in_progress_path_);
}

}  // namespace pagelark::services
