#pragma once
// The in-memory hub of co-editing: peer rooms (live connections by room key)
// and document rooms (one per "flowchart" block of a note, with revisions and
// write-back flags). Only open_note_doc_room reads the database; nothing
// here touches sockets.
//
// Lock order: doc-room shard, note entry, document room, peer-room shard,
// peer room, a peer's own fields. None of these is held across a suspension.
#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/gates.hpp"
#include "core/ids.hpp"
#include "core/semaphore.hpp"
#include "core/server_job.hpp"
#include "core/task.hpp"

namespace pagelark {
class Runtime;
namespace db {
class Pool;
}
}

namespace pagelark::services {

using SteadyTime = std::chrono::steady_clock::time_point;

// The hub's clocks; tests pin them. Empty functions mean the real clocks.
struct CollabClock {
    std::function<SteadyTime()> steady;
    // Wall-clock milliseconds since 1970 (1 when the clock reads earlier).
    std::function<std::int64_t()> unix_ms;
};

// Room keys of the peer rooms.
std::string note_room_key(NoteId note);
std::string canvas_room_key(CategoryId category);
// The note id of a "note:<id>" key; none for canvas keys and anything else.
std::optional<std::int64_t> parse_note_room_key(std::string_view key);
// A document room's key within its note: the block's document id, else "idx:<index>".
std::string doc_room_key(const std::optional<std::string>& doc_id, std::size_t index);

struct RevisionEntry {
    std::string fingerprint;
    boost::json::value doc;
    std::int64_t rev = 0;
    std::size_t size = 0;  // compact JSON length of doc
};

// One co-edited document. Every field is guarded by `mutex`; functions below
// that take a room "locked" expect the caller to hold it.
struct CollabRoom {
    std::mutex mutex;

    std::string key;
    std::optional<std::string> doc_id;
    NoteId note;
    std::size_t index = 0;
    UserId owner;  // whose note it is

    boost::json::value doc;
    std::int64_t rev = 0;
    std::deque<RevisionEntry> history;  // oldest first
    std::size_t history_bytes = 0;

    std::int64_t saved_rev = 0;
    std::uint64_t persist_gen = 0;
    bool dirty = false;
    bool busy = false;
    SteadyTime last_active{};

    // Fingerprint of the block as last read from or written to the note:
    // a write-back that finds another block stored leaves it be.
    std::string stored_fingerprint;

    // The hub's clocks, for stamping revisions and activity.
    std::shared_ptr<const CollabClock> clock;

    // Held by a write-back of this room and by a REST edit of its block
    // while they write the note (one at a time); not guarded by `mutex`.
    std::shared_ptr<Semaphore> persist_lock = std::make_shared<Semaphore>(1);
};

// A note's document rooms by document key, behind the note's own mutex.
struct NoteDocRooms {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<CollabRoom>> rooms;
};

// What a queued frame is to the frames around it. A room's whole document
// names its document room: a newer one of that room takes its place while it
// still waits (the older is dropped, the newer queued last, so numbers stay in
// order), as long as only independent frames stand after the older one.
struct FrameTag {
    std::string doc_key{};
    // Depends on no document before it (a cursor, another whole document).
    bool independent = false;
};

struct OutFrame {
    std::shared_ptr<const std::string> text;
    FrameTag tag;
};

// One live co-editing connection. Its outgoing frames wait in `out` for the
// connection's writer, which `wake` rouses for a frame or a close.
struct CollabPeer {
    std::string conn_id;
    std::string room_key;
    CallerId user;  // who signed in on it
    std::string name;
    std::optional<std::string> avatar;
    SteadyTime joined_at{};
    std::atomic<std::uint16_t> close_code{0};

    std::mutex out_mutex;  // guards the four fields below
    std::deque<OutFrame> out;
    std::size_t out_bytes = 0;
    bool out_closed = false;
    std::function<void()> wake;

    std::mutex mutex;  // guards the three fields below
    std::string permission;
    std::optional<SteadyTime> permission_changed_at;
    std::unordered_map<std::string, std::int64_t> doc_revs;
};

// The connections of one room key, behind the room's mutex.
struct PeerRoom {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<CollabPeer>> peers;
    std::atomic<std::uint64_t> seq{0};
};

// The waits of co-editing; tests shorten them.
struct CollabTimings {
    std::chrono::milliseconds persist_delay{1500};
    std::chrono::milliseconds persist_retry{5000};
    std::chrono::milliseconds idle_limit{60'000};
    std::chrono::milliseconds watch_period{30'000};
    std::chrono::milliseconds recheck_interval{2000};
    std::chrono::milliseconds close_grace{500};
    // A connection that keeps near its relay pace for about this long, beyond
    // its burst, is cut.
    std::chrono::milliseconds pace_cut_after{5000};
};

class CollabHub {
public:
    CollabTimings timings;
    // A note's new members, one at a time per note (keyed by its id): the
    // count against the cap and the insert, so arrivals at once cannot pass
    // the cap together.
    KeyedGate member_turns;

    // Sees every note event before the room's peers get it; tests watch
    // events through it, the server sets none.
    using BroadcastHook = std::function<void(std::string_view room_key, boost::json::object message)>;

    explicit CollabHub(CollabClock clock = {});
    ~CollabHub();
    CollabHub(const CollabHub&) = delete;
    CollabHub& operator=(const CollabHub&) = delete;

    const std::shared_ptr<const CollabClock>& clock() const;
    SteadyTime now() const;
    std::int64_t now_ms() const;

    // Document rooms by note.
    // The note's entry, or null; read under the shard's read lock.
    std::shared_ptr<NoteDocRooms> note_entry(NoteId note) const;
    // Runs fn with the note's entry locked, under the shard's write lock,
    // creating an empty entry when absent.
    void with_note_entry(NoteId note, const std::function<void(NoteDocRooms&)>& fn);
    std::vector<std::int64_t> doc_room_note_ids() const;
    // Removes the note's entry when, re-checked under the write lock, it has no rooms.
    bool remove_note_entry_if_empty(NoteId note);
    // Removes the note's entry with all its rooms.
    bool remove_note_entry(NoteId note);

    // Peer rooms by room key.
    std::shared_ptr<PeerRoom> peer_room(std::string_view key) const;
    // Runs fn with the room locked while its shard is locked, so an emptied
    // room cannot vanish under fn. With `create`, an absent room is made.
    // Returns false (fn not run) when the room is absent and not created.
    bool with_peer_room(std::string_view key, bool create, const std::function<void(PeerRoom&)>& fn);
    // Removes the room when, re-checked under the write lock, it has no peers.
    bool remove_peer_room_if_empty(std::string_view key);
    std::vector<std::string> peer_room_keys() const;

    void set_broadcast_hook(BroadcastHook hook);
    BroadcastHook broadcast_hook() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The document of one block as the hub first sees it.
struct DocRoomSeed {
    std::optional<std::string> doc_id;
    std::size_t index = 0;      // the block's index among the note's blocks
    boost::json::object doc;    // its body, as stored
};

// Files a room for every seed whose key the note does not have yet (an
// existing room is never replaced; of two seeds with one key the first wins).
// A new room starts clean at revision now_ms + index. Returns how many were made.
std::size_t add_note_doc_rooms(CollabHub& hub, NoteId note, UserId owner, std::vector<DocRoomSeed> seeds);

// Finds a room by document id (key, then any room with that doc_id), then by
// index ("idx:<index>", then any room with that index). Never creates one;
// stamps last_active on the room found.
std::shared_ptr<CollabRoom> lookup_collab_room(CollabHub& hub, NoteId note,
                                               std::optional<std::string_view> doc_id,
                                               std::optional<std::size_t> index);

// All rooms of the note (empty when none).
std::vector<std::shared_ptr<CollabRoom>> note_doc_rooms(CollabHub& hub, NoteId note);

// Forgets one room; the note's entry stays even when left empty.
bool remove_doc_room(CollabHub& hub, NoteId note, std::string_view key);
// Forgets the given rooms, then the note's entry when no room is left.
std::size_t remove_doc_rooms(CollabHub& hub, NoteId note, const std::vector<std::string>& keys);

// Room locked. Stores doc as a new revision (max(now ms, rev + 1); objects get
// it as "_rv"), records it in the history, marks the room dirty. Returns the rev.
std::int64_t set_room_doc(CollabRoom& room, boost::json::value doc);
// Room locked. The revision doc is a copy of: current doc, then history
// newest first (by fingerprint), then an "_rv" not above rev.
std::optional<std::int64_t> match_doc_revision(const CollabRoom& room, const boost::json::value& doc);
// Room locked. A copy of the document of that revision, if still known.
std::optional<boost::json::value> room_doc_at_revision(const CollabRoom& room, std::optional<std::int64_t> rev);

// The write-back bookkeeping of a persist request (locks the room itself):
// nothing for a clean room; a busy room only gets its generation raised; otherwise
// the room turns busy and the generation the new write-back task must carry is
// returned (schedule_room_persist then starts that task).
std::optional<std::uint64_t> begin_room_persist(CollabRoom& room);

std::size_t room_peer_count(const CollabHub& hub, std::string_view room_key);

// How a merge into a room ended.
enum class MergeStatus {
    Unchanged,
    Changed,
    BaseMissing,  // the room no longer holds the base revision: nothing merged
    TooLarge,     // the merged document would not fit a block: nothing kept
};

// What a merge into a room gives.
struct MergeOutcome {
    boost::json::value doc;
    std::int64_t rev = 0;
    MergeStatus status = MergeStatus::Unchanged;
    std::size_t broadcast_bytes = 0;  // the frame of a changed document sent to the room
};

// A peer's edit: merged into the room, stored when it changed and then
// broadcast from the sender; a document too large for a block is not stored.
// Lock the room themselves.
MergeOutcome merge_peer_doc(CollabHub& hub, CollabRoom& room, const boost::json::value& incoming,
                            std::string_view conn_id, AnyUserId editor, std::string_view name, bool broadcast);
MergeOutcome merge_peer_doc_with_base(CollabHub& hub, CollabRoom& room, const boost::json::value& incoming,
                                      std::optional<std::int64_t> base_rev, std::string_view conn_id,
                                      AnyUserId editor, std::string_view name, bool broadcast);

// REST edit without a base: merges into the live document (which serves as
// base). Locks the room itself; stores nothing.
MergeOutcome merge_into_room_doc(CollabRoom& room, const boost::json::value& incoming);
// REST edit with a base revision: a three-way merge against that revision,
// or BaseMissing when the room no longer holds it. Stores nothing.
MergeOutcome merge_rest_doc_into_room(CollabRoom& room, const boost::json::value& incoming,
                                      std::optional<std::int64_t> base_rev);
// After the route wrote the note: a changed document becomes the room's
// (revision max(rev + 1, given)), clean, and is broadcast from the editor.
void apply_server_doc_to_room(CollabHub& hub, CollabRoom& room, boost::json::value doc, std::int64_t rev,
                              bool changed, AnyUserId editor, std::string_view name);
// Room locked. The "doc_ops" broadcast of the room's document to "note:<id>".
// Gives the length of the frame sent, 0 when the room had no one.
std::size_t broadcast_room_doc(CollabHub& hub, const CollabRoom& room, const std::optional<std::string>& conn_id,
                               AnyUserId editor, std::string_view name);

// The room of one block, opened from the stored note when not yet open;
// none when the note or the block cannot be read (a database error included).
Task<std::shared_ptr<CollabRoom>> open_note_doc_room(CollabHub& hub, db::Pool& pool, NoteId note,
                                                     std::optional<std::string> doc_id,
                                                     std::optional<std::size_t> index);

// After a whole-note save: brings the note's open rooms in line with the
// saved blocks (drops rooms whose document id vanished). Never fails.
void push_saved_note_to_rooms(CollabHub& hub, NoteId note, std::string_view content);

// Forgets every room of the note in one step (a note left the live lists).
void forget_note_rooms(CollabHub& hub, NoteId note);

// Sends an event to every peer of "note:<id>" (and to the broadcast hook,
// which tests use to watch events); gives the length of the frame sent.
std::size_t broadcast_note_event(CollabHub& hub, NoteId note, boost::json::object message);

// One sweep: for every note without connected peers, drops the rooms that are
// clean, not being written back and idle for 600 s or more, then the note's
// entry when no room is left. Returns the number of rooms dropped.
std::size_t sweep_idle_doc_rooms(CollabHub& hub);

// Sweeps at once and then every 60 s, for the life of the process.
Task<void> run_collab_hub_sweeper(Runtime& rt, CollabHub& hub);
void spawn_collab_hub_sweeper(const ServerJobKey& jobs, Runtime& rt, CollabHub& hub);

}  // namespace pagelark::services
