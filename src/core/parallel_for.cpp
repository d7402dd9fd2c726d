#include "core/parallel_for.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

namespace pagelark {

namespace {

struct Fan {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    std::condition_variable idle;
    unsigned active = 0;
    bool closed = false;  // the caller has stopped waiting for newcomers
    std::exception_ptr error;

    void work() {
        for (;;) {
            if (failed.load(std::memory_order_relaxed)) return;
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                (*fn)(i);
            } catch (...) {
                std::lock_guard lock(mu);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    }
};

}  // namespace

void parallel_for(Runtime& rt, std::size_t count, unsigned helpers, const std::function<void(std::size_t)>& fn) {
    if (count == 0) return;
    auto fan = std::make_shared<Fan>();
    fan->fn = &fn;
    fan->count = count;
    const auto posted = static_cast<unsigned>(std::min<std::size_t>(helpers, count - 1));
    for (unsigned k = 0; k < posted; ++k) {
        rt.post_blocking([fan] {
            {
                std::lock_guard lock(fan->mu);
                // A helper that starts after the caller is done has nothing
                // left, and fn may be gone.
                if (fan->closed) return;
                ++fan->active;
            }
            fan->work();
            std::lock_guard lock(fan->mu);
            if (--fan->active == 0) fan->idle.notify_all();
        });
    }
    fan->work();
    std::unique_lock lock(fan->mu);
    fan->closed = true;
    fan->idle.wait(lock, [&] { return fan->active == 0; });
    if (fan->error) std::rethrow_exception(fan->error);
}

}  // namespace pagelark
