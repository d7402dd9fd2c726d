/*
 * Checks the request timing figures from the bottom up: the percentile rank and rounding rules,
 * the ring buffer that holds the samples, and the two summaries built on them. Samples go into the
 * buffer by push or push_perf_sample and come out as a snapshot, oldest first.
 * summarize_perf_window reads a buffer and filters by age, while summarize_route_samples works on
 * pointers to samples picked by the caller. Tests of the time window pass one fixed "now" to both
 * sides, so their ages are exact.
 */
#include "services/health/perf_metrics.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <string>
#include <thread>

using namespace pagelark::services;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The default time is read anew at each call, so samples made without one carry their own creation
// time.
PerfSample sample(double ms, std::uint16_t status = 200, Steady::time_point at = Steady::now()) {
    return PerfSample{"GET", "/api/x", at, ms, status};
}

std::vector<double> ascending(std::size_t n) {
    std::vector<double> v(n);
    std::iota(v.begin(), v.end(), 1.0);
    return v;
}

}  // namespace

// The index is n * q / 100, rounded with halves away from zero, less one and never below 0. For n
// = 10 and q = 95 that is 9.5, then 10, then index 9.
TEST(PercentileRule, RankTable) {
    struct Case {
        std::size_t n;
        double q;
        std::size_t index;
    } cases[] = {
        {1, 95, 0},  {10, 95, 9},  {20, 95, 18}, {30, 95, 28},  // 28.5 rounds away from zero to 29
        {2, 50, 0},  {3, 50, 1},   {4, 50, 1},   {100, 99, 98}, {1, 50, 0},
        {1000, 95, 949}, {3, 0, 0},  // rank -1 clamps to the first value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentile_index(c.n, c.q), c.index) << "n=" << c.n << " q=" << c.q;
    }
}

TEST(PercentileRule, OneDecimalHalvesAwayFromZero) {
    EXPECT_DOUBLE_EQ(round1(12.34), 12.3);
    // 12.25 times ten is exactly 122.5, a true half, which goes up to 123; rounding halves to even
    // would give 12.2.
    EXPECT_DOUBLE_EQ(round1(12.25), 12.3);
    EXPECT_DOUBLE_EQ(round1(300.04), 300.0);
    EXPECT_DOUBLE_EQ(round1(0.05), 0.1);
    EXPECT_DOUBLE_EQ(round1(0.0), 0.0);
}

TEST(PerfSampleBuffer, CapacityHasAFloorOf100AndDropsTheOldest) {
    // The requested 10 is raised to 100. Of the durations 0 to 249 the first 150 are then
    // overwritten.
    PerfSampleBuffer small(10);
    EXPECT_EQ(small.max_samples(), 100u);
    for (int i = 0; i < 250; ++i) small.push(sample(i));
    auto all = small.snapshot();
    ASSERT_EQ(all.size(), 100u);
    EXPECT_DOUBLE_EQ(all.front().duration_ms, 150.0);  // the last 100, oldest first
    EXPECT_DOUBLE_EQ(all.back().duration_ms, 249.0);

    PerfSampleBuffer big(20000);
    EXPECT_EQ(big.max_samples(), 20000u);
}

TEST(PerfSampleBuffer, PushRecordsNow) {
    PerfSampleBuffer buf(100);
    auto before = Steady::now();
    push_perf_sample(buf, "POST", "/api/notes/{note_id}", 201, 3.5);
    auto all = buf.snapshot();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].method, "POST");
    EXPECT_EQ(all[0].route, "/api/notes/{note_id}");
    EXPECT_EQ(all[0].status, 201);
    EXPECT_DOUBLE_EQ(all[0].duration_ms, 3.5);
    EXPECT_GE(all[0].at, before);
}

TEST(PerfSampleBuffer, ConcurrentPushesKeepTheLatestWholeSamples) {
    // Pushers wrap the ring many times while a reader copies it: every sample
    // read is one that was pushed whole, and the ring ends with the last ones.
    PerfSampleBuffer buf(300);
    // 6 * 20000 pushes into 300 slots go round the ring 400 times.
    constexpr int kThreads = 6;
    constexpr int kEach = 20000;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto all = buf.snapshot();
            if (all.size() > 300) ++torn;
            for (const auto& s : all) {
                // The fields of a sample vouch for each other: the route ends in the duration, and
                // the status is 200 plus the length of the method. Pusher 2 sends "MMM" with 203,
                // so a sample mixed from two pushes would not add up.
                if (s.route != "/api/t/" + std::to_string(static_cast<int>(s.duration_ms)) || s.status != 200 + s.method.size())
                    ++torn;
            }
        }
    });
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
        pushers.emplace_back([&, t] {
            std::string method(static_cast<std::size_t>(t + 1), 'M');
            for (int i = 0; i < kEach; ++i) {
                // Gives each pusher its own range of values, rising with i; pusher 1 sends 20000
                // to 39999. The order check at the end relies on this.
                int v = t * kEach + i;
                push_perf_sample(buf, method, "/api/t/" + std::to_string(v), static_cast<std::uint16_t>(201 + t), v);
            }
        });
    }
    for (auto& p : pushers) p.join();
    // Set only after the pushers are joined, so the reader can go on copying for as long as
    // samples are being written.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    auto all = buf.snapshot();
    ASSERT_EQ(all.size(), 300u);
    // Each pusher's own samples stay in its order.
    std::vector<double> last(kThreads, -1.0);
    for (const auto& s : all) {
        // The length of the method tells which pusher a sample came from.
        auto t = s.method.size() - 1;
        EXPECT_GT(s.duration_ms, last[t]);
        last[t] = s.duration_ms;
    }
}

TEST(SummarizePerfWindow, EmptyBuffer) {
    PerfSampleBuffer buf(100);
    auto s = summarize_perf_window(buf, 300);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.errors_5xx, 0u);
    EXPECT_DOUBLE_EQ(s.p95_ms, 0.0);
}

TEST(SummarizePerfWindow, WindowEdgeCountsWholeSecondsOfAge) {
    PerfSampleBuffer buf(100);
    auto now = Steady::now();
    buf.push(sample(1.0, 200, now - 301s));                          // outside
    buf.push(sample(2.0, 500, now - 300s - 900ms));                  // 300.9 s: inside
    buf.push(sample(3.0, 503, now - 10s));                           // inside
    buf.push(sample(4.0, 499, now + 5s));                            // after now: inside
    // Age is cut to whole seconds before it is compared: 300.9 s counts as 300 and is inside, 301
    // s is outside. A sample later than now has a negative age and stays in.
    auto s = summarize_perf_window(buf, 300, now);
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.errors_5xx, 2u);  // 500 and 503, not 499
    // Three samples remain, 2, 3 and 4 ms. 3 * 0.95 = 2.85 rounds to rank 3, the largest.
    EXPECT_DOUBLE_EQ(s.p95_ms, 4.0);
}

TEST(SummarizePerfWindow, ZeroWindowMeansOneSecond) {
    PerfSampleBuffer buf(100);
    auto now = Steady::now();
    buf.push(sample(1.0, 200, now - 1s - 500ms));  // age 1 s: inside
    buf.push(sample(2.0, 200, now - 2s));          // age 2 s: outside
    // A window of 0 is raised to 1 s, so the sample 1.5 s old, with age 1, still counts.
    EXPECT_EQ(summarize_perf_window(buf, 0, now).count, 1u);
}

TEST(SummarizePerfWindow, P95IsTheRankRuleValueRounded) {
    PerfSampleBuffer buf(100);
    auto now = Steady::now();
    // Out of order on purpose: the summary sorts.
    for (double v : {19.94, 1.0, 5.0, 3.0, 2.0, 4.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0, 14.0, 15.0, 16.0,
                     17.0, 18.04, 20.0}) {
        buf.push(sample(v, 200, now));
    }
    // n = 20: the 19th smallest (19.94), rounded to 19.9.
    EXPECT_DOUBLE_EQ(summarize_perf_window(buf, 60, now).p95_ms, 19.9);
}

TEST(SummarizeRouteSamples, NoSamples) {
    auto r = summarize_route_samples(std::nullopt, "GET", "/api/x", {}, 300);
    EXPECT_FALSE(r.name.has_value());
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.route, "/api/x");
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.errors, 0u);
    EXPECT_DOUBLE_EQ(r.avg_ms, 0.0);
    EXPECT_DOUBLE_EQ(r.max_ms, 0.0);
    EXPECT_EQ(r.budget_ms, 300u);
    // Without samples the figures are 0, which keeps any budget.
    EXPECT_TRUE(r.budget_ok);
}

TEST(SummarizeRouteSamples, OneSample) {
    auto s = sample(12.34);
    // The summary gets pointers, so the samples have to outlive the call.
    auto r = summarize_route_samples(std::string("笔记"), "GET", "/api/notes", {&s}, 300);
    EXPECT_EQ(r.name, "笔记");
    EXPECT_EQ(r.count, 1u);
    for (double v : {r.avg_ms, r.p50_ms, r.p95_ms, r.p99_ms, r.max_ms}) EXPECT_DOUBLE_EQ(v, 12.3);
    EXPECT_TRUE(r.budget_ok);
}

TEST(SummarizeRouteSamples, FiguresOverManySamples) {
    std::vector<PerfSample> store;
    // 98, 99 and 100 carry status 500, which gives the three errors. The list is then reversed, so
    // the percentiles come out right only if the summary sorts.
    for (double v : ascending(100)) store.push_back(sample(v, v > 97 ? 500 : 200));
    std::reverse(store.begin(), store.end());
    std::vector<const PerfSample*> refs;
    for (const auto& s : store) refs.push_back(&s);
    auto r = summarize_route_samples(std::nullopt, "GET", "/api/x", refs, 95);
    EXPECT_EQ(r.count, 100u);
    EXPECT_EQ(r.errors, 3u);
    EXPECT_DOUBLE_EQ(r.avg_ms, 50.5);
    EXPECT_DOUBLE_EQ(r.p50_ms, 50.0);
    EXPECT_DOUBLE_EQ(r.p95_ms, 95.0);
    EXPECT_DOUBLE_EQ(r.p99_ms, 99.0);
    EXPECT_DOUBLE_EQ(r.max_ms, 100.0);
    EXPECT_TRUE(r.budget_ok);  // 95 <= 95
}

TEST(SummarizeRouteSamples, BudgetComparesTheUnroundedP95) {
    auto s = sample(300.04);
    auto r = summarize_route_samples(std::nullopt, "GET", "/api/x", {&s}, 300);
    EXPECT_DOUBLE_EQ(r.p95_ms, 300.0);
    // 300.04 is shown as 300.0 but compared as it is, so a route can fail a budget that its
    // displayed figure seems to meet.
    EXPECT_FALSE(r.budget_ok);
}
