#pragma once
// The memory that large answers hold, over every connection. While a large
// answer is written it holds its rows and its text, and until it is sent its
// text; without a bound a burst of requests for a large list holds one of
// each per connection. At most `builders` such answers are written at once,
// and a new one starts only while the written ones not yet sent hold less
// than `bytes`. Each user has a share of both: at most `user_builders` of
// its answers are written at once, and a new one starts only while its own
// unsent answers hold less than `user_bytes`, so one user's lists wait on
// that user's share. The bound of all is charged at most a user's share for
// that user's answers: a user whose single list is larger than its share
// cannot stall the others. When a bound is full, what comes free goes to the
// waiting user that holds least of it, first come within one user
// (core/fair_share.hpp): a newcomer starts before the next answer of users
// whose answers already wait. Light header: no Asio.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/runtime.hpp"
#include "core/fair_share.hpp"
#include "core/task.hpp"
#include "http/text_blocks.hpp"

namespace pagelark::http {

struct AnswerLimits {
    std::uint64_t bytes = 96ull << 20;
    std::uint64_t user_bytes = 24ull << 20;
    int builders = 8;
    int user_builders = 2;
    // How long an answer waits for room before it is refused.
    std::chrono::milliseconds wait = std::chrono::seconds(30);
};

namespace detail {
struct UserShare;
struct BudgetState;
}  // namespace detail

// One admitted answer: builder slots until built(), then the bytes of its
// blocks until they are sent. Set it as the TextBlocks' owner.
class AnswerLease final : public BlockOwner {
public:
    AnswerLease(std::shared_ptr<detail::UserShare> user, FairShareLease builder)
        : user_(std::move(user)), builder_(std::move(builder)) {}
    ~AnswerLease() override;
    AnswerLease(const AnswerLease&) = delete;
    AnswerLease& operator=(const AnswerLease&) = delete;
    // The answer is written and holds `bytes`: its builder slot goes to the
    // next waiter.
    void built(std::uint64_t bytes);
    void released(std::uint64_t bytes) noexcept override;
    std::string holder() const override;

private:
    std::shared_ptr<detail::UserShare> user_;
    FairShareLease builder_;  // of all and of the user's builders
    std::int64_t bytes_ = 1;  // counted of the user's bytes; one owner at a time: no lock
};

class AnswerBudget {
public:
    explicit AnswerBudget(const AnswerLimits& limits);

    // co_await budget.admit(rt, user): a lease, or nullptr when the limits'
    // wait passed without room (logged with its cause) or, unlogged, once
    // `stop` is set (the client has gone).
    Task<std::shared_ptr<AnswerLease>> admit(Runtime& rt, std::int64_t user, const Event* stop = nullptr);

    // For tests and diagnostics: answers being written, the bytes the bound
    // of all counts, and the bytes one user's answers hold (not yet sent).
    int building() const;
    std::uint64_t held() const;
    std::uint64_t held(std::int64_t user) const;
    // Users with answers held or waiting (tests: none is left behind).
    std::size_t users() const;

private:
    std::shared_ptr<detail::BudgetState> s_;
};

}  // namespace pagelark::http
