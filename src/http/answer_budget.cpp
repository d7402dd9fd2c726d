#include "http/answer_budget.hpp"

#include <algorithm>
#include <vector>

namespace pagelark::http {

namespace detail {

struct AnswerWaiter {
    std::coroutine_handle<> h;
    Runtime* rt = nullptr;
    bool settled = false;
    bool admitted = false;
};

struct AnswerBudgetState {
    AnswerBudgetState(std::uint64_t b, int n) : bytes(b), builders(n) {}
    std::mutex m;
    const std::uint64_t bytes;
    const int builders;
    int building = 0;
    std::uint64_t held = 0;
    std::deque<std::shared_ptr<AnswerWaiter>> queue;

    bool has_room() const { return building < builders && held < bytes; }

    // Admits waiters while there is room; called with `m` held, resumes them
    // after it is released.
    std::vector<std::shared_ptr<AnswerWaiter>> admit_waiters() {
        std::vector<std::shared_ptr<AnswerWaiter>> woken;
        while (!queue.empty() && has_room()) {
            auto w = std::move(queue.front());
            queue.pop_front();
            w->settled = true;
            w->admitted = true;
            ++building;
            woken.push_back(std::move(w));
        }
        return woken;
    }
};

void resume_all(std::vector<std::shared_ptr<AnswerWaiter>> woken) {
    for (auto& w : woken) {
        auto h = w->h;
        w->rt->post([h] { h.resume(); });
    }
}

}  // namespace detail

using detail::AnswerBudgetState;
using detail::AnswerWaiter;

AnswerLease::~AnswerLease() {
    std::vector<std::shared_ptr<AnswerWaiter>> woken;
    {
        std::lock_guard lock(s_->m);
        if (building_) --s_->building;
        s_->held -= std::min(s_->held, held_);
        woken = s_->admit_waiters();
    }
    detail::resume_all(std::move(woken));
}

void AnswerLease::built(std::uint64_t bytes) {
    std::vector<std::shared_ptr<AnswerWaiter>> woken;
    {
        std::lock_guard lock(s_->m);
        if (building_) {
            building_ = false;
            --s_->building;
        }
        held_ += bytes;
        s_->held += bytes;
        woken = s_->admit_waiters();
    }
    detail::resume_all(std::move(woken));
}

void AnswerLease::released(std::uint64_t bytes) noexcept {
    std::vector<std::shared_ptr<AnswerWaiter>> woken;
    {
        std::lock_guard lock(s_->m);
        bytes = std::min(bytes, held_);
        held_ -= bytes;
        s_->held -= std::min(s_->held, bytes);
        woken = s_->admit_waiters();
    }
    detail::resume_all(std::move(woken));
}

AnswerBudget::AnswerBudget(std::uint64_t bytes, int builders)
    : s_(std::make_shared<AnswerBudgetState>(bytes, std::max(1, builders))) {}

int AnswerBudget::building() const {
    std::lock_guard lock(s_->m);
    return s_->building;
}

std::uint64_t AnswerBudget::held() const {
    std::lock_guard lock(s_->m);
    return s_->held;
}

bool AnswerBudget::Awaiter::await_ready() {
    std::lock_guard lock(s->m);
    if (!s->queue.empty() || !s->has_room()) return false;
    ++s->building;
    admitted = true;
    return true;
}

bool AnswerBudget::Awaiter::await_suspend(std::coroutine_handle<> h) {
    std::lock_guard lock(s->m);
    if (s->queue.empty() && s->has_room()) {
        ++s->building;
        admitted = true;
        return false;
    }
    w = std::make_shared<AnswerWaiter>();
    w->h = h;
    w->rt = &rt;
    s->queue.push_back(w);
    rt.post_after(wait, [s = s, w = w] {
        {
            std::lock_guard lock(s->m);
            if (w->settled) return;
            w->settled = true;
            std::erase(s->queue, w);
        }
        w->h.resume();
    });
    return true;
}

std::shared_ptr<AnswerLease> AnswerBudget::Awaiter::await_resume() {
    if (w) admitted = w->admitted;
    if (!admitted) return nullptr;
    return std::make_shared<AnswerLease>(s);
}

}  // namespace pagelark::http
