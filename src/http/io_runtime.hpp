#pragma once
// Asio-backed Runtime. Only the HTTP layer (and code that must touch
// sockets) reaches through io() to the io_contexts.
#include <cstddef>
#include <memory>

#include "core/runtime.hpp"

namespace boost::asio {
class io_context;
}

namespace pagelark::http {

// Each I/O thread runs an io_context of its own: work posted from an I/O
// thread stays on it, so a request is served start to finish by one thread
// without waking another.
class IoRuntime final : public Runtime {
public:
    // io_threads: I/O threads (one io_context each); blocking_threads: size
    // of the pool for blocking work (MySQL, bcrypt, file walks).
    IoRuntime(unsigned io_threads, unsigned blocking_threads);
    ~IoRuntime() override;
    IoRuntime(const IoRuntime&) = delete;
    IoRuntime& operator=(const IoRuntime&) = delete;

    // From an I/O thread: onto that thread; from elsewhere: the next I/O
    // thread in turn.
    void post(std::function<void()> fn) override;
    void post_blocking(std::function<void()> fn) override;
    TimerPtr post_after(Clock::duration delay, std::function<void()> fn) override;
    std::size_t home() const override;
    void post_to(std::size_t home, std::function<void()> fn) override;

    // The calling I/O thread's io_context, or the next one in turn when
    // called from another thread.
    boost::asio::io_context& io();
    std::size_t io_count() const;
    boost::asio::io_context& io(std::size_t index);

    // Stops the I/O threads (pending handlers are dropped), then lets running
    // blocking jobs finish. Called once at exit; the destructor calls it too.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pagelark::http
