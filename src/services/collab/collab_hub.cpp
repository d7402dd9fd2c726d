/*
 * Keeps the open documents and live connections of co-editing in two sharded maps and carries
 * edits through merge, revision, history and broadcast. Blocks enter through open_note_doc_room,
 * which reads the note and files its rooms. A peer's edit is merged, stored and sent under one
 * hold of the room's lock. A REST edit takes two calls: a merge that only computes a result, then
 * apply_server_doc_to_room once the note is written. Whole-note saves reach the rooms through
 * push_saved_note_to_rooms, and the sweeper drops clean, idle rooms. Removing an entry locks its
 * shard and then the entry, so callers must release the entry first.
 */
#include "services/collab/collab_hub.hpp"

#include <array>
#include <charconv>
#include <random>
#include <shared_mutex>

#include <boost/json/serialize.hpp>

#include <boost/json/parse.hpp>

#include "core/detached_work.hpp"
#include "core/runtime.hpp"
#include "db/pool.hpp"
#include "core/utf8.hpp"
#include "services/collab/collab_merge.hpp"
#include "services/collab/collab_peers.hpp"
#include "services/collab/note_fences.hpp"

namespace pagelark::services {
namespace {

constexpr std::size_t kHistoryMaxEntries = 64;
constexpr std::size_t kHistoryMaxBytes = 33'554'432;
// This floor outranks the byte limit: two large revisions stay even when together they exceed
// kHistoryMaxBytes. The entry limit is far above it, so the two rules never conflict.
constexpr std::size_t kHistoryKeepAtLeast = 2;
constexpr auto kIdleRoomAge = std::chrono::seconds(600);
constexpr auto kSweepPeriod = std::chrono::seconds(60);

std::int64_t real_unix_ms() {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms < 0 ? 1 : static_cast<std::int64_t>(ms);
}

// A document that cannot be serialized counts as 0 bytes. Its history entry then adds nothing to
// the byte total but still takes one of the 64 places.
std::size_t compact_size(const boost::json::value& doc) {
    try {
        return boost::json::serialize(doc).size();
    } catch (...) {
        return 0;
    }
}

// A hash map split into shards, each behind a reader-writer lock; the shard
// is picked by a per-map random key so ids cannot be chosen to pile up.
template <class V, std::size_t N = 16>
class ShardedRooms {
public:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::string, std::shared_ptr<V>> map;
    };

    ShardedRooms() {
        std::random_device rd;
        seed_ = (std::uint64_t{rd()} << 32) ^ rd();
    }

    Shard& shard(std::string_view key) { return shards_[index(key)]; }
    const Shard& shard(std::string_view key) const { return shards_[index(key)]; }
    std::array<Shard, N>& shards() { return shards_; }
    const std::array<Shard, N>& shards() const { return shards_; }

    // Hands out a shared pointer and releases the shard, so the entry outlives a removal from the
    // map. The caller must lock the entry's own mutex before reading it, and may by then hold one
    // that the map no longer lists.
    std::shared_ptr<V> get(const std::string& key) const {
        const auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        return it == s.map.end() ? nullptr : it->second;
    }

    // Locks one shard after another, so the list is not a snapshot of a single moment. A key may
    // be gone by the time the caller looks it up, and callers must accept a null entry.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            for (const auto& kv : s.map) out.push_back(kv.first);
        }
        return out;
    }

    // fn(entry) under the entry's own lock. A missing entry is made first
    // when `create`; otherwise fn is not called and the answer is false.
    template <class Fn>
    bool with_entry(const std::string& key, bool create, Fn&& fn) {
        auto& s = shard(key);
        if (create) {
            // Creation needs the exclusive lock because the map may gain a slot. The entry is
            // locked while the shard is still held, so erase_if_empty cannot drop it before fn
            // runs. Neither lock is recursive: fn must not come back to this entry or shard.
            std::unique_lock shard_lock(s.mutex);
            auto& slot = s.map[key];
            if (!slot) slot = std::make_shared<V>();
            std::lock_guard entry_lock(slot->mutex);
            fn(*slot);
            return true;
        }
        std::shared_lock shard_lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        std::lock_guard entry_lock(it->second->mutex);
        fn(*it->second);
        return true;
    }

    // Drops the entry when empty(entry) holds under its own lock; false
    // when it is absent or kept.
    template <class Empty>
    bool erase_if_empty(const std::string& key, Empty&& empty) {
        auto& s = shard(key);
        std::unique_lock shard_lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        {
            // The inner block ends the entry's lock before the erase, since erasing may free the
            // last reference and destroy a mutex that is still held. The exclusive shard lock
            // stays, so with_entry cannot add anything between the check and the erase.
            std::lock_guard entry_lock(it->second->mutex);
            if (!empty(*it->second)) return false;
        }
        s.map.erase(it);
        return true;
    }

private:
    std::size_t index(std::string_view key) const {
        // The shifts and multiplications carry the high bits down into the low ones. That matters
        // because with N = 16 the remainder looks at the lowest four bits alone.
        std::uint64_t h = std::hash<std::string_view>{}(key) ^ seed_;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return static_cast<std::size_t>(h % N);
    }

    std::uint64_t seed_ = 0;
    std::array<Shard, N> shards_;
};

std::string note_id_key(NoteId note) { return std::to_string(note.value); }

// Applies the entry limit first, then the byte limit down to the floor. With three entries of
// 20,000,000 bytes, the total of 60,000,000 is over the limit, so one is dropped; 40,000,000 is
// still over, but two entries are left and the loop stops. The newest revision is at the back and
// survives.
void trim_history(CollabRoom& room) {
    auto drop_oldest = [&room] {
        auto size = room.history.front().size;
        // The counter is unsigned: without the clamp a mismatch would wrap to a huge number, and
        // the byte loop would strip the history down to its floor.
        room.history_bytes = room.history_bytes > size ? room.history_bytes - size : 0;
        room.history.pop_front();
    };
    while (room.history.size() > kHistoryMaxEntries) drop_oldest();
    while (room.history_bytes > kHistoryMaxBytes && room.history.size() > kHistoryKeepAtLeast) drop_oldest();
}

// A room without a clock falls back to the real one. Rooms made by add_note_doc_rooms share the
// hub's clock, so pinned time reaches them too.
SteadyTime room_now(const CollabRoom& room) {
    return room.clock ? room.clock->steady() : std::chrono::steady_clock::now();
}

std::int64_t room_now_ms(const CollabRoom& room) { return room.clock ? room.clock->unix_ms() : real_unix_ms(); }

// Keeps revisions strictly rising even when the clock stands still or steps back. With rev 1000, a
// clock at 990 or 1000 gives 1001, and a clock at 1500 gives 1500.
std::int64_t next_rev(const CollabRoom& room) { return std::max(room_now_ms(room), room.rev + 1); }

// The caller holds the room's lock and passes a rev above room.rev. "_rv" is written first so that
// the fingerprint, the size and both stored copies describe the same document. Leaves dirty and
// saved_rev alone: whether the revision still has to be written to the note is for the caller to
// say.
void store_revision(CollabRoom& room, boost::json::value doc, std::int64_t rev) {
    if (auto* obj = doc.if_object()) (*obj)["_rv"] = rev;
    auto fingerprint = compute_doc_fingerprint(doc);
    auto size = compact_size(doc);
    room.rev = rev;
    room.doc = doc;
    // The braces evaluate left to right and size was taken beforehand, so moving doc here is fine;
    // room.doc already has its own copy.
    room.history.push_back(RevisionEntry{std::move(fingerprint), std::move(doc), rev, size});
    room.history_bytes += size;
    trim_history(room);
}

}  // namespace

// The two maps lock independently of each other, and the hook has its own mutex. The clock is
// shared and const, so rooms can keep it without a pointer back to the hub.
struct CollabHub::Impl {
    std::shared_ptr<const CollabClock> clock;
    // Note ids are filed as decimal text so one shard type serves both maps.
    ShardedRooms<NoteDocRooms> doc_rooms;
    ShardedRooms<PeerRoom> peer_rooms;
    mutable std::mutex hook_mutex;
    BroadcastHook hook;
};

std::string note_room_key(NoteId note) { return "note:" + std::to_string(note.value); }

std::string canvas_room_key(CategoryId category) { return "canvas:" + std::to_string(category.value); }

std::optional<std::int64_t> parse_note_room_key(std::string_view key) {
    constexpr std::string_view prefix = "note:";
    if (!key.starts_with(prefix)) return std::nullopt;
    auto digits = key.substr(prefix.size());
    bool negative = false;
    // One leading sign is accepted and a plus is dropped, because from_chars does not take one:
    // "note:+7" gives 7 and "note:-5" gives -5. A bare "note:" or "note:-" has no digits left and
    // gives none.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign so that the most negative value fits.
    std::string text;
    if (negative) text.push_back('-');
    text += digits;
    std::int64_t value = 0;
    // The digits were checked above, so what can still fail is the range:
    // "note:99999999999999999999" does not fit 64 bits and gives none.
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string doc_room_key(const std::optional<std::string>& doc_id, std::size_t index) {
    if (doc_id) return *doc_id;
    return "idx:" + std::to_string(index);
}

// Fills in missing functions once, so now() and now_ms() can call them unchecked; calling an empty
// std::function would throw. Each function is replaced on its own, so a test may pin just one.
CollabHub::CollabHub(CollabClock clock) : impl_(std::make_unique<Impl>()) {
    if (!clock.steady) clock.steady = [] { return std::chrono::steady_clock::now(); };
    if (!clock.unix_ms) clock.unix_ms = real_unix_ms;
    impl_->clock = std::make_shared<const CollabClock>(std::move(clock));
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
CollabHub::~CollabHub() = default;

const std::shared_ptr<const CollabClock>& CollabHub::clock() const { return impl_->clock; }
SteadyTime CollabHub::now() const { return impl_->clock->steady(); }
std::int64_t CollabHub::now_ms() const { return impl_->clock->unix_ms(); }

std::shared_ptr<NoteDocRooms> CollabHub::note_entry(NoteId note) const {
    return impl_->doc_rooms.get(note_id_key(note));
}

void CollabHub::with_note_entry(NoteId note, const std::function<void(NoteDocRooms&)>& fn) {
    impl_->doc_rooms.with_entry(note_id_key(note), true, fn);
}

std::vector<std::int64_t> CollabHub::doc_room_note_ids() const {
    std::vector<std::int64_t> ids;
    // stoll can rely on the keys being decimal numbers: with_note_entry is the one place that adds
    // them, through note_id_key.
    for (const auto& key : impl_->doc_rooms.keys()) ids.push_back(std::stoll(key));
    return ids;
}

bool CollabHub::remove_note_entry_if_empty(NoteId note) {
    return impl_->doc_rooms.erase_if_empty(note_id_key(note),
                                           [](const NoteDocRooms& entry) { return entry.rooms.empty(); });
}

std::shared_ptr<PeerRoom> CollabHub::peer_room(std::string_view key) const {
    return impl_->peer_rooms.get(std::string(key));
}

bool CollabHub::with_peer_room(std::string_view key, bool create, const std::function<void(PeerRoom&)>& fn) {
    return impl_->peer_rooms.with_entry(std::string(key), create, fn);
}

bool CollabHub::remove_peer_room_if_empty(std::string_view key) {
    return impl_->peer_rooms.erase_if_empty(std::string(key), [](const PeerRoom& room) { return room.peers.empty(); });
}

std::vector<std::string> CollabHub::peer_room_keys() const { return impl_->peer_rooms.keys(); }

void CollabHub::set_broadcast_hook(BroadcastHook hook) {
    std::lock_guard lock(impl_->hook_mutex);
    impl_->hook = std::move(hook);
}

// Returns a copy so that the hook runs after the mutex is released. A hook may therefore call
// set_broadcast_hook without deadlock, and one replaced meanwhile may still get a last call.
CollabHub::BroadcastHook CollabHub::broadcast_hook() const {
    std::lock_guard lock(impl_->hook_mutex);
    return impl_->hook;
}

// Takes the shard lock alone and does not wait for the entry or its rooms. Code already holding
// one of them keeps a living object, but new lookups no longer find it.
bool CollabHub::remove_note_entry(NoteId note) {
    auto key = note_id_key(note);
    auto& shard = impl_->doc_rooms.shard(key);
    std::unique_lock lock(shard.mutex);
    return shard.map.erase(key) > 0;
}

std::size_t add_note_doc_rooms(CollabHub& hub, NoteId note, UserId owner, std::vector<DocRoomSeed> seeds) {
    auto now = hub.now();
    auto now_ms = hub.now_ms();
    std::size_t made = 0;
    // The whole batch is filed under one hold of the entry, so a lookup sees all of the new rooms
    // or none. The rooms need no lock of their own while being filled, since nobody else can reach
    // them before the entry is released.
    hub.with_note_entry(note, [&](NoteDocRooms& entry) {
        for (auto& seed : seeds) {
            // The key has to be built before doc_id is moved out of the seed below.
            auto key = doc_room_key(seed.doc_id, seed.index);
            if (entry.rooms.contains(key)) continue;
            auto room = std::make_shared<CollabRoom>();
            room->key = key;
            room->doc_id = std::move(seed.doc_id);
            room->note = note;
            room->index = seed.index;
            room->owner = owner;
            room->doc = boost::json::value(std::move(seed.doc));
            // Adding the index gives the blocks of one note different first revisions: at
            // 1,000,000 ms, blocks 0 and 2 start at 1,000,000 and 1,000,002.
            room->rev = now_ms + static_cast<std::int64_t>(seed.index);
            auto size = compact_size(room->doc);
            room->stored_fingerprint = compute_doc_fingerprint(room->doc);
            // The opening document goes into the history as well, so a client that started from it
            // can still name it as a merge base after later edits.
            room->history.push_back(RevisionEntry{room->stored_fingerprint, room->doc, room->rev, size});
            room->history_bytes = size;
            room->saved_rev = room->rev;
            room->last_active = now;
            room->clock = hub.clock();
            entry.rooms.emplace(std::move(key), std::move(room));
            ++made;
        }
    });
    return made;
}

std::shared_ptr<CollabRoom> lookup_collab_room(CollabHub& hub, NoteId note, std::optional<std::string_view> doc_id,
                                               std::optional<std::size_t> index) {
    auto entry = hub.note_entry(note);
    if (!entry) return nullptr;
    std::shared_ptr<CollabRoom> taken;
    {
        std::lock_guard entry_lock(entry->mutex);
        // Tries the key directly, then scans, since a room's doc_id or index may match while it is
        // filed under another key. The scan locks each room in turn with the entry held, which
        // follows the lock order. The result is a shared pointer, so it stays valid after both
        // locks end.
        auto find = [&](const std::string& key, auto matches) -> std::shared_ptr<CollabRoom> {
            if (auto it = entry->rooms.find(key); it != entry->rooms.end()) return it->second;
            for (const auto& [k, room] : entry->rooms) {
                std::lock_guard room_lock(room->mutex);
                if (matches(*room)) return room;
            }
            return nullptr;
        };
        if (doc_id) {
            std::string id(*doc_id);
            taken = find(id, [&](const CollabRoom& r) { return r.doc_id && *r.doc_id == id; });
        }
        // The index is a fallback: it is tried only when no id was given or the id matched
        // nothing.
        if (!taken && index) {
            taken = find("idx:" + std::to_string(*index), [&](const CollabRoom& r) { return r.index == *index; });
        }
    }
    if (taken) {
        // The stamp restarts the idle period that the sweeper measures. It is set after the entry
        // is released, so a busy room does not hold up other lookups in the note.
        std::lock_guard room_lock(taken->mutex);
        taken->last_active = hub.now();
    }
    return taken;
}

std::vector<std::shared_ptr<CollabRoom>> note_doc_rooms(CollabHub& hub, NoteId note) {
    std::vector<std::shared_ptr<CollabRoom>> out;
    auto entry = hub.note_entry(note);
    if (!entry) return out;
    std::lock_guard entry_lock(entry->mutex);
    out.reserve(entry->rooms.size());
    for (const auto& kv : entry->rooms) out.push_back(kv.second);
    return out;
}

bool remove_doc_room(CollabHub& hub, NoteId note, std::string_view key) {
    auto entry = hub.note_entry(note);
    if (!entry) return false;
    std::lock_guard entry_lock(entry->mutex);
    return entry->rooms.erase(std::string(key)) > 0;
}

std::size_t remove_doc_rooms(CollabHub& hub, NoteId note, const std::vector<std::string>& keys) {
    auto entry = hub.note_entry(note);
    if (!entry) return 0;
    std::size_t removed = 0;
    {
        std::lock_guard entry_lock(entry->mutex);
        for (const auto& key : keys) removed += entry->rooms.erase(key);
    }
    // Must come after the block above: this call locks the shard and then the entry, and would
    // deadlock if this thread still held the entry.
    hub.remove_note_entry_if_empty(note);
    return removed;
}

// saved_rev stays behind on purpose, and the room turns dirty. A caller whose document is already
// in the note must set both itself afterwards, as push_saved_note_to_rooms does.
std::int64_t set_room_doc(CollabRoom& room, boost::json::value doc) {
    std::int64_t rev = next_rev(room);
    store_revision(room, std::move(doc), rev);
    room.dirty = true;
    room.last_active = room_now(room);
    return rev;
}

std::optional<std::int64_t> match_doc_revision(const CollabRoom& room, const boost::json::value& doc) {
    auto fingerprint = compute_doc_fingerprint(doc);
    if (fingerprint == compute_doc_fingerprint(room.doc)) return room.rev;
    // The same content can occur at several revisions, for instance after an undo. Searching from
    // the back gives the latest of them.
    for (auto it = room.history.rbegin(); it != room.history.rend(); ++it) {
        if (it->fingerprint == fingerprint) return it->rev;
    }
    if (const auto* obj = doc.if_object()) {
        // With no fingerprint match, the document's own "_rv" is taken as its claim of origin. At
        // rev 500, an "_rv" of 480 gives 480, while 900 names a revision the room has not reached
        // and gives none.
        if (const auto* rv = obj->if_contains("_rv")) {
            // Only integers that fit a signed 64-bit value count.
            if (rv->is_int64() && rv->get_int64() <= room.rev) return rv->get_int64();
            // The bound is checked before the cast, so a value above the signed range cannot turn
            // negative and pass as an old revision.
            if (rv->is_uint64() && rv->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX) &&
                static_cast<std::int64_t>(rv->get_uint64()) <= room.rev) {
                return static_cast<std::int64_t>(rv->get_uint64());
            }
        }
    }
    return std::nullopt;
}

// Gives nothing both for a missing rev and for one that trim_history has dropped; the merges
// report either as BaseMissing.
std::optional<boost::json::value> room_doc_at_revision(const CollabRoom& room, std::optional<std::int64_t> rev) {
    if (!rev) return std::nullopt;
    if (*rev == room.rev) return room.doc;
    for (const auto& entry : room.history) {
        if (entry.rev == *rev) return entry.doc;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> begin_room_persist(CollabRoom& room) {
    std::lock_guard lock(room.mutex);
    if (!room.dirty) return std::nullopt;
    // Raised before the busy check, so that a request during a running write-back leaves a trace.
    // From generation 4, a first request returns 5 and sets busy; a second raises it to 6 and
    // returns nothing. While busy stays set, no new write-back is granted and the sweeper keeps
    // the room.
    ++room.persist_gen;
    if (room.busy) return std::nullopt;
    room.busy = true;
    return room.persist_gen;
}

std::size_t room_peer_count(const CollabHub& hub, std::string_view room_key) {
    auto room = hub.peer_room(room_key);
    if (!room) return 0;
    std::lock_guard lock(room->mutex);
    return room->peers.size();
}

std::size_t broadcast_note_event(CollabHub& hub, NoteId note, boost::json::object message) {
    auto key = note_room_key(note);
    // The hook must run before the broadcast, which moves message away. It takes its argument by
    // value, so nothing it does changes what the peers receive.
    if (auto hook = hub.broadcast_hook()) hook(key, message);
    return broadcast_to_room(hub, key, std::move(message));
}

std::size_t sweep_idle_doc_rooms(CollabHub& hub) {
    std::size_t dropped = 0;
    // Works from a list of ids taken beforehand, so a note can lose its entry before its turn
    // comes; the null check below skips it.
    for (auto id : hub.doc_room_note_ids()) {
        const NoteId note{id};
        // The peer lookup is done before the note entry is locked.
        if (room_peer_count(hub, note_room_key(note)) > 0) continue;
        auto entry = hub.note_entry(note);
        if (!entry) continue;
        bool empty = false;
        {
            std::lock_guard entry_lock(entry->mutex);
            auto now = hub.now();
            // The predicate's lock ends when it returns, before the room is erased. Dirty or busy
            // rooms stay however old they are, because their newest content may not be in the note
            // yet. A room idle for exactly 600 s goes; one idle for 599 s stays.
            dropped += std::erase_if(entry->rooms, [&](const auto& kv) {
                std::lock_guard room_lock(kv.second->mutex);
                const auto& room = *kv.second;
                // A room stamped later than now cannot be measured: it stays.
                return !room.dirty && !room.busy && now >= room.last_active &&
                       now - room.last_active >= kIdleRoomAge;
            });
            empty = entry->rooms.empty();
        }
        if (empty) hub.remove_note_entry_if_empty(note);
    }
    return dropped;
}

Task<void> run_collab_hub_sweeper(Runtime& rt, CollabHub& hub) {
    for (;;) {
        // The sweep is an ordinary call that has released its locks before the sleep, so nothing
        // is held across the suspension.
        sweep_idle_doc_rooms(hub);
        co_await rt.sleep(kSweepPeriod);
    }
}

void spawn_collab_hub_sweeper(const ServerJobKey& jobs, Runtime& rt, CollabHub& hub) {
    // The coroutine keeps rt and hub as references, so both must outlive the detached work.
    rt.detached_work().start(jobs.job("co-editing room sweeper"), OwnBound{"one for the process's hub"},
                             run_collab_hub_sweeper(rt, hub));
}

}  // namespace pagelark::services

namespace pagelark::services {
namespace {

namespace bj = boost::json;

MergedDoc run_merge(const bj::value* base, const bj::value& incoming, const bj::value& current,
                    bool apply_incoming_removals, bool keep_current_removals) {
    // A client document without its "nodes" or "edges" would erase the
    // room's: such a document keeps the room's array.
    const auto* in = incoming.if_object();
    const auto* cur = current.if_object();
    if (in && cur && (!in->contains("nodes") || !in->contains("edges"))) {
        // incoming is const, so the gaps are filled in a copy. A client sending only "nodes" gets
        // the room's current "edges", and the merge sees no edge as missing. If the room lacks the
        // array as well, it stays absent.
        bj::value filled = incoming;
        for (std::string_view name : {"nodes", "edges"})
            if (!in->contains(name))
                if (const auto* cv = cur->if_contains(name)) filled.as_object()[name] = *cv;
        return merge_collab_doc(base, filled, current, apply_incoming_removals, keep_current_removals);
    }
    return merge_collab_doc(base, incoming, current, apply_incoming_removals, keep_current_removals);
}

// Only proposes a revision: the number goes into "_rv" and the outcome, while room.rev, the
// history and dirty stay as they are. The result enters the room when the caller passes it to
// apply_server_doc_to_room.
MergeOutcome merged_outcome(CollabRoom& room, MergedDoc merged) {
    if (!merged.changed) return {room.doc, room.rev, MergeStatus::Unchanged};
    std::int64_t rev = next_rev(room);
    if (auto* obj = merged.doc.if_object()) (*obj)["_rv"] = rev;
    return {std::move(merged.doc), rev, MergeStatus::Changed};
}

}  // namespace

namespace {

// Measures the canonical JSON text in characters, not bytes, so non-ASCII text is not charged
// extra for its encoding. A text of exactly kFenceBodyMaxChars still fits.
bool fits_a_block(const bj::value& doc) {
    std::string text;
    write_canonical_json(doc, text);
    return utf8::char_count(text) <= kFenceBodyMaxChars;
}

// Room locked.
MergeOutcome install_peer_merge(CollabHub& hub, CollabRoom& room, MergedDoc merged,
                                std::string_view conn_id, AnyUserId editor, std::string_view name,
                                bool broadcast) {
    if (!merged.changed) return {room.doc, room.rev, MergeStatus::Unchanged};
    // Tested before anything is stored. The outcome carries the room's live document and revision,
    // not the rejected merge.
    if (!fits_a_block(merged.doc)) return {room.doc, room.rev, MergeStatus::TooLarge};
    set_room_doc(room, std::move(merged.doc));
    // Sent with the room still locked, so the next edit cannot store and send its revision in
    // between. The peer-room locks come later in the lock order, which allows this.
    std::size_t sent = broadcast ? broadcast_room_doc(hub, room, std::string(conn_id), editor, name) : 0;
    return {room.doc, room.rev, MergeStatus::Changed, sent};
}

}  // namespace

MergeOutcome merge_peer_doc(CollabHub& hub, CollabRoom& room, const bj::value& incoming, std::string_view conn_id,
                            AnyUserId editor, std::string_view name, bool broadcast) {
    std::lock_guard lock(room.mutex);
    room.last_active = room_now(room);
    // The live document doubles as the base, so an element missing from incoming could be a
    // deletion or one the sender has not seen yet. Incoming removals are therefore switched off
    // here.
    auto merged = run_merge(&room.doc, incoming, room.doc, false, true);
    return install_peer_merge(hub, room, std::move(merged), conn_id, editor, name, broadcast);
}

MergeOutcome merge_peer_doc_with_base(CollabHub& hub, CollabRoom& room, const bj::value& incoming,
                                      std::optional<std::int64_t> base_rev, std::string_view conn_id,
                                      AnyUserId editor, std::string_view name, bool broadcast) {
    std::lock_guard lock(room.mutex);
    room.last_active = room_now(room);
    // A copy of the old revision, independent of room.doc, which the install step replaces. With a
    // known base a missing element can be read as a deletion, so incoming removals are switched
    // on.
    auto base = room_doc_at_revision(room, base_rev);
    if (!base) return {room.doc, room.rev, MergeStatus::BaseMissing};
    auto merged = run_merge(&*base, incoming, room.doc, true, true);
    return install_peer_merge(hub, room, std::move(merged), conn_id, editor, name, broadcast);
}

// Unlike the peer merges, this does not stamp last_active, check the size or broadcast.
MergeOutcome merge_into_room_doc(CollabRoom& room, const bj::value& incoming) {
    std::lock_guard lock(room.mutex);
    auto merged = run_merge(&room.doc, incoming, room.doc, false, true);
    return merged_outcome(room, std::move(merged));
}

MergeOutcome merge_rest_doc_into_room(CollabRoom& room, const bj::value& incoming,
                                      std::optional<std::int64_t> base_rev) {
    std::lock_guard lock(room.mutex);
    auto base = room_doc_at_revision(room, base_rev);
    if (!base) return {room.doc, room.rev, MergeStatus::BaseMissing};
    auto merged = run_merge(&*base, incoming, room.doc, true, true);
    return merged_outcome(room, std::move(merged));
}

std::size_t broadcast_room_doc(CollabHub& hub, const CollabRoom& room, const std::optional<std::string>& conn_id,
                               AnyUserId editor, std::string_view name) {
    RoomDocFrame frame{.conn_id = conn_id.value_or("server"), .name = std::string(name),
                       .ops = {fence_doc_op(room, false)}, .user_id = user_number(editor)};
    // The tag names the document room and marks the frame independent, because it carries the
    // whole document. A newer frame can then replace an older one still waiting in a slow peer's
    // queue.
    return broadcast_note_frame(hub, room.note, std::move(frame), FrameTag{.doc_key = room.key, .independent = true});
}

void apply_server_doc_to_room(CollabHub& hub, CollabRoom& room, bj::value doc, std::int64_t rev, bool changed,
                              AnyUserId editor, std::string_view name) {
    std::lock_guard lock(room.mutex);
    room.last_active = room_now(room);
    // Taken before doc is moved below, and also when nothing changed, so that the room knows which
    // block the note now holds.
    room.stored_fingerprint = compute_doc_fingerprint(doc);
    if (changed) {
        // The given rev was computed in an earlier hold of the lock, and the room may have moved
        // on since. With room.rev 1005 and rev 1003 the document is stored as 1006, and
        // store_revision rewrites its "_rv" to match.
        store_revision(room, std::move(doc), std::max(room.rev + 1, rev));
        room.saved_rev = std::max(room.saved_rev, room.rev);
        room.dirty = false;
        broadcast_room_doc(hub, room, std::nullopt, editor, name);
    } else {
        room.saved_rev = std::max(room.saved_rev, room.rev);
        room.dirty = false;
    }
}

Task<std::shared_ptr<CollabRoom>> open_note_doc_room(CollabHub& hub, db::Pool& pool, NoteId note,
                                                     std::optional<std::string> doc_id,
                                                     std::optional<std::size_t> index) {
    std::optional<std::string_view> id_view;
    // The view points into doc_id, a by-value parameter that lives in the coroutine frame, so it
    // is still valid for the second lookup after the database wait.
    if (doc_id) id_view = *doc_id;
    if (auto room = lookup_collab_room(hub, note, id_view, index)) co_return room;
    std::optional<std::tuple<std::optional<std::int64_t>, std::optional<std::string>>> row;
    bool failed = false;
    try {
        row = co_await pool.fetch_optional<std::tuple<std::optional<std::int64_t>, std::optional<std::string>>>(
            "SELECT user_id, content FROM notes WHERE id = ? AND deleted_at IS NULL LIMIT 1", note);
    } catch (const std::exception&) {
        // Unreadable now counts as no room; callers read the note themselves.
        failed = true;
    }
    if (failed || !row) co_return nullptr;
    const std::string content = std::get<1>(*row).value_or("");
    std::vector<DocRoomSeed> seeds;
    for (auto& fence : parse_note_fences(content)) {
        auto body = std::string_view(content).substr(fence.body_start, fence.body_end - fence.body_start);
        auto v = parse_collab_json(utf8::trim(body));
        // Blocks that are not JSON objects get no room. The others keep their own fence index, so
        // room indexes can have gaps.
        if (!v || !v->is_object()) continue;
        seeds.push_back({std::move(fence.doc_id), fence.index, std::move(v->as_object())});
    }
    // Opens rooms for all readable blocks of the note, not just the requested one. If another
    // caller opened them during the database wait, those rooms and their edits are kept and these
    // seeds are ignored.
    add_note_doc_rooms(hub, note, UserId{std::get<0>(*row).value_or(0)}, std::move(seeds));
    co_return lookup_collab_room(hub, note, id_view, index);
}

void push_saved_note_to_rooms(CollabHub& hub, NoteId note, std::string_view content) {
    auto entry = hub.note_entry(note);
    if (!entry) return;
    auto fences = parse_note_fences(content);
    std::unordered_map<std::string, std::string_view> bodies;
    // The bodies are views into content, not copies, so the caller's text must stay alive until
    // this function ends.
    for (const auto& f : fences)
        if (f.doc_id) bodies[*f.doc_id] = content.substr(f.body_start, f.body_end - f.body_start);
    std::vector<std::pair<std::string, std::shared_ptr<CollabRoom>>> snapshot;
    {
        // Copies the shared pointers so that the entry is not locked during the parsing and
        // broadcasting below. Rooms filed after this point are not visited.
        std::lock_guard lock(entry->mutex);
        for (const auto& kv : entry->rooms) snapshot.emplace_back(kv.first, kv.second);
    }
    std::vector<std::string> remove;
    for (auto& [key, room] : snapshot) {
        std::optional<std::string> doc_id;
        std::size_t index = 0;
        {
            std::lock_guard lock(room->mutex);
            doc_id = room->doc_id;
            index = room->index;
        }
        std::string_view body;
        if (doc_id) {
            auto it = bodies.find(*doc_id);
            if (it == bodies.end()) {
                remove.push_back(key);
                continue;
            }
            body = it->second;
        } else {
            // A room without an id is tied to its block by position alone. If that position is
            // gone or now holds a block with an id, nothing shows which block is the room's, so
            // the room is left as it is.
            if (index >= fences.size() || fences[index].doc_id) continue;
            body = content.substr(fences[index].body_start, fences[index].body_end - fences[index].body_start);
        }
        auto parsed = parse_collab_json(utf8::trim(body));
        if (!parsed || !parsed->is_object()) continue;
        bj::value saved = std::move(*parsed);
        auto fingerprint = compute_doc_fingerprint(saved);
        std::lock_guard lock(room->mutex);
        auto matched = match_doc_revision(*room, saved);
        room->stored_fingerprint = fingerprint;
        // Clean only when the save matches the current revision. If the room is at 1005 and the
        // save matches 1003, the branch below files the saved text again as a new revision of at
        // least 1006, so that clients see the number rise.
        if (matched && *matched == room->rev) {
            room->saved_rev = std::max(room->saved_rev, *matched);
            room->dirty = false;
        } else {
            // The save is the newest state: the room takes the stored block,
            // or its write-back would put an older one over it.
            set_room_doc(*room, std::move(saved));
            // set_room_doc has just marked the room dirty. The text came from the note itself, so
            // that is undone here; otherwise the next persist request would write it back again.
            room->saved_rev = room->rev;
            room->dirty = false;
            broadcast_room_doc(hub, *room, std::nullopt, room->owner, "服务端");
        }
    }
    if (!remove.empty()) {
        std::lock_guard lock(entry->mutex);
        for (const auto& key : remove) entry->rooms.erase(key);
    }
    // Both entry locks above have ended by now, as this call needs. It rechecks for emptiness
    // under the shard lock, so a room added meanwhile keeps the entry in place.
    hub.remove_note_entry_if_empty(note);
}

void forget_note_rooms(CollabHub& hub, NoteId note) { hub.remove_note_entry(note); }

}  // namespace pagelark::services
