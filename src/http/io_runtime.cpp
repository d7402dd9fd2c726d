#include "http/io_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace pagelark::http {

namespace asio = boost::asio;

struct IoRuntime::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    asio::thread_pool blocking;
    std::vector<std::thread> threads;
    bool stopped = false;

    Impl(unsigned io_threads, unsigned blocking_threads)
        : io(static_cast<int>(io_threads)), blocking(blocking_threads) {
        threads.reserve(io_threads);
        for (unsigned i = 0; i < io_threads; ++i) threads.emplace_back([this] { io.run(); });
    }
};

IoRuntime::IoRuntime(unsigned io_threads, unsigned blocking_threads)
    : impl_(std::make_unique<Impl>(io_threads == 0 ? 1 : io_threads,
                                   blocking_threads == 0 ? 1 : blocking_threads)) {}

IoRuntime::~IoRuntime() { shutdown(); }

void IoRuntime::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void IoRuntime::post_blocking(std::function<void()> fn) { asio::post(impl_->blocking, std::move(fn)); }

void IoRuntime::post_after(Clock::duration delay, std::function<void()> fn) {
    auto timer = std::make_shared<asio::steady_timer>(impl_->io, delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (!ec) fn();
    });
}

asio::io_context& IoRuntime::io() { return impl_->io; }

void IoRuntime::shutdown() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) {
        if (t.joinable()) t.join();
    }
    impl_->blocking.join();
}

}  // namespace pagelark::http
