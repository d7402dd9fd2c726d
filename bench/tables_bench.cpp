// The tables kept per key (rate-limit windows, sign-in failure counts, log
// throttles) under a flood of fresh keys: the time a call takes on a table
// at its bound, each call pushing an entry out, over the same calls on an
// empty table; the same after four bounds of fresh keys more over at its
// bound (aim 1: the cost does not grow with the flood); and the heap each
// full table holds.
//   tables_bench [calls]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "core/log_throttle.hpp"
#include "services/accounts/rate_limit.hpp"

namespace {

using namespace pagelark;
using Steady = std::chrono::steady_clock;

double heap_mb() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

struct Figures {
    double full;     // a call on a table at its bound / on an empty one
    double flooded;  // after four bounds of fresh keys more / at its bound
    double held_mb;
};

// `call(table, i)` with fresh keys: `calls` of them on an empty table (fewer
// than its bound), on the table filled to `bound`, and after four bounds more;
// best of three rounds each.
template <class Table>
Figures measure(const std::function<std::unique_ptr<Table>()>& make, const std::function<void(Table&, long)>& call,
                long bound, long calls) {
    auto timed = [&](Table& t, long from) {
        const auto start = Steady::now();
        for (long i = 0; i < calls; ++i) call(t, from + i);
        return std::chrono::duration<double>(Steady::now() - start).count();
    };
    double empty = 1e9, full = 1e9, flooded = 1e9, held = 0;
    for (int round = 0; round < 3; ++round) {
        auto fresh = make();
        empty = std::min(empty, timed(*fresh, 0));
        fresh.reset();
        const double before = heap_mb();
        auto t = make();
        for (long i = 0; i < bound; ++i) call(*t, i);
        held = heap_mb() - before;
        full = std::min(full, timed(*t, bound));
        for (long i = 0; i < 4 * bound; ++i) call(*t, 2 * bound + i);
        flooded = std::min(flooded, timed(*t, 6 * bound));
    }
    return {full / empty, flooded / full, held};
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 20000;
    double now = 1e9;
    auto clock = [&now] { return now; };

    // Sign-ins from fresh IPv6 /64s, each window full (20 of 20 a minute).
    auto rate = measure<services::RateLimiter>(
        [&] { return std::make_unique<services::RateLimiter>(clock); },
        [&](services::RateLimiter& rl, long i) {
            const std::string key = services::address_limit_key(
                "login", "2001:db8:" + std::to_string(i % 65536) + ":" + std::to_string(i / 65536) + "::1");
            for (int k = 0; k < 20; ++k) services::check_rate_limit(rl, key, 20, 60);
        },
        static_cast<long>(services::kRateLimitKeys), calls);
    std::printf("rate-limit windows (%zu keys, 20 stamps each): a call full / empty %.2f, flooded / full %.2f; "
                "full table holds %.1f MB\n",
                services::kRateLimitKeys, rate.full, rate.flooded, rate.held_mb);

    // Failed sign-ins of fresh 255-byte names: both keys of each.
    auto fails = measure<services::LoginAttemptLimiter>(
        [&] { return std::make_unique<services::LoginAttemptLimiter>(clock); },
        [&](services::LoginAttemptLimiter& l, long i) {
            const std::string name = std::string(240, 'n') + std::to_string(i);
            services::record_login_failure(l, name + ":203.0.113." + std::to_string(i % 250), 5, 300);
            services::record_login_failure(l, "u:" + name, 10, 900);
        },
        static_cast<long>(services::kLoginAttemptKeys / 2), calls);
    std::printf("sign-in failures (%zu keys of 96 bytes): a failure full / empty %.2f, flooded / full %.2f; "
                "full table holds %.1f MB\n",
                services::kLoginAttemptKeys, fails.full, fails.flooded, fails.held_mb);

    // Lines of fresh keys, each its own (a flood of one cause is capped
    // before it comes to the table).
    const auto t0 = LogThrottle::Clock::now();
    auto lines = measure<LogThrottle>(
        [] { return std::make_unique<LogThrottle>(); },
        [&](LogThrottle& t, long i) { t.admit("refused 198.51." + std::to_string(i), t0 + std::chrono::microseconds(i)); },
        static_cast<long>(LogThrottle::kKeys), std::min<long>(calls, LogThrottle::kKeys / 2));
    std::printf("log throttle (%zu keys): a line full / empty %.2f, flooded / full %.2f; full table holds %.1f MB\n",
                LogThrottle::kKeys, lines.full, lines.flooded, lines.held_mb);
    return 0;
}
