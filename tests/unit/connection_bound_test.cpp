#include "http/connection_bound.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pagelark::http {
namespace {

using Stage = ConnectionBound::Stage;
using Cause = ConnectionBound::Cause;

ConnectionBound::Id admitted(ConnectionBound& b, const std::string& address) {
    auto a = b.admit(address);
    EXPECT_TRUE(a.id) << address;
    EXPECT_FALSE(a.shed) << address;
    return a.id.value_or(0);
}

TEST(ConnectionBound, AFullTotalShedsWhatHasDoneLeastOfTheAddressThatHoldsMost) {
    ConnectionBound b({.total = 6, .per_address = 4});
    // Address A: one served, one body arriving, one waiting; B: one waiting
    // and one served; C: one waiting. A holds most.
    const auto a_served = admitted(b, "A");
    const auto a_body = admitted(b, "A");
    const auto a_waiting = admitted(b, "A");
    const auto b_waiting = admitted(b, "B");
    const auto b_served = admitted(b, "B");
    admitted(b, "C");
    b.set_stage(a_served, Stage::served);
    b.set_stage(a_body, Stage::body);
    b.set_stage(b_served, Stage::served);

    struct Step {
        const char* newcomer;
        std::optional<ConnectionBound::Id> shed;  // none: refused
        const char* why;
    };
    // Each newcomer keeps the total full, so each sheds one. A's waiting
    // connection goes before its older one whose body is arriving; among
    // addresses that hold as much, the first by name.
    const std::vector<Step> steps = {
        {"D", a_waiting, "A holds most; its waiting connection before its body"},
        {"E", a_body, "A and B hold 2 each; A's body goes, its served one stays"},
        {"F", b_waiting, "A and B hold 2 each, only B has one to shed"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.why);
        auto got = b.admit(s.newcomer);
        ASSERT_TRUE(got.id);
        EXPECT_EQ(got.cause, Cause::total);
        ASSERT_TRUE(got.shed);
        EXPECT_EQ(got.shed->id, *s.shed);
        EXPECT_EQ(b.open(), 6u);
    }
    EXPECT_EQ(b.open_of("A"), 1u);
    EXPECT_EQ(b.open_of("B"), 1u);
    EXPECT_FALSE(b.set_stage(a_waiting, Stage::served)) << "a shed connection is gone";
    b.remove(a_waiting);  // its close, later: nothing changes
    EXPECT_EQ(b.open(), 6u);
}

TEST(ConnectionBound, TheOldestInAStageGoesFirstAndServedConnectionsNever) {
    ConnectionBound b({.total = 3, .per_address = 3});
    const auto first = admitted(b, "A");
    const auto second = admitted(b, "A");
    const auto third = admitted(b, "A");
    // The first became idle again after an answer: its stage began last.
    b.set_stage(first, Stage::served);
    b.set_stage(first, Stage::waiting);
    auto got = b.admit("B");
    ASSERT_TRUE(got.shed);
    EXPECT_EQ(got.shed->id, second);
    EXPECT_EQ(got.shed->address, "A");
    EXPECT_EQ(got.shed->address_open, 3u);
    EXPECT_EQ(got.shed->stage, Stage::waiting);

    // Only served connections left: the newcomer is refused.
    b.set_stage(first, Stage::served);
    b.set_stage(third, Stage::served);
    b.set_stage(*got.id, Stage::served);
    auto refused = b.admit("C");
    EXPECT_FALSE(refused.id);
    EXPECT_FALSE(refused.shed);
    EXPECT_EQ(refused.cause, Cause::total);
    EXPECT_EQ(b.open_of("C"), 0u);
    EXPECT_FALSE(b.shed_one());
    // One comes free: the next newcomer gets in.
    b.remove(third);
    EXPECT_TRUE(b.admit("C").id);
}

TEST(ConnectionBound, AnAddressAtItsBoundShedsItsOwn) {
    ConnectionBound b({.total = 100, .per_address = 2});
    const auto a1 = admitted(b, "A");
    const auto a2 = admitted(b, "A");
    // B holds more, but the bound reached is A's own.
    for (int i = 0; i < 2; ++i) admitted(b, "B");
    b.set_stage(a1, Stage::body);
    auto got = b.admit("A");
    ASSERT_TRUE(got.id);
    ASSERT_TRUE(got.shed);
    EXPECT_EQ(got.shed->id, a2);
    EXPECT_EQ(got.cause, Cause::address);
    EXPECT_EQ(b.open_of("A"), 2u);
    EXPECT_EQ(b.open_of("B"), 2u);

    // With both of A's served, A's next one is refused; the total has room.
    b.set_stage(a1, Stage::served);
    b.set_stage(*got.id, Stage::served);
    auto refused = b.admit("A");
    EXPECT_FALSE(refused.id);
    EXPECT_EQ(refused.cause, Cause::address);
    EXPECT_TRUE(b.admit("C").id);
}

TEST(ConnectionBound, ARequestCountsForTheAddressItCameFrom) {
    // A connection of the local proxy counts for the proxy while its head
    // arrives, then for the client the request names.
    ConnectionBound b({.total = 10, .per_address = 3});
    const auto c1 = admitted(b, "127.0.0.1");
    const auto c2 = admitted(b, "127.0.0.1");
    EXPECT_TRUE(b.set_stage(c1, Stage::served, "203.0.113.9"));
    EXPECT_TRUE(b.set_stage(c2, Stage::body, "203.0.113.9"));
    EXPECT_EQ(b.open_of("127.0.0.1"), 0u);
    EXPECT_EQ(b.open_of("203.0.113.9"), 2u);
    // Back to waiting for the proxy's next request.
    EXPECT_TRUE(b.set_stage(c1, Stage::waiting, "127.0.0.1"));
    EXPECT_EQ(b.open_of("127.0.0.1"), 1u);
    EXPECT_EQ(b.open_of("203.0.113.9"), 1u);
    for (int i = 0; i < 2; ++i) admitted(b, "127.0.0.1");
    auto got = b.admit("127.0.0.1");
    ASSERT_TRUE(got.shed);
    EXPECT_EQ(got.shed->id, c1);

    // Out of descriptors below the bound: the address that holds most gives one up.
    auto shed = b.shed_one();
    ASSERT_TRUE(shed);
    EXPECT_EQ(shed->address, "127.0.0.1");
    EXPECT_EQ(b.open(), 3u);
    b.remove(c2);
    b.remove(shed->id);
    EXPECT_EQ(b.open_of("203.0.113.9"), 0u);
    EXPECT_EQ(b.open(), 2u);
}

TEST(ConnectionBound, ALargeCrowdIsShedInTurnAcrossItsAddresses) {
    // 60 addresses open 50 connections each, in turn; past the total every
    // newcomer sheds one of the address that holds most, so the total stays
    // at its bound and no address holds much more than another.
    ConnectionBound b({.total = 1500, .per_address = 256});
    for (int i = 0; i < 3000; ++i) {
        auto got = b.admit("10.0.0." + std::to_string(i % 60));
        ASSERT_TRUE(got.id);
        if (i < 1500) EXPECT_FALSE(got.shed);
    }
    EXPECT_EQ(b.open(), 1500u);
    for (int i = 0; i < 60; ++i) {
        EXPECT_GE(b.open_of("10.0.0." + std::to_string(i)), 24u);
        EXPECT_LE(b.open_of("10.0.0." + std::to_string(i)), 26u);
    }
    // A newcomer of its own address sheds one of them, not another newcomer.
    auto fresh = b.admit("192.0.2.1");
    ASSERT_TRUE(fresh.shed);
    EXPECT_NE(fresh.shed->address, "192.0.2.1");
    EXPECT_EQ(fresh.shed->address_open, 26u);
    auto next = b.admit("192.0.2.2");
    ASSERT_TRUE(next.shed);
    EXPECT_NE(next.shed->address, "192.0.2.1");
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
