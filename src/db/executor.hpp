#pragma once
// The threads that run the blocking MySQL client calls. They are the
// database's own, sized to the pool, so a slow or hung database holds only
// them and never the runtime's pool that bcrypt and file work share; and no
// connection of the pool ever waits for a thread.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "core/runtime.hpp"

namespace pagelark::db {

class BlockingExecutor {
public:
    // Threads start as work arrives, up to max_threads; one left without
    // work for `idle` ends, so a burst's threads do not stay for good.
    explicit BlockingExecutor(unsigned max_threads, std::chrono::milliseconds idle = std::chrono::seconds(60));
    // Lets queued jobs finish; joins the threads unless called on one of them.
    ~BlockingExecutor();
    BlockingExecutor(const BlockingExecutor&) = delete;
    BlockingExecutor& operator=(const BlockingExecutor&) = delete;

    void post(std::function<void()> job);
    unsigned threads() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The runtime as the pool's calls see it: blocking work goes to the
// database's own threads, resumption and timers to the I/O runtime, so
// co_await db_rt.blocking(fn) resumes the caller on the I/O thread it left.
class DbRuntime final : public Runtime {
public:
    DbRuntime(Runtime& io, unsigned max_threads, std::chrono::milliseconds idle = std::chrono::seconds(60))
        : io_(io), threads_(max_threads, idle) {}

    void post(std::function<void()> fn) override { io_.post(std::move(fn)); }
    void post_blocking(std::function<void()> fn) override { threads_.post(std::move(fn)); }
    TimerPtr post_after(Clock::duration delay, std::function<void()> fn) override {
        return io_.post_after(delay, std::move(fn));
    }
    std::size_t home() const override { return io_.home(); }
    void post_to(std::size_t home, std::function<void()> fn) override { io_.post_to(home, std::move(fn)); }
    unsigned threads() const { return threads_.threads(); }

private:
    Runtime& io_;
    BlockingExecutor threads_;
};

}  // namespace pagelark::db
