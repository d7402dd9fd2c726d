// The waiting primitives under a crowd, in the shape the database pool has
// when it is saturated: `waiters` coroutines on the I/O threads each take one
// of 16 permits with a 30 s limit and one shared stop event (the pool's
// closing event), hold it across one hop of their thread, give it back and
// ask again, for `seconds`. The same through a fair share of 8 owners (the
// body and answer budgets) and through a keyed share whose 256 keys come and
// go (the fetch and capture shares). Printed per case: grants a second, the
// stop event's watches left once every waiter has ended (where the build can
// tell), and the resident growth of the run, taken once the waiters ended
// (what ended waits still hold); each case has I/O threads of its own, so
// nothing one leaves behind counts in the next. 16 waiters (none queue) is
// the baseline of each shape.
//   build-bench/bench/waits_bench [seconds] [waiters...]
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/detached_work.hpp"
#include "bench_support.hpp"
#include "core/event.hpp"
#include "core/fair_share.hpp"
#include "core/keyed_semaphore.hpp"
#include "core/semaphore.hpp"

namespace {
// A bench's task that nobody awaits, through the one start as the server's.
[[maybe_unused]] void bench_spawn(pagelark::Runtime& rt, pagelark::Task<void> task) {
    rt.detached_work().start(pagelark::ServerJobKey::at_start_up().job("a bench's task"),
                             pagelark::OwnBound{"the bench's own count"}, std::move(task));
}
}  // namespace

namespace pagelark::bench {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kPermits = 16;
constexpr int kOwners = 8;
constexpr int kKeys = 256;
constexpr auto kLimit = 30s;

// Resumes on an I/O thread, after what is queued there: a holder's work.
struct Hop {
    Runtime& rt;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { rt.post([h] { h.resume(); }); }
    void await_resume() const noexcept {}
};

struct Crowd {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> grants{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<int> live{0};
};

enum class Shape { Pool, FairShare, Keyed };
const char* name_of(Shape s) {
    switch (s) {
        case Shape::Pool: return "pool";
        case Shape::FairShare: return "fair share";
        case Shape::Keyed: return "keyed";
    }
    return "?";
}

struct Gates {
    Semaphore permits{kPermits};
    FairShare fair{kPermits};
    std::vector<FairShare::Owner> owners;
    KeyedSemaphore<std::int64_t> keyed{kPermits, 2};
    Event closing;
    Gates() {
        for (int i = 0; i < kOwners; ++i) owners.push_back(fair.add_owner(kPermits / 2));
    }
};

template <class Lease>
Task<bool> hold_once(Runtime& rt, Lease lease, Crowd& c) {
    if (!lease) {
        c.refused.fetch_add(1, std::memory_order_relaxed);
        co_return false;
    }
    c.grants.fetch_add(1, std::memory_order_relaxed);
    co_await Hop{rt};
    co_return true;
}

Task<void> waiter(Runtime& rt, Gates& g, Shape shape, int id, Crowd& c) {
    std::int64_t round = 0;
    while (!c.stop.load(std::memory_order_relaxed)) {
        bool ok = false;
        switch (shape) {
            case Shape::Pool:
                ok = co_await hold_once(rt, co_await g.permits.acquire_for(rt, kLimit, 1, &g.closing), c);
                break;
            case Shape::FairShare:
                ok = co_await hold_once(
                    rt, co_await g.fair.acquire_for(rt, g.owners[id % kOwners], kLimit, 1, &g.closing), c);
                break;
            case Shape::Keyed: {
                const std::int64_t key = (id + round * 7919) % kKeys;
                ok = co_await hold_once(rt, co_await g.keyed.acquire_for(rt, key, kLimit, 1, &g.closing), c);
                break;
            }
        }
        if (!ok) break;
        ++round;
    }
    c.live.fetch_sub(1);
}

// Builds without Event::watching() print "-".
template <class E>
std::string watches_of(const E& e) {
    if constexpr (requires { e.watching(); })
        return std::to_string(e.watching());
    else
        return "-";
}

void run_case(Shape shape, int waiters, double seconds) {
    trim_heap();
    const long rss_before = proc_status_kb("VmRSS:");
    Gates g;
    Crowd c;
    http::IoRuntime rt(cores(), 1);
    c.live = waiters;
    const auto start = Steady::now();
    for (int i = 0; i < waiters; ++i) bench_spawn(rt, waiter(rt, g, shape, i, c));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto grants = c.grants.load();
    const double elapsed = seconds_since(start);
    c.stop = true;
    while (c.live.load() > 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the last hops and resumptions
    trim_heap();
    const long rss_after = proc_status_kb("VmRSS:");
    std::printf("%-10s waiters %5d  grants/s %10.0f  refused %llu  watches left %s  rss growth %+.1f MB\n",
                name_of(shape), waiters, static_cast<double>(grants) / elapsed,
                static_cast<unsigned long long>(c.refused.load()), watches_of(g.closing).c_str(),
                static_cast<double>(rss_after - rss_before) / 1024.0);
    std::fflush(stdout);
    rt.shutdown();
}

}  // namespace
}  // namespace pagelark::bench

int main(int argc, char** argv) {
    using namespace pagelark::bench;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    std::vector<int> crowds;
    for (int i = 2; i < argc; ++i) crowds.push_back(std::atoi(argv[i]));
    if (crowds.empty()) crowds = {16, 64, 256, 1024};
    for (auto shape : {Shape::Pool, Shape::FairShare, Shape::Keyed})
        for (int w : crowds) run_case(shape, w, seconds);
}
