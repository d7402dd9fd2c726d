/*
 * Lets coroutines wait for weighted units in arrival order, with an optional time limit or stop
 * event. An awaiter first asks for admission in await_ready, asks again in await_suspend, and only
 * then queues a shared Waiter. A release, a time-out or a withdrawal changes the waiter's state
 * under the queue mutex and gathers whoever may now pass in a local vector. Once that mutex is
 * released, resume_waiters posts them to their I/O threads. The waiter's wake flag then settles
 * whether the posted resume or the awaiter's destructor has the coroutine.
 */
#include "core/semaphore.hpp"

#include <algorithm>

namespace pagelark {

namespace detail {

void resume_waiters(std::vector<WaiterPtr>& woken) {
    for (auto& w : woken) {
        w->rt->post_to(w->home, [w] {
            // On the thread that armed the timer: cancelled there directly.
            end_wait(*w);
            auto pending = Waiter::Wake::Pending;
            // Only the side that moves the flag off Pending may act on the coroutine. If
            // withdraw() got there first, the exchange fails and the handle, whose frame is being
            // destroyed, is left alone.
            if (w->wake.compare_exchange_strong(pending, Waiter::Wake::Resumed, std::memory_order_acq_rel))
                w->handle.resume();
        });
    }
    woken.clear();
}

// The links are moved out under the lock and ended after it, so cancel() and unwatch_stop() run
// without `links` held. A second call finds both pointers null.
void end_wait(Waiter& w) {
    Runtime::TimerPtr timer;
    std::shared_ptr<EventState> stop;
    {
        std::lock_guard lock(w.links);
        w.ended = true;
        timer = std::move(w.timer);
        stop = std::move(w.stop);
    }
    if (timer) timer->cancel();
    if (stop) unwatch_stop(*stop, w);
}

namespace {

// Keeps what may end a queued wait early, unless it has ended already: then
// they are let go here.
void attach(Waiter& w, Runtime::TimerPtr timer, std::shared_ptr<EventState> stop) {
    {
        std::lock_guard lock(w.links);
        if (!w.ended) {
            w.timer = std::move(timer);
            w.stop = std::move(stop);
            return;
        }
    }
    if (timer) timer->cancel();
    if (stop) unwatch_stop(*stop, w);
}

}  // namespace

// The state check makes the first outcome final: a grant, a time-out or a withdrawal that got the
// mutex earlier leaves nothing to do here. Granting follows because the leaver may have been the
// obstacle: with 3 units free, a front waiter for 5 blocks one for 2, which passes once the front
// is gone.
void WaitQueue::time_out(const std::shared_ptr<WaitQueue>& q, const WaiterPtr& w) {
    std::vector<WaiterPtr> woken;
    {
        std::lock_guard lock(q->mutex);
        if (w->state != Waiter::State::Waiting) return;
        w->state = Waiter::State::TimedOut;
        q->leave_locked(w);
        woken.push_back(w);
        q->grant_locked(woken);
    }
    resume_waiters(woken);
}

bool WaitAwaiter::await_ready() {
    if (stop_ && stop_is_set(*stop_)) return true;
    Waiter probe;
    probe.units = units_;
    probe.owner = owner_;
    probe.owner_units = owner_units_;
    probe.grows = grows_;
    std::lock_guard lock(q_->mutex);
    // True here means ready, not granted: `granted_` stays false, so the coroutine goes on without
    // suspending and gets an empty result.
    if (q_->refuses_locked(probe)) return true;
    granted_ = q_->admit_locked(probe);
    return granted_ || (limit_ && *limit_ <= Runtime::Clock::duration::zero());
}

bool WaitAwaiter::await_suspend(std::coroutine_handle<> h) {
    // Locals only once `w` is queued: a release on another thread may resume
    // the coroutine, which may end this awaiter before this call returns.
    auto q = q_;
    Runtime& rt = *rt_;
    const auto limit = limit_;
    auto stop = stop_;
    auto w = std::make_shared<Waiter>();
    w->handle = h;
    w->rt = &rt;
    w->home = rt.home();
    w->units = units_;
    w->owner = owner_;
    w->owner_units = owner_units_;
    w->grows = grows_;
    w_ = w;
    {
        std::lock_guard lock(q->mutex);
        // Asked again because the mutex was free since await_ready, and a release in between would
        // have found no waiter to grant.
        const bool refused = q->refuses_locked(*w);
        if (refused || q->admit_locked(*w)) {
            w->state = refused ? Waiter::State::TimedOut : Waiter::State::Granted;
            // No resume will be posted for this waiter, so it is marked as already resumed;
            // withdraw() then leaves its units to the lease. Returning false continues the
            // coroutine at once.
            w->wake.store(Waiter::Wake::Resumed, std::memory_order_relaxed);
            return false;
        }
        q->join_locked(w);
    }
    // Weak: the timer keeps neither the queue nor the waiter alive.
    Runtime::TimerPtr timer;
    if (limit) {
        timer = rt.post_after(*limit, [wq = std::weak_ptr<WaitQueue>(q), ww = std::weak_ptr<Waiter>(w)] {
            auto q = wq.lock();
            auto w = ww.lock();
            if (q && w) WaitQueue::time_out(q, w);
        });
    }
    // From join_locked on, the wait may already be over. attach() then drops the links instead of
    // storing them, and time_out() does nothing unless the waiter is still Waiting.
    const bool stopped = stop && !watch_stop(*stop, q, w);
    attach(*w, std::move(timer), stopped ? nullptr : std::move(stop));
    if (stopped) WaitQueue::time_out(q, w);
    return true;
}

void WaitAwaiter::withdraw() noexcept {
    if (!w_ || w_->wake.load(std::memory_order_acquire) == Waiter::Wake::Resumed) return;
    auto w = std::move(w_);
    std::vector<WaiterPtr> woken;
    bool ended = false;  // here: no one else has it to end
    {
        std::lock_guard lock(q_->mutex);
        auto pending = Waiter::Wake::Pending;
        if (!w->wake.compare_exchange_strong(pending, Waiter::Wake::Withdrawn, std::memory_order_acq_rel)) return;
        if (w->state == Waiter::State::Waiting) {
            w->state = Waiter::State::TimedOut;
            q_->leave_locked(w);
            ended = true;
        } else if (w->state == Waiter::State::Granted) {
            // Granted, but the posted resume has not run: no lease exists yet to return these
            // units, so they go back here.
            q_->ungrant_locked(*w);
        }
        // Those behind it, or what it gave back, may let others pass.
        q_->grant_locked(woken);
    }
    // A waiter already granted or timed out has a resume posted, and that calls end_wait itself.
    if (ended) end_wait(*w);
    resume_waiters(woken);
}

struct SemaphoreState final : WaitQueue {
    explicit SemaphoreState(std::int64_t units) : capacity(units), available(units) {}
    std::int64_t capacity;
    std::int64_t available;  // below zero after a forced grow or a smaller capacity

    // A request for zero or fewer units passes even behind a queue, so queued waiters always ask
    // for at least one.
    bool take_locked(std::int64_t units) override {
        if (units <= 0) return true;
        if (!queue.empty() || available < units) return false;
        available -= units;
        return true;
    }
    void grant_locked(std::vector<WaiterPtr>& woken) override {
        // Stops at the first waiter that does not fit. With 3 free and waiters for 2, 2 and 1, the
        // first passes and leaves 1; the second blocks, and the third stays behind it although it
        // would fit.
        while (!queue.empty() && queue.front()->units <= available) {
            auto w = std::move(queue.front());
            queue.pop_front();
            available -= w->units;
            w->state = Waiter::State::Granted;
            woken.push_back(std::move(w));
        }
    }
    void ungrant_locked(const Waiter& w) override { available += std::max<std::int64_t>(w.units, 0); }
    // More than there is never comes.
    bool refuses_locked(const Waiter& w) const override { return w.units > 0 && w.units > capacity; }
    void give(std::int64_t units) {
        std::vector<WaiterPtr> woken;
        {
            std::lock_guard lock(mutex);
            available += units;
            grant_locked(woken);
        }
        resume_waiters(woken);
    }
};

}  // namespace detail

using detail::SemaphoreState;

// Takes the units without asking or queueing: with 2 available, growing by 5 leaves -3, and
// newcomers asking for units wait until enough comes back.
void SemaphoreLease::grow(std::int64_t n) {
    if (!s_ || n <= 0) return;
    std::lock_guard lock(s_->mutex);
    s_->available -= n;
    units_ += n;
}

// A negative `n` counts as zero. The lease keeps its semaphore even at zero units, so it still
// tests as granted.
void SemaphoreLease::shrink_to(std::int64_t n) {
    if (!s_ || units_ <= n) return;
    s_->give(units_ - std::max<std::int64_t>(n, 0));
    units_ = std::max<std::int64_t>(n, 0);
}

void SemaphoreLease::merge(SemaphoreLease&& other) {
    if (!other.s_) return;
    if (!s_) {
        *this = std::move(other);
        return;
    }
    // The units only change holder, so `available` stays as it is; both leases must belong to the
    // same semaphore.
    units_ += std::exchange(other.units_, 0);
    other.s_.reset();
}

void SemaphoreLease::release() noexcept {
    if (!s_) return;
    // Moving the pointer out first empties the lease, so a repeated release returns early, and the
    // local keeps the state alive through give().
    auto s = std::move(s_);
    if (units_ > 0) s->give(std::exchange(units_, 0));
}

SemaphoreLease Semaphore::Awaiter::await_resume() {
    if (!granted()) return {};
    return SemaphoreLease(std::static_pointer_cast<SemaphoreState>(q_), std::max<std::int64_t>(units_, 0));
}

Semaphore::Semaphore(std::int64_t units) : s_(std::make_shared<SemaphoreState>(units)) {}

SemaphoreLease Semaphore::try_acquire(std::int64_t units) {
    std::lock_guard lock(s_->mutex);
    if (!s_->take_locked(units)) return {};
    return SemaphoreLease(s_, std::max<std::int64_t>(units, 0));
}

Semaphore::Awaiter Semaphore::acquire(Runtime& rt, std::int64_t units) {
    return Awaiter(s_, rt, units, std::nullopt);
}

Semaphore::Awaiter Semaphore::acquire_for(Runtime& rt, Runtime::Clock::duration limit, std::int64_t units,
                                          const Event* stop) {
    return Awaiter(s_, rt, units, limit, stop);
}

void Semaphore::set_capacity(std::int64_t units) {
    std::vector<detail::WaiterPtr> woken;
    {
        std::lock_guard lock(s_->mutex);
        // Shifts what is free by the change, so the units in use stay the same: capacity 10 with 3
        // available, cut to 5, gives -2 available and still 7 in use.
        s_->available += units - s_->capacity;
        s_->capacity = units;
        // A waiter for more than there now is would never pass, and would
        // hold back everyone behind it: refused, as a newcomer would be.
        std::erase_if(s_->queue, [&](const detail::WaiterPtr& w) {
            if (!s_->refuses_locked(*w)) return false;
            w->state = detail::Waiter::State::TimedOut;
            woken.push_back(w);
            return true;
        });
        s_->grant_locked(woken);
    }
    detail::resume_waiters(woken);
}

std::int64_t Semaphore::capacity() const {
    std::lock_guard lock(s_->mutex);
    return s_->capacity;
}

// Exceeds the capacity while `available` is negative, after a forced grow or a cut.
std::int64_t Semaphore::in_use() const {
    std::lock_guard lock(s_->mutex);
    return s_->capacity - s_->available;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(s_->mutex);
    return s_->queue.size();
}

}  // namespace pagelark
