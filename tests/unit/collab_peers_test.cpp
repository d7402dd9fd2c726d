// Peer rooms: admission, numbered broadcasts, bounded queues, state sources.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <boost/json/parse.hpp>

#include "services/collab/collab_peers.hpp"

namespace pagelark::services {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Gives each test its own hub on a clock the test controls. Steady time moves only when a test
// stores a new value in steady_, so results do not depend on how fast the test runs.
class CollabPeersTest : public ::testing::Test {
protected:
    CollabPeersTest() : hub_(CollabClock{[this] { return steady_.load(); }, [] { return std::int64_t{1000}; }}) {}

    // Joins a peer under a connection id and returns null when the room refuses it. The connection
    // id, not the user, identifies a peer: e1 and e2 further down are both user 2.
    std::shared_ptr<CollabPeer> join(std::string conn, std::int64_t user = 1, std::string perm = "edit",
                                     std::string_view room = "note:1") {
        return join_room(hub_, room, std::move(conn), CallerId{user}, "u" + std::to_string(user), std::nullopt, std::move(perm));
    }
    // Copies the waiting texts under the queue's own mutex and removes nothing, so later calls
    // still see the earlier frames.
    static std::vector<std::string> frames(CollabPeer& p) {
        std::lock_guard lock(p.out_mutex);
        std::vector<std::string> out;
        for (const auto& f : p.out) out.push_back(*f.text);
        return out;
    }

    // Declared before hub_ so that it exists before the hub can call the clock and outlives it.
    // Starting well past the epoch leaves room to subtract from the current time.
    std::atomic<SteadyTime> steady_{SteadyTime{} + 1000h};
    CollabHub hub_;
};

TEST_F(CollabPeersTest, RoomsHoldSixteenAndVanishWithTheLast) {
    std::vector<std::shared_ptr<CollabPeer>> peers;
    for (int i = 0; i < 16; ++i) peers.push_back(join("c" + std::to_string(i)));
    for (auto& p : peers) ASSERT_NE(p, nullptr);
    // The limit counts connections. This would be the 17th, while c3 on the next line only swaps
    // one peer for another and leaves the count at 16.
    EXPECT_EQ(join("c16"), nullptr);
    EXPECT_NE(join("c3"), nullptr);  // the same id replaces its peer
    EXPECT_EQ(room_peer_count(hub_, "note:1"), 16u);
    // One removal per id is enough, including c3, because the replaced peer left no second entry.
    // After the last one the room itself is gone, so a further removal finds nothing and returns
    // false.
    for (int i = 0; i < 16; ++i) EXPECT_TRUE(remove_peer(hub_, "note:1", "c" + std::to_string(i), std::nullopt));
    EXPECT_EQ(hub_.peer_room("note:1"), nullptr);
    EXPECT_FALSE(remove_peer(hub_, "note:1", "c0", std::nullopt));
    EXPECT_EQ(join("x", 1, "edit", "note:2") != nullptr, true);
    EXPECT_EQ(hub_.peer_room("note:9"), nullptr);  // a refused or absent room leaves nothing behind
}

TEST_F(CollabPeersTest, BroadcastsAreNumberedAndSorted) {
    auto a = join("a");
    // The last argument names the connection to leave out. Here that is the only peer.
    broadcast_to_room(hub_, "note:1", json::object{{"type", "x"}}, std::string_view("a"));
    EXPECT_EQ(room_seq(hub_, "note:1"), 0u);  // no recipient, no number used
    auto b = join("b", 2);
    broadcast_to_room(hub_, "note:1", json::parse(R"({"type":"t","z":{"b":1,"a":"é"}})").as_object());
    // Number 2 goes to a alone, so b sees a gap in its numbers.
    broadcast_to_room(hub_, "note:1", json::object{{"type", "u"}}, std::string_view("b"));
    EXPECT_EQ(frames(*a), (std::vector<std::string>{R"({"seq":1,"type":"t","z":{"a":"é","b":1}})",
                                                    R"({"seq":2,"type":"u"})"}));
    EXPECT_EQ(frames(*b), (std::vector<std::string>{R"({"seq":1,"type":"t","z":{"a":"é","b":1}})"}));
    send_ws_error(hub_, *b, "doc_dropped", "oversize");
    // The error carries 2, the number of the latest broadcast, and does not take 3. A direct send
    // therefore reports the room's position without advancing it.
    EXPECT_EQ(frames(*b).back(), R"({"code":"doc_dropped","reason":"oversize","seq":2,"type":"error"})");
    remove_peer(hub_, "note:1", "a", std::nullopt);
    remove_peer(hub_, "note:1", "b", std::nullopt);
    send_ws_error(hub_, *b, "forbidden", std::nullopt, "m");  // closed peer: refused quietly
    auto c = join("c");
    broadcast_to_room(hub_, "note:1", json::object{{"type", "x"}});
    // Numbering starts again at 1, because the room vanished with its last peer and c opened a new
    // one.
    EXPECT_EQ(frames(*c), (std::vector<std::string>{R"({"seq":1,"type":"x"})"}));
}

TEST_F(CollabPeersTest, FullQueuesCloseTheirPeerWith1013) {
    auto slow = join("slow");
    auto fast = join("fast", 2);
    // Fills the queue of slow to exactly 256 frames while fast is left out and receives none.
    for (int i = 0; i < 256; ++i) broadcast_to_room(hub_, "note:1", json::object{{"type", "x"}}, std::string_view("fast"));
    EXPECT_EQ(slow->close_code.load(), 0);
    // Frame 257 does not fit, so slow is closed and leaves the room. The same broadcast is the
    // first frame for fast, which must not suffer for its neighbour.
    broadcast_to_room(hub_, "note:1", json::object{{"type", "x"}});
    EXPECT_EQ(slow->close_code.load(), 1013);
    EXPECT_FALSE(room_has_peer(hub_, "note:1", "slow"));
    EXPECT_EQ(fast->close_code.load(), 0);

    // Bytes: a frame past the 4 MiB budget is refused even by an empty queue;
    // one that fills the budget exactly is taken, and then nothing more.
    auto big = join("big", 3);
    EXPECT_FALSE(try_send_to_peer(*big, std::make_shared<const std::string>(kPeerQueueBytes + 1, 'x')));
    EXPECT_TRUE(try_send_to_peer(*big, std::make_shared<const std::string>(kPeerQueueBytes, 'x')));
    EXPECT_FALSE(try_send_to_peer(*big, std::make_shared<const std::string>("y")));
    bool woke = false;
    {
        // The block releases the lock before the send below, which runs on the same thread and may
        // need this mutex.
        std::lock_guard lock(big->out_mutex);
        big->wake = [&woke] { woke = true; };
    }
    send_json_to_peer(hub_, *big, json::object{{"type", "y"}});
    EXPECT_EQ(big->close_code.load(), 1013);
    EXPECT_TRUE(woke);
    // The first close code wins.
    remove_peer(hub_, "note:1", "fast", 4403);
    remove_peer(hub_, "note:1", "fast", 1000);
    EXPECT_EQ(fast->close_code.load(), 4403);
}

// A whole document replaces the older one of its room still waiting, past
// cursors and other documents but never past a frame that may depend on it,
// and frees its slot in a full queue.
TEST_F(CollabPeersTest, ANewerDocumentTakesThePlaceOfTheOneStillWaiting) {
    auto p = join("p");
    auto send = [&](std::string text, FrameTag tag = {}) {
        return try_send_to_peer(*p, std::make_shared<const std::string>(std::move(text)), tag);
    };
    // The two documents carry a key and are independent, so a newer frame with the same key can
    // replace an older one. The cursor has no key: it can be passed over but is never replaced
    // itself.
    const FrameTag a{"a", true}, b{"idx:1", true}, cursor{.independent = true};
    using Frames = std::vector<std::string>;
    // Commas evaluate left to right, so the queue order is fixed. Frame a2 passes c1 and b1,
    // removes a1 and joins the end.
    send("a1", a), send("c1", cursor), send("b1", b), send("a2", a);
    EXPECT_EQ(frames(*p), (Frames{"c1", "b1", "a2"}));
    // An untagged frame is a barrier. Since saved may depend on a2, a2 stays and a3 is appended.
    // The next document replaces a3, because nothing stands between them.
    send("saved", {}), send("a3", a);
    EXPECT_EQ(frames(*p), (Frames{"c1", "b1", "a2", "saved", "a3"}));
    send("a4-longer", a);
    EXPECT_EQ(frames(*p), (Frames{"c1", "b1", "a2", "saved", "a4-longer"}));

    auto q = join("q", 2);
    ASSERT_TRUE(try_send_to_peer(*q, std::make_shared<const std::string>("a1"), a));
    for (std::size_t i = 1; i < kPeerQueueFrames; ++i)
        ASSERT_TRUE(try_send_to_peer(*q, std::make_shared<const std::string>("c"), cursor));
    // The queue is full with a1 and 255 cursors. Taking out a1 first makes room for a22, and the
    // count is back at its limit when the next cursor is refused.
    EXPECT_TRUE(try_send_to_peer(*q, std::make_shared<const std::string>("a22"), a));
    EXPECT_FALSE(try_send_to_peer(*q, std::make_shared<const std::string>("c"), cursor));
    std::lock_guard lock(q->out_mutex);
    EXPECT_EQ(q->out.size(), kPeerQueueFrames);
    // 255 cursors of one byte plus the three bytes of a22. The two bytes of a1 must have been
    // subtracted, or the byte budget would drift with each replacement.
    EXPECT_EQ(q->out_bytes, kPeerQueueFrames - 1 + 3);
    EXPECT_EQ(*q->out.back().text, "a22");
}

TEST_F(CollabPeersTest, MembersAndStateSources) {
    auto viewer = join("v", 1, "view");
    auto editor1 = join("e1", 2, "edit");
    steady_.store(steady_.load() + 1s);
    auto editor2 = join("e2", 2, "edit");  // the same user again
    steady_.store(steady_.load() + 1s);
    auto owner = join("o", 3, "owner");
    auto changed = join("ch", 4, "edit");
    {
        // Permission data is guarded by the peer's mutex, separate from out_mutex, which guards
        // the queue.
        std::lock_guard lock(changed->mutex);
        changed->permission_changed_at = steady_.load() - 29s;
    }
    auto members = list_room_members(hub_, "note:1");
    // Five peers but four users: e1 and e2 belong to user 2 and are listed once.
    EXPECT_EQ(members.size(), 4u);
    // The requester e1 is left out, and so is the viewer. The owner leads although it joined after
    // e2.
    auto sources = select_state_sources(hub_, "note:1", "e1");
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]->conn_id, "o");
    EXPECT_EQ(sources[1]->conn_id, "e2");
    steady_.store(steady_.load() + 2s);  // 31 s since the change: settled
    // With the owner asking, the editors come in join order, e1 before e2. The settled peer ch
    // joined later than both, and the list ends at two.
    sources = select_state_sources(hub_, "note:1", "o");
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0]->conn_id, "e1");
    EXPECT_EQ(sources[1]->conn_id, "e2");
    EXPECT_TRUE(select_state_sources(hub_, "note:7", "o").empty());
}

TEST(CollabPeerBits, TokenBucketsAndNames) {
    SteadyTime t0{};
    // Starts with 30 tokens and regains 30 a second. After 40 ms it holds 1.2, so one take
    // succeeds and the 0.2 left cannot pay for another. After 100 s the refill still stops at 30,
    // which is why a request for 31 fails.
    TokenBucket b{30, 30, 30, t0};
    for (int i = 0; i < 30; ++i) EXPECT_TRUE(take_tokens(b, 1, t0));
    EXPECT_FALSE(take_tokens(b, 1, t0));
    EXPECT_TRUE(take_tokens(b, 1, t0 + 40ms));   // 1.2 tokens came back
    EXPECT_FALSE(take_tokens(b, 1, t0 + 40ms));
    EXPECT_FALSE(take_tokens(b, 31, t0 + 100s));  // never more than the capacity
    // U+3000 is the ideographic space, so trimming has to know more than ASCII blanks. On the next
    // line the name is blank once trimmed and the user name stands in, trimmed too.
    EXPECT_EQ(collab_display_name(std::string("\u3000 Ann "), "ann"), "Ann");
    EXPECT_EQ(collab_display_name(std::string(" "), " bob "), "bob");
    EXPECT_EQ(collab_display_name(std::nullopt, ""), "用户");
}

}  // namespace
}  // namespace pagelark::services
