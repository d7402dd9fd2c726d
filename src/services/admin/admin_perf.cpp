/*
 * Answers two console reports: request timings by route, and storage use against a quota. For
 * timings, the window text is parsed and clamped, the window's samples are copied out of the
 * shared buffer, and grouping and sorting work on the copies. For storage, a directory walk on the
 * blocking pool is added to the database's size, today's snapshot row is written, and the curve is
 * read after it so that it can include today. Overlapping storage requests share one walk through
 * a common run record. A failed walk or a database error leaves zeros or an empty curve, and the
 * report still answers.
 */
#include "services/admin/admin_perf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/py_format.hpp"
#include "core/query.hpp"
#include "core/py_json.hpp"
#include "core/record_writer.hpp"
#include "core/time.hpp"
#include "path_settings.hpp"
#include "services/admin/admin_settings.hpp"
#include "services/admin/admin_state.hpp"
#include "services/health/health_settings.hpp"
#include "state.hpp"

namespace pagelark::services::admin {

namespace {

struct CoreRoute {
    std::string_view method;
    std::string_view route;
    std::string_view label;
};

// Core routes are held to this budget, while the other routes are held to the budget the caller
// passes in.
constexpr std::uint64_t kCoreBudgetMs = 300;
// The report's `core` list follows this order. Matching is by exact text, so a sample has to carry
// the route template, such as "/api/notes/{note_id}", and not a concrete path.
constexpr std::array<CoreRoute, 7> kCoreRoutes = {{
    {"POST", "/api/auth/login", "登录"},
    {"GET", "/api/notes", "笔记列表"},
    {"POST", "/api/notes", "新建笔记"},
    {"PUT", "/api/notes/{note_id}", "保存笔记"},
    {"GET", "/api/notes/version", "同步探测"},
    {"POST", "/api/sync/pull", "同步拉取"},
    {"POST", "/api/sync/push", "同步推送"},
}};

// The standard library has no hash for pairs. The first hash is mixed into the second unevenly, so
// that swapping the two strings gives a different input to the table.
struct PairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
        std::size_t h = std::hash<std::string_view>{}(p.first);
        return h ^ (std::hash<std::string_view>{}(p.second) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
    }
};

bool is_core(std::string_view method, std::string_view route) {
    for (const auto& c : kCoreRoutes)
        if (c.method == method && c.route == route) return true;
    return false;
}

// The snapshot columns are bound as signed integers. A count above the signed maximum is held at
// that maximum, where a plain cast would turn it negative.
std::int64_t to_signed(std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
}


}  // namespace

// The clock is read once, before the copy starts, so every sample is aged against the same
// instant.
PerfReport build_perf_report(const PerfSampleBuffer& buffer, std::uint64_t window_secs, std::uint64_t budget_ms) {
    return build_perf_report(buffer, window_secs, budget_ms, std::chrono::steady_clock::now());
}

PerfReport build_perf_report(const PerfSampleBuffer& buffer, std::uint64_t window_secs, std::uint64_t budget_ms,
                             std::chrono::steady_clock::time_point now) {
    PerfReport report;
    report.window_seconds = window_secs;
    report.budget_ms = budget_ms;
    report.buffer_max = buffer.max_samples();
    // Each sample is copied while only its own slot is held, with each
    // (method, route) pair copied once; the sorting comes after.
    struct Copied {
        std::size_t pair;
        PerfSample sample;  // timing and status only; the names live in `names`
    };
    // The keys of `ids` are views into these strings. A deque leaves its elements in place when it
    // grows at the end; a vector would move them and leave the views dangling.
    std::deque<std::pair<std::string, std::string>> names;
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, PairHash> ids;
    std::vector<Copied> selected;
    selected.reserve(buffer.size());
    report.samples_in_buffer = buffer.for_each([&](const PerfSample& s) {
        // A sample recorded after `now` was read is kept without an age test. Its negative age,
        // cast to unsigned, would look enormous and drop it.
        if (s.at <= now) {
            auto age = std::chrono::duration_cast<std::chrono::seconds>(now - s.at).count();
            // The age is cut to whole seconds, so with a window of 60 a sample 60.9 seconds old
            // still counts. The return skips this one sample, not the rest of the buffer.
            if (static_cast<std::uint64_t>(age) > window_secs) return;
        }
        auto it = ids.find({s.method, s.route});
        if (it == ids.end()) {
            const auto& kept = names.emplace_back(s.method, s.route);
            it = ids.emplace(std::pair<std::string_view, std::string_view>(kept.first, kept.second), names.size() - 1)
                     .first;
        }
        selected.push_back({it->second, PerfSample{{}, {}, s.at, s.duration_ms, s.status}});
    });

    report.total_requests = selected.size();
    if (!selected.empty()) {
        std::vector<double> durations;
        durations.reserve(selected.size());
        for (const auto& c : selected) durations.push_back(c.sample.duration_ms);
        std::sort(durations.begin(), durations.end());
        report.total_p95_ms = round1(durations[percentile_index(durations.size(), 95.0)]);
    }

    // Groups in the order their pair first appears.
    std::vector<std::vector<const PerfSample*>> groups(names.size());
    // The groups point into `selected`, which must not grow or be reordered from here on.
    for (const auto& c : selected) groups[c.pair].push_back(&c.sample);
    std::map<std::pair<std::string_view, std::string_view>, std::size_t> index;
    for (std::size_t i = 0; i < names.size(); ++i) index.emplace(std::pair<std::string_view, std::string_view>(names[i].first, names[i].second), i);
    // A core route without samples still gets its row, summarised from the empty vector, so the
    // list has the same length in every report.
    for (const auto& c : kCoreRoutes) {
        auto it = index.find({c.method, c.route});
        static const std::vector<const PerfSample*> none;
        const auto& samples = it == index.end() ? none : groups[it->second];
        report.core.push_back(summarize_route_samples(std::string(c.label), std::string(c.method),
                                                      std::string(c.route), samples, kCoreBudgetMs));
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const auto& [method, route] = names[i];
        // Routes with one or two samples are left out, since a percentile over so few says little.
        // Core routes are already listed above.
        if (groups[i].size() < 3 || is_core(method, route)) continue;
        report.others.push_back(summarize_route_samples(std::nullopt, method, route, groups[i], budget_ms));
    }
    // Slowest first; routes with equal p95 stay in order of first appearance. The cut to ten comes
    // after the sort, so it drops the fastest.
    std::stable_sort(report.others.begin(), report.others.end(),
                     [](const RouteStats& a, const RouteStats& b) { return a.p95_ms > b.p95_ms; });
    if (report.others.size() > 10) report.others.resize(10);
    return report;
}


// The first caller does the walk, and those that arrive meanwhile wait for its Run. A waiter gets
// the result for the first caller's directories, its own arguments unused, so all callers should
// pass the same paths.
StorageScan StorageWalk::scan(const std::filesystem::path& upload_dir, const std::filesystem::path& data_dir) {
    std::unique_lock lock(mutex_);
    // The local shared pointer keeps the Run alive after `running_` is cleared. Waiting on this
    // run's own flag also keeps a waiter from being held by a later walk.
    if (auto run = running_) {
        cv_.wait(lock, [&] { return run->done; });
        if (run->failed) throw std::runtime_error("storage walk failed");
        return run->result;
    }
    auto run = std::make_shared<Run>();
    running_ = run;
    // The walk runs without the mutex, so that other callers can get in and start waiting.
    lock.unlock();
    StorageScan result;
    bool failed = false;
    // The exception is held back until the run is marked done. Leaving here at once would keep
    // `running_` set, and later callers would wait for ever.
    try {
        result.uploads = summarize_dir_usage(upload_dir);
        result.disk = disk_space_for_path(data_dir);
    } catch (...) {
        failed = true;
    }
    lock.lock();
    run->result = result;
    run->failed = failed;
    run->done = true;
    running_.reset();
    lock.unlock();
    cv_.notify_all();
    if (failed) throw std::runtime_error("storage walk failed");
    return result;
}

// A quota that is zero, negative or not a number becomes 0 bytes, with ratio 0 and status "ok". A
// quota of 10 gives 10737418240 bytes, so 8589934592 used bytes make a ratio of 0.8 and "warn".
StorageQuota storage_quota(double quota_gb, std::uint64_t used_bytes) {
    StorageQuota q;
    // The quota is counted in units of 2^30 bytes. Converting a double of 2^64 or more to a 64-bit
    // integer is undefined, so such values are held at the maximum before the cast.
    double bytes = quota_gb * 1073741824.0;
    if (std::isnan(bytes) || bytes <= 0.0)
        q.quota_bytes = 0;
    else if (bytes >= 18446744073709551616.0)
        q.quota_bytes = std::numeric_limits<std::uint64_t>::max();
    else
        q.quota_bytes = static_cast<std::uint64_t>(bytes);
    q.ratio = q.quota_bytes == 0 ? 0.0 : static_cast<double>(used_bytes) / static_cast<double>(q.quota_bytes);
    q.status = q.ratio >= 0.95 ? "critical" : q.ratio >= 0.8 ? "warn" : "ok";
    return q;
}

Task<StorageOut> admin_storage(AppState& state) {
    StorageScan scan;
    {
        std::filesystem::path uploads = state.config.paths->upload_dir;
        std::filesystem::path data = state.config.paths->data_dir;
        // The paths are captured by value because the job runs on another thread; the walk object
        // is shared by reference, which is what lets overlapping requests join.
        auto job = [&walk = state.admin->storage_walk, uploads, data] { return walk.scan(uploads, data); };
        try {
            scan = co_await state.runtime.blocking(std::move(job));
        } catch (const std::exception&) {
            scan = StorageScan{};  // the report still answers, with zeros
        }
    }

    std::int64_t db_bytes = 0;
    try {
        db_bytes = co_await state.pool.fetch_one<std::int64_t>(
            "SELECT CAST(COALESCE(SUM(data_length + index_length), 0) AS SIGNED) FROM information_schema.TABLES "
            "WHERE table_schema = DATABASE()");
    } catch (const db::DbError&) {
        db_bytes = 0;
    }
    // Needed before the unsigned cast below, where -1 would become the largest 64-bit number.
    if (db_bytes < 0) db_bytes = 0;
    const std::uint64_t used = static_cast<std::uint64_t>(db_bytes) + scan.uploads.total_bytes;
    const double quota_gb = state.config.admin->storage_quota_gb;
    const StorageQuota quota = storage_quota(quota_gb, used);

    const WallTime now = now_cst(state.clock);
    const auto today = std::chrono::floor<std::chrono::days>(now);
    const std::string day = format_date(WallTime(std::chrono::duration_cast<std::chrono::microseconds>(today.time_since_epoch())));
    // Going back 29 days gives a curve of 30 calendar days with today included: on the 30th of a
    // month it starts on the 1st.
    const std::string since = format_date(
        WallTime(std::chrono::duration_cast<std::chrono::microseconds>((today - std::chrono::days(29)).time_since_epoch())));

    // Each request on the same day updates that day's row, assuming the table's unique key is the
    // day, so the curve holds the latest figures.
    try {
        co_await state.pool.execute(
            "INSERT INTO storage_snapshots (day, uploads_bytes, db_bytes, disk_free_bytes, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, NOW(), NOW()) ON DUPLICATE KEY UPDATE uploads_bytes = VALUES(uploads_bytes), "
            "db_bytes = VALUES(db_bytes), disk_free_bytes = VALUES(disk_free_bytes), updated_at = NOW()",
            day, to_signed(scan.uploads.total_bytes), db_bytes, to_signed(scan.disk.free_bytes));
    } catch (const db::DbError&) {
        // The report does not depend on the snapshot.
    }
    StorageOut out;
    try {
        out.curve = co_await state.pool.fetch_all<CurvePointOut>(
            "SELECT CAST(day AS CHAR) AS day, COALESCE(uploads_bytes, 0) AS uploads_bytes, COALESCE(db_bytes, 0) AS "
            "db_bytes, COALESCE(disk_free_bytes, 0) AS disk_free_bytes FROM storage_snapshots WHERE day >= ? "
            "ORDER BY day",
            since);
    } catch (const db::DbError&) {
        out.curve.clear();
    }

    out.db_bytes = db_bytes;
    out.disk = {scan.disk.free_bytes, scan.disk.total_bytes};
    out.generated_at = now;
    out.quota_bytes = quota.quota_bytes;
    // JSON has no infinity or NaN, so such a quota leaves the field unset.
    if (std::isfinite(quota_gb)) out.quota_gb = quota_gb;
    out.status = quota.status;
    out.uploads.bytes = scan.uploads.total_bytes;
    out.uploads.files = scan.uploads.file_count;
    for (auto& [dir, bytes] : scan.uploads.top_entries) out.uploads.top_dirs.push_back({bytes, std::move(dir)});
    // Rounded to four decimals for display only. The status came from the exact ratio, so 0.94996
    // is shown as 0.95 but is still "warn".
    out.usage_ratio = std::round(quota.ratio * 10000.0) / 10000.0;
    out.used_bytes = used;
    co_return out;
}

namespace {

struct PerfQueryText {
    std::optional<std::string> window;
};
PAGELARK_RECORD(PerfQueryText, window)

std::uint64_t parse_window(std::string_view text) {
    if (text.empty()) reject_query("cannot parse integer from empty string");
    // One leading plus is accepted. A second one fails the digit test below, and a plus alone is
    // refused as an invalid digit.
    if (text.front() == '+') text.remove_prefix(1);
    if (text.empty()) reject_query("invalid digit found in string");
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') reject_query("invalid digit found in string");
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5
        // just fits, and 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            reject_query("number too large to fit in target type");
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

PerfQuery PerfQuery::from_query(std::string_view raw_query) {
    auto q = read_query<PerfQueryText>(raw_query);
    PerfQuery out;
    // Clamping follows parsing: "10" becomes 60 and "100000" becomes 86400, but a number beyond 64
    // bits is refused, not clamped.
    if (q.window) out.window = std::clamp<std::uint64_t>(parse_window(*q.window), 60, 86400);
    return out;
}

PerfReport admin_performance(AppState& state, PerfQuery query) {
    return build_perf_report(state.admin->perf_samples, query.window, state.config.health->api_p95_budget_ms);
}

}  // namespace pagelark::services::admin
