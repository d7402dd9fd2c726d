#pragma once
// Asio-backed Runtime. Only the HTTP layer (and code that must touch
// sockets) reaches through io() to the io_context.
#include <memory>

#include "core/runtime.hpp"

namespace boost::asio {
class io_context;
}

namespace pagelark::http {

class IoRuntime final : public Runtime {
public:
    // io_threads: threads running the io_context; blocking_threads: size of the
    // pool for blocking work (MySQL, bcrypt, file walks).
    IoRuntime(unsigned io_threads, unsigned blocking_threads);
    ~IoRuntime() override;
    IoRuntime(const IoRuntime&) = delete;
    IoRuntime& operator=(const IoRuntime&) = delete;

    void post(std::function<void()> fn) override;
    void post_blocking(std::function<void()> fn) override;
    void post_after(Clock::duration delay, std::function<void()> fn) override;

    boost::asio::io_context& io();

    // Stops the I/O threads (pending handlers are dropped), then lets running
    // blocking jobs finish. Called once at exit; the destructor calls it too.
    void shutdown();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pagelark::http
