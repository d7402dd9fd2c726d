#pragma once
// Peer rooms: the live co-editing connections of a room key, their outgoing
// frames, and the room's numbered broadcasts. Sending never waits: a peer
// whose queue is full is removed with close code 1013.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/record_fields.hpp"
#include "core/record_writer.hpp"
#include "services/collab/collab_hub.hpp"

namespace pagelark::services {

inline constexpr std::size_t kRoomMaxPeers = 16;
inline constexpr std::size_t kPeerQueueFrames = 256;
inline constexpr std::size_t kPeerQueueBytes = 4'194'304;

// The frame text of a message: compact, members of every object in key order.
std::string collab_frame_text(const boost::json::value& message);

// Frames of a fixed shape are records written in that form. What a peer
// sent goes into them as it came: a value (a document, relayed operations)
// and its numbers, which the frames write as the value writer does (a whole
// float keeps ".0"). The value is not owned: a frame is written while it lives.
struct FrameValue {
    const boost::json::value* value = nullptr;
};
void write_json_text(const FrameValue& v, JsonSink& out);
struct FrameNumber {
    double value = 0;
};
void write_json_text(const FrameNumber& v, JsonSink& out);

template <Record Frame>
std::string collab_frame_text(const Frame& frame) {
    return record_text<record_style::sorted>(frame);
}

// Null when the room already holds 16 peers. A peer under the same id is replaced.
std::shared_ptr<CollabPeer> join_room(CollabHub& hub, std::string_view room_key, std::string conn_id,
                                      CallerId user, std::string name, std::optional<std::string> avatar,
                                      std::string permission);
// Takes the peer out; with a code (0 meaning 1000) it is asked to close with
// it, unless it already has a code. The room goes with its last peer.
bool remove_peer(CollabHub& hub, std::string_view room_key, std::string_view conn_id,
                 std::optional<std::uint16_t> close_code);
bool room_has_peer(const CollabHub& hub, std::string_view room_key, std::string_view conn_id);
std::uint64_t room_seq(const CollabHub& hub, std::string_view room_key);

struct CollabMember {
    std::int64_t user_id = 0;
    std::string name;
    std::optional<std::string> avatar;
    std::string permission;
};
PAGELARK_RECORD(CollabMember, user_id, name, avatar, permission)
// One entry per user present.
std::vector<CollabMember> list_room_members(const CollabHub& hub, std::string_view room_key);

std::string peer_permission(CollabPeer& peer);
bool permission_changed_recently(CollabPeer& peer, SteadyTime now);
// At most two other writers whose permission is settled, the owner first, then the earliest.
std::vector<std::shared_ptr<CollabPeer>> select_state_sources(const CollabHub& hub, std::string_view room_key,
                                                              std::string_view excluded_conn_id);

// Queues one frame; refused past 256 frames or 4 MiB, a single larger frame
// included. A whole document replaces an older one of its room still waiting
// (FrameTag), so a peer slower than the room gets the newest state when it
// can take it and its queue does not grow with documents.
bool try_send_to_peer(CollabPeer& peer, std::shared_ptr<const std::string> frame, const FrameTag& tag = {});
// The sends below give the length of the frame queued (for each recipient),
// 0 when nothing was queued.
std::size_t send_frame_to_peer(CollabHub& hub, CollabPeer& peer, std::string frame);
std::size_t send_json_to_peer(CollabHub& hub, CollabPeer& peer, const boost::json::value& message);
template <Record Frame>
std::size_t send_json_to_peer(CollabHub& hub, CollabPeer& peer, const Frame& frame) {
    return send_frame_to_peer(hub, peer, collab_frame_text(frame));
}
std::size_t send_frame_to_peer_by_conn(CollabHub& hub, std::string_view room_key, std::string_view conn_id,
                                       std::string frame);
template <Record Frame>
std::size_t send_to_peer_by_conn(CollabHub& hub, std::string_view room_key, std::string_view conn_id,
                                 const Frame& frame) {
    return send_frame_to_peer_by_conn(hub, room_key, conn_id, collab_frame_text(frame));
}
// Numbers the message with the room's next "seq" and queues it for every
// peer but the excluded one; nothing (no number used) without recipients.
// The frame is made once its number is known, under the room's lock.
std::size_t broadcast_numbered(CollabHub& hub, std::string_view room_key,
                               const std::function<std::string(std::uint64_t seq)>& frame_of,
                               std::optional<std::string_view> excluded_conn_id, const FrameTag& tag = {});
std::size_t broadcast_to_room(CollabHub& hub, std::string_view room_key, boost::json::object message,
                              std::optional<std::string_view> excluded_conn_id = std::nullopt);
// A frame record with a member `std::optional<std::uint64_t> seq`.
template <Record Frame>
std::size_t broadcast_to_room(CollabHub& hub, std::string_view room_key, Frame frame,
                              std::optional<std::string_view> excluded_conn_id = std::nullopt,
                              const FrameTag& tag = {}) {
    return broadcast_numbered(
        hub, room_key,
        [&](std::uint64_t seq) {
            frame.seq = seq;
            return collab_frame_text(frame);
        },
        excluded_conn_id, tag);
}
// broadcast_note_event for a frame record; the hook sees it without "seq".
void call_broadcast_hook(CollabHub& hub, std::string_view room_key, std::string_view frame);
template <Record Frame>
std::size_t broadcast_note_frame(CollabHub& hub, NoteId note, Frame frame, const FrameTag& tag = {}) {
    auto key = note_room_key(note);
    if (hub.broadcast_hook()) call_broadcast_hook(hub, key, collab_frame_text(frame));
    return broadcast_to_room(hub, key, std::move(frame), std::nullopt, tag);
}

void send_ws_error(CollabHub& hub, CollabPeer& peer, std::string_view code,
                   std::optional<std::string_view> reason = std::nullopt,
                   std::optional<std::string_view> message = std::nullopt);

// The operation that carries a room's whole document.
struct FenceDocOp {
    bool auth = true;
    FrameValue doc{};
    std::string k = "fence_doc";
    std::string key{};
    std::string pid = "flowchart";
    std::int64_t rev = 0;
    std::optional<bool> sync{};
};
PAGELARK_RECORD(FenceDocOp, auth, doc, k, key, pid, rev, sync)
PAGELARK_OMIT_EMPTY(FenceDocOp, sync)

// A room's document from the server: broadcast from an editor (numbered),
// or sent to one peer as the "sync" form (conn_id "server", no number).
struct RoomDocFrame {
    std::string conn_id = "server";
    std::optional<std::string> name{};
    std::vector<FenceDocOp> ops{};
    std::optional<std::uint64_t> seq{};
    std::string type = "doc_ops";
    std::optional<std::int64_t> user_id{};
};
PAGELARK_RECORD(RoomDocFrame, conn_id, name, ops, seq, type, user_id)
PAGELARK_OMIT_EMPTY(RoomDocFrame, name, seq, user_id)

// A note's new revision: written by the server ("source": "server"), or by
// a peer, whose fields come with it.
struct NoteUpdatedFrame {
    std::optional<std::string> conn_id{}, name{};
    std::string rev{};
    std::optional<std::uint64_t> seq{};
    std::string source = "server";
    std::string type = "note_updated";
    std::optional<std::int64_t> user_id{};
};
PAGELARK_RECORD(NoteUpdatedFrame, conn_id, name, rev, seq, source, type, user_id)
PAGELARK_OMIT_EMPTY(NoteUpdatedFrame, conn_id, name, seq, user_id)

// Room locked: the fence operation carrying the room's document (the
// frame lives no longer than the lock).
FenceDocOp fence_doc_op(const CollabRoom& room, bool sync);
// Room locked: the room's document to one peer, as the "sync" form.
void send_room_doc_sync(CollabHub& hub, CollabPeer& peer, const CollabRoom& room);

struct TokenBucket {
    double capacity = 0;
    double refill_per_sec = 0;
    double tokens = 0;
    SteadyTime last_refill{};
};
bool take_tokens(TokenBucket& bucket, double amount, SteadyTime now);

// Trimmed nickname, else trimmed username, else "用户".
std::string collab_display_name(const std::optional<std::string>& nickname, std::string_view username);

}  // namespace pagelark::services
