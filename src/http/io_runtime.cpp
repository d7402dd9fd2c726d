/*
 * Runs one io_context per I/O thread, kept alive by a work guard, beside a thread pool for
 * blocking jobs. Two thread-local values tell a thread which runtime and which context it serves;
 * posts and timers use them to stay on the calling I/O thread, while callers from elsewhere are
 * spread by a shared counter. A timer is tied to the context it was started on, and its cancel is
 * carried there. Shutdown stops the contexts and joins their threads before it joins the pool.
 */
#include "http/io_runtime.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace pagelark::http {

namespace asio = boost::asio;

namespace {

// Which runtime's I/O thread this is, and its index there.
thread_local const void* tl_runtime = nullptr;
// Means something only while tl_runtime matches: on a foreign thread its 0 would pass for the
// first context.
thread_local std::size_t tl_index = 0;

}  // namespace

struct IoRuntime::Impl {
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    // Declared before the guards, so destroyed after them: a guard refers to its context.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<Guard> guards;
    asio::thread_pool blocking;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> turn{0};
    bool stopped = false;

    Impl(unsigned io_threads, unsigned blocking_threads) : blocking(blocking_threads) {
        ios.reserve(io_threads);
        guards.reserve(io_threads);
        for (unsigned i = 0; i < io_threads; ++i) {
            // One thread per context: Asio may skip the locking meant for
            // several threads inside one scheduler.
            ios.push_back(std::make_unique<asio::io_context>(1));
            // Without outstanding work run() would return at once and its thread would end.
            guards.emplace_back(ios.back()->get_executor());
        }
        threads.reserve(io_threads);
        for (unsigned i = 0; i < io_threads; ++i) {
            // Started only once `ios` is complete, since the threads read it without a lock.
            threads.emplace_back([this, i] {
                tl_runtime = this;
                tl_index = i;
                ios[i]->run();
            });
        }
    }

    std::size_t pick() {
        if (tl_runtime == this) return tl_index;
        // With 4 contexts, turns 0 to 5 give 0, 1, 2, 3, 0, 1. Relaxed is enough: no other data
        // depends on the counter's order.
        return turn.fetch_add(1, std::memory_order_relaxed) % ios.size();
    }
};

// At least one context must exist, as pick() divides by their number.
IoRuntime::IoRuntime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(io_threads == 0 ? 1 : io_threads,
                                   blocking_threads == 0 ? 1 : blocking_threads)) {}

IoRuntime::~IoRuntime() { shutdown(); }

void IoRuntime::post(std::function<void()> fn) { asio::post(*impl_->ios[impl_->pick()], std::move(fn)); }

void IoRuntime::post_blocking(std::function<void()> fn) { asio::post(impl_->blocking, std::move(fn)); }

namespace {

// An Asio timer on one I/O thread; a cancel from elsewhere goes to that
// thread, which alone may touch the timer.
class IoTimer final : public Runtime::Timer, public std::enable_shared_from_this<IoTimer> {
public:
    IoTimer(std::function<void()> fn, asio::io_context& io, const void* runtime, std::size_t index)
        : Timer(std::move(fn)), timer_(io), runtime_(runtime), index_(index) {}
    // Apart from the constructor because shared_from_this() needs an owning shared_ptr. The
    // handler's own reference keeps the timer alive until the wait ends, even if the caller drops
    // its pointer.
    void start(Runtime::Clock::duration delay) {
        timer_.expires_after(delay);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->fire();
        });
    }

private:
    void cancelled() noexcept override {
        // The index alone would also match a thread of another runtime.
        if (tl_runtime == runtime_ && tl_index == index_) {
            timer_.cancel();
            return;
        }
        try {
            asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
        } catch (...) {
            // Out of memory: the timer stays queued until its time, holding nothing.
        }
    }
    asio::steady_timer timer_;
    // Only compared, never dereferenced.
    const void* runtime_;
    std::size_t index_;
};

}  // namespace

Runtime::TimerPtr IoRuntime::post_after(Clock::duration delay, std::function<void()> fn) {
    const auto index = impl_->pick();
    // Uses the index picked above for both: a second pick() could name another context, and
    // cancelled() would then compare with the wrong thread.
    auto timer = std::make_shared<IoTimer>(std::move(fn), *impl_->ios[index], impl_.get(), index);
    timer->start(delay);
    return timer;
}

std::size_t IoRuntime::home() const { return tl_runtime == impl_.get() ? tl_index : kNoHome; }

void IoRuntime::post_to(std::size_t home, std::function<void()> fn) {
    if (home >= impl_->ios.size()) return post(std::move(fn));
    asio::post(*impl_->ios[home], std::move(fn));
}

asio::io_context& IoRuntime::io() { return *impl_->ios[impl_->pick()]; }

std::size_t IoRuntime::io_count() const { return impl_->ios.size(); }

// Wraps around: with 4 contexts, index 6 gives context 2.
asio::io_context& IoRuntime::io(std::size_t index) { return *impl_->ios[index % impl_->ios.size()]; }

void IoRuntime::shutdown() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    impl_->guards.clear();
    // Makes run() return without working off its queue; dropping the guards alone would wait for
    // pending handlers and timers.
    for (auto& io : impl_->ios) io->stop();
    // Must not be reached from an I/O thread, which cannot join itself.
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    // Waits for queued jobs too. What they still post to a context is queued but not run; the
    // contexts exist until impl_ goes.
    impl_->blocking.join();
}

}  // namespace pagelark::http
