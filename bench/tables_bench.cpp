// The tables kept per key (rate-limit windows, sign-in failure counts, log
// throttles) under a flood of fresh keys: the time a call takes on an empty
// table, on a table at its bound, and after four bounds of fresh keys more
// (aim: the cost does not grow with the flood); and the heap each full
// table holds. The calls are those of the tables' public forms, so this
// source also builds against an older tree, for its figures beside these.
//   tables_bench [calls]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log_throttle.hpp"
#include "error.hpp"
#include "services/accounts/rate_limit.hpp"

namespace {

using namespace pagelark;
using Steady = std::chrono::steady_clock;

double heap_mb() { return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0); }

struct Figures {
    double empty_us;    // a call on an empty table
    double full_us;     // on the table filled to its bound
    double flooded_us;  // after four bounds of fresh keys more
    double held_mb;
    long refused;  // calls answered 429 at the bound and after (one round)
    long timed;    // of these
};

// `call(table, i)` with fresh keys (true: refused): `calls` of them on an
// empty table (fewer than its bound), on the table after `fill` (a bound of
// calls), and after four bounds more; best of three rounds each.
template <class Table>
Figures measure(const std::function<std::unique_ptr<Table>()>& make, const std::function<void(Table&, long)>& fill,
                const std::function<bool(Table&, long)>& call, long bound, long calls) {
    long refused = 0;
    auto timed = [&](Table& t, long from) {
        const auto start = Steady::now();
        for (long i = 0; i < calls; ++i) refused += call(t, from + i);
        return std::chrono::duration<double>(Steady::now() - start).count() / static_cast<double>(calls) * 1e6;
    };
    double empty = 1e9, full = 1e9, flooded = 1e9, held = 0;
    for (int round = 0; round < 3; ++round) {
        auto fresh = make();
        empty = std::min(empty, timed(*fresh, 0));
        fresh.reset();
        refused = 0;
        const double before = heap_mb();
        auto t = make();
        for (long i = 0; i < bound; ++i) fill(*t, i);
        held = heap_mb() - before;
        full = std::min(full, timed(*t, bound));
        for (long i = 0; i < 4 * bound; ++i) call(*t, 2 * bound + i);
        flooded = std::min(flooded, timed(*t, 6 * bound));
    }
    return {empty, full, flooded, held, refused, 2 * calls};
}

void print(const char* what, const Figures& f) {
    std::printf("%s: a call %.3f us empty, %.3f at the bound (%.2f x), %.3f flooded (%.2f x the bound); "
                "%ld of the %ld timed past the bound refused; full table %.1f MB\n",
                what, f.empty_us, f.full_us, f.full_us / f.empty_us, f.flooded_us, f.flooded_us / f.full_us,
                f.refused, f.timed, f.held_mb);
}

template <class F>
bool refused(F f) {
    try {
        f();
        return false;
    } catch (const AppError&) {
        return true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 20000;
    double now = 1e9;
    auto clock = [&now] { return now; };

    // Sign-ins from fresh IPv6 /64s, checked `stamps` times each (20: a full
    // window, 20 of 20 a minute; 19: one that still allows).
    for (int stamps : {19, 20}) {
        auto address = [](long i) {
            return services::address_limit_key(
                "login", "2001:db8:" + std::to_string(i % 65536) + ":" + std::to_string(i / 65536) + "::1");
        };
        auto call = [&](services::RateLimiter& rl, long i) {
            const std::string key = address(i);
            bool no = false;
            for (int k = 0; k < stamps && !no; ++k) no = refused([&] { services::check_rate_limit(rl, key, 20, 60); });
            return no;
        };
        // The sign-in's part of the windows.
        const auto part = static_cast<long>(services::RateLimiter(clock).part_bound(address(0)));
        auto f = measure<services::RateLimiter>([&] { return std::make_unique<services::RateLimiter>(clock); },
                                                [&](services::RateLimiter& rl, long i) { call(rl, i); }, call, part,
                                                calls);
        print(stamps == 20 ? "rate-limit windows, 20 of 20 (full)" : "rate-limit windows, 19 of 20", f);
    }

    // Failed sign-ins of fresh 255-byte names, as the sign-in makes them: its
    // two keys checked, then a failure of each; on a table of counts, and on
    // one of locks in force.
    auto sign_in = [](services::LoginAttemptLimiter& l, const std::string& name, long i, std::uint32_t own) {
        const std::vector<std::string> keys{name + ":203.0.113." + std::to_string(i % 250), "u:" + name};
        return refused([&] {
            services::check_login_attempts(l, keys);
            services::record_login_failure(l, keys[0], 5, 300);
            services::record_login_failure(l, keys[1], own, 900);
        });
    };
    auto name_of = [](long i) { return std::string(240, 'n') + std::to_string(i); };
    for (bool locks : {false, true}) {
        auto f = measure<services::LoginAttemptLimiter>(
            [&] { return std::make_unique<services::LoginAttemptLimiter>(clock); },
            [&](services::LoginAttemptLimiter& l, long i) {
                // A part full before the others refuses what falls in it.
                if (locks)
                    refused([&] {
                        services::record_login_failure(l, "u:" + std::string(240, 'l') + std::to_string(i), 1, 900);
                    });
                else if (i % 2 == 0)
                    sign_in(l, name_of(i / 2), i / 2, 10);
            },
            [&](services::LoginAttemptLimiter& l, long i) { return sign_in(l, name_of(i), i, 10); },
            static_cast<long>(services::kLoginAttemptKeys), calls);
        print(locks ? "failed sign-ins, table of locks" : "failed sign-ins, table of counts", f);
    }

    // Lines of fresh keys, each its own (a flood of one cause is capped
    // before it comes to the table).
    const auto t0 = LogThrottle::Clock::now();
    auto line = [&](LogThrottle& t, long i) {
        t.admit("refused 198.51." + std::to_string(i), t0 + std::chrono::microseconds(i));
        return false;
    };
    auto lines = measure<LogThrottle>([] { return std::make_unique<LogThrottle>(); },
                                      [&](LogThrottle& t, long i) { line(t, i); }, line,
                                      static_cast<long>(LogThrottle::kKeys), std::min<long>(calls, LogThrottle::kKeys / 2));
    print("log throttle", lines);
    return 0;
}
