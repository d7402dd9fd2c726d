#pragma once
// Waiting, written once: a FIFO semaphore of weighted units, and the waiter
// queue that it and Event (core/event.hpp) share. Light header: no Asio.
//
// The one rule of every awaiter in the tree: once its coroutine may be
// resumed by another thread (it is queued where a release, a timer or a pool
// job can find it), it touches nothing of itself. Whatever it still needs is
// copied to locals first, and what the resumer tells it goes into shared
// state that the coroutine reads after it is resumed. The resumed coroutine
// may already have run on and freed the awaiter.
#include <atomic>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/runtime.hpp"

namespace pagelark {

class Event;

namespace detail {

struct EventState;
struct Waiter;
class WaitQueue;

// A wait that a stop event ends when set; weak, so that it holds nothing.
struct Watch {
    std::weak_ptr<WaitQueue> queue;
    std::weak_ptr<Waiter> waiter;
};
using WatchList = std::list<Watch>;

// One suspended coroutine, shared by its queue and its awaiter, which keeps
// it to read the outcome once resumed.
struct Waiter {
    enum class State { Waiting, Granted, TimedOut };
    std::coroutine_handle<> handle;
    Runtime* rt = nullptr;
    std::size_t home = Runtime::kNoHome;
    std::int64_t units = 0;
    State state = State::Waiting;
    // For a total shared by owners (core/fair_share.hpp): the owner it waits
    // for, and what it asks of that owner's share.
    void* owner = nullptr;
    std::int64_t owner_units = 0;
    // Growth of what its owner already holds, served before first asks.
    bool grows = false;
    // Who goes on with the coroutine once it is woken: the posted resume, or
    // no one when the coroutine was destroyed first (its awaiter withdrew).
    enum class Wake : std::uint8_t { Pending, Resumed, Withdrawn };
    std::atomic<Wake> wake{Wake::Pending};
    // What may end the wait early, attached once it is queued and let go as
    // soon as it ends, whichever comes first (under `links`).
    std::mutex links;
    bool ended = false;
    Runtime::TimerPtr timer;
    std::shared_ptr<EventState> stop;
    // Its place among the stop event's watches (under that event's mutex).
    WatchList::iterator watch;
    bool watched = false;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// Resumes each waiter on the I/O thread it waited on. Called with no lock
// held: never inline, so a releaser in a destructor or under its own lock
// runs no one else's code.
void resume_waiters(std::vector<WaiterPtr>& woken);

// The queue and lock of one semaphore or event. Timers hold it shared, so it
// outlives the object that made it.
class WaitQueue {
public:
    virtual ~WaitQueue() = default;
    // Takes what a newcomer asking for `units` needs, when it may pass now
    // (mutex held).
    virtual bool take_locked(std::int64_t units) = 0;
    // Grants the queued waiters that may pass now (mutex held).
    virtual void grant_locked(std::vector<WaiterPtr>& woken) = 0;
    // The same as take_locked for a waiter that may name an owner; queues
    // with owners keep waiters of their own, out of `queue`.
    virtual bool admit_locked(const Waiter& w) { return take_locked(w.units); }
    virtual void join_locked(WaiterPtr w) { queue.push_back(std::move(w)); }
    virtual void leave_locked(const WaiterPtr& w) { std::erase(queue, w); }
    // Gives back what granting `w` took, when its coroutine went before it
    // could take it up (mutex held).
    virtual void ungrant_locked(const Waiter& w) { (void)w; }
    // A waiter that could never pass, as the bounds are now (mutex held):
    // refused rather than queued, so that it holds back no one behind it.
    virtual bool refuses_locked(const Waiter& w) const {
        (void)w;
        return false;
    }
    // A waiter's time ran out: it leaves the queue, and those behind it may
    // pass.
    static void time_out(const std::shared_ptr<WaitQueue>& q, const WaiterPtr& w);

    mutable std::mutex mutex;
    std::deque<WaiterPtr> queue;
};

// The state of an event that ends a wait early (nullptr for none).
std::shared_ptr<EventState> stop_state(const Event* stop);
bool stop_is_set(EventState& stop);
// Has `w` timed out of `q` once the event is set; false when it already is
// (nothing is watched then).
bool watch_stop(EventState& stop, const std::shared_ptr<WaitQueue>& q, const WaiterPtr& w);
// Takes `w` off the event's watches, when it is there.
void unwatch_stop(EventState& stop, Waiter& w);
// Lets go of the wait's timer and watch: its wait has ended. Called with no
// queue lock held; again, it does nothing.
void end_wait(Waiter& w);

// Suspends until granted or, with a limit, until the limit has passed or the
// stop event is set (a request's client has gone). await_resume() says
// whether it was granted.
class WaitAwaiter {
public:
    WaitAwaiter(std::shared_ptr<WaitQueue> q, Runtime& rt, std::int64_t units,
                std::optional<Runtime::Clock::duration> limit, const Event* stop = nullptr)
        : q_(std::move(q)), rt_(&rt), units_(units), limit_(limit), stop_(stop_state(stop)) {}
    WaitAwaiter(const WaitAwaiter&) = delete;
    WaitAwaiter& operator=(const WaitAwaiter&) = delete;
    // The awaiter goes with its coroutine's frame: when that frame is
    // destroyed while it waits, the waiter leaves the queue (or hands back a
    // grant it has not taken up), so that nothing resumes the freed frame.
    ~WaitAwaiter() { withdraw(); }
    bool await_ready();
    bool await_suspend(std::coroutine_handle<> h);
    bool granted() const noexcept { return granted_ || (w_ && w_->state == Waiter::State::Granted); }

protected:
    // Withdraws a waiter whose coroutine was not resumed; nothing once it was.
    void withdraw() noexcept;

    std::shared_ptr<WaitQueue> q_;
    Runtime* rt_;
    std::int64_t units_;
    std::optional<Runtime::Clock::duration> limit_;
    std::shared_ptr<EventState> stop_;
    bool granted_ = false;
    WaiterPtr w_;
    // Set by the awaiters of a total shared by owners.
    void* owner_ = nullptr;
    std::int64_t owner_units_ = 0;
    bool grows_ = false;
};

struct SemaphoreState;

}  // namespace detail

// Units of one semaphore held by one owner, given back when dropped (on any
// thread). Empty when the acquire was refused. One owner at a time.
class SemaphoreLease {
public:
    SemaphoreLease() = default;
    SemaphoreLease(std::shared_ptr<detail::SemaphoreState> s, std::int64_t units) : s_(std::move(s)), units_(units) {}
    SemaphoreLease(SemaphoreLease&& o) noexcept : s_(std::move(o.s_)), units_(std::exchange(o.units_, 0)) {}
    SemaphoreLease& operator=(SemaphoreLease&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
            units_ = std::exchange(o.units_, 0);
        }
        return *this;
    }
    ~SemaphoreLease() { release(); }

    // Granted (it may hold no units, having shrunk to none).
    explicit operator bool() const noexcept { return s_ != nullptr; }
    std::int64_t units() const noexcept { return units_; }
    // Takes `n` more at once, past the capacity if need be: for a holding
    // that has already grown (an answer written) and is only counted.
    void grow(std::int64_t n);
    // Gives back what is held beyond `n`.
    void shrink_to(std::int64_t n);
    // Adds another lease of the same semaphore to this one (or becomes it,
    // when this one is empty).
    void merge(SemaphoreLease&& other);
    // Gives everything back; the lease is empty after.
    void release() noexcept;

private:
    std::shared_ptr<detail::SemaphoreState> s_;
    std::int64_t units_ = 0;
};

// Units taken in arrival order: a newcomer does not pass a waiter, and a
// waiter for many units holds back those behind it until they are free.
class Semaphore {
public:
    explicit Semaphore(std::int64_t units);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    class Awaiter : public detail::WaitAwaiter {
    public:
        using WaitAwaiter::WaitAwaiter;
        SemaphoreLease await_resume();
    };

    // Units now, when no one waits and they are free; an empty lease otherwise.
    SemaphoreLease try_acquire(std::int64_t units = 1);
    // co_await sem.acquire(rt): a lease once the units are free; resumes on
    // the I/O thread it left. Empty only when more units are asked for than
    // the semaphore has (when it asks, or once set_capacity cuts below it).
    Awaiter acquire(Runtime& rt, std::int64_t units = 1);
    // The same, or an empty lease once `limit` has passed or `stop` is set
    // (at once when it already is); the waiter leaves the queue then.
    Awaiter acquire_for(Runtime& rt, Runtime::Clock::duration limit, std::int64_t units = 1,
                        const Event* stop = nullptr);

    // A new capacity (a setting read afresh); holders keep what they hold,
    // and a queued waiter for more units than that is refused (empty lease).
    void set_capacity(std::int64_t units);
    std::int64_t capacity() const;
    std::int64_t in_use() const;
    // Queued waiters (tests: none is left behind by a time-out).
    std::size_t waiting() const;

private:
    std::shared_ptr<detail::SemaphoreState> s_;
};

}  // namespace pagelark
