#pragma once
// The last backup coverage report and when it was made: walking every user
// folder and package index again on each console page load is too costly.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "services/server_backup/coverage.hpp"

namespace pagelark::services::server_backup {

class CoverageCache {
public:
    using Steady = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFresh{30};

    // A copy of the stored report while it is under 30 s old (a clock that
    // reads earlier than the stamp counts as fresh).
    std::optional<BackupCoverageReport> get() const {
        auto now = clock();
        std::lock_guard lock(mutex_);
        if (!slot_ || now - slot_->first >= kFresh) return std::nullopt;
        return slot_->second;
    }
    void put(const BackupCoverageReport& report) {
        auto now = clock();
        std::lock_guard lock(mutex_);
        slot_.emplace(now, report);
    }

    // Monotonic clock; tests pin it.
    std::function<Steady::time_point()> clock = [] { return Steady::now(); };

private:
    mutable std::mutex mutex_;
    std::optional<std::pair<Steady::time_point, BackupCoverageReport>> slot_;
};

}  // namespace pagelark::services::server_backup
