// The test processes' shared runtime.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/task.hpp"
#include "support/spawn.hpp"
#include "support/test_db.hpp"

namespace pagelark {
namespace {

// A function-local static that takes a while to go at exit and says when a
// task still uses it after that began.
struct Witness {
    std::atomic<bool> alive{true};
    ~Witness() {
        alive = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
};

Witness& witness() {
    static Witness w;
    return w;
}

TEST(TestRuntime, WorkLeftRunningStopsBeforeTheStaticsItUsesAreDestroyed) {
    auto& rt = test::test_runtime();
    witness();  // made after the runtime, so exit() destroys it first
    std::atomic<bool> started{false};
    test::spawn(rt, [](Runtime& rt, std::atomic<bool>& started) -> Task<void> {
        started = true;
        for (;;) {
            if (!witness().alive) {
                std::fprintf(stderr, "a task of the test runtime ran on after exit() destroyed a static\n");
                std::_Exit(3);
            }
            co_await rt.sleep(std::chrono::milliseconds(1));
        }
    }(rt, started));
    for (int i = 0; i < 500 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The task still runs as the test ends; the process must exit with 0.
    EXPECT_TRUE(started);
}

}  // namespace
}  // namespace pagelark
