#include "http/connection_bound.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pagelark::http {
namespace {

using Stage = ConnectionBound::Stage;
using Cause = ConnectionBound::Cause;
using Ticket = ConnectionBound::Ticket;

Ticket admitted(ConnectionBound& b, const std::string& address) {
    auto a = b.admit(address);
    EXPECT_TRUE(a.ticket) << address;
    EXPECT_FALSE(a.shed) << address;
    return a.ticket.value_or(Ticket{});
}

TEST(ConnectionBound, AFullTotalShedsOfTheAddressThatHoldsMost) {
    ConnectionBound b({.total = 6, .per_address = 4});
    // A: one served, then one reading its body, then one whose head is
    // arriving; B: one whose head is arriving and one served; C: one.
    auto a_served = admitted(b, "A");
    auto a_body = admitted(b, "A");
    auto a_head = admitted(b, "A");
    auto b_head = admitted(b, "B");
    auto b_served = admitted(b, "B");
    admitted(b, "C");
    a_served.set_stage(Stage::served);
    a_body.set_stage(Stage::body);
    b_served.set_stage(Stage::served);

    struct Step {
        const char* newcomer;
        const Ticket* shed;
        Stage was;
        const char* why;
    };
    // Each newcomer keeps the total full, so each sheds one.
    const Step steps[] = {
        {"D", &a_head, Stage::head, "A holds most; a head before a body, never the served one"},
        {"E", &a_body, Stage::body, "A and B hold two each: the first by name"},
        {"F", &b_head, Stage::head, "B holds most"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        auto got = b.admit(s.newcomer);
        ASSERT_TRUE(got.ticket);
        got.ticket->set_stage(Stage::served);
        EXPECT_EQ(got.cause, Cause::total);
        ASSERT_TRUE(got.shed);
        EXPECT_EQ(got.shed->id, s.shed->id());
        EXPECT_EQ(got.shed->stage, s.was);
        EXPECT_EQ(b.open(), 6u);
    }
    EXPECT_EQ(b.open_of("A"), 1u);
    EXPECT_EQ(b.open_of("B"), 1u);
    EXPECT_FALSE(a_head.set_stage(Stage::served)) << "a shed connection stays shed";
    b.remove(a_head);  // its close, later: nothing changes
    EXPECT_EQ(b.open(), 6u);
}

TEST(ConnectionBound, AnAddressGivesWayIdleFirstAndABodyKeepingItsPaceLast) {
    // Users behind one address: what each connection does decides which
    // goes for a newcomer, whatever the order the connections came in.
    using namespace std::chrono_literals;
    const auto now = ConnectionBound::Clock::now();
    struct Conn {
        const char* name;
        Stage stage;
        ConnectionBound::Clock::duration mark;  // from now
    };
    const Conn conns[] = {
        {"a body keeping its pace", Stage::body, 2s},
        {"served", Stage::served, 0s},
        {"a body far behind its pace", Stage::body, -20s},
        {"a head begun long ago", Stage::head, -5s},
        {"a head just begun", Stage::head, -1s},
        {"idle a moment", Stage::idle, -1s},
        {"idle longest", Stage::idle, -30s},
        {"a close unanswered", Stage::closing, -2s},
        {"a body a little behind", Stage::body, -3s},
    };
    const char* order[] = {"a close unanswered",  "idle longest",           "idle a moment",
                           "a head begun long ago", "a head just begun",    "a body far behind its pace",
                           "a body a little behind", "a body keeping its pace"};
    ConnectionBound b({.total = 100, .per_address = std::size(conns)});
    std::map<std::uint64_t, std::string> names;
    std::vector<Ticket> held;
    for (const auto& c : conns) {
        held.push_back(admitted(b, "A"));
        held.back().set_stage(c.stage, now + c.mark);
        names[held.back().id()] = c.name;
    }
    for (const char* expected : order) {
        auto got = b.admit("A");
        ASSERT_TRUE(got.ticket) << expected;
        got.ticket->set_stage(Stage::served);
        held.push_back(*got.ticket);
        ASSERT_TRUE(got.shed) << expected;
        EXPECT_EQ(got.cause, Cause::address);
        EXPECT_EQ(names[got.shed->id], expected);
    }
    // Only served ones are left: the next is refused.
    EXPECT_FALSE(b.admit("A").ticket);
}

TEST(ConnectionBound, AProxysConnectionsCountForTheClientsTheyCarry) {
    ConnectionBound b({.total = 100, .per_address = 2});
    // Many more than an address may hold come from the proxy.
    std::vector<Ticket> proxied;
    for (int i = 0; i < 6; ++i) {
        auto got = b.admit("127.0.0.1", true);
        ASSERT_TRUE(got.ticket);
        EXPECT_FALSE(got.shed);
        proxied.push_back(*got.ticket);
    }
    // Their heads name their clients: one crowd behind the proxy is held to
    // its own address's bound, its idle one giving way; the other client
    // keeps its connection.
    for (auto& t : proxied) t.set_stage(Stage::served);
    EXPECT_FALSE(b.move_to(proxied[0], "203.0.113.7"));
    EXPECT_FALSE(b.move_to(proxied[1], "198.51.100.1"));
    EXPECT_FALSE(b.move_to(proxied[2], "198.51.100.1"));
    proxied[1].set_stage(Stage::idle);
    auto shed = b.move_to(proxied[3], "198.51.100.1");
    ASSERT_TRUE(shed);
    EXPECT_EQ(shed->id, proxied[1].id());
    EXPECT_EQ(shed->address, "198.51.100.1");
    EXPECT_EQ(b.open_of("198.51.100.1"), 2u);
    EXPECT_EQ(b.open_of("203.0.113.7"), 1u);
    // Served ones are never shed: the address goes past its bound instead.
    EXPECT_FALSE(b.move_to(proxied[4], "198.51.100.1"));
    EXPECT_EQ(b.open_of("198.51.100.1"), 3u);
    // A keep-alive connection of the proxy moves with each request's client.
    EXPECT_FALSE(b.move_to(proxied[0], "192.0.2.4"));
    EXPECT_EQ(b.open_of("203.0.113.7"), 0u);
    EXPECT_EQ(b.open_of("192.0.2.4"), 1u);
    EXPECT_EQ(b.open(), 5u);
    for (auto& t : proxied) b.remove(t);
    EXPECT_EQ(b.open(), 0u);
}

TEST(ConnectionBound, ADescriptorBesidesTheSocketCountsAgainstTheTotal) {
    ConnectionBound b({.total = 3, .per_address = 3});
    auto spooling = admitted(b, "A");
    auto waiting = admitted(b, "B");
    spooling.set_stage(Stage::served);
    spooling.add_descriptor(1);
    auto got = b.admit("C");
    ASSERT_TRUE(got.ticket);
    ASSERT_TRUE(got.shed);
    EXPECT_EQ(got.shed->id, waiting.id());
    spooling.add_descriptor(-1);
    EXPECT_TRUE(admitted(b, "D").id());
}

TEST(ConnectionBound, OnlyServedConnectionsLeftTheNewcomerIsRefused) {
    ConnectionBound b({.total = 3, .per_address = 3});
    std::vector<Ticket> served;
    for (const char* address : {"A", "A", "B"}) {
        served.push_back(admitted(b, address));
        served.back().set_stage(Stage::served);
    }
    auto refused = b.admit("C");
    EXPECT_FALSE(refused.ticket);
    EXPECT_FALSE(refused.shed);
    EXPECT_EQ(refused.cause, Cause::total);
    EXPECT_EQ(b.open_of("C"), 0u);
    EXPECT_FALSE(b.shed_one());
    // One that goes back to waiting for a request can be shed again.
    served[2].set_stage(Stage::head);
    auto got = b.admit("C");
    ASSERT_TRUE(got.shed);
    EXPECT_EQ(got.shed->id, served[2].id());
    EXPECT_EQ(got.shed->address, "B");
    EXPECT_EQ(got.shed->address_open, 1u);
    EXPECT_EQ(b.open_of("B"), 0u);
    // One closes: the next newcomer gets in without a shed.
    b.remove(served[0]);
    EXPECT_TRUE(admitted(b, "D").id());
}

TEST(ConnectionBound, AnAddressAtItsBoundShedsItsOwn) {
    ConnectionBound b({.total = 100, .per_address = 2});
    auto a1 = admitted(b, "A");
    auto a2 = admitted(b, "A");
    // B holds as much, but the bound reached is A's own.
    for (int i = 0; i < 2; ++i) admitted(b, "B");
    a1.set_stage(Stage::served);
    auto got = b.admit("A");
    ASSERT_TRUE(got.ticket);
    ASSERT_TRUE(got.shed);
    EXPECT_EQ(got.shed->id, a2.id());
    EXPECT_EQ(got.cause, Cause::address);
    EXPECT_EQ(b.open_of("A"), 2u);
    EXPECT_EQ(b.open_of("B"), 2u);

    // With both of A's served, A's next one is refused; the total has room.
    got.ticket->set_stage(Stage::served);
    auto refused = b.admit("A");
    EXPECT_FALSE(refused.ticket);
    EXPECT_EQ(refused.cause, Cause::address);
    EXPECT_TRUE(admitted(b, "C").id());
}

TEST(ConnectionBound, ALargeCrowdIsShedInTurnAcrossItsAddresses) {
    // 60 addresses open 50 connections each, in turn; past the total every
    // newcomer sheds one of the address that holds most, so the total stays
    // at its bound and no address holds much more than another.
    ConnectionBound b({.total = 1500, .per_address = 256});
    std::vector<Ticket> kept;
    for (int i = 0; i < 3000; ++i) {
        auto got = b.admit("10.0.0." + std::to_string(i % 60));
        ASSERT_TRUE(got.ticket);
        if (i < 1500) EXPECT_FALSE(got.shed);
        kept.push_back(*got.ticket);
    }
    EXPECT_EQ(b.open(), 1500u);
    for (int i = 0; i < 60; ++i) {
        EXPECT_GE(b.open_of("10.0.0." + std::to_string(i)), 24u);
        EXPECT_LE(b.open_of("10.0.0." + std::to_string(i)), 26u);
    }
    // Out of descriptors below the bound: the address that holds most gives one up.
    auto shed = b.shed_one();
    ASSERT_TRUE(shed);
    EXPECT_EQ(shed->address_open, 26u);
    EXPECT_EQ(b.open(), 1499u);
}

TEST(ConnectionBound, AConnectionServedIsNeverShedWhateverTheThreads) {
    // Connections change what they do on threads of their own, without the
    // lock that newcomers take; a shed takes only one that waits or reads
    // its body, and one that was shed stays so.
    ConnectionBound b({.total = 400, .per_address = 400});
    std::mutex lock;
    std::atomic<bool> stop{false};
    std::atomic<int> shed_while_served{0}, shed_seen{0};
    std::vector<std::thread> conns;
    for (int t = 0; t < 4; ++t) {
        std::vector<Ticket> mine;
        {
            std::lock_guard g(lock);
            for (int i = 0; i < 100; ++i) mine.push_back(*b.admit("10.0.0." + std::to_string(i % 7)).ticket);
        }
        conns.emplace_back([&, mine]() mutable {
            while (!stop) {
                for (auto& c : mine) {
                    if (!c.set_stage(Stage::served)) {
                        ++shed_seen;
                        continue;
                    }
                    // Served until this next change: no shed can have come between.
                    if (!c.set_stage(Stage::head)) ++shed_while_served;
                }
            }
        });
    }
    std::vector<Ticket> newcomers;
    for (int i = 0; i < 2000; ++i) {
        std::lock_guard g(lock);
        auto got = b.admit("10.0.1." + std::to_string(i % 5));
        if (got.ticket) {
            got.ticket->set_stage(Stage::served);
            newcomers.push_back(*got.ticket);
        }
        if (i % 3 == 0 && !newcomers.empty()) {
            b.remove(newcomers.back());
            newcomers.pop_back();
        }
    }
    stop = true;
    for (auto& t : conns) t.join();
    EXPECT_EQ(shed_while_served.load(), 0);
    EXPECT_GT(shed_seen.load(), 0);
    EXPECT_LE(b.open(), 400u);
}

TEST(ConnectionBound, DefaultsComeFromTheFileLimit) {
    struct Case {
        std::uint64_t open_files, total_setting, address_setting;
        std::size_t total, per_address;
    };
    const Case cases[] = {
        {20000, 0, 0, 16000, 256},
        {2048, 0, 0, 1536, 256},
        {1024, 0, 0, 512, 128},
        {100, 0, 0, 50, 12},
        {1u << 20, 0, 0, 32768, 256},
        {20000, 500, 0, 500, 125},
        {20000, 0, 40, 16000, 40},
        {20000, 30, 40, 30, 30},
        {256, 1000, 0, 256, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.open_files) + " " + std::to_string(c.total_setting) + " " +
                     std::to_string(c.address_setting));
        auto got = connection_limits(c.open_files, c.total_setting, c.address_setting);
        EXPECT_EQ(got.total, c.total);
        EXPECT_EQ(got.per_address, c.per_address);
    }
}

}  // namespace
}  // namespace pagelark::http
