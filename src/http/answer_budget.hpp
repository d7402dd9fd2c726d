#pragma once
// The memory that large answers hold, over every connection. While a large
// answer is written it holds its rows and its text, and until it is sent its
// text; without a bound a burst of requests for a large list holds one of
// each per connection. At most `builders` such answers are written at once,
// and a new one starts only while the written ones not yet sent hold less
// than `bytes`. Waiters start in arrival order. Light header: no Asio.
#include <coroutine>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/runtime.hpp"
#include "http/text_blocks.hpp"

namespace pagelark::http {

namespace detail {
struct AnswerBudgetState;
struct AnswerWaiter;
}  // namespace detail

// One admitted answer: a builder slot until built(), then the bytes of its
// blocks until they are sent. Set it as the TextBlocks' owner.
class AnswerLease final : public BlockOwner {
public:
    explicit AnswerLease(std::shared_ptr<detail::AnswerBudgetState> s) : s_(std::move(s)) {}
    ~AnswerLease() override;
    AnswerLease(const AnswerLease&) = delete;
    AnswerLease& operator=(const AnswerLease&) = delete;
    // The answer is written and holds `bytes`: its builder slot goes to the
    // next waiter.
    void built(std::uint64_t bytes);
    void released(std::uint64_t bytes) noexcept override;

private:
    std::shared_ptr<detail::AnswerBudgetState> s_;
    bool building_ = true;
    std::uint64_t held_ = 0;
};

class AnswerBudget {
public:
    AnswerBudget(std::uint64_t bytes, int builders);

    struct Awaiter {
        std::shared_ptr<detail::AnswerBudgetState> s;
        Runtime& rt;
        Runtime::Clock::duration wait;
        std::shared_ptr<detail::AnswerWaiter> w;
        bool admitted = false;
        bool await_ready();
        bool await_suspend(std::coroutine_handle<> h);
        std::shared_ptr<AnswerLease> await_resume();
    };
    // co_await budget.admit(rt, wait): a lease, or nullptr when `wait`
    // passed without room.
    Awaiter admit(Runtime& rt, Runtime::Clock::duration wait) { return Awaiter{s_, rt, wait, nullptr}; }

    // For tests and diagnostics.
    int building() const;
    std::uint64_t held() const;

private:
    std::shared_ptr<detail::AnswerBudgetState> s_;
};

}  // namespace pagelark::http
