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

#include "services/collab/collab_hub.hpp"

namespace pagelark::services {

inline constexpr std::size_t kRoomMaxPeers = 16;
inline constexpr std::size_t kPeerQueueFrames = 256;
inline constexpr std::size_t kPeerQueueBytes = 4'194'304;

// The frame text of a message: compact, members of every object in key order.
std::string collab_frame_text(const boost::json::value& message);

// Null when the room already holds 16 peers. A peer under the same id is replaced.
std::shared_ptr<CollabPeer> join_room(CollabHub& hub, std::string_view room_key, std::string conn_id,
                                      std::int64_t user_id, std::string name, std::optional<std::string> avatar,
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
// One entry per user present.
std::vector<CollabMember> list_room_members(const CollabHub& hub, std::string_view room_key);
boost::json::object member_json(const CollabMember& m);

std::string peer_permission(CollabPeer& peer);
bool permission_changed_recently(CollabPeer& peer, SteadyTime now);
// At most two other writers whose permission is settled, the owner first, then the earliest.
std::vector<std::shared_ptr<CollabPeer>> select_state_sources(const CollabHub& hub, std::string_view room_key,
                                                              std::string_view excluded_conn_id);

// Queues one frame; refused past 256 frames or 4 MiB, a single larger frame
// included.
bool try_send_to_peer(CollabPeer& peer, std::shared_ptr<const std::string> frame);
// The sends below give the length of the frame queued (for each recipient),
// 0 when nothing was queued.
std::size_t send_json_to_peer(CollabHub& hub, CollabPeer& peer, const boost::json::value& message);
std::size_t send_to_peer_by_conn(CollabHub& hub, std::string_view room_key, std::string_view conn_id,
                                 const boost::json::value& message);
// Numbers the message with the room's next "seq" and queues it for every
// peer but the excluded one; nothing (no number used) without recipients.
std::size_t broadcast_to_room(CollabHub& hub, std::string_view room_key, boost::json::object message,
                              std::optional<std::string_view> excluded_conn_id = std::nullopt);
void send_ws_error(CollabHub& hub, CollabPeer& peer, std::string_view code,
                   std::optional<std::string_view> reason = std::nullopt,
                   std::optional<std::string_view> message = std::nullopt);
// Room locked: the fence operation carrying the room's document.
boost::json::object fence_doc_op(const CollabRoom& room, bool sync);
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
