#include "core/sharded_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/keyed_hash.hpp"

namespace pagelark {
namespace {

// The key 00 01 .. 0f of the reference vectors.
HashKey reference_key() { return HashKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL}; }

std::string bytes_upto(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
    return s;
}

TEST(KeyedHash, SipHashReferenceVectors) {
    EXPECT_EQ(keyed_hash(reference_key(), ""), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(keyed_hash(reference_key(), bytes_upto(1)), 0x74f839c593dc67fdULL);
    EXPECT_EQ(keyed_hash(reference_key(), bytes_upto(15)), 0xa129ca6149be45e5ULL);
    // Another key, another hash: what a table's secret key is for.
    EXPECT_NE(keyed_hash(HashKey{1, 2}, "login:ip:192.0.2.1"), keyed_hash(HashKey{1, 3}, "login:ip:192.0.2.1"));
}

TEST(KeyedHash, LongKeysFoldToTheirHeadAndADigestOfTheWhole) {
    const std::string head(64, 'h');
    EXPECT_EQ(fold_long_key("short", 64), "short");
    EXPECT_EQ(fold_long_key(head, 64), head);
    const std::string a = fold_long_key(head + "a", 64), b = fold_long_key(head + "b", 64);
    EXPECT_EQ(a.size(), 96u);
    EXPECT_EQ(a.substr(0, 64), head);
    EXPECT_NE(a, b) << "long keys with one head stay apart";
    EXPECT_EQ(fold_long_key(std::string(4000, 'x') + "a", 64).size(), 96u);
    EXPECT_EQ(fold_long_key(head + "a", 64), a);
    // No key kept as it is (64 bytes at most) can be a folded one (96).
    EXPECT_NE(fold_long_key(a.substr(0, 64), 64), a);
}

using Map = ShardedMap<std::string, int>;

TEST(ShardedMap, AFloodOfFreshKeysHoldsTheBoundAtTheCostOfAnEmptyMap) {
    constexpr std::size_t kBound = 256;
    Map map(MapBound{.entries = kBound, .key_bytes = 64});
    // Work on an empty map: writes of keys it holds, none dropped.
    for (int i = 0; i < 100; ++i) map.with("k" + std::to_string(i % 10), [](int& v) { ++v; });
    EXPECT_EQ(map.visited(), 0u);

    // 10,000 fresh keys, every other one 4,000 bytes long.
    std::size_t past = 0;
    for (int i = 0; i < 10'000; ++i) {
        std::string key = (i % 2 ? std::string(4000, 'x') : std::string()) + "address " + std::to_string(i);
        const std::uint64_t before = map.visited();
        map.with(key, [](int& v) { v = 1; });
        // Each write looks at one entry at most: the one that makes room.
        EXPECT_LE(map.visited() - before, 1u) << i;
        past += map.size() == kBound;
    }
    EXPECT_EQ(map.size(), kBound);
    EXPECT_GT(past, 9000u) << "it fills to its bound and stays there";
    map.for_each([](const std::string& key, int) { EXPECT_LE(key.size(), 96u); });
    // A long key is found again through its folded form, and only it.
    const std::string last = std::string(4000, 'x') + "address 9999";
    EXPECT_EQ(map.get(last), 1);
    EXPECT_EQ(map.get(std::string(4000, 'x') + "address 9997x"), std::nullopt);
    EXPECT_TRUE(map.erase(last));
    EXPECT_EQ(map.get(last), std::nullopt);
}

TEST(ShardedMap, TheEntryWrittenLongestAgoMakesRoom) {
    Map map(MapBound{.entries = 3, .shards = 1});
    for (const char* k : {"a", "b", "c"}) map.insert(k, 1);
    map.with("a", [](int& v) { ++v; });  // written again: now the newest
    map.insert("d", 1);
    EXPECT_EQ(map.get("b"), std::nullopt);
    EXPECT_EQ(map.get("a"), 2);
    EXPECT_EQ(map.get("c"), 1) << "a read does not count as a write";
    map.insert("e", 1);
    EXPECT_EQ(map.get("c"), std::nullopt);
    EXPECT_EQ(map.size(), 3u);

    // In shards: a key written between every three fresh ones stays, as
    // no shard takes more than its part of four in between.
    Map sharded(MapBound{.entries = 64});
    for (int i = 0; i < 10'000; ++i) {
        if (i % 3 == 0) sharded.with("active", [](int& v) { ++v; });
        sharded.insert("fresh " + std::to_string(i), 1);
    }
    EXPECT_EQ(sharded.get("active"), 3334);
    EXPECT_EQ(sharded.size(), 64u);
}

TEST(ShardedMap, StaleEntriesGoFromTheOldestEndUpToTheFirstFresh) {
    Map map(MapBound{.shards = 1});
    for (int t = 1; t <= 5; ++t) map.insert("k" + std::to_string(t), t);
    map.insert("k2", 7);  // written again at 7: no longer among the old
    auto older_than = [](int t) { return [t](int v) { return v < t; }; };
    map.with("k6", [](int& v) { v = 8; }, older_than(5));
    // k1, k3 and k4 go (k2, written again, stands behind them); k5 stops the walk.
    EXPECT_EQ(map.get("k1"), std::nullopt);
    EXPECT_EQ(map.get("k3"), std::nullopt);
    EXPECT_EQ(map.get("k4"), std::nullopt);
    EXPECT_EQ(map.size(), 3u);
    EXPECT_EQ(map.visited(), 4u) << "three dropped and the one that stopped the walk";

    // The entry just written stays, stale or not.
    map.with("k9", [](int& v) { v = 0; }, older_than(100));
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.get("k9"), 0);
}

// A held entry (its value here: the end of its hold) never makes room; a
// new key finding only such entries is not added; an ended hold goes to the
// oldest end of the others, first to make room.
TEST(ShardedMap, HeldEntriesNeverMakeRoomUntilTheirHoldEnds) {
    Map map(MapBound{.entries = 3, .shards = 1});
    auto write = [&](const std::string& key, int until, double now) {
        return map.with_hold(key, now, [&](int& v) { v = until; }, [](int) { return false; },
                             [](int v) { return static_cast<double>(v); });
    };
    EXPECT_EQ(write("held-50", 50, 0), std::nullopt);
    EXPECT_EQ(write("free", 0, 1), std::nullopt);
    EXPECT_EQ(write("held-20", 20, 2), std::nullopt);
    EXPECT_EQ(write("new", 0, 3), std::nullopt);
    EXPECT_EQ(map.get("free"), std::nullopt) << "the one not held made room";
    EXPECT_EQ(write("held-30", 30, 4), std::nullopt);  // pushes out "new"
    EXPECT_EQ(write("refused", 0, 5), 20.0) << "all held: refused until the first hold ends";
    auto room = [&](const std::string& key, double now) {
        std::optional<double> at;
        map.use(key, now, at);
        return at;
    };
    EXPECT_EQ(room("refused", 5), 20.0);
    EXPECT_EQ(room("held-30", 5), std::nullopt) << "a key held needs no room";
    EXPECT_EQ(map.size(), 3u);

    // At 20 the first hold has ended: it makes room, the others stay.
    EXPECT_EQ(room("refused", 20), std::nullopt);
    EXPECT_EQ(write("refused", 0, 20), std::nullopt);
    EXPECT_EQ(map.get("held-20"), std::nullopt);
    std::vector<std::string> keys;
    map.for_each([&](const std::string& k, int) { keys.push_back(k); });
    EXPECT_EQ(keys, (std::vector<std::string>{"refused", "held-50", "held-30"}));

    // A hold lifted by a write, or an entry erased, leaves room at once.
    EXPECT_EQ(write("held-30", 0, 21), std::nullopt);
    EXPECT_TRUE(map.erase("held-50"));
    EXPECT_EQ(write("a", 90, 22), std::nullopt);
    EXPECT_EQ(write("b", 90, 22), std::nullopt);
    EXPECT_EQ(map.get("refused"), std::nullopt) << "the oldest of those not held";
    EXPECT_EQ(map.size(), 3u);
    map.erase_if([](const std::string&, int v) { return v == 90; });
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(write("c", 90, 23), std::nullopt);

    // Holds that end together go back in the order they ended: the first
    // ended is the first to make room.
    Map two(MapBound{.entries = 3, .shards = 1});
    auto hold = [&](const std::string& key, int until, double now) {
        return two.with_hold(key, now, [&](int& v) { v = until; }, [](int) { return false; },
                             [](int v) { return static_cast<double>(v); });
    };
    EXPECT_EQ(hold("ends-5", 5, 0), std::nullopt);
    EXPECT_EQ(hold("ends-6", 6, 1), std::nullopt);
    EXPECT_EQ(hold("later", 0, 10), std::nullopt);  // both holds let go at once
    EXPECT_EQ(hold("newest", 0, 11), std::nullopt);
    EXPECT_EQ(two.get("ends-5"), std::nullopt);
    EXPECT_TRUE(two.get("ends-6"));
}

}  // namespace
}  // namespace pagelark
