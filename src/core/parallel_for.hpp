#pragma once
// Blocking work spread over the runtime's blocking pool. Call it from a
// blocking-pool thread (never an I/O thread): the caller works through the
// items too and waits only for helpers that have started, so it finishes
// even when no helper thread is free.
#include <cstddef>
#include <functional>

#include "core/runtime.hpp"

namespace pagelark {

// Runs fn(i) for every i in [0, count), on the calling thread and on up to
// `helpers` jobs posted to rt's blocking pool. The first exception thrown by
// fn is rethrown once every started call has returned; the items not yet
// begun are then skipped.
void parallel_for(Runtime& rt, std::size_t count, unsigned helpers, const std::function<void(std::size_t)>& fn);

}  // namespace pagelark
