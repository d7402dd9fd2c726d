#include "http/answer_budget.hpp"

#include <algorithm>

namespace pagelark::http {

void AnswerLease::built(std::uint64_t bytes) {
    builder_.release();
    bytes_.grow(static_cast<std::int64_t>(bytes));
}

void AnswerLease::released(std::uint64_t bytes) noexcept {
    bytes_.shrink_to(bytes_.units() - std::min<std::int64_t>(bytes_.units(), static_cast<std::int64_t>(bytes)));
}

AnswerBudget::AnswerBudget(std::uint64_t bytes, int builders)
    : builders_(std::max(1, builders)), bytes_(static_cast<std::int64_t>(bytes)) {}

Task<std::shared_ptr<AnswerLease>> AnswerBudget::admit(Runtime& rt, Runtime::Clock::duration wait) {
    const auto until = Runtime::Clock::now() + wait;
    auto builder = co_await builders_.acquire_for(rt, wait);
    if (!builder) co_return nullptr;
    // Room is one byte free: the answer's own size is not known until it is
    // built, and counts only then.
    auto room = co_await bytes_.acquire_for(rt, until - Runtime::Clock::now());
    if (!room) co_return nullptr;
    room.shrink_to(0);
    co_return std::make_shared<AnswerLease>(std::move(builder), std::move(room));
}

int AnswerBudget::building() const { return static_cast<int>(builders_.in_use()); }

std::uint64_t AnswerBudget::held() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, bytes_.in_use())); }

}  // namespace pagelark::http
