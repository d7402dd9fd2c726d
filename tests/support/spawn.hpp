#pragma once
// A test's task that nobody awaits, started through the one start as the
// server's: the test itself bounds how many it starts.
#include <utility>

#include "core/detached_work.hpp"

namespace pagelark::test {

inline void spawn(Runtime& rt, Task<void> task) {
    rt.detached_work().start(ServerJobKey::at_start_up().job("a test's task"), OwnBound{"the test's own count"},
                             std::move(task));
}

}  // namespace pagelark::test
