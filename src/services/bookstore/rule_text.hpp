#pragma once
// Text pieces of the book-source rule engine: the evaluation budget, the
// regular-expression engine rules run on, named references, the Python text
// of JSON values and the reading of loose script-style objects.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <time.h>

#include "core/py_json.hpp"
#include "core/regex.hpp"

namespace pagelark::services::bookstore {

// Thrown when a page's rules use up their time or produced-text allowance:
// the evaluation stops as a whole and the caller reports a rule failure.
class RuleBudgetExceeded : public std::runtime_error {
public:
    RuleBudgetExceeded() : std::runtime_error("rule evaluation budget exceeded") {}
};

// The processor time of the calling thread. A page's rules run in one
// blocking job, so this counts their work and not the time the thread waits
// for a processor: a busy server does not refuse pages it would serve idle.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
    }
};

// Processor time and produced text allowed for the rules of one page; made
// and used on the thread that evaluates them.
class RuleBudget {
public:
    using Steady = ThreadCpuClock;
    static constexpr std::size_t kDefaultBytes = 16u << 20;
    static constexpr std::chrono::milliseconds kDefaultTime{2000};

    RuleBudget() : RuleBudget(kDefaultTime, kDefaultBytes) {}
    RuleBudget(Steady::duration time, std::size_t bytes)
        : deadline_(Steady::now() + time), bytes_left_(bytes), wall_mark_(Wall::now()), room_(time - kClockSlack) {}

    // Reading the thread's processor time is a system call. It cannot grow
    // faster than the wall clock, so it is read only once enough wall time
    // has passed since the last reading to spend what was left then.
    void check() {
        auto wall = Wall::now();
        if (wall - wall_mark_ < room_) return;
        auto now = Steady::now();
        if (now > deadline_) throw RuleBudgetExceeded();
        wall_mark_ = wall;
        room_ = deadline_ - now - kClockSlack;
    }
    // Counts text a rule step produced.
    void produce(std::size_t n) {
        if (n > bytes_left_) throw RuleBudgetExceeded();
        bytes_left_ -= n;
    }
    // Cheap check for tight loops: the clock is read every 1024th call.
    void tick() {
        if ((++ticks_ & 1023u) == 0) check();
    }

private:
    using Wall = std::chrono::steady_clock;
    // Covers the two clocks drifting apart (rate adjustments of the wall clock).
    static constexpr std::chrono::milliseconds kClockSlack{2};

    Steady::time_point deadline_;
    std::size_t bytes_left_;
    std::uint32_t ticks_ = 0;
    Wall::time_point wall_mark_;
    Wall::duration room_;
};

// Rule patterns come with book sources: "$" as PCRE2 reads it, a match limit
// of 1,000,000, a bounded heap and JIT stack. Matching that hits a limit
// reports Error instead of running on. The built-in patterns share them.
inline constexpr RegexOptions kRuleRegexOptions{.dollar_end_only = false,
                                                .match_limit = 1'000'000,
                                                .heap_limit_kib = 16 * 1024,
                                                .depth_limit = 200'000,
                                                .jit_stack_max = 1024 * 1024};

// Every match replaced by fn(match), the budget checked before each match
// attempt and charged with each replacement; the text unchanged on a limit.
std::string replace_within_budget(const Regex& re, std::string_view text,
                                  const std::function<std::string(const Regex::Match&)>& fn, RuleBudget& budget);

// A built-in pattern, compiled once per process.
const Regex& builtin_regex(std::string_view pattern);

// User patterns of one operation, compiled once each (none when a pattern
// does not compile).
class RegexCache {
public:
    const Regex* get(std::string_view pattern);

private:
    std::map<std::string, std::shared_ptr<Regex>, std::less<>> compiled_;
};

// Unicode White_Space trim; full Unicode lower-casing.
std::string_view trim_ws(std::string_view text);
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// One named character reference of the rule engine's table (name without
// "&" and ";"), or none.
std::optional<std::string_view> decode_html_entities(std::string_view name);

// Python's str() of a value, with strings inside containers in repr form.
std::string py_str_of_value(const PyValue& value);
// Python's repr() of a text.
std::string py_repr_str(std::string_view text);

// A loose script-style object text read as JSON, or none.
std::optional<PyValue> fix_loose_json(std::string_view text);

}  // namespace pagelark::services::bookstore
