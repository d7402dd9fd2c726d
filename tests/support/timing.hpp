#pragma once
// Time bounds that hold on a busy machine. A test that bounds how long
// something takes measures the same work alone, in the same test and under
// the same load, and allows that plus a margin:
//
//   const auto alone = time_of([&] { send(quick_request); });
//   const auto took = time_of([&] { send(quick_request_beside_the_crowd); });
//   EXPECT_TRUE(at_most_alone_plus(took, alone, 2s)) << "beside the crowd";
//
// A wait the system must keep (a time-out, a pace) is checked from below,
// with the clock started before the system's own clock can start.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace pagelark::test {

using Elapsed = std::chrono::steady_clock::duration;

// How long `f` took on the steady clock.
template <class F>
Elapsed time_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    std::forward<F>(f)();
    return std::chrono::steady_clock::now() - start;
}

// "1.23 s", for failure messages.
inline std::string seconds_text(Elapsed d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", std::chrono::duration<double>(d).count());
    return buf;
}

// With PAGELARK_TIMING_REPORT set, every bound checked is written to stderr,
// to see how close a loaded machine comes to it.
inline void report_timing(const char* what, Elapsed took, Elapsed bound) {
    static const bool on = std::getenv("PAGELARK_TIMING_REPORT") != nullptr;
    if (on)
        std::fprintf(stderr, "[timing] %s: took %s, bound %s\n", what, seconds_text(took).c_str(),
                     seconds_text(bound).c_str());
}

// Whether `took` is at most `alone` (the same work without what the test
// guards against, plus any wait the system is meant to keep) and `margin`.
inline ::testing::AssertionResult at_most_alone_plus(Elapsed took, Elapsed alone, Elapsed margin) {
    report_timing("at most", took, alone + margin);
    if (took <= alone + margin)
        return ::testing::AssertionSuccess() << "took " << seconds_text(took) << ", at most "
                                             << seconds_text(alone + margin);
    return ::testing::AssertionFailure() << "took " << seconds_text(took) << ": more than "
                                         << seconds_text(alone) << " alone + " << seconds_text(margin)
                                         << " margin = " << seconds_text(alone + margin);
}

// The bound for a busy machine (the suite runs at a load of about 100 on 15
// cores, where the same work can take several times as long from one moment
// to the next): three times the work alone, plus `kept` (a wait the system is
// meant to keep, not scaled), plus 2 s. Far below the waits of the faults
// such tests guard against, which run to tens of seconds.
inline ::testing::AssertionResult at_most_thrice_alone(Elapsed took, Elapsed alone, Elapsed kept = Elapsed::zero()) {
    const Elapsed bound = 3 * alone + kept + std::chrono::seconds(2);
    report_timing("at most thrice alone", took, bound);
    if (took <= bound)
        return ::testing::AssertionSuccess() << "took " << seconds_text(took) << ", at most " << seconds_text(bound);
    return ::testing::AssertionFailure() << "took " << seconds_text(took) << ": more than 3 x " << seconds_text(alone)
                                         << " alone + " << seconds_text(kept) << " kept + 2 s = " << seconds_text(bound);
}

// Whether `took` is at least `floor`.
inline ::testing::AssertionResult at_least(Elapsed took, Elapsed floor) {
    report_timing("at least", took, floor);
    if (took >= floor) return ::testing::AssertionSuccess() << "took " << seconds_text(took);
    return ::testing::AssertionFailure() << "took " << seconds_text(took) << ": less than "
                                         << seconds_text(floor);
}

}  // namespace pagelark::test
