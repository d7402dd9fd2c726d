#pragma once
// Pages of book-source sites: browser-like headers, the outbound guard on
// every hop, redirects followed by hand, retries, route fall-back, per-source
// pacing and the bookstore's fetch limits. Every connection goes through the
// shared guarded fetch (pinned to the checked addresses).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/gates.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "services/bookstore/search.hpp"
#include "services/bookstore/source.hpp"
#include "services/fetch/guard.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::bookstore {

struct FetchFailure {
    enum class Kind { Blocked, Failed };
    Kind kind = Kind::Failed;
    std::string message;
};
using UpstreamResponse = fetch::CappedResponse;

template <class T>
using FetchResult = std::variant<T, FetchFailure>;

inline constexpr std::string_view kMobileUserAgent =
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Mobile "
    "Safari/537.36";
inline constexpr std::size_t kPageCap = 2'097'152;
// The failure of a fetch given up because its profile's stop was set; no
// one hears of it, and it counts against no source.
inline constexpr std::string_view kStoppedText = "客户端已断开";

// Minimum seconds between two requests of a concurrentRate text; 0 for
// none. Capped at 60 s; NaN and infinite rates mean no pacing.
double rate_interval_seconds(std::string_view rate);

// The process-wide pacing table: per (user, source key) the times at which
// requests were or will be let through. A caller reserves its slot under a
// short lock and sleeps outside it, so callers of one key pass in arrival
// order and the trim never waits on a sleeper.
class PacingTable {
public:
    static constexpr std::size_t kTrimAbove = 4096;
    static constexpr std::size_t kTrimCount = 1024;
    // The wall-clock second at which the caller may send (now or later).
    double reserve(CallerId caller, const std::string& key, double interval, double now);
    // Gives up a reservation not yet reached (its request's client has
    // gone): a later caller is paced behind the ones still waiting only.
    void release(CallerId caller, const std::string& key, double pass, double now);
    std::size_t size() const;

private:
    struct Key {
        std::int64_t user;
        std::string source;
        bool operator<(const Key& o) const { return std::tie(user, source) < std::tie(o.user, o.source); }
    };
    struct Line {
        double passed = 0;               // the latest pass that came
        std::multiset<double> reserved;  // passes still to come
        double last() const { return reserved.empty() ? passed : std::max(passed, *reserved.rbegin()); }
    };
    mutable std::mutex mu_;
    std::map<Key, Line> lines_;
};

// At most 64 bookstore fetches in flight, 32 per user.
class FetchLimiter : public KeyedSlotGate {
public:
    static constexpr int kTotal = 64;
    static constexpr int kPerUser = 32;
    FetchLimiter() : KeyedSlotGate(kTotal, kPerUser) {}
};

// Per (user, source key): recent failed chapter-page fetches and the time
// before which no further chapter or contents page of the source starts.
class CooldownTable {
public:
    static constexpr double kFailureWindow = 10;
    static constexpr double kMaxPenalty = 30;
    static constexpr std::size_t kShrinkAbove = 4096;
    void note_failure(CallerId caller, const std::string& key, double now);
    void note_success(CallerId caller, const std::string& key, double now);
    std::optional<double> until(CallerId caller, const std::string& key) const;
    std::size_t size() const;

private:
    void shrink(double now);
    using Key = std::pair<std::int64_t, std::string>;
    mutable std::mutex mu_;
    std::map<Key, std::vector<double>> failures_;
    std::map<Key, double> until_;
};

// Import jobs in memory: id -> owner, state and outcome.
struct ImportJob {
    CallerId owner;  // who started it
    std::string status = "running";
    double started_at = 0;
    bool finished = false;
    double finished_at = 0;
    std::optional<std::string> result_json;  // the import's answer, compact JSON
    std::optional<std::string> error;
};

class ImportJobTable {
public:
    // Purges jobs older than 3,600 s, then inserts a running job unless the
    // user has one running that is younger than 600 s (then false). One
    // lock covers test and insert.
    bool start(const std::string& id, CallerId caller, double now);
    void finish(const std::string& id, double now, std::optional<std::string> result_json,
                std::optional<std::string> error);
    std::optional<ImportJob> get(const std::string& id) const;

private:
    mutable std::mutex mu_;
    std::map<std::string, ImportJob> jobs_;
};

// Finished streamed searches by (user, keyword, sources), replayed for
// 600 s; at most 30 entries, none above 8 MiB of result text.
class SearchStreamCache {
public:
    static constexpr double kTtl = 600;
    static constexpr std::size_t kEntries = 30;
    static constexpr std::size_t kMaxBytes = 8u << 20;
    std::optional<std::vector<std::string>> fresh(const std::string& key, double now) const;
    void store(const std::string& key, std::vector<std::string> result_lines, double now);
    std::size_t size() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, std::pair<double, std::vector<std::string>>> entries_;
};

struct BookstoreEngine {
    SearchStreamCache stream_cache;
    CooldownTable cooldowns;
    ImportJobTable import_jobs;
    PacingTable pacing;
    FetchLimiter limiter;
    // Imports that scan and parse their text at once, server-wide, and how
    // long a request waits for one (a scan of the largest text takes
    // seconds; tests shorten it).
    SlotGate import_parses{2};
    std::chrono::milliseconds import_parse_wait = std::chrono::seconds(60);
    // Cover images fetched at once through the image proxy, at most 4 for
    // one client address.
    KeyedSemaphore<std::string> image_fetches{32, 4};
};

// Header sets of a source page and of a source collection (lower-case
// names, values that are not visible ASCII or TAB left out).
std::vector<std::pair<std::string, std::string>> browser_like_headers(const SourceProfile& profile,
                                                                      std::string_view url, std::string_view method,
                                                                      int hop,
                                                                      const std::optional<std::string>& user_agent);
std::vector<std::pair<std::string, std::string>> default_fetch_headers(std::string_view url, int hop,
                                                                       const std::optional<std::string>& user_agent);
std::string fetch_mode_for_url(std::string_view url);
// The outbound guard: none when allowed.
Task<std::optional<FetchFailure>> check_public_http_url(fetch::FetchClient& client, std::string_view url);

// Waits for the source's pacing slot (no wait without a source key), or
// until `stop` is set.
Task<void> pace_source_request(AppState& state, CallerId caller, const std::optional<std::string>& source_key,
                               std::string_view rate, const Event* stop);

// A pause of the engine's own (a cool-down, pacing, a retry) that ends early
// once `stop` is set.
Task<void> pause_unless_stopped(Runtime& rt, std::chrono::steady_clock::duration pause, const Event* stop);

// One request (redirects, retries, route fall-back), decoded to text;
// ends within 60 s ("网络请求失败：ReadTimeout"), and at once, with
// kStoppedText, once the profile's stop is set.
Task<FetchResult<std::string>> fetch_source_page(AppState& state, SourceProfile& profile, std::string url,
                                                 std::string method, std::string charset,
                                                 std::optional<std::string> body);
// Pacing first, then fetch_source_page.
Task<FetchResult<std::string>> fetch_rule_url(AppState& state, SourceRequest request, SourceProfile& profile);

// A failed fetch as the failure of its source.
SourceFailure source_failure_of(const FetchFailure& failure);

// The fetched page read by `read` (text to a SourceResult) on the blocking
// pool, the page's parse and rules in one job; a failed fetch is the
// source's failure.
template <class Read>
auto read_fetched_page(Runtime& rt, FetchResult<std::string> page, Read read)
    -> Task<std::invoke_result_t<const Read&, const std::string&>> {
    if (auto* f = std::get_if<FetchFailure>(&page)) co_return source_failure_of(*f);
    auto job = [read = std::move(read), text = std::move(std::get<std::string>(page))] { return read(text); };
    co_return co_await rt.blocking(std::move(job));
}

// Downloads without a profile (source collections, cover images).
struct DownloadClient {
    std::shared_ptr<fetch::FetchClient> client;
    std::chrono::milliseconds total_timeout{15'000};
};
FetchResult<DownloadClient> build_source_http_client(Process& state, fetch::FetchCaller caller,
                                                     std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds total_timeout);
// Ends within twice the client's total time-out.
Task<FetchResult<UpstreamResponse>> fetch_source_collection(Process& state, DownloadClient& client,
                                                            std::string url, std::size_t cap);

}  // namespace pagelark::services::bookstore
