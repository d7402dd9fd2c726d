#pragma once
// The memory that large answers hold, over every connection. While a large
// answer is written it holds its rows and its text, and until it is sent its
// text; without a bound a burst of requests for a large list holds one of
// each per connection. At most `builders` such answers are written at once,
// and a new one starts only while the written ones not yet sent hold less
// than `bytes`. Waiters start in arrival order. Light header: no Asio.
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/event.hpp"
#include "core/runtime.hpp"
#include "core/semaphore.hpp"
#include "core/task.hpp"
#include "http/text_blocks.hpp"

namespace pagelark::http {

namespace detail {
// The bytes that written answers hold, and whether there is room (less
// than the bound) for a new one to start.
struct AnswerBytes {
    explicit AnswerBytes(std::uint64_t b) : bound(b) {
        if (held < bound) room.set();
    }
    void add(std::uint64_t n);
    void remove(std::uint64_t n);
    std::mutex m;
    const std::uint64_t bound;
    std::uint64_t held = 0;
    Event room;
};
}  // namespace detail

// One admitted answer: a builder slot until built(), then the bytes of its
// blocks until they are sent. Set it as the TextBlocks' owner.
class AnswerLease final : public BlockOwner {
public:
    AnswerLease(SemaphoreLease builder, std::shared_ptr<detail::AnswerBytes> bytes)
        : builder_(std::move(builder)), bytes_(std::move(bytes)) {}
    ~AnswerLease() override;
    AnswerLease(const AnswerLease&) = delete;
    AnswerLease& operator=(const AnswerLease&) = delete;
    // The answer is written and holds `bytes`: its builder slot goes to the
    // next waiter.
    void built(std::uint64_t bytes);
    void released(std::uint64_t bytes) noexcept override;

private:
    SemaphoreLease builder_;
    std::shared_ptr<detail::AnswerBytes> bytes_;
    std::uint64_t held_ = 0;  // one owner at a time: no lock
};

class AnswerBudget {
public:
    AnswerBudget(std::uint64_t bytes, int builders);

    // co_await budget.admit(rt, wait): a lease, or nullptr when `wait`
    // passed without room.
    Task<std::shared_ptr<AnswerLease>> admit(Runtime& rt, Runtime::Clock::duration wait);

    // For tests and diagnostics.
    int building() const;
    std::uint64_t held() const;

private:
    Semaphore builders_;
    std::shared_ptr<detail::AnswerBytes> bytes_;
};

}  // namespace pagelark::http
