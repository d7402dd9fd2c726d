// The shared writer on a runtime whose time the test moves: each write waits
// on a timer of 1 ms, so the test decides when a write ends and what it
// leaves; the back-off's pauses are the other timers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/coalescing_writer.hpp"
#include "support/manual_runtime.hpp"

namespace pagelark {
namespace {

using namespace std::chrono_literals;
using test::ManualRuntime;
using Writer = CoalescingWriter<std::string, int>;

struct Line {
    std::size_t left;
    std::chrono::milliseconds pause;
    std::string failure;
};

class CoalescingWriterTest : public ::testing::Test {
protected:
    // The next write's end: all written, a throw, or these keys left.
    struct Outcome {
        bool throws = false;
        std::vector<std::string> left;
    };

    Writer make() {
        return Writer(
            rt, ServerJobKey::at_start_up(), "a test's writer",
            [this](const Writer::Batch& rows) { return write(rows); },
            [this](const Writer::Left& left, std::chrono::milliseconds pause) {
                lines.push_back({left.rows.size(), pause, left.failure});
            });
    }

    Task<Writer::Left> write(const Writer::Batch& rows) {
        writes.emplace_back(rows.begin(), rows.end());
        co_await rt.sleep(1ms);
        Outcome next = outcomes.empty() ? Outcome{} : outcomes.front();
        if (!outcomes.empty()) outcomes.erase(outcomes.begin());
        if (next.throws) throw std::runtime_error("database gone");
        Writer::Left left{{}, next.left.empty() ? "" : "row held"};
        for (const auto& row : rows)
            if (std::count(next.left.begin(), next.left.end(), row.first)) left.rows.push_back(row);
        co_return left;
    }

    // Ends what the one pending timer waits for: a write or a pause.
    void fire(std::chrono::milliseconds expected) {
        ASSERT_EQ(rt.timers.size(), 1u) << "one job, waiting on one timer";
        EXPECT_EQ(rt.delays.back(), std::chrono::steady_clock::duration(expected));
        rt.fire_next();
    }

    ManualRuntime rt;
    std::vector<std::map<std::string, int>> writes;
    std::vector<Outcome> outcomes;
    std::vector<Line> lines;
};

TEST_F(CoalescingWriterTest, WorkAddedDuringAWriteWaitsForTheOneJobKeyedAndLatest) {
    Writer writer = make();
    EXPECT_TRUE(writer.settled());
    writer.add("a", 1);
    writer.add("b", 1);  // the first write already took "a"
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0], (std::map<std::string, int>{{"a", 1}}));
    writer.add("a", 2);
    writer.add("a", 3);
    EXPECT_EQ(writer.pending(), 2u);
    EXPECT_FALSE(writer.settled());

    fire(1ms);
    ASSERT_EQ(writes.size(), 2u) << "the same job goes on with what came meanwhile";
    EXPECT_EQ(writes[1], (std::map<std::string, int>{{"a", 3}, {"b", 1}}));
    fire(1ms);
    EXPECT_TRUE(writer.settled());
    EXPECT_EQ(writer.pending(), 0u);
    EXPECT_TRUE(rt.timers.empty());
    EXPECT_TRUE(lines.empty());

    // Settled, the next add starts the job again.
    writer.add("c", 1);
    ASSERT_EQ(writes.size(), 3u);
    fire(1ms);
    EXPECT_TRUE(writer.settled());
}

// What a write leaves, or all it took when it throws, is said and goes back,
// except where a newer entry of its key came meanwhile; the pause doubles
// from 0.2 s after each failure up to 30 s and starts again after a write.
TEST_F(CoalescingWriterTest, WhatFailedGoesBackUnlessNewerCameAndIsWrittenAfterAGrowingPause) {
    Writer writer = make();
    outcomes = {{true, {}}, {false, {"b"}}};
    writer.add("a", 1);
    writer.add("b", 1);
    writer.add("a", 5);  // newer than the "a" being written
    fire(1ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].left, 1u);
    EXPECT_EQ(lines[0].pause, 200ms);
    EXPECT_EQ(lines[0].failure, "database gone");
    EXPECT_EQ(writer.pending(), 2u);

    fire(200ms);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1], (std::map<std::string, int>{{"a", 5}, {"b", 1}})) << "the newer \"a\" kept";
    fire(1ms);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].left, 1u);
    EXPECT_EQ(lines[1].pause, 400ms);
    EXPECT_EQ(lines[1].failure, "row held");

    fire(400ms);
    EXPECT_EQ(writes.back(), (std::map<std::string, int>{{"b", 1}}));
    fire(1ms);
    EXPECT_TRUE(writer.settled());

    // A long failure: the pause stops growing at 30 s; once a write went
    // through, the same job's next failure pauses 0.2 s again.
    outcomes.assign(10, {true, {}});
    writer.add("c", 1);
    const std::vector<std::chrono::milliseconds> pauses{200ms,   400ms,   800ms,   1600ms, 3200ms,
                                                        6400ms, 12800ms, 25600ms, 30s,    30s};
    for (auto pause : pauses) {
        fire(1ms);
        fire(pause);
    }
    writer.add("d", 1);  // while "c" is written at last
    fire(1ms);
    EXPECT_EQ(writes.back(), (std::map<std::string, int>{{"d", 1}}));
    outcomes = {{true, {}}};
    fire(1ms);
    EXPECT_EQ(lines.back().pause, 200ms);
    fire(200ms);
    fire(1ms);
    EXPECT_TRUE(writer.settled());
    EXPECT_EQ(writes.back(), (std::map<std::string, int>{{"d", 1}}));
}

}  // namespace
}  // namespace pagelark
