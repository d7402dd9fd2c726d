#pragma once
// A runtime for a test that moves time by hand: runs posted work inline and
// keeps timers until the test fires them.
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace pagelark::test {

class ManualRuntime final : public Runtime {
public:
    void post(std::function<void()> fn) override { fn(); }
    void post_blocking(std::function<void()> fn) override { fn(); }
    TimerPtr post_after(Clock::duration delay, std::function<void()> fn) override {
        delays.push_back(delay);
        timers.push_back(std::make_shared<Timer>(std::move(fn)));
        return timers.back();
    }
    void fire_next() {
        auto timer = std::move(timers.front());
        timers.erase(timers.begin());
        timer->fire();
    }

    std::vector<Clock::duration> delays;
    std::vector<TimerPtr> timers;
};

}  // namespace pagelark::test
