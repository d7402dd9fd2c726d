/*
 * Keeps the peers of co-editing rooms and puts outgoing frames on their queues. join_room enters a
 * peer into its room; the send functions turn messages into text and hand it to try_send_to_peer,
 * which queues the frame and calls the peer's wake callback. A refused frame leads to remove_peer
 * with code 1013, which takes the peer out of the room and wakes it. A peer's permission is
 * guarded by its mutex and its queue by out_mutex, while close_code is atomic and keeps the first
 * code set.
 */
#include "services/collab/collab_peers.hpp"

#include <algorithm>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "services/collab/note_fences.hpp"

namespace pagelark::services {
namespace {
namespace bj = boost::json;

struct ErrorFrame {
    std::string code{};
    std::optional<std::string> message{}, reason{};
    std::optional<std::uint64_t> seq{};
    std::string type = "error";
};
PAGELARK_RECORD(ErrorFrame, code, message, reason, seq, type)
PAGELARK_OMIT_EMPTY(ErrorFrame, message, reason, seq)

spdlog::logger& peers_log() { return log::get("pagelark_backend::services::collab"); }

// 1013 here means the peer does not take what the room sends: its queue was
// full when a frame came (or the frame alone passed the queue's budget).
void log_slow_reader(CollabPeer& peer) {
    // The figures are copied under the lock and logged after it, so that logging does not hold up
    // senders.
    std::size_t frames = 0, bytes = 0;
    {
        std::lock_guard lock(peer.out_mutex);
        frames = peer.out.size();
        bytes = peer.out_bytes;
    }
    peers_log().warn("closing co-editing socket {} in {} of user {} with 1013: it does not take what the room sends "
                     "({} frames, {} KiB waiting for it)",
                     peer.conn_id, peer.room_key, peer.user.value, frames, bytes / 1024);
}

void wake_peer(CollabPeer& peer) {
    std::function<void()> wake;
    {
        std::lock_guard lock(peer.out_mutex);
        // Copied under the lock but called outside it, so the callback may take out_mutex itself
        // without a deadlock.
        wake = peer.wake;
    }
    if (wake) wake();
}

}  // namespace

std::string collab_frame_text(const bj::value& message) {
    std::string out;
    write_canonical_json(message, out);
    return out;
}

void write_json_text(const FrameValue& v, JsonSink& out) {
    std::string text;
    write_canonical_json(v.value ? *v.value : bj::value(nullptr), text);
    out.raw(text);
}

void write_json_text(const FrameNumber& v, JsonSink& out) {
    std::string text;
    write_canonical_json(bj::value(v.value), text);
    out.raw(text);
}

std::shared_ptr<CollabPeer> join_room(CollabHub& hub, std::string_view room_key, std::string conn_id,
                                      CallerId user, std::string name, std::optional<std::string> avatar,
                                      std::string permission) {
    auto peer = std::make_shared<CollabPeer>();
    peer->conn_id = std::move(conn_id);
    peer->room_key = std::string(room_key);
    peer->user = user;
    peer->name = std::move(name);
    peer->avatar = std::move(avatar);
    peer->joined_at = hub.now();
    peer->permission = std::move(permission);
    bool joined = false;
    std::shared_ptr<CollabPeer> replaced;
    hub.with_peer_room(room_key, true, [&](PeerRoom& room) {
        auto it = room.peers.find(peer->conn_id);
        // A full room refuses new connection ids, yet a known id may still replace its old entry,
        // as that does not add a peer.
        if (it == room.peers.end() && room.peers.size() >= kRoomMaxPeers) return;
        if (it != room.peers.end()) {
            // Held outside the callback, so if this is the last reference, the old peer is
            // destroyed after the room callback has returned.
            replaced = it->second;
            it->second = peer;
        } else {
            room.peers.emplace(peer->conn_id, peer);
        }
        joined = true;
    });
    if (!joined) {
        // A refused join must not leave an empty room behind.
        hub.remove_peer_room_if_empty(room_key);
        return nullptr;
    }
    return peer;
}

// Returns true just for the call that found the peer in the room. Without a close_code the peer is
// removed but neither marked nor woken.
bool remove_peer(CollabHub& hub, std::string_view room_key, std::string_view conn_id,
                 std::optional<std::uint16_t> close_code) {
    std::shared_ptr<CollabPeer> taken;
    bool empty = false;
    hub.with_peer_room(room_key, false, [&](PeerRoom& room) {
        auto it = room.peers.find(std::string(conn_id));
        if (it != room.peers.end()) {
            taken = std::move(it->second);
            room.peers.erase(it);
        }
        empty = room.peers.empty();
    });
    if (taken && close_code) {
        std::uint16_t expected = 0;
        // Zero in close_code means not closing, so a request for 0 is turned into 1000, the
        // WebSocket code for a normal closure.
        std::uint16_t code = *close_code == 0 ? 1000 : *close_code;
        // The first code wins; a later call with another code neither overwrites it nor logs or
        // wakes again.
        if (taken->close_code.compare_exchange_strong(expected, code)) {
            if (code == 1013) log_slow_reader(*taken);
            wake_peer(*taken);
        }
    }
    if (empty) hub.remove_peer_room_if_empty(room_key);
    return taken != nullptr;
}

bool room_has_peer(const CollabHub& hub, std::string_view room_key, std::string_view conn_id) {
    auto room = hub.peer_room(room_key);
    if (!room) return false;
    std::lock_guard lock(room->mutex);
    return room->peers.contains(std::string(conn_id));
}

std::uint64_t room_seq(const CollabHub& hub, std::string_view room_key) {
    auto room = hub.peer_room(room_key);
    return room ? room->seq.load() : 0;
}

std::string peer_permission(CollabPeer& peer) {
    std::lock_guard lock(peer.mutex);
    return peer.permission;
}

std::vector<CollabMember> list_room_members(const CollabHub& hub, std::string_view room_key) {
    std::vector<CollabMember> out;
    auto room = hub.peer_room(room_key);
    if (!room) return out;
    // peer_permission takes the peer's mutex while the room's is held. Code that holds a peer's
    // mutex must therefore not wait for the room's.
    std::lock_guard lock(room->mutex);
    std::unordered_set<std::int64_t> seen;
    for (const auto& [id, peer] : room->peers) {
        // A user with several connections is listed once, with the data of whichever connection
        // the map yields first.
        if (!seen.insert(peer->user.value).second) continue;
        out.push_back({peer->user.value, peer->name, peer->avatar, peer_permission(*peer)});
    }
    return out;
}

// True for less than 30 seconds after a change: at 29.9 s yes, at 30 s no. A change later than now
// counts as zero elapsed, so it is recent too.
bool permission_changed_recently(CollabPeer& peer, SteadyTime now) {
    std::lock_guard lock(peer.mutex);
    if (!peer.permission_changed_at) return false;
    auto elapsed = now > *peer.permission_changed_at ? now - *peer.permission_changed_at : SteadyTime::duration{};
    return std::chrono::duration<double>(elapsed).count() < 30.0;
}

// Picks up to two peers that may edit, owners first, then by earliest join. Editors who joined at
// 1 and 2 and an owner at 5 give the owner and the first editor.
std::vector<std::shared_ptr<CollabPeer>> select_state_sources(const CollabHub& hub, std::string_view room_key,
                                                              std::string_view excluded_conn_id) {
    struct Candidate {
        std::shared_ptr<CollabPeer> peer;
        bool owner;
    };
    std::vector<Candidate> found;
    auto room = hub.peer_room(room_key);
    if (!room) return {};
    auto now = hub.now();
    {
        std::lock_guard lock(room->mutex);
        for (const auto& [id, peer] : room->peers) {
            if (id == excluded_conn_id) continue;
            auto perm = peer_permission(*peer);
            if (perm != "edit" && perm != "owner") continue;
            if (permission_changed_recently(*peer, now)) continue;
            found.push_back({peer, perm == "owner"});
        }
    }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        if (a.owner != b.owner) return a.owner;
        return a.peer->joined_at < b.peer->joined_at;
    });
    std::vector<std::shared_ptr<CollabPeer>> out;
    for (std::size_t i = 0; i < found.size() && i < 2; ++i) out.push_back(found[i].peer);
    return out;
}

bool try_send_to_peer(CollabPeer& peer, std::shared_ptr<const std::string> frame, const FrameTag& tag) {
    if (peer.close_code.load() != 0) return false;
    std::function<void()> wake;
    {
        std::lock_guard lock(peer.out_mutex);
        if (peer.out_closed) return false;
        auto older = peer.out.end();
        // A newer frame for a document replaces the queued one. The replacement goes to the back,
        // so the search may pass only independent frames: with [K, p, q] and both p and q
        // independent, a new K gives [p, q, K]. If q is not independent, the old K stays and the
        // new one is added.
        if (!tag.doc_key.empty())
            for (auto it = peer.out.end(); it != peer.out.begin();) {
                --it;
                if (it->tag.doc_key == tag.doc_key) {
                    older = it;
                    break;
                }
                if (!it->tag.independent) break;
            }
        // The limits are checked as if the older frame were gone, so a full queue can still accept
        // a replacement. Nothing is erased before the check, which leaves the queue intact on
        // refusal.
        std::size_t frames = peer.out.size(), bytes = peer.out_bytes;
        if (older != peer.out.end()) {
            frames -= 1;
            bytes -= std::min(bytes, older->text->size());
        }
        if (frames >= kPeerQueueFrames || bytes + frame->size() > kPeerQueueBytes) return false;
        if (older != peer.out.end()) peer.out.erase(older);
        peer.out_bytes = bytes + frame->size();
        peer.out.push_back(OutFrame{std::move(frame), tag});
        wake = peer.wake;
    }
    if (wake) wake();
    return true;
}

// Returns the number of bytes queued, or 0 after a refusal, which also removes the peer from its
// room.
std::size_t send_frame_to_peer(CollabHub& hub, CollabPeer& peer, std::string frame) {
    auto shared = std::make_shared<const std::string>(std::move(frame));
    auto size = shared->size();
    if (try_send_to_peer(peer, std::move(shared))) return size;
    remove_peer(hub, peer.room_key, peer.conn_id, 1013);
    return 0;
}

std::size_t send_json_to_peer(CollabHub& hub, CollabPeer& peer, const bj::value& message) {
    return send_frame_to_peer(hub, peer, collab_frame_text(message));
}

std::size_t send_frame_to_peer_by_conn(CollabHub& hub, std::string_view room_key, std::string_view conn_id,
                                       std::string frame) {
    std::shared_ptr<CollabPeer> peer;
    hub.with_peer_room(room_key, false, [&](PeerRoom& room) {
        if (auto it = room.peers.find(std::string(conn_id)); it != room.peers.end()) peer = it->second;
    });
    // Sent after the room callback has ended, because a refusal makes remove_peer enter the same
    // room. The shared_ptr keeps the peer alive meanwhile.
    return peer ? send_frame_to_peer(hub, *peer, std::move(frame)) : 0;
}

std::size_t broadcast_numbered(CollabHub& hub, std::string_view room_key,
                               const std::function<std::string(std::uint64_t seq)>& frame_of_seq,
                               std::optional<std::string_view> excluded_conn_id, const FrameTag& tag) {
    std::vector<std::string> refused;
    std::size_t size = 0;
    hub.with_peer_room(room_key, false, [&](PeerRoom& room) {
        std::vector<CollabPeer*> to;
        for (const auto& [id, peer] : room.peers)
            if (!excluded_conn_id || id != *excluded_conn_id) to.push_back(peer.get());
        // Without receivers no number is drawn, so the sequence does not advance for a frame that
        // nobody gets.
        if (to.empty()) return;
        // fetch_add returns the old value, so a counter at 41 gives this frame 42. The text is
        // built once and shared by the receivers; the returned size counts it once.
        auto frame = std::make_shared<const std::string>(frame_of_seq(room.seq.fetch_add(1) + 1));
        size = frame->size();
        for (auto* peer : to)
            if (!try_send_to_peer(*peer, frame, tag)) refused.push_back(peer->conn_id);
    });
    // Removal waits until the callback is over, since remove_peer enters the same room and changes
    // the map iterated there.
    for (const auto& id : refused) remove_peer(hub, room_key, id, 1013);
    return size;
}

std::size_t broadcast_to_room(CollabHub& hub, std::string_view room_key, bj::object message,
                              std::optional<std::string_view> excluded_conn_id) {
    return broadcast_numbered(
        hub, room_key,
        [&](std::uint64_t seq) {
            message["seq"] = seq;
            return collab_frame_text(message);
        },
        excluded_conn_id);
}

void call_broadcast_hook(CollabHub& hub, std::string_view room_key, std::string_view frame) {
    // The frame must be the text of a JSON object, as parse and as_object throw otherwise. It is
    // parsed only if a hook is set.
    if (auto hook = hub.broadcast_hook()) hook(room_key, bj::parse(frame).as_object());
}

void send_ws_error(CollabHub& hub, CollabPeer& peer, std::string_view code, std::optional<std::string_view> reason,
                   std::optional<std::string_view> message) {
    ErrorFrame frame{.code = std::string(code)};
    if (message) frame.message = std::string(*message);
    if (reason) frame.reason = std::string(*reason);
    if (auto room = hub.peer_room(peer.room_key)) frame.seq = room->seq.load();
    send_json_to_peer(hub, peer, frame);
}

// The op points at room.doc instead of copying it, so it must not outlive the room.
FenceDocOp fence_doc_op(const CollabRoom& room, bool sync) {
    FenceDocOp op{.doc = {&room.doc}, .key = room.key, .rev = room.rev};
    if (sync) op.sync = true;
    return op;
}

void send_room_doc_sync(CollabHub& hub, CollabPeer& peer, const CollabRoom& room) {
    send_json_to_peer(hub, peer, RoomDocFrame{.ops = {fence_doc_op(room, true)}});
}

// Refills lazily from the time passed. With capacity 10, 2 tokens and 4 per second, 1.5 s brings
// 8, and taking 5 leaves 3; a long pause stops at 10. An amount above capacity cannot succeed.
// There is no locking here, so callers sharing a bucket must serialise.
bool take_tokens(TokenBucket& bucket, double amount, SteadyTime now) {
    double elapsed = now > bucket.last_refill ? std::chrono::duration<double>(now - bucket.last_refill).count() : 0;
    if (elapsed > 0) {
        bucket.tokens = std::min(bucket.capacity, bucket.tokens + elapsed * bucket.refill_per_sec);
        bucket.last_refill = now;
    }
    if (amount <= bucket.tokens) {
        bucket.tokens -= amount;
        return true;
    }
    return false;
}

// A nickname of blanks counts as none and falls through to the username, then to a fixed label, so
// the result is not empty.
std::string collab_display_name(const std::optional<std::string>& nickname, std::string_view username) {
    if (nickname) {
        auto t = utf8::trim(*nickname);
        if (!t.empty()) return std::string(t);
    }
    auto u = utf8::trim(username);
    if (!u.empty()) return std::string(u);
    return "用户";
}

}  // namespace pagelark::services
