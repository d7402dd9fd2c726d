#pragma once
// The console's performance report over the request samples, and the
// storage report with its daily snapshot.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs_usage.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "services/health/perf_metrics.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::admin {

struct PerfReport {
    std::uint64_t window_seconds = 0;
    std::uint64_t budget_ms = 0;
    std::uint64_t total_requests = 0;
    double total_p95_ms = 0.0;
    std::uint64_t samples_in_buffer = 0;
    std::uint64_t buffer_max = 0;
    std::vector<RouteStats> core;
    std::vector<RouteStats> others;
};
PAGELARK_RECORD(PerfReport, window_seconds, budget_ms, total_requests, total_p95_ms, samples_in_buffer, buffer_max,
                core, others)

// Copies the window's samples under the buffer's lock; groups, sorts and
// summarises after releasing it.
PerfReport build_perf_report(const PerfSampleBuffer& buffer, std::uint64_t window_secs, std::uint64_t budget_ms);
PerfReport build_perf_report(const PerfSampleBuffer& buffer, std::uint64_t window_secs, std::uint64_t budget_ms,
                             std::chrono::steady_clock::time_point now);

struct StorageScan {
    DirUsageSummary uploads;
    DiskSpace disk;
};

// One directory walk at a time: a caller that arrives while a walk runs
// waits for it and takes its result. Call it on the blocking pool.
class StorageWalk {
public:
    StorageScan scan(const std::filesystem::path& upload_dir, const std::filesystem::path& data_dir);

private:
    struct Run {
        bool done = false;
        bool failed = false;
        StorageScan result;
    };
    std::mutex mutex_;
    std::condition_variable cv_;
    std::shared_ptr<Run> running_;
};

struct StorageQuota {
    std::uint64_t quota_bytes = 0;
    double ratio = 0.0;
    const char* status = "ok";
};
StorageQuota storage_quota(double quota_gb, std::uint64_t used_bytes);

// The storage report: members declared in byte order of their names, at
// every level, as the report writes them.
struct CurvePointOut {
    std::string day;
    std::int64_t db_bytes = 0, disk_free_bytes = 0, uploads_bytes = 0;
};
PAGELARK_RECORD(CurvePointOut, day, db_bytes, disk_free_bytes, uploads_bytes)

struct DiskOut {
    std::uint64_t free_bytes = 0, total_bytes = 0;
};
PAGELARK_RECORD(DiskOut, free_bytes, total_bytes)

struct TopDirOut {
    std::uint64_t bytes = 0;
    std::string dir;
};
PAGELARK_RECORD(TopDirOut, bytes, dir)

struct UploadsOut {
    std::uint64_t bytes = 0, files = 0;
    std::vector<TopDirOut> top_dirs;
};
PAGELARK_RECORD(UploadsOut, bytes, files, top_dirs)

struct StorageOut {
    std::vector<CurvePointOut> curve;
    std::int64_t db_bytes = 0;
    DiskOut disk;
    WallTime generated_at{};
    std::uint64_t quota_bytes = 0;
    std::optional<double> quota_gb;
    std::string status;
    UploadsOut uploads;
    double usage_ratio = 0;
    std::uint64_t used_bytes = 0;
};
PAGELARK_RECORD(StorageOut, curve, db_bytes, disk, generated_at, quota_bytes, quota_gb, status, uploads, usage_ratio,
                used_bytes)

Task<StorageOut> admin_storage(AppState& state);

// ?window= in seconds, 3600 when absent, clamped to 60..86400: an unsigned
// decimal with an optional "+", refused in the query reader's words.
struct PerfQuery {
    std::uint64_t window = 3600;
    static PerfQuery from_query(std::string_view raw_query);
};
// The report over the requests of the window, against the p95 budget.
PerfReport admin_performance(AppState& state, PerfQuery query);

}  // namespace pagelark::services::admin
