// The total shared by owners: who is let in when units come free, the
// bounds that hold, and waits that end (limit, stop) or run on many threads.
#include "core/fair_share.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "http/io_runtime.hpp"
#include "support/spawn.hpp"

namespace pagelark {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    return done();
}

// Leases by id, and the ids of waits in the order they ended (a refusal as
// -id).
struct Book {
    std::mutex m;
    std::vector<int> order;
    std::map<int, FairShareLease> leases;
    void add(int id, FairShareLease lease) {
        std::lock_guard lock(m);
        order.push_back(lease ? id : -id);
        if (lease) leases[id] = std::move(lease);
    }
    std::size_t ended() {
        std::lock_guard lock(m);
        return order.size();
    }
    void drop(int id) {
        FairShareLease gone;
        std::lock_guard lock(m);
        gone = std::move(leases.at(id));
    }
};

Task<void> wait_for(Runtime& rt, FairShare& fs, const FairShare::Owner& owner, Book& book, int id, std::int64_t units,
                    std::optional<std::chrono::milliseconds> limit) {
    FairShareLease lease;
    if (limit)
        lease = co_await fs.acquire_for(rt, owner, *limit, units);
    else
        lease = co_await fs.acquire(rt, owner, units);
    book.add(id, std::move(lease));
}

struct Step {
    enum Kind { Hold, Wait, Drop, Pause, Ended } kind;
    int owner = 0;  // Hold, Wait
    int id = 0;     // Hold, Wait, Drop
    std::int64_t units = 1;
    std::optional<std::chrono::milliseconds> limit{};
};
Step hold(int owner, int id, std::int64_t units = 1) { return {Step::Hold, owner, id, units}; }
Step wait(int owner, int id, std::int64_t units = 1, std::optional<std::chrono::milliseconds> limit = {}) {
    return {Step::Wait, owner, id, units, limit};
}
Step drop(int id) { return {Step::Drop, 0, id}; }
Step pause(std::chrono::milliseconds d) { return {Step::Pause, 0, 0, 0, d}; }
// Until `n` waits have ended, however long the machine takes to run them.
Step ended(int n) { return {Step::Ended, 0, n}; }

// One I/O thread: waiters resume in the order they were let in.
TEST(FairShare, WhoIsLetIn) {
    struct Case {
        const char* name;
        std::int64_t total;
        std::vector<std::int64_t> shares;  // by owner
        std::int64_t room;                 // the newcomer's, at most
        std::vector<Step> steps;
        std::vector<int> order;  // of waits (ids of holds count 100 up)
        std::chrono::milliseconds age_bound = 2s;
    } cases[] = {
        {"between owners: the one that holds least, then the one that held least lately",
         4, {4, 4, 4}, 0,
         {hold(0, 100), hold(0, 101), hold(1, 102), hold(1, 103), wait(0, 1), wait(0, 2), wait(1, 3), wait(2, 4),
          drop(100), drop(102), pause(100ms), drop(101), drop(103)},
         {4, 1, 3, 2}},
        {"between owners that held nothing: the one that came first",
         1, {1, 1, 1}, 0,
         {hold(0, 100), wait(2, 1), wait(1, 2), drop(100), drop(1), drop(2)},
         {1, 2}},
        {"within an owner: first come",
         2, {2, 2}, 0,
         {hold(1, 100), hold(1, 101), wait(0, 1), wait(0, 2), wait(0, 3), drop(100), drop(1), drop(101)},
         {1, 2, 3}},
        {"weights: the next in turn, within its part, holds back a smaller one after it",
         12, {12, 12, 12}, 0,
         {hold(0, 100, 8), hold(0, 101, 2), wait(1, 1, 3), wait(2, 2, 1), drop(101), drop(1), drop(2), drop(100)},
         {1, 2}},
        {"weights: an owner that holds less passes a larger waiter of one that holds more",
         4, {4, 4}, 0,
         {hold(0, 100, 2), hold(0, 101, 2), wait(0, 1, 2), wait(1, 2, 1), drop(100), pause(20ms), drop(2), drop(101)},
         {2, 1}},
        {"a share smaller than the total: a full share does not hold back others",
         4, {2, 4, 4}, 0,
         {hold(0, 100), hold(0, 101), hold(1, 102), hold(2, 103), wait(0, 1), wait(2, 2), drop(102), drop(100)},
         {2, 1}},
        {"the newcomer's room of one unit: only an owner that holds none takes the last unit",
         3, {3, 3}, 1,
         {hold(0, 100), hold(0, 101), wait(0, 1), wait(1, 2), pause(20ms), drop(100), pause(20ms), drop(101)},
         {2, 1}},
        {"limits: a waiter that gives up lets the next in",
         1, {1, 1, 1}, 0,
         {hold(0, 100), wait(1, 1, 1, 50ms), wait(2, 2), ended(1), drop(100)},
         {-1, 2}},
        {"limits: more than the share or the total is refused at once",
         4, {2, 4}, 0,
         {wait(0, 1, 3), wait(1, 2, 5), wait(1, 3, 4)},
         {-1, -2, 3}},
        {"large waiters past their part never hold back a small one within it, and come in turn",
         8, {8, 8, 8, 8}, 0,
         {hold(0, 100, 6), wait(1, 1, 6), wait(2, 2, 6), wait(3, 3, 1), drop(100), drop(1), drop(3), drop(2)},
         {3, 1, 2}},
        {"one past its part that has waited the age bound goes first, and holds back a small one within it",
         8, {8, 8, 8}, 0,
         {hold(0, 100, 5), hold(1, 101, 1), wait(1, 1, 4), pause(150ms), wait(2, 2, 1), drop(100), drop(1), drop(2),
          drop(101)},
         {1, 2}, 100ms},
        {"of owners that hold alike, the one that held least lately comes first",
         2, {2, 2, 2}, 2,
         {hold(0, 100, 2), pause(300ms), drop(100), hold(2, 101, 2), wait(0, 1), wait(1, 2), drop(101), drop(2),
          drop(1)},
         {2, 1}},
        {"the room kept for a newcomer is not taken by one that held much lately",
         3, {3, 3, 3}, 3,
         {hold(0, 100, 3), pause(1000ms), drop(100), hold(1, 101), hold(1, 102), wait(0, 1), wait(2, 2), drop(2),
          drop(101), drop(1), drop(102)},
         {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::IoRuntime rt(1, 1);
        FairShare fs(c.total);
        fs.set_measures({c.room, c.age_bound});
        std::vector<FairShare::Owner> owners;
        for (auto s : c.shares) owners.push_back(fs.add_owner(s));
        Book book;
        for (const auto& s : c.steps) {
            switch (s.kind) {
            case Step::Hold: {
                auto a = fs.try_acquire(owners[s.owner], s.units);
                ASSERT_TRUE(a.lease) << "hold " << s.id;
                std::lock_guard lock(book.m);
                book.leases[s.id] = std::move(a.lease);
                break;
            }
            case Step::Wait: {
                const auto before = book.ended() + fs.waiting();
                test::spawn(rt, wait_for(rt, fs, owners[s.owner], book, s.id, s.units, s.limit));
                ASSERT_TRUE(eventually([&] { return book.ended() + fs.waiting() > before; })) << "wait " << s.id;
                break;
            }
            case Step::Drop: {
                const auto before = book.ended();
                book.drop(s.id);
                eventually([&] { return book.ended() > before; }, 50ms);
                break;
            }
            case Step::Pause:
                std::this_thread::sleep_for(*s.limit);
                break;
            case Step::Ended:
                ASSERT_TRUE(eventually([&] { return book.ended() >= static_cast<std::size_t>(s.id); }, 30s))
                    << "until " << s.id << " ended";
                break;
            }
        }
        ASSERT_TRUE(eventually([&] { return book.ended() == c.order.size(); }));
        {
            std::lock_guard lock(book.m);
            EXPECT_EQ(book.order, c.order);
            book.leases.clear();
        }
        EXPECT_EQ(fs.waiting(), 0u);
        EXPECT_EQ(fs.in_use(), 0);
        rt.shutdown();
    }
}

TEST(FairShare, TriesLeasesAndNewBounds) {
    FairShare fs(4);
    auto a = fs.add_owner(2);
    auto b = fs.add_owner(4);
    struct Case {
        const FairShare::Owner* owner;
        std::int64_t units;
        std::optional<std::int64_t> share_units;
        bool entered, share_full, total_full;
    } cases[] = {
        {&a, 1, {}, true, false, false},
        {&a, 2, {}, false, true, false},     // past its share
        {&a, 2, 1, true, false, false},      // charged one of its share for two
        {&b, 2, {}, false, false, true},     // one left in all
        {&a, 0, 0, true, false, false},      // nothing asked: a lease of nothing
    };
    std::vector<FairShareLease> held;
    for (const auto& c : cases) {
        auto t = fs.try_acquire(*c.owner, c.units, c.share_units);
        EXPECT_EQ(static_cast<bool>(t.lease), c.entered) << c.units;
        EXPECT_EQ(t.share_full, c.share_full) << c.units;
        EXPECT_EQ(t.total_full, c.total_full) << c.units;
        if (t.lease) held.push_back(std::move(t.lease));
    }
    EXPECT_EQ(fs.in_use(), 3);
    EXPECT_EQ(fs.held(a), 3);
    EXPECT_EQ(fs.share_held(a), 2);

    // A holding that has grown is counted past the bounds; merged, moved and
    // shrunk, it gives back what it no longer holds.
    held[0].set(6, 1);
    EXPECT_EQ(fs.in_use(), 8);
    held[0].merge(std::move(held[1]));
    EXPECT_FALSE(held[1]);
    EXPECT_EQ(held[0].units(), 8);
    EXPECT_EQ(held[0].share_units(), 2);
    FairShareLease moved = std::move(held[0]);
    EXPECT_FALSE(held[0]);
    moved.set(1, 0);
    EXPECT_EQ(fs.in_use(), 1);
    EXPECT_EQ(fs.share_held(a), 0);

    // New bounds, read afresh: holders keep theirs.
    auto four = fs.try_acquire(b, 3);
    ASSERT_TRUE(four.lease);
    fs.set_total(2);
    EXPECT_FALSE(fs.try_acquire(a).lease);
    fs.set_share(b, 1);
    four.lease.release();
    moved.release();
    EXPECT_TRUE(fs.try_acquire(b, 1).lease);
    EXPECT_TRUE(fs.try_acquire(b, 2).share_full);
    EXPECT_EQ(fs.in_use(), 0);
}

// A bound cut below what a queued waiter asks refuses it at once: it would
// never be let in, and at the head of its owner's line it would hold back
// the waiters behind it for ever.
TEST(FairShare, SmallerBoundsRefuseQueuedWaitersThatCanNoLongerFit) {
    struct Case {
        const char* name;
        std::function<void(FairShare&, const FairShare::Owner& waiting, std::int64_t to)> cut;
    };
    const Case cases[] = {
        {"total", [](FairShare& fs, const FairShare::Owner&, std::int64_t to) { fs.set_total(to); }},
        {"share", [](FairShare& fs, const FairShare::Owner& o, std::int64_t to) { fs.set_share(o, to); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::IoRuntime rt(1, 1);
        FairShare fs(4);
        auto a = fs.add_owner(4);
        auto b = fs.add_owner(4);
        Book book;
        auto full = fs.try_acquire(b, 4);
        ASSERT_TRUE(full.lease);
        // a's line: 3 units, then 1 behind it.
        test::spawn(rt, wait_for(rt, fs, a, book, 1, 3, 10000ms));
        ASSERT_TRUE(eventually([&] { return fs.waiting() == 1; }));
        test::spawn(rt, wait_for(rt, fs, a, book, 2, 1, 10000ms));
        ASSERT_TRUE(eventually([&] { return fs.waiting() == 2; }));
        c.cut(fs, a, 2);
        // Refused without a release, long before its limit.
        ASSERT_TRUE(eventually([&] { return book.ended() == 1; }));
        EXPECT_EQ(book.order, (std::vector<int>{-1}));
        EXPECT_EQ(fs.waiting(), 1u);
        full.lease.release();
        ASSERT_TRUE(eventually([&] { return book.ended() == 2; }));
        EXPECT_EQ(book.order, (std::vector<int>{-1, 2}));
        // A newcomer for more than the new bound is refused at once too.
        test::spawn(rt, wait_for(rt, fs, a, book, 3, 3, 10000ms));
        ASSERT_TRUE(eventually([&] { return book.ended() == 3; }));
        EXPECT_EQ(book.order.back(), -3);
        book.drop(2);
        EXPECT_EQ(fs.in_use(), 0);
        // A cut between the ask and its queueing: the bound is looked at
        // where the waiter queues, under the queue's lock.
        test::spawn(rt, [](Runtime& rt, FairShare& fs, const FairShare::Owner& a, const Case& c, Book& book) -> Task<void> {
            auto asking = fs.acquire_for(rt, a, 10s, 2);
            c.cut(fs, a, 1);
            FairShareLease lease = co_await asking;
            book.add(4, std::move(lease));
        }(rt, fs, a, c, book));
        ASSERT_TRUE(eventually([&] { return book.ended() == 4; }));
        EXPECT_EQ(book.order.back(), -4);
        EXPECT_EQ(fs.waiting(), 0u);
        rt.shutdown();
    }
}

// A stop event ends a wait at once and lets the next owner in; one already
// set keeps a wait from queueing at all.
// Many owners each asking for more than one, the newcomer's room as large
// as the parties' part:
// what comes free goes to the owner that holds least, and no unit is left
// idle while they wait but the room kept for an owner that comes (beside
// other parties a share of them, however quick the holders' leases).
TEST(FairShare, ThePoolIsUsedWhileOwnersWait) {
    struct Case {
        std::int64_t total;
        int owners;
        int each;
        std::int64_t in_use;
    } cases[] = {{10, 5, 4, 9}, {10, 20, 1, 10}, {70, 20, 8, 67}, {70, 50, 4, 69}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.owners) + " owners x " + std::to_string(c.each) + " at " +
                     std::to_string(c.total));
        http::IoRuntime rt(1, 1);
        FairShare fs(c.total);
        fs.set_measures({c.total});
        std::vector<FairShare::Owner> owners;
        for (int i = 0; i < c.owners; ++i) owners.push_back(fs.add_owner(c.total / 2));
        Book book;
        const auto asks = static_cast<std::size_t>(c.owners * c.each);
        for (int i = 0; i < c.owners * c.each; ++i) test::spawn(rt, wait_for(rt, fs, owners[i % c.owners], book, i + 1, 1, {}));
        ASSERT_TRUE(eventually([&] { return book.ended() + fs.waiting() == asks; }));
        // What the first holders give back goes to those that wait.
        {
            std::lock_guard lock(book.m);
            book.leases.clear();
        }
        eventually([&] { return fs.in_use() >= c.in_use; }, 500ms);
        EXPECT_EQ(fs.in_use(), c.in_use);
        // Each owner holds within one of every other.
        std::int64_t least = c.total, most = 0;
        for (const auto& o : owners) {
            least = std::min(least, fs.held(o));
            most = std::max(most, fs.held(o));
        }
        EXPECT_LE(most - least, 1);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(book.m);
            book.leases.clear();
            return book.order.size() == asks;
        }));
        EXPECT_EQ(fs.in_use(), 0);
        EXPECT_EQ(fs.waiting(), 0u);
        rt.shutdown();
    }
}

// The room kept for a party that comes, by how long the owner's
// leases last: one unknown yet keeps a share of the parties free, one whose
// leases were given back quickly only one unit, and once a lease it holds is
// old, the share of the parties again (statements that hang do not take
// it all).
TEST(FairShare, TheRoomKeptFollowsHowLongLeasesLast) {
    FairShare fs(10);
    fs.set_measures({10});
    auto lone = fs.add_owner(10);
    std::vector<FairShareLease> held;
    auto take_all = [&] {
        for (int i = 0; i < 10; ++i) {
            auto a = fs.try_acquire(lone);
            if (!a.lease) break;
            held.push_back(std::move(a.lease));
        }
        return fs.held(lone);
    };
    EXPECT_EQ(take_all(), 5) << "unknown yet";
    held.clear();
    EXPECT_EQ(take_all(), 9) << "given back at once";
    std::this_thread::sleep_for(600ms);
    held.pop_back();
    EXPECT_FALSE(fs.try_acquire(lone).lease) << "its leases held past half a second";
    held.clear();
    EXPECT_EQ(fs.in_use(), 0);
}

TEST(FairShare, StopEndsTheWait) {
    http::IoRuntime rt(2, 1);
    FairShare fs(1);
    auto a = fs.add_owner(1);
    auto b = fs.add_owner(1);
    auto c = fs.add_owner(1);
    Event gone;
    std::atomic<int> refused{0};
    auto held = fs.try_acquire(a);
    ASSERT_TRUE(held.lease);
    auto stopped = [&]() -> Task<void> {
        if (!co_await fs.acquire_for(rt, b, 10s, 1, &gone)) ++refused;
    };
    Book book;
    test::spawn(rt, stopped());
    ASSERT_TRUE(eventually([&] { return fs.waiting() == 1; }));
    test::spawn(rt, wait_for(rt, fs, c, book, 1, 1, 10s));
    ASSERT_TRUE(eventually([&] { return fs.waiting() == 2; }));
    gone.set();
    ASSERT_TRUE(eventually([&] { return refused.load() == 1; }));
    EXPECT_EQ(fs.waiting(), 1u);
    held.lease.release();
    ASSERT_TRUE(eventually([&] { return book.ended() == 1; }));
    book.drop(1);
    test::spawn(rt, stopped());  // set already: refused, though the unit is free
    ASSERT_TRUE(eventually([&] { return refused.load() == 2; }));
    EXPECT_EQ(fs.in_use(), 0);
    EXPECT_EQ(fs.waiting(), 0u);
    rt.shutdown();
}

// Coroutines of many owners on four I/O threads, some with limits that run
// out, leases given back on threads of their own: the bounds hold at every
// moment, every waiter ends, and nothing is left behind.
TEST(FairShare, ManyOwnersAcrossThreads) {
    http::IoRuntime rt(4, 1);
    constexpr std::int64_t kTotal = 5;
    constexpr std::int64_t kShare = 2;
    constexpr int kOwners = 8;
    constexpr int kWorkers = 24;
    constexpr int kRounds = 150;
    FairShare fs(kTotal);
    fs.set_measures({1});
    std::vector<FairShare::Owner> owners;
    for (int i = 0; i < kOwners; ++i) owners.push_back(fs.add_owner(kShare));
    std::atomic<int> holding{0};
    std::atomic<int> most{0};
    std::vector<std::atomic<int>> by_owner(kOwners);
    std::atomic<int> over_share{0};
    std::atomic<int> finished{0};
    std::mutex dm;
    std::vector<std::thread> droppers;
    // Named: the coroutines refer to its captures while they run.
    auto worker = [&](int w) -> Task<void> {
        const auto& owner = owners[static_cast<std::size_t>(w % kOwners)];
        auto& mine = by_owner[static_cast<std::size_t>(w % kOwners)];
        for (int i = 0; i < kRounds; ++i) {
            FairShareLease lease;
            if (i % 3 == 0)
                lease = co_await fs.acquire_for(rt, owner, std::chrono::microseconds(50 + 17 * (i % 11)));
            else
                lease = co_await fs.acquire(rt, owner);
            if (!lease) continue;
            const int now = ++holding;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            if (++mine > kShare) ++over_share;
            --mine;
            --holding;
            if ((i + w) % 40 == 0) {
                std::lock_guard lock(dm);
                droppers.emplace_back([l = std::move(lease)]() mutable { l.release(); });
            }
        }
        ++finished;
    };
    for (int w = 0; w < kWorkers; ++w) test::spawn(rt, worker(w));
    ASSERT_TRUE(eventually([&] { return finished.load() == kWorkers; }, 60s));
    {
        std::lock_guard lock(dm);
        for (auto& t : droppers) t.join();
    }
    EXPECT_LE(most.load(), kTotal);
    EXPECT_EQ(over_share.load(), 0);
    EXPECT_EQ(fs.in_use(), 0);
    EXPECT_EQ(fs.waiting(), 0u);
    rt.shutdown();
}

}  // namespace
}  // namespace pagelark
