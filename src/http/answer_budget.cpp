#include "http/answer_budget.hpp"

#include <algorithm>

namespace pagelark::http {

namespace detail {

void AnswerBytes::add(std::uint64_t n) {
    std::lock_guard lock(m);
    held += n;
    if (held >= bound) room.reset();
}

void AnswerBytes::remove(std::uint64_t n) {
    std::lock_guard lock(m);
    held -= std::min(held, n);
    if (held < bound) room.set();
}

}  // namespace detail

AnswerLease::~AnswerLease() { bytes_->remove(held_); }

void AnswerLease::built(std::uint64_t bytes) {
    // Counted before the slot goes: the next builder must see these bytes.
    held_ += bytes;
    bytes_->add(bytes);
    builder_.release();
}

void AnswerLease::released(std::uint64_t bytes) noexcept {
    bytes = std::min(bytes, held_);
    held_ -= bytes;
    bytes_->remove(bytes);
}

AnswerBudget::AnswerBudget(std::uint64_t bytes, int builders)
    : builders_(std::max(1, builders)), bytes_(std::make_shared<detail::AnswerBytes>(bytes)) {}

Task<std::shared_ptr<AnswerLease>> AnswerBudget::admit(Runtime& rt, Runtime::Clock::duration wait) {
    const auto until = Runtime::Clock::now() + wait;
    auto builder = co_await builders_.acquire_for(rt, wait);
    if (!builder) co_return nullptr;
    // The answer's own size is not known until it is built, and counts only
    // then: it starts while the others hold less than the bound.
    auto bytes = bytes_;
    if (!co_await bytes->room.wait_for(rt, until - Runtime::Clock::now())) co_return nullptr;
    co_return std::make_shared<AnswerLease>(std::move(builder), std::move(bytes));
}

int AnswerBudget::building() const { return static_cast<int>(builders_.in_use()); }

std::uint64_t AnswerBudget::held() const {
    std::lock_guard lock(bytes_->m);
    return bytes_->held;
}

}  // namespace pagelark::http
