/*
 * Drives the collaboration hub through its free functions and checks what it keeps: document rooms
 * filed by note, with revisions and a history, and peer rooms filed by a string key. A document
 * enters as a seed, is found again by id or index, takes a new revision with each edit, and is
 * dropped by removal or by the idle sweep. The two sides meet in the sweep, which spares the rooms
 * of a note while its peer room has someone in it. Most tests run on one thread with clocks moved
 * by hand; the last two use real threads. Edits are made with the room's mutex held.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/runtime.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/collab/note_fences.hpp"
#include "support/manual_runtime.hpp"

namespace pagelark::services {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Throws when the text is not a JSON object, so a mistyped seed ends the test at once.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

using test::ManualRuntime;

// A hub on pinned clocks that the test moves by hand.
class CollabHubTest : public ::testing::Test {
protected:
    // The hub gets functions, not values, so each reading sees where the test has moved the clock
    // since.
    CollabHubTest()
        : hub_(CollabClock{[this] { return steady_.load(); }, [this] { return wall_ms_.load(); }}) {}

    // A negative step moves the clock back. The load and the store are two separate steps, which
    // is enough because only the test's own thread moves the fixture's clocks.
    void advance(std::chrono::steady_clock::duration d) { steady_.store(steady_.load() + d); }

    // Returns what a look-up finds and not what was built: if the key is taken already, that is
    // the older room. The look-up also stamps the room as active at the present time, so idle time
    // counts from here.
    std::shared_ptr<CollabRoom> add_room(std::int64_t note_id, std::optional<std::string> doc_id, std::size_t index,
                                         std::string_view doc = R"({"nodes":[]})") {
        add_note_doc_rooms(hub_, NoteId{note_id}, UserId{7}, {DocRoomSeed{doc_id, index, obj(doc)}});
        return lookup_collab_room(hub_, NoteId{note_id}, doc_id ? std::optional<std::string_view>(*doc_id) : std::nullopt,
                                  index);
    }

    // The `true` has the hub create the peer room when the key has none. The id is copied into the
    // peer before emplace moves it away as the map key.
    void add_peer(std::string_view room_key, std::string conn_id) {
        hub_.with_peer_room(room_key, true, [&](PeerRoom& room) {
            auto peer = std::make_shared<CollabPeer>();
            peer->conn_id = conn_id;
            peer->room_key = std::string(room_key);
            room.peers.emplace(std::move(conn_id), std::move(peer));
        });
    }

    // Two steps, as erasing the peer leaves the room in place: the second call drops it, and only
    // if nobody is left. The `false` keeps a wrong key from creating a room.
    void remove_peer(std::string_view room_key, const std::string& conn_id) {
        hub_.with_peer_room(room_key, false, [&](PeerRoom& room) { room.peers.erase(conn_id); });
        hub_.remove_peer_room_if_empty(room_key);
    }

    // Starts far from zero, so the test that steps back 700 s still has a positive reading.
    std::atomic<SteadyTime> steady_{SteadyTime{} + 5000h};
    // Milliseconds, standing still until a test changes them; that is what lets tests predict
    // exact revisions.
    std::atomic<std::int64_t> wall_ms_{1'700'000'000'000};
    // Declared after the clocks its functions read, so it is built after them and destroyed before
    // them.
    CollabHub hub_;
};

// A document's id is its key as it stands and the index is then ignored; only a document without
// an id is filed under its index.
TEST(CollabRoomKeys, KeysOfRoomsAndDocuments) {
    EXPECT_EQ(note_room_key(NoteId{42}), "note:42");
    EXPECT_EQ(canvas_room_key(CategoryId{9}), "canvas:9");
    EXPECT_EQ(doc_room_key(std::string("d-1"), 3), "d-1");
    EXPECT_EQ(doc_room_key(std::nullopt, 3), "idx:3");
}

TEST(CollabRoomKeys, ParseNoteRoomKey) {
    struct Case {
        std::string_view key;
        std::optional<std::int64_t> id;
    };
    // All that follows "note:" must be one whole decimal number with an optional sign, within 64
    // signed bits. 9223372036854775807 is the largest that fits, so the same number ending in 8
    // gives nothing instead of wrapping round.
    const std::vector<Case> cases = {
        {"note:42", 42},
        {"note:+42", 42},
        {"note:-7", -7},
        {"note:9223372036854775807", INT64_MAX},
        {"note:-9223372036854775808", INT64_MIN},
        {"note:9223372036854775808", std::nullopt},
        {"note:42a", std::nullopt},
        {"note:", std::nullopt},
        {"note:+", std::nullopt},
        {"note: 1", std::nullopt},
        {"canvas:42", std::nullopt},
        {"notes:42", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(parse_note_room_key(c.key), c.id);
    }
}

TEST(DocFingerprint, CanonicalTextAndDigest) {
    struct Case {
        std::string_view json;
        std::string_view canonical;
    };
    // Keys are sorted and spaces dropped, while a float stays recognisable: 100.0 keeps its ".0",
    // and exponents get a sign and at least two digits, so 1e-7 becomes 1e-07. The last row is the
    // largest unsigned 64-bit number, which would come out wrong if written as signed.
    const std::vector<Case> cases = {
        {R"({"b": 1, "a": [true, null, 1.0, -2]})", R"({"a":[true,null,1.0,-2],"b":1})"},
        {R"({"s": "q\"\\\n\t\u0001é/"})", "{\"s\":\"q\\\"\\\\\\n\\t\\u0001é/\"}"},
        {"[1.5e300, 0.1, 100.0, 1e-7]", "[1.5e+300,0.1,100.0,1e-07]"},
        {"18446744073709551615", "18446744073709551615"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json));
        std::string out;
        write_canonical_json(json::parse(c.json), out);
        EXPECT_EQ(out, c.canonical);
    }
    // SHA-1 of "{}".
    EXPECT_EQ(compute_doc_fingerprint(json::object{}), "bf21a9e8fbc5a3846fb05b4fa0859e0917b2202f");
    // Key order and layout do not count, so a client that serializes the same document differently
    // still matches.
    EXPECT_EQ(compute_doc_fingerprint(json::parse(R"({"a":1,"b":[2]})")),
              compute_doc_fingerprint(json::parse("{ \"b\" : [ 2 ],\n \"a\" : 1 }")));
    // An integer and a float of equal value are different content, because the canonical texts "1"
    // and "1.0" differ.
    EXPECT_NE(compute_doc_fingerprint(json::parse("1")), compute_doc_fingerprint(json::parse("1.0")));
    // The revision stamp is part of the digest. MatchingARevision relies on this: an edited
    // document sent back without its _rv matches nothing.
    EXPECT_NE(compute_doc_fingerprint(json::parse(R"({"a":1})")),
              compute_doc_fingerprint(json::parse(R"({"a":1,"_rv":5})")));
}

// A room's first revision is the wall clock plus its index: here the clock's value for index 0 and
// one more for index 1. saved_rev equals rev from the start, since the seed is what is stored
// already, and the history opens with the seed itself.
TEST_F(CollabHubTest, NewRoomsStartCleanAtNowPlusIndex) {
    auto made = add_note_doc_rooms(hub_, NoteId{10}, UserId{7},
                                   {DocRoomSeed{std::string("flow-a"), 0, obj(R"({"_rv":3,"n":1})")},
                                    DocRoomSeed{std::nullopt, 1, obj(R"({"n":2})")}});
    EXPECT_EQ(made, 2u);
    auto rooms = note_doc_rooms(hub_, NoteId{10});
    ASSERT_EQ(rooms.size(), 2u);

    auto a = lookup_collab_room(hub_, NoteId{10}, "flow-a", std::nullopt);
    auto b = lookup_collab_room(hub_, NoteId{10}, std::nullopt, 1);
    ASSERT_TRUE(a && b);
    std::lock_guard la(a->mutex);
    std::lock_guard lb(b->mutex);
    EXPECT_EQ(a->key, "flow-a");
    EXPECT_EQ(b->key, "idx:1");
    EXPECT_EQ(a->rev, wall_ms_.load());
    EXPECT_EQ(b->rev, wall_ms_.load() + 1);
    EXPECT_EQ(a->saved_rev, a->rev);
    EXPECT_EQ(a->owner.value, 7);
    EXPECT_EQ(a->note.value, 10);
    EXPECT_FALSE(a->dirty || a->busy);
    EXPECT_EQ(a->persist_gen, 0u);
    EXPECT_EQ(a->doc.as_object().at("_rv").as_int64(), 3) << "a stored _rv is kept as it is";
    ASSERT_EQ(a->history.size(), 1u);
    EXPECT_EQ(a->history.front().rev, a->rev);
    // An entry's size is the length of its serialized text; history_bytes is the sum of these
    // sizes.
    EXPECT_EQ(a->history.front().size, json::serialize(a->doc).size());
    EXPECT_EQ(a->history_bytes, a->history.front().size);
    EXPECT_EQ(a->history.front().fingerprint, compute_doc_fingerprint(a->doc));
    EXPECT_EQ(a->last_active, steady_.load());
}

TEST_F(CollabHubTest, ExistingRoomsAreNeverReplaced) {
    auto first = add_room(11, std::string("d"), 0, R"({"v":1})");
    // Of three seeds one is filed: "d" exists already, and the second "e" finds the key taken by
    // the first.
    auto made = add_note_doc_rooms(hub_, NoteId{11}, UserId{7},
                                   {DocRoomSeed{std::string("d"), 0, obj(R"({"v":2})")},
                                    DocRoomSeed{std::string("e"), 1, obj(R"({"v":3})")},
                                    DocRoomSeed{std::string("e"), 2, obj(R"({"v":4})")}});
    EXPECT_EQ(made, 1u);
    // Compares pointers: it must be the same room, not an equal one, or those holding the first
    // would edit a document nobody else sees.
    EXPECT_EQ(lookup_collab_room(hub_, NoteId{11}, "d", std::nullopt), first);
    auto e = lookup_collab_room(hub_, NoteId{11}, "e", std::nullopt);
    ASSERT_TRUE(e);
    std::lock_guard lock(e->mutex);
    EXPECT_EQ(e->doc.as_object().at("v").as_int64(), 3) << "of two blocks with one id the first wins";
}

TEST_F(CollabHubTest, LookupByIdThenByIndex) {
    add_note_doc_rooms(hub_, NoteId{12}, UserId{7},
                       {DocRoomSeed{std::string("a"), 0, obj("{}")}, DocRoomSeed{std::nullopt, 1, obj("{}")}});
    struct Case {
        const char* label;
        std::optional<std::string_view> doc_id;
        std::optional<std::size_t> index;
        std::optional<std::string> key;  // none: nothing found
    };
    // The id is tried first, then the index. An index also finds a room filed under an id, as 0
    // finds "a", so the search goes by the index the room was given and not just by an "idx:" key.
    const std::vector<Case> cases = {
        {"id that is a key", "a", std::nullopt, "a"},
        {"unknown id falls back to idx key", "zzz", 1, "idx:1"},
        {"unknown id without index", "zzz", std::nullopt, std::nullopt},
        {"index of a room filed by id", std::nullopt, 0, "a"},
        {"index nobody has", std::nullopt, 5, std::nullopt},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto room = lookup_collab_room(hub_, NoteId{12}, c.doc_id, c.index);
        ASSERT_EQ(room != nullptr, c.key.has_value());
        if (room) {
            EXPECT_EQ(room->key, *c.key);
        }
    }
    EXPECT_EQ(lookup_collab_room(hub_, NoteId{999}, "a", 0), nullptr);
    EXPECT_TRUE(note_doc_rooms(hub_, NoteId{999}).empty());
    EXPECT_EQ(hub_.note_entry(NoteId{999}), nullptr) << "a look-up never creates an entry";
}

TEST_F(CollabHubTest, LookupStampsActivity) {
    auto room = add_room(13, std::string("a"), 0);
    advance(42s);
    // The look-up itself is what counts as activity; its result is not needed.
    lookup_collab_room(hub_, NoteId{13}, "a", std::nullopt);
    std::lock_guard lock(room->mutex);
    EXPECT_EQ(room->last_active, steady_.load());
}

// The new revision is the larger of the wall clock and the last revision plus one. From a base B
// the edits give B+1, B+2 and, with the clock 60 s behind, B+3. One hour forward from there puts
// the clock at B+3,540,000, which is then taken as it is.
TEST_F(CollabHubTest, RevisionsStrictlyIncreaseAndStampTheDocument) {
    auto room = add_room(14, std::string("a"), 0);
    std::lock_guard lock(room->mutex);
    auto base = room->rev;

    auto r1 = set_room_doc(*room, json::parse(R"({"n":1,"_rv":1})"));
    EXPECT_EQ(r1, base + 1) << "same millisecond as the room's revision";
    auto r2 = set_room_doc(*room, json::parse(R"({"n":2})"));
    EXPECT_EQ(r2, r1 + 1);
    wall_ms_.store(wall_ms_.load() - 60'000);
    auto r3 = set_room_doc(*room, json::parse(R"({"n":3})"));
    EXPECT_EQ(r3, r2 + 1) << "a clock that went back still moves forward";
    wall_ms_.store(wall_ms_.load() + 3'600'000);
    auto r4 = set_room_doc(*room, json::parse("[1,2]"));
    EXPECT_EQ(r4, wall_ms_.load());

    EXPECT_EQ(room->rev, r4);
    EXPECT_EQ(room->doc, json::parse("[1,2]")) << "non-objects are stored unchanged";
    // The document came in with _rv 1; the stamp replaced it with the new revision. Entry 0 is the
    // seed, so entry 1 is the first edit.
    EXPECT_EQ(room->history[1].doc.as_object().at("_rv").as_int64(), r1);
    EXPECT_TRUE(room->dirty);
    // The seed and four edits.
    EXPECT_EQ(room->history.size(), 5u);
    std::size_t bytes = 0;
    for (const auto& e : room->history) bytes += e.size;
    EXPECT_EQ(room->history_bytes, bytes);
}

// Content is compared with the history first; only if no entry fits does the document's own _rv
// decide, and then it must be an integer no higher than the room's revision. The seed was never
// stamped, so it alone matches without an _rv.
TEST_F(CollabHubTest, MatchingARevision) {
    auto room = add_room(15, std::string("a"), 0, R"({"n":0})");
    std::lock_guard lock(room->mutex);
    auto initial = room->rev;
    auto r1 = set_room_doc(*room, json::parse(R"({"n":1,"m":{"x":1,"y":2}})"));
    auto r2 = set_room_doc(*room, json::parse(R"({"n":2})"));

    struct Case {
        const char* label;
        std::string doc;
        std::optional<std::int64_t> rev;
    };
    const std::vector<Case> cases = {
        {"current document", R"({"n":2,"_rv":)" + std::to_string(r2) + "}", r2},
        {"older revision, reordered and reformatted",
         R"({ "m": {"y":2, "x":1}, "_rv": )" + std::to_string(r1) + R"(, "n": 1 })", r1},
        {"initial document", R"({"n":0})", initial},
        {"without its _rv nothing matches", R"({"n":1,"m":{"x":1,"y":2}})", std::nullopt},
        {"unknown content falls back to its _rv", R"({"n":99,"_rv":)" + std::to_string(r1) + "}", r1},
        {"an _rv above rev is not trusted", R"({"n":99,"_rv":)" + std::to_string(r2 + 1) + "}", std::nullopt},
        {"an _rv beyond 64 bits", R"({"n":99,"_rv":18446744073709551615})", std::nullopt},
        {"a float _rv", R"({"n":99,"_rv":1.0})", std::nullopt},
        {"not an object", "[]", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(match_doc_revision(*room, json::parse(c.doc)), c.rev);
    }
}

TEST_F(CollabHubTest, DocumentAtRevision) {
    auto room = add_room(16, std::string("a"), 0, R"({"n":0})");
    std::lock_guard lock(room->mutex);
    auto initial = room->rev;
    auto r1 = set_room_doc(*room, json::parse(R"({"n":1})"));
    // No revision asked for gives no document, not the current one.
    EXPECT_EQ(room_doc_at_revision(*room, std::nullopt), std::nullopt);
    EXPECT_EQ(room_doc_at_revision(*room, r1), room->doc);
    EXPECT_EQ(room_doc_at_revision(*room, initial), json::parse(R"({"n":0})"));
    EXPECT_EQ(room_doc_at_revision(*room, r1 + 100), std::nullopt);

    // Seed, first edit and these 64 would make 66 entries. The history stops at 64, so the two
    // oldest are gone.
    for (int i = 0; i < 64; ++i) set_room_doc(*room, json::parse(R"({"n":2})"));
    EXPECT_EQ(room->history.size(), 64u);
    EXPECT_EQ(room_doc_at_revision(*room, initial), std::nullopt) << "trimmed from the history";
}

// Each document takes a little over 20 MiB as text, so here it is the size that trims and not the
// limit of 64 entries. The two newest stay even at more than 40 MiB together, and history_bytes
// must have given back the sizes of those dropped.
TEST_F(CollabHubTest, HugeDocumentsKeepOnlyTwoHistoryEntries) {
    auto room = add_room(17, std::string("a"), 0);
    std::string big(20u << 20, 'x');
    std::lock_guard lock(room->mutex);
    for (int i = 0; i < 3; ++i) set_room_doc(*room, json::value(json::object{{"blob", big}}));
    ASSERT_EQ(room->history.size(), 2u);
    EXPECT_EQ(room->history_bytes, room->history[0].size + room->history[1].size);
    EXPECT_EQ(room->history.back().rev, room->rev);
}

// Three states in turn: a clean room gets nothing and its generation stays 0; a dirty one becomes
// busy and gets generation 1; a busy one gets nothing, but the generation rises to 2, which tells
// the write-back under way that another was asked for.
TEST_F(CollabHubTest, PersistRequestBookkeeping) {
    auto room = add_room(18, std::string("a"), 0);
    EXPECT_EQ(begin_room_persist(*room), std::nullopt) << "a clean room needs no write-back";
    EXPECT_EQ(room->persist_gen, 0u);
    {
        std::lock_guard lock(room->mutex);
        set_room_doc(*room, json::parse("{}"));
    }
    EXPECT_EQ(begin_room_persist(*room), 1u);
    EXPECT_TRUE(room->busy);
    EXPECT_EQ(begin_room_persist(*room), std::nullopt) << "a scheduled write-back only sees a new generation";
    EXPECT_EQ(room->persist_gen, 2u);
}

TEST_F(CollabHubTest, ForgettingRooms) {
    add_note_doc_rooms(hub_, NoteId{19}, UserId{7},
                       {DocRoomSeed{std::string("a"), 0, obj("{}")}, DocRoomSeed{std::string("b"), 1, obj("{}")},
                        DocRoomSeed{std::nullopt, 2, obj("{}")}});
    // Taken before the removal: the shared pointer keeps the room alive after the hub has let go
    // of it.
    auto held = lookup_collab_room(hub_, NoteId{19}, "a", std::nullopt);
    EXPECT_TRUE(remove_doc_room(hub_, NoteId{19}, "a"));
    EXPECT_FALSE(remove_doc_room(hub_, NoteId{19}, "a"));
    EXPECT_EQ(lookup_collab_room(hub_, NoteId{19}, "a", std::nullopt), nullptr);
    {
        std::lock_guard lock(held->mutex);
        set_room_doc(*held, json::parse("{}"));  // a holder may go on using it
    }

    EXPECT_EQ(remove_doc_rooms(hub_, NoteId{19}, {"b"}), 1u);
    EXPECT_NE(hub_.note_entry(NoteId{19}), nullptr);
    // Removal goes by key, so a room without an id is named by its "idx:" key.
    EXPECT_TRUE(remove_doc_room(hub_, NoteId{19}, "idx:2"));
    EXPECT_NE(hub_.note_entry(NoteId{19}), nullptr) << "removing one room leaves the entry";
    // Nothing is left to remove, yet the call matters: it is the batch form that also clears away
    // an entry without rooms.
    EXPECT_EQ(remove_doc_rooms(hub_, NoteId{19}, {}), 0u);
    EXPECT_EQ(hub_.note_entry(NoteId{19}), nullptr) << "an emptied entry goes with the last batch removal";
}

TEST_F(CollabHubTest, PeerRoomsComeAndGo) {
    EXPECT_EQ(room_peer_count(hub_, "note:1"), 0u);
    // With `false` and no such room the callback must not run, and the call says so by returning
    // false.
    EXPECT_FALSE(hub_.with_peer_room("note:1", false, [](PeerRoom&) { FAIL(); }));
    add_peer("note:1", "c1");
    add_peer("note:1", "c2");
    add_peer("canvas:3", "c3");
    EXPECT_EQ(room_peer_count(hub_, "note:1"), 2u);
    auto keys = hub_.peer_room_keys();
    // The hub promises no order of its keys, so they are sorted before comparing.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"canvas:3", "note:1"}));
    EXPECT_FALSE(hub_.remove_peer_room_if_empty("note:1"));
    remove_peer("note:1", "c1");
    EXPECT_NE(hub_.peer_room("note:1"), nullptr);
    remove_peer("note:1", "c2");
    EXPECT_EQ(hub_.peer_room("note:1"), nullptr);
}

TEST_F(CollabHubTest, NoteEventsGoThroughTheBroadcastHook) {
    broadcast_note_event(hub_, NoteId{5}, json::object{{"type", "x"}});  // no hook yet: nothing happens
    std::vector<std::pair<std::string, std::string>> sent;
    // The hook gets the peer room's full key, "note:5", and not the note's number.
    hub_.set_broadcast_hook([&](std::string_view key, json::object msg) {
        sent.emplace_back(std::string(key), json::serialize(msg));
    });
    broadcast_note_event(hub_, NoteId{5}, json::object{{"type", "note_updated"}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, "note:5");
    EXPECT_EQ(sent[0].second, R"({"type":"note_updated"})");
}

// Note 30 holds one room for each reason to stay (recent use, an unsaved edit, a write-back under
// way) beside one that has none. Note 31 is kept by its peer, and note 32 loses its only room and
// so its entry.
TEST_F(CollabHubTest, SweepDropsOnlyIdleCleanRoomsOfNotesWithoutPeers) {
    auto idle = add_room(30, std::string("idle"), 0);
    auto fresh = add_room(30, std::string("fresh"), 1);
    auto dirty = add_room(30, std::string("dirty"), 2);
    auto busy = add_room(30, std::string("busy"), 3);
    auto watched = add_room(31, std::string("watched"), 0);
    auto lonely = add_room(32, std::string("lonely"), 0);
    add_peer("note:31", "c1");
    {
        std::lock_guard lock(dirty->mutex);
        set_room_doc(*dirty, json::parse("{}"));
    }
    // Set by hand in place of begin_room_persist, so that the room is busy without being dirty.
    busy->busy = true;

    advance(599s);
    lookup_collab_room(hub_, NoteId{30}, "fresh", std::nullopt);  // stamped 599 s in
    EXPECT_EQ(sweep_idle_doc_rooms(hub_), 0u) << "599 s is not idle enough";

    // Now 600 s for the rooms untouched since the start, which is just enough, but only 1 s for
    // "fresh".
    advance(1s);
    EXPECT_EQ(sweep_idle_doc_rooms(hub_), 2u);  // "idle" of note 30 and "lonely" of note 32
    EXPECT_EQ(lookup_collab_room(hub_, NoteId{30}, "idle", std::nullopt), nullptr);
    EXPECT_EQ(hub_.note_entry(NoteId{32}), nullptr) << "a note left without rooms loses its entry";
    EXPECT_NE(lookup_collab_room(hub_, NoteId{31}, "watched", std::nullopt), nullptr) << "the note has a peer";
    EXPECT_NE(lookup_collab_room(hub_, NoteId{30}, "dirty", std::nullopt), nullptr);
    EXPECT_NE(lookup_collab_room(hub_, NoteId{30}, "busy", std::nullopt), nullptr);
    EXPECT_NE(lookup_collab_room(hub_, NoteId{30}, "fresh", std::nullopt), nullptr);

    // Once the peer leaves, the note's idle room goes too.
    remove_peer("note:31", "c1");
    // A full 600 s again, because the look-up of "watched" a few lines up stamped it as active.
    advance(600s);
    sweep_idle_doc_rooms(hub_);
    EXPECT_EQ(hub_.note_entry(NoteId{31}), nullptr);
    {
        std::lock_guard lock(lonely->mutex);
        set_room_doc(*lonely, json::parse("{}"));  // the holder keeps a usable room
    }
}

// The room's stamp lies 700 s after the present reading. That must count as not idle, never as a
// very long time.
TEST_F(CollabHubTest, RoomStampedAfterNowStays) {
    auto room = add_room(33, std::string("a"), 0);
    advance(-700s);  // monotonic readings can still be compared only forwards
    EXPECT_EQ(sweep_idle_doc_rooms(hub_), 0u);
    EXPECT_NE(lookup_collab_room(hub_, NoteId{33}, "a", std::nullopt), nullptr);
}


TEST_F(CollabHubTest, SweeperRunsAtStartAndThenEveryMinute) {
    // The sweeper never ends, so its runtime and pending timer are kept for
    // the life of the test process instead of being torn down under it.
    static auto* rt = new ManualRuntime;
    add_room(40, std::string("a"), 0);
    advance(600s);
    // Runs on this thread as far as the sweeper's first sleep, so the first pass is over when the
    // call returns.
    spawn_collab_hub_sweeper(ServerJobKey::at_start_up(), *rt, hub_);
    EXPECT_EQ(hub_.note_entry(NoteId{40}), nullptr) << "the first pass runs at start-up";
    ASSERT_EQ(rt->delays.size(), 1u);
    EXPECT_EQ(rt->delays[0], std::chrono::steady_clock::duration(60s));

    add_room(41, std::string("a"), 0);
    advance(600s);
    // Resumes the sweeper here: it makes its second pass and then sets the next timer, hence two
    // delays.
    rt->fire_next();
    EXPECT_EQ(hub_.note_entry(NoteId{41}), nullptr);
    EXPECT_EQ(rt->delays.size(), 2u);
}

// Eight threads make 200 edits each, far more than one per millisecond, so most revisions must
// come from adding one to the last. Holding the room's mutex over the whole edit is what keeps
// them distinct.
TEST(CollabHubConcurrency, EditsOfOneRoomGetDistinctRevisions) {
    CollabHub hub;
    add_note_doc_rooms(hub, NoteId{1}, UserId{1}, {DocRoomSeed{std::string("a"), 0, json::object{}}});
    auto room = lookup_collab_room(hub, NoteId{1}, "a", std::nullopt);
    ASSERT_TRUE(room);
    constexpr int kThreads = 8, kEdits = 200;
    // Sized before any thread starts, and each thread appends to its own list only.
    std::vector<std::vector<std::int64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEdits; ++i) {
                std::lock_guard lock(room->mutex);
                seen[t].push_back(set_room_doc(*room, json::value(json::object{{"t", t}, {"i", i}})));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::int64_t> all;
    for (const auto& revs : seen) {
        // Sorted would still allow equal neighbours; the set's size below, 1600, rules out
        // duplicates within and between threads.
        EXPECT_TRUE(std::is_sorted(revs.begin(), revs.end()));
        all.insert(revs.begin(), revs.end());
    }
    EXPECT_EQ(all.size(), std::size_t{kThreads * kEdits});
    std::lock_guard lock(room->mutex);
    EXPECT_EQ(room->rev, *all.rbegin());
    EXPECT_EQ(room->history.size(), 64u);
}

// Four openers file and look up rooms while three other threads sweep them, remove them and bring
// peers in and out. What happens in between depends on timing, so the checks are on what must hold
// at the end, whatever the order was.
TEST(CollabHubConcurrency, OpeningLookingUpForgettingAndSweepingAtOnce) {
    std::atomic<SteadyTime> steady{SteadyTime{} + 1000h};
    CollabHub hub(CollabClock{[&] { return steady.load(); }, {}});
    constexpr int kNotes = 32;
    // Set only once the openers are done, so that the other three threads compete with them all
    // the way.
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Openers: every thread tries to file the same rooms of every note.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                for (int n = 0; n < kNotes; ++n) {
                    add_note_doc_rooms(hub, NoteId{n}, UserId{1},
                                       {DocRoomSeed{std::string("a"), 0, json::object{}},
                                        DocRoomSeed{std::nullopt, 1, json::object{}}});
                    // The room may be gone again, since the sweeper can drop it right after it was
                    // filed. Once found, the shared pointer keeps it usable.
                    if (auto room = lookup_collab_room(hub, NoteId{n}, "a", std::nullopt)) {
                        std::lock_guard lock(room->mutex);
                        EXPECT_EQ(room->key, "a");
                    }
                }
            }
        });
    }
    // The only thread that moves this clock while the others run. Each step of 601 s exceeds the
    // idle limit of 600 s, so any clean room not used since the last step can go.
    threads.emplace_back([&] {
        while (!stop.load()) {
            steady.store(steady.load() + 601s);
            sweep_idle_doc_rooms(hub);
        }
    });
    // The batch form also drops an entry it finds empty, so this races with openers filing into
    // the same entry.
    threads.emplace_back([&] {
        while (!stop.load()) {
            for (int n = 0; n < kNotes; ++n) remove_doc_rooms(hub, NoteId{n}, {"idx:1"});
        }
    });
    // Each round ends with its peer erased and the empty room dropped before `stop` is read again,
    // which is why no peer room may remain at the end.
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            auto key = note_room_key(NoteId{i % kNotes});
            hub.with_peer_room(key, true, [&](PeerRoom& room) {
                room.peers.emplace("c", std::make_shared<CollabPeer>());
            });
            hub.with_peer_room(key, false, [&](PeerRoom& room) { room.peers.erase("c"); });
            hub.remove_peer_room_if_empty(key);
        }
    });
    // The openers are the first four and end by themselves. The others loop until `stop` is set,
    // so joining them earlier would wait for ever.
    for (int t = 0; t < 4; ++t) threads[t].join();
    stop.store(true);
    for (std::size_t t = 4; t < threads.size(); ++t) threads[t].join();

    // Every note entry holds at most its two rooms, each filed once under its key.
    for (auto id : hub.doc_room_note_ids()) {
        auto rooms = note_doc_rooms(hub, NoteId{id});
        EXPECT_LE(rooms.size(), 2u);
        for (const auto& r : rooms) EXPECT_TRUE(r->key == "a" || r->key == "idx:1");
    }
    EXPECT_TRUE(hub.peer_room_keys().empty());
    // With no peers, no edits and no other thread left, one more step past the limit must empty
    // the hub, entries included.
    steady.store(steady.load() + 601s);
    sweep_idle_doc_rooms(hub);
    EXPECT_TRUE(hub.doc_room_note_ids().empty());
}

}  // namespace
}  // namespace pagelark::services
