#include "services/collab/collab_session.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <mutex>

#include "core/detached_work.hpp"
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/event.hpp"
#include "core/failure.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "http/websocket.hpp"
#include "services/accounts/access_session.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/signed_in_channels.hpp"
#include "services/backup/backup_state.hpp"
#include "services/backup/maintenance.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/collab/collab_merge.hpp"
#include "services/collab/collab_peers.hpp"
#include "services/collab/collab_persist.hpp"
#include "services/collab/note_fences.hpp"
#include "state.hpp"

namespace pagelark::services {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kForbiddenMessage = "你已不在该笔记的协作名单中";
constexpr std::size_t kMaxOps = 256;
constexpr std::size_t kFlushBeforeClose = 8;

// The frames of a session (keys sorted when written, collab_frame_text).
struct HelloFrame {
    std::string conn_id{};
    CollabMember self{};
    std::string type = "hello";
};
PAGELARK_RECORD(HelloFrame, conn_id, self, type)

struct PresenceFrame {
    std::vector<CollabMember> peers{};
    std::uint64_t seq = 0;
    std::string type = "presence";
};
PAGELARK_RECORD(PresenceFrame, peers, seq, type)

struct LeaveFrame {
    std::string conn_id{};
    std::uint64_t seq = 0;
    std::string type = "leave";
};
PAGELARK_RECORD(LeaveFrame, conn_id, seq, type)

struct StateReqFrame {
    std::string conn_id{};
    std::uint64_t seq = 0;
    std::string type = "state_req";
};
PAGELARK_RECORD(StateReqFrame, conn_id, seq, type)

// What a peer sends on to the others comes with who sent it.
struct FromPeer {
    std::string conn_id, name;
    std::int64_t user_id = 0;
};
PAGELARK_RECORD(FromPeer, conn_id, name, user_id)

template <class Frame>
Frame sent_by(const CollabPeer& peer) {
    Frame f;
    f.conn_id = peer.conn_id;
    f.name = peer.name;
    f.user_id = peer.user.value;
    return f;
}

struct CursorFrame : FromPeer {
    FrameNumber x, y;
    std::optional<std::int64_t> off;
    std::optional<FrameNumber> wx, wy;
    std::optional<std::string> k;
    std::optional<bool> click;
    std::optional<std::vector<std::string>> sel;
    std::uint64_t seq = 0;
    std::string type = "cursor";
};
PAGELARK_DERIVED_RECORD(CursorFrame, FromPeer, x, y, off, wx, wy, k, click, sel, seq, type)
PAGELARK_OMIT_EMPTY(CursorFrame, off, wx, wy, k, click, sel)

// Operations relayed as they came.
struct RelayFrame : FromPeer {
    FrameValue ops;
    std::uint64_t seq = 0;
    std::string type = "doc_ops";
};
PAGELARK_DERIVED_RECORD(RelayFrame, FromPeer, ops, seq, type)

struct StateResFrame : FromPeer {
    FrameValue doc;
    FrameValue saved_at;  // null when not given
    std::uint64_t seq = 0;
    std::string to;
    std::string type = "state_res";
};
PAGELARK_DERIVED_RECORD(StateResFrame, FromPeer, doc, saved_at, seq, to, type)

// What one connection makes the server send to the others (frames, and
// their bytes, as each recipient gets them) is paced, so that one sender's
// burst fits in half of a recipient's queue and a flood only slows the
// flooder. Cursors (40 a second) stay far below it, and so do documents
// of up to about 55 KB at 30 a second; larger ones are coalesced.
constexpr double kPaceFrames = 128;
constexpr double kPaceFramesPerSec = 100;
constexpr double kPaceBytes = 2.0 * 1024 * 1024;
constexpr double kPaceBytesPerSec = 2.0 * 1024 * 1024;
// A sender that keeps above this share of its pace, beyond its burst, for
// the cut-off time (timings.pace_cut_after) is closed with 1008. Measured on
// what it sent, so a server too busy to read the flood at full pace still
// finds the flooder.
constexpr double kCutShare = 0.8;
constexpr std::uint16_t kFloodCloseCode = 1008;
// Whole-document updates that come faster than the pace are coalesced: the
// newest of each room waits for room in the pace and the ones it replaces
// are never sent. What waits is bounded by this (message text), and a
// stretch of coalescing ends after this long without any.
constexpr std::size_t kCoalesceMaxBytes = 2 * 1024 * 1024;
constexpr auto kCoalesceQuiet = std::chrono::seconds(2);
constexpr std::uint16_t kSignInLostCode = 4401;
constexpr std::uint16_t kAccessLostCode = 4403;

// Whether an edit the connection had already taken in may still be applied
// once it is closing: not after a cut or a lost right to write, but after
// a client that left or a socket that broke.
bool keeps_taken_edits(std::uint16_t close_code) {
    return close_code != kFloodCloseCode && close_code != kSignInLostCode && close_code != kAccessLostCode;
}

std::string new_conn_id() {
    auto bytes = random_bytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xf]);
    }
    return out;
}

bool is_number(const bj::value* v) { return v && (v->is_int64() || v->is_uint64() || v->is_double()); }
double number_of(const bj::value& v) { return v.to_number<double>(); }

// First n characters of a text.
std::string first_chars(std::string_view s, std::size_t n) { return std::string(utf8::take_chars(s, n)); }

spdlog::logger& collab_log() { return log::get("pagelark_backend::services::collab"); }

// How a relay counts against its sender.
enum class Charge {
    // Against the pace and the cut.
    Relay,
    // Against the pace; never brings the cut on by itself, since a coalesced
    // update only goes out when there is room for it.
    Coalesced,
};

// A whole-document update of one room waiting for room in the pace.
struct PendingDoc {
    std::string room_key;
    bj::value op;
    std::size_t bytes = 0;  // its share of the message text
    // Whether the document bucket took its token. One the bucket refused is
    // told so like every refusal, but still waits as its room's newest state
    // and takes a token when it goes out: a burst past the bucket must not
    // leave the room and the note short of the editor's last state.
    bool paid = true;
};

// A message read but not yet handled.
struct Held {
    bj::value message;
    // A cursor only points and carries nothing a document update depends
    // on: it may go out before the updates waiting for the pace.
    bool passes_pending = false;
};

struct Session {
    Process& state;
    CollabHub& hub;
    std::shared_ptr<http::WebSocket> ws;
    std::shared_ptr<CollabPeer> peer;
    std::string room_key;
    std::optional<NoteId> note;  // none for a canvas room
    AuthUser auth;
    // Wakes the writer; a wake while it works is kept for its next wait.
    Event signal{Event::Reset::Auto};
    // The reader task fetches one message when asked (read_more) and leaves
    // it in the inbox: the connection task can wait for its pace and still
    // take in document updates to coalesce.
    Event read_more{Event::Reset::Auto};
    Event inbox_signal{Event::Reset::Auto};
    std::mutex inbox_mutex;
    std::optional<std::optional<http::WsMessage>> inbox;
    std::atomic<bool> ended{false};
    Event gone;  // set with `ended`, for the watches to wait on
    std::atomic<bool> closing{false};
    Event writer_done;
    std::atomic<SteadyTime::rep> last_activity{0};
    SignedInChannels::Registration channel;

    // Only the connection task touches these.
    TokenBucket cursor_bucket;
    TokenBucket doc_bucket;
    SteadyTime last_notice{};
    SteadyTime last_perm_check{};
    TokenBucket pace_frames;
    TokenBucket pace_bytes;
    TokenBucket cut_frames;
    TokenBucket cut_bytes;
    // What counted against the cut since its buckets were last full.
    SteadyTime relayed_since{};
    double relayed_frames = 0;
    double relayed_bytes = 0;
    // Document updates waiting for the pace, oldest first, one per room.
    std::deque<PendingDoc> pending;
    std::size_t pending_bytes = 0;
    struct Coalescing {
        bool open = false;
        SteadyTime since{};
        SteadyTime last{};
        std::size_t updates = 0;
        std::size_t replaced = 0;
    } coalescing;

    Session(Process& s, std::shared_ptr<http::WebSocket> w, std::string key, AuthUser who)
        : state(s),
          hub(*s.collab_hub),
          ws(std::move(w)),
          room_key(std::move(key)),
          auth(std::move(who)) {
        if (auto id = parse_note_room_key(room_key)) note = NoteId{*id};
    }

    void touch() { last_activity.store(hub.now().time_since_epoch().count()); }
    SteadyTime last_active() const { return SteadyTime(SteadyTime::duration(last_activity.load())); }

    // A frame queued or a close decided. A close also ends the receive loop at
    // once, even while the writer is stuck in a send to a client that does
    // not read, and cuts off a client that does not take the Close frame.
    void wake() {
        signal.set();
        if (peer->close_code.load() == 0 || closing.exchange(true)) return;
        inbox_signal.set();
        ws->stop_receiving();
        state.runtime.post_after(hub.timings.close_grace, [w = ws] { w->abort(); });
    }

    // What this connection had sent to others on its behalf.
    void charge(std::size_t frame_bytes, Charge how = Charge::Relay) {
        if (frame_bytes == 0) return;
        auto now = hub.now();
        refill(now);
        auto bytes = static_cast<double>(frame_bytes);
        pace_frames.tokens -= 1;
        pace_bytes.tokens -= bytes;
        if (how == Charge::Coalesced) {
            for (auto [b, amount] : {std::pair{&cut_frames, 1.0}, std::pair{&cut_bytes, bytes}})
                b->tokens = std::max(b->tokens - amount, std::min(b->tokens, 0.0));
            return;
        }
        if (cut_frames.tokens >= cut_frames.capacity && cut_bytes.tokens >= cut_bytes.capacity) {
            relayed_since = now;
            relayed_frames = relayed_bytes = 0;
        }
        relayed_frames += 1;
        relayed_bytes += bytes;
        cut_frames.tokens -= 1;
        cut_bytes.tokens -= bytes;
    }
    void refill(SteadyTime now) {
        for (auto* b : {&pace_frames, &pace_bytes, &cut_frames, &cut_bytes}) take_tokens(*b, 0, now);
    }
    bool cut_due() {
        refill(hub.now());
        return cut_frames.tokens < 0 || cut_bytes.tokens < 0;
    }
    // Seconds until the next relay may go out: the pace may be overdrawn by one.
    double relay_wait() {
        refill(hub.now());
        return std::max({0.0, -pace_frames.tokens / pace_frames.refill_per_sec,
                         -pace_bytes.tokens / pace_bytes.refill_per_sec});
    }
    // Seconds until a coalesced update fits the pace without overdrawing it,
    // keeps clear of the cut and, unpaid, finds a token in the document bucket.
    double coalesced_wait(const PendingDoc& doc) {
        auto now = hub.now();
        refill(now);
        take_tokens(doc_bucket, 0, now);
        auto need = [](const TokenBucket& b, double amount) {
            return std::max(0.0, (std::min(amount, b.capacity) - b.tokens) / b.refill_per_sec);
        };
        auto size = static_cast<double>(doc.bytes);
        return std::max({need(pace_frames, 1), need(pace_bytes, size), need(cut_frames, 1), need(cut_bytes, size),
                         doc.paid ? 0.0 : need(doc_bucket, 1)});
    }
    void start_pace(SteadyTime now) {
        pace_frames = TokenBucket{kPaceFrames, kPaceFramesPerSec, kPaceFrames, now};
        pace_bytes = TokenBucket{kPaceBytes, kPaceBytesPerSec, kPaceBytes, now};
        double over = std::chrono::duration<double>(hub.timings.pace_cut_after).count() * (1 - kCutShare);
        double frames = kPaceFrames + over * kPaceFramesPerSec;
        double bytes = kPaceBytes + over * kPaceBytesPerSec;
        cut_frames = TokenBucket{frames, kCutShare * kPaceFramesPerSec, frames, now};
        cut_bytes = TokenBucket{bytes, kCutShare * kPaceBytesPerSec, bytes, now};
        relayed_since = now;
    }
};

void broadcast_presence(CollabHub& hub, std::string_view room_key) {
    broadcast_to_room(hub, room_key, PresenceFrame{.peers = list_room_members(hub, room_key)});
}

// A resolved permission applied to one connection; true when it lost access.
bool act_on_permission(CollabHub& hub, CollabPeer& peer, const std::optional<std::string>& permission,
                       bool tell) {
    auto now = hub.now();
    if (!permission) {
        {
            std::lock_guard lock(peer.mutex);
            peer.permission_changed_at = now;
        }
        if (tell) send_ws_error(hub, peer, "forbidden", std::nullopt, kForbiddenMessage);
        remove_peer(hub, peer.room_key, peer.conn_id, kAccessLostCode);
        return true;
    }
    bool changed = false;
    {
        std::lock_guard lock(peer.mutex);
        if (peer.permission != *permission) {
            peer.permission = *permission;
            peer.permission_changed_at = now;
            changed = true;
        }
    }
    if (changed) broadcast_presence(hub, peer.room_key);
    return false;
}

Task<void> run_writer(std::shared_ptr<Session> s) {
    auto& peer = *s->peer;
    for (;;) {
        if (auto code = peer.close_code.load(); code != 0) {
            std::vector<std::shared_ptr<const std::string>> flush;
            {
                std::lock_guard lock(peer.out_mutex);
                peer.out_closed = true;
                if (code != 1013)
                    while (!peer.out.empty() && flush.size() < kFlushBeforeClose) {
                        flush.push_back(std::move(peer.out.front().text));
                        peer.out.pop_front();
                    }
                peer.out.clear();
                peer.out_bytes = 0;
            }
            bool ok = true;
            for (auto& frame : flush) {
                try {
                    co_await s->ws->send_text(*frame);
                } catch (const std::exception&) {
                    ok = false;
                }
                if (!ok) break;
            }
            if (ok) {
                try {
                    co_await s->ws->close(code, {});
                } catch (const std::exception&) {
                }
            }
            break;
        }
        std::shared_ptr<const std::string> frame;
        {
            std::lock_guard lock(peer.out_mutex);
            if (!peer.out.empty()) {
                frame = std::move(peer.out.front().text);
                peer.out.pop_front();
                peer.out_bytes -= std::min(peer.out_bytes, frame->size());
            }
        }
        if (frame) {
            bool failed = false;
            try {
                co_await s->ws->send_text(*frame);
            } catch (const std::exception&) {
                failed = true;
            }
            if (failed) {
                remove_peer(s->hub, s->room_key, peer.conn_id, 1006);
                s->ws->abort();
                break;
            }
            continue;
        }
        if (s->ended.load()) break;
        co_await s->signal.wait(s->state.runtime);
    }
    {
        std::lock_guard lock(peer.out_mutex);
        peer.out_closed = true;
        peer.out.clear();
        peer.out_bytes = 0;
        peer.wake = nullptr;
    }
    s->writer_done.set();
}

Task<void> run_idle_watch(std::shared_ptr<Session> s) {
    auto limit = s->hub.timings.idle_limit;
    for (;;) {
        if (s->ended.load()) co_return;
        auto idle = s->hub.now() - s->last_active();
        if (idle >= limit) {
            s->ws->abort();
            co_return;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limit - idle) + 1ms;
        // At most a second: the hub's clock may be set ahead meanwhile.
        co_await s->gone.wait_for(s->state.runtime, std::min<std::chrono::milliseconds>(wait, 1000ms));
    }
}

// The sign-in the connection was opened with; when it no longer holds the
// connection is closed with 4401. A database failure changes nothing.
Task<bool> keeps_sign_in(Session& s) {
    bool holds = true;
    try {
        holds = co_await sign_in_holds(s.state, s.auth);
    } catch (const std::exception&) {
    }
    if (!holds) remove_peer(s.hub, s.room_key, s.peer->conn_id, kSignInLostCode);
    co_return holds;
}

Task<void> run_permission_watch(std::shared_ptr<Session> s) {
    for (;;) {
        // A second at most at a time: the hub's clock may be set ahead meanwhile.
        auto until = s->hub.now() + s->hub.timings.watch_period;
        while (s->hub.now() < until) {
            if (s->ended.load()) co_return;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - s->hub.now()) + 1ms;
            co_await s->gone.wait_for(s->state.runtime, std::min<std::chrono::milliseconds>(left, 1000ms));
        }
        if (s->ended.load()) co_return;
        if (!co_await keeps_sign_in(*s)) co_return;
        std::optional<std::string> permission;
        bool failed = false;
        try {
            permission = co_await resolve_collab_permission(s->state, s->room_key, s->peer->user);
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed || s->ended.load()) continue;
        if (act_on_permission(s->hub, *s->peer, permission, false)) co_return;
    }
}

// Before a writing message: the sign-in through its caches every time, the
// permission at most once per interval.
Task<void> recheck_permission(Session& s) {
    if (!co_await keeps_sign_in(s)) co_return;
    auto now = s.hub.now();
    if (now - s.last_perm_check < s.hub.timings.recheck_interval) co_return;
    s.last_perm_check = now;
    std::optional<std::string> permission;
    bool failed = false;
    try {
        permission = co_await resolve_collab_permission(s.state, s.room_key, s.peer->user);
    } catch (const std::exception&) {
        failed = true;
    }
    if (!failed) act_on_permission(s.hub, *s.peer, permission, true);
}

bool is_writer(CollabPeer& peer) {
    auto p = peer_permission(peer);
    return p == "edit" || p == "owner";
}

void rate_limit_notice(Session& s) {
    auto now = s.hub.now();
    if (now - s.last_notice >= 60s) {
        s.last_notice = now;
        send_ws_error(s.hub, *s.peer, "rate_limited");
    }
}

bool allowed_key_char(char32_t cp) { return !(cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)); }

void handle_cursor(Session& s, const bj::object& msg) {
    const auto* x = msg.if_contains("x");
    const auto* y = msg.if_contains("y");
    if (!is_number(x) || !is_number(y)) return;
    if (!take_tokens(s.cursor_bucket, 1, s.hub.now())) {
        rate_limit_notice(s);
        return;
    }
    auto out = sent_by<CursorFrame>(*s.peer);
    auto clamp = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -1.0, 1.0); };
    out.x = {clamp(number_of(*x))};
    out.y = {clamp(number_of(*y))};
    if (const auto* off = msg.if_contains("off")) {
        if (off->is_int64() && off->get_int64() >= 0 && off->get_int64() <= 5'000'000) out.off = off->get_int64();
        else if (off->is_uint64() && off->get_uint64() <= 5'000'000)
            out.off = static_cast<std::int64_t>(off->get_uint64());
    }
    const auto* wx = msg.if_contains("wx");
    const auto* wy = msg.if_contains("wy");
    if (is_number(wx) && is_number(wy) && std::abs(number_of(*wx)) <= 10'000'000 &&
        std::abs(number_of(*wy)) <= 10'000'000) {
        out.wx = FrameNumber{number_of(*wx)};
        out.wy = FrameNumber{number_of(*wy)};
    }
    if (const auto* k = msg.if_contains("k"); k && k->is_string()) {
        std::string_view text = k->get_string();
        std::size_t chars = 0;
        bool ok = !text.empty();
        for (std::size_t i = 0; ok && i < text.size();) {
            char32_t cp = 0;
            i += utf8::next_char(text, i, cp);
            ok = allowed_key_char(cp) && ++chars <= 24;
        }
        if (ok) out.k = std::string(text);
    }
    if (const auto* click = msg.if_contains("click"); click && click->is_bool() && click->get_bool()) out.click = true;
    if (const auto* sel = msg.if_contains("sel"); sel && sel->is_array()) {
        std::vector<std::string> taken;
        std::size_t budget = 0;
        for (const auto& e : sel->get_array()) {
            if (!e.is_string() || e.get_string().empty() || utf8::char_count(e.get_string()) > 64) continue;
            if (taken.size() == 48 || budget + e.get_string().size() + 1 > 2048) break;
            budget += e.get_string().size() + 1;
            taken.emplace_back(e.get_string());
        }
        if (!taken.empty()) out.sel = std::move(taken);
    }
    s.charge(broadcast_to_room(s.hub, s.room_key, std::move(out), s.peer->conn_id, FrameTag{.independent = true}));
}

void send_sync(Session& s, CollabRoom& room) {
    std::lock_guard lock(room.mutex);
    send_room_doc_sync(s.hub, *s.peer, room);
}

// Which document room a fence operation of a note room selects; none for an
// operation that is relayed as it came.
struct FenceTarget {
    std::optional<std::string> doc_key;
    std::optional<std::size_t> index;
    bool selects = true;  // false: an index too large for any room
};
std::optional<FenceTarget> fence_target(const Session& s, const bj::value& op) {
    const auto* o = op.if_object();
    const bj::value* k = o ? o->if_contains("k") : nullptr;
    const bj::value* doc = o ? o->if_contains("doc") : nullptr;
    const bj::value* key = o ? o->if_contains("key") : nullptr;
    bool fence = s.note && k && k->is_string() && k->get_string() == "fence_doc" && doc && doc->is_object() &&
                 key && key->is_string() && !key->get_string().empty() && key->get_string().size() <= 80;
    if (!fence) return std::nullopt;
    std::string_view key_text = key->get_string();
    FenceTarget t;
    if (key_text.find_first_not_of("0123456789") == std::string_view::npos) {
        std::uint64_t n = 0;
        auto [ptr, ec] = std::from_chars(key_text.data(), key_text.data() + key_text.size(), n);
        if (ec == std::errc{} && ptr == key_text.data() + key_text.size()) t.index = static_cast<std::size_t>(n);
        else t.selects = false;
    } else {
        t.doc_key = std::string(key_text);
    }
    return t;
}

// The rooms of a "doc_ops" whose every operation is a whole document of a
// room open in the hub: such updates may be coalesced. Empty otherwise.
std::vector<std::shared_ptr<CollabRoom>> coalescible_rooms(Session& s, const bj::array& ops) {
    std::vector<std::shared_ptr<CollabRoom>> rooms;
    if (ops.empty() || ops.size() > kMaxOps) return rooms;
    for (const auto& op : ops) {
        auto t = fence_target(s, op);
        std::shared_ptr<CollabRoom> room;
        if (t && t->selects) {
            std::optional<std::string_view> id;
            if (t->doc_key) id = *t->doc_key;
            room = lookup_collab_room(s.hub, *s.note, id, t->index);
        }
        if (!room) return {};
        rooms.push_back(std::move(room));
    }
    return rooms;
}

// The operations of an admitted "doc_ops": fence documents merged into their
// rooms, the rest relayed.
Task<void> apply_doc_ops(Session& s, const bj::array& ops, Charge how) {
    auto& peer = *s.peer;
    bj::array relay;
    for (const auto& op : ops) {
        auto target = fence_target(s, op);
        if (!target) {
            relay.push_back(op);
            continue;
        }
        std::shared_ptr<CollabRoom> room;
        if (target->selects)
            room = co_await open_note_doc_room(s.hub, s.state.pool, *s.note, target->doc_key, target->index);
        if (!room) {
            relay.push_back(op);
            continue;
        }
        if (!keeps_taken_edits(s.peer->close_code.load())) co_return;
        const auto& o = op.get_object();
        const auto& doc = o.at("doc");
        MergeOutcome outcome;
        if (o.contains("base")) {
            const auto& b = o.at("base");
            std::optional<std::int64_t> base;
            if (b.is_int64() && b.get_int64() >= 0) base = b.get_int64();
            else if (b.is_uint64() && b.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
                base = static_cast<std::int64_t>(b.get_uint64());
            outcome = merge_peer_doc_with_base(s.hub, *room, doc, base, peer.conn_id, peer.user, peer.name, true);
        } else {
            std::optional<std::int64_t> remembered;
            {
                std::lock_guard lock(peer.mutex);
                if (auto it = peer.doc_revs.find(room->key); it != peer.doc_revs.end()) remembered = it->second;
            }
            if (remembered)
                outcome = merge_peer_doc_with_base(s.hub, *room, doc, remembered, peer.conn_id, peer.user,
                                                   peer.name, true);
            if (!remembered || outcome.status == MergeStatus::BaseMissing)
                outcome = merge_peer_doc(s.hub, *room, doc, peer.conn_id, peer.user, peer.name, true);
            if (outcome.status != MergeStatus::TooLarge) {
                std::lock_guard lock(peer.mutex);
                peer.doc_revs[room->key] = outcome.rev;
            }
        }
        if (outcome.status == MergeStatus::Changed) {
            s.charge(outcome.broadcast_bytes, how);
            const auto start = co_await s.state.detached_work.starter(room_persist_bound());
            schedule_room_persist(s.state, start, room);
        } else {
            if (outcome.status == MergeStatus::TooLarge) send_ws_error(s.hub, peer, "doc_dropped", "oversize");
            send_sync(s, *room);
        }
    }
    if (!relay.empty()) {
        const bj::value ops(std::move(relay));
        auto out = sent_by<RelayFrame>(peer);
        out.ops = {&ops};
        s.charge(broadcast_to_room(s.hub, s.room_key, std::move(out), peer.conn_id), how);
    }
}

enum class DocAdmission { Dropped, Admitted, OverBucket };

// The checks of every "doc_ops" before its operations. The caller drops
// what the document bucket refused (OverBucket) unless it can coalesce it.
DocAdmission admit_doc_ops(Session& s, const bj::value* ops) {
    if (!ops || !ops->is_array() || ops->get_array().empty()) return DocAdmission::Dropped;
    if (ops->get_array().size() > kMaxOps) {
        send_ws_error(s.hub, *s.peer, "doc_dropped", "oversize");
        return DocAdmission::Dropped;
    }
    if (!take_tokens(s.doc_bucket, 1, s.hub.now())) {
        rate_limit_notice(s);
        send_ws_error(s.hub, *s.peer, "doc_dropped", "rate_limited");
        return DocAdmission::OverBucket;
    }
    return DocAdmission::Admitted;
}

Task<void> handle_doc_ops(Session& s, const bj::object& msg) {
    const auto* ops = msg.if_contains("ops");
    if (admit_doc_ops(s, ops) != DocAdmission::Admitted) co_return;
    co_await apply_doc_ops(s, ops->get_array(), Charge::Relay);
}

void handle_state_req(Session& s) {
    if (s.note)
        for (auto& room : note_doc_rooms(s.hub, *s.note)) send_sync(s, *room);
    auto seq = room_seq(s.hub, s.room_key);
    std::size_t sent = 0;
    for (auto& source : select_state_sources(s.hub, s.room_key, s.peer->conn_id)) {
        sent = std::max(sent, send_json_to_peer(s.hub, *source, StateReqFrame{.conn_id = s.peer->conn_id, .seq = seq}));
    }
    s.charge(sent);
}

void handle_state_res(Session& s, const bj::object& msg) {
    std::string to;
    if (const auto* t = msg.if_contains("to"); t && t->is_string()) to = first_chars(t->get_string(), 64);
    const auto* doc = msg.if_contains("doc");
    if (!doc || !doc->is_object() || to.empty()) return;
    auto out = sent_by<StateResFrame>(*s.peer);
    out.to = std::move(to);
    out.doc = {doc};
    out.saved_at = {msg.if_contains("saved_at")};
    out.seq = room_seq(s.hub, s.room_key);
    s.charge(send_to_peer_by_conn(s.hub, s.room_key, out.to, out));
}

void handle_note_updated(Session& s, const bj::object& msg) {
    std::string rev;
    if (const auto* r = msg.if_contains("rev"); r && !r->is_null()) {
        if (r->is_string()) rev = first_chars(r->get_string(), 64);
        else rev = first_chars(collab_frame_text(*r), 64);
    }
    NoteUpdatedFrame out{.conn_id = s.peer->conn_id, .name = s.peer->name, .rev = std::move(rev), .source = "client",
                         .user_id = s.peer->user.value};
    s.charge(broadcast_to_room(s.hub, s.room_key, std::move(out), s.peer->conn_id));
}

// One message in its turn: a JSON object with a string "type".
Task<void> handle_message(Session& s, const bj::object& msg) {
    std::string_view type = msg.at("type").get_string();
    if (type == "doc_ops" || type == "state_res" || type == "note_updated") {
        co_await recheck_permission(s);
        if (s.peer->close_code.load() != 0 || !is_writer(*s.peer)) co_return;
    }
    if (type == "ping") {
        static const auto pong = std::make_shared<const std::string>(R"({"type":"pong"})");
        if (!try_send_to_peer(*s.peer, pong)) remove_peer(s.hub, s.room_key, s.peer->conn_id, 1013);
    } else if (type == "cursor") {
        handle_cursor(s, msg);
    } else if (type == "doc_ops") {
        co_await handle_doc_ops(s, msg);
    } else if (type == "state_req") {
        handle_state_req(s);
    } else if (type == "state_res") {
        handle_state_res(s, msg);
    } else if (type == "note_updated") {
        handle_note_updated(s, msg);
    }
}

double kib(double bytes) { return bytes / 1024; }

// A newer update of a room replaces the one waiting: the first replacement
// of a stretch is logged.
void note_replaced(Session& s, const PendingDoc& newer, SteadyTime now) {
    auto& c = s.coalescing;
    if (!c.open) {
        c = {true, now, now, 1, 0};  // counting the update replaced
        collab_log().info(
            "coalescing document updates of co-editing socket {} in {} of user {}: updates of room {} ({:.0f} KiB) "
            "come faster than the relay pace of {:.0f} KiB/s; the newest goes out as the pace allows",
            s.peer->conn_id, s.room_key, s.peer->user.value, newer.room_key, kib(static_cast<double>(newer.bytes)),
            kib(kPaceBytesPerSec));
    }
    c.last = now;
    ++c.updates;
    ++c.replaced;
}

void end_coalescing(Session& s, bool now_or_never) {
    auto& c = s.coalescing;
    if (!c.open) return;
    auto now = s.hub.now();
    if (!now_or_never && (!s.pending.empty() || now - c.last < kCoalesceQuiet)) return;
    collab_log().debug("co-editing socket {} in {} of user {} caught up: {} of {} document updates coalesced in {:.1f} s",
                       s.peer->conn_id, s.room_key, s.peer->user.value, c.replaced, c.updates,
                       std::chrono::duration<double>(c.last - c.since).count());
    c = {};
}

void add_pending(Session& s, PendingDoc doc) {
    auto now = s.hub.now();
    auto same = std::find_if(s.pending.begin(), s.pending.end(),
                             [&](const PendingDoc& p) { return p.room_key == doc.room_key; });
    bool replaces = same != s.pending.end();
    if (replaces) {
        s.pending_bytes -= std::min(s.pending_bytes, same->bytes);
        doc.paid = doc.paid || same->paid;  // the token taken for the room's slot
        s.pending.erase(same);
    }
    if (replaces) note_replaced(s, doc, now);
    else if (s.coalescing.open) ++s.coalescing.updates;
    s.pending_bytes += doc.bytes;
    // Behind every update the sender sent before it.
    s.pending.push_back(std::move(doc));
}

// The oldest waiting update goes out.
Task<void> flush_pending(Session& s) {
    auto doc = std::move(s.pending.front());
    s.pending.pop_front();
    s.pending_bytes -= std::min(s.pending_bytes, doc.bytes);
    if (!doc.paid) {
        take_tokens(s.doc_bucket, 0, s.hub.now());
        s.doc_bucket.tokens = std::max(0.0, s.doc_bucket.tokens - 1);
    }
    if (!is_writer(*s.peer)) co_return;
    bj::array ops;
    ops.push_back(std::move(doc.op));
    co_await apply_doc_ops(s, ops, Charge::Coalesced);
}

// A text message read from the socket: whole-document updates of open rooms
// join the waiting ones (the document bucket counts them as they are read),
// anything else is held for its turn.
Task<void> take_message(Session& s, std::string_view text, std::optional<Held>& held) {
    auto parsed = parse_collab_json(text);
    if (!parsed || !parsed->is_object()) co_return;
    auto& msg = parsed->as_object();
    const auto* type_v = msg.if_contains("type");
    if (!type_v || !type_v->is_string()) co_return;
    std::string_view type = type_v->get_string();
    auto* ops = msg.if_contains("ops");
    if (type == "doc_ops" && ops && ops->is_array()) {
        auto rooms = coalescible_rooms(s, ops->get_array());
        if (!rooms.empty()) {
            co_await recheck_permission(s);
            if (s.peer->close_code.load() != 0 || !is_writer(*s.peer)) co_return;
            auto admission = admit_doc_ops(s, ops);
            if (admission != DocAdmission::Dropped) {
                auto& list = ops->get_array();
                auto share = text.size() / list.size() + 1;
                for (std::size_t i = 0; i < list.size(); ++i)
                    add_pending(s, PendingDoc{rooms[i]->key, std::move(list[i]), share,
                                              admission == DocAdmission::Admitted});
            }
            co_return;
        }
    }
    bool passes = type == "cursor";
    held = Held{std::move(*parsed), passes};
}

void cut_flooder(Session& s) {
    double secs = std::max(std::chrono::duration<double>(s.hub.now() - s.relayed_since).count(), 0.001);
    collab_log().warn(
        "closing co-editing socket {} in {} of user {}: flooding, {:.0f} frames ({:.0f} KiB) relayed in {:.1f} s, "
        "{:.0f} frames/s and {:.0f} KiB/s against a pace of {:.0f} frames/s and {:.0f} KiB/s",
        s.peer->conn_id, s.room_key, s.peer->user.value, s.relayed_frames, kib(s.relayed_bytes), secs,
        s.relayed_frames / secs, kib(s.relayed_bytes) / secs, kPaceFramesPerSec, kib(kPaceBytesPerSec));
    remove_peer(s.hub, s.room_key, s.peer->conn_id, kFloodCloseCode);
}

// Fetches one message each time the connection task asks for one.
Task<void> run_reader(std::shared_ptr<Session> s) {
    for (;;) {
        co_await s->read_more.wait(s->state.runtime);
        if (s->ended.load()) break;
        auto msg = co_await s->ws->receive();
        if (msg) s->touch();
        bool last = !msg || msg->kind == http::WsMessage::Kind::Close;
        {
            std::lock_guard lock(s->inbox_mutex);
            s->inbox = std::move(msg);
        }
        s->inbox_signal.set();
        if (last) break;
    }
}

// The connection's messages, each in its turn. A message waits for the
// sender's pace before it is handled, and the next one is read only then
// (the client's frames stay in the socket, which slows it down); a sender
// that kept near its pace for too long is closed. Whole-document updates are
// read on meanwhile and wait for room in the pace, the newest of each room
// replacing the one before; a message that may depend on them waits until
// they are out.
Task<void> run_messages(Session& s) {
    auto& peer = *s.peer;
    std::optional<Held> held;
    bool reading = false;
    for (;;) {
        if (peer.close_code.load() != 0) break;
        if (s.cut_due()) {
            cut_flooder(s);
            break;
        }
        std::optional<std::optional<http::WsMessage>> got;
        {
            std::lock_guard lock(s.inbox_mutex);
            got = std::exchange(s.inbox, std::nullopt);
        }
        if (got) {
            reading = false;
            auto& msg = *got;
            if (!msg || msg->kind == http::WsMessage::Kind::Close) break;
            if (!room_has_peer(s.hub, s.room_key, peer.conn_id) || peer.close_code.load() != 0) break;
            if (msg->kind == http::WsMessage::Kind::Text && msg->data.size() <= kCollabTextMaxBytes)
                co_await take_message(s, msg->data, held);
            continue;
        }
        // Nobody's queue is waited for: a peer slower than the room gets the
        // newest document in place of one still waiting for it.
        while (!s.pending.empty() && peer.close_code.load() == 0 && s.coalesced_wait(s.pending.front()) <= 0)
            co_await flush_pending(s);
        if (peer.close_code.load() != 0) break;
        bool held_may_go = held && (held->passes_pending || s.pending.empty());
        if (held_may_go && s.relay_wait() <= 0) {
            auto message = std::move(held->message);
            held.reset();
            co_await handle_message(s, message.as_object());
            continue;
        }
        if (!held && !reading && s.pending_bytes < kCoalesceMaxBytes) {
            reading = true;
            s.read_more.set();
        }
        end_coalescing(s, false);
        std::optional<double> wait;
        auto until = [&wait](double secs) { wait = wait ? std::min(*wait, secs) : secs; };
        if (!s.pending.empty()) until(s.coalesced_wait(s.pending.front()));
        if (held_may_go) until(s.relay_wait());
        if (s.coalescing.open && s.pending.empty())
            until(std::chrono::duration<double>(kCoalesceQuiet - (s.hub.now() - s.coalescing.last)).count());
        if (!wait) {
            co_await s.inbox_signal.wait(s.state.runtime);
            continue;
        }
        auto ms = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(*wait, 0.0) * 1000) + 1);
        co_await s.inbox_signal.wait_for(s.state.runtime, std::min<std::chrono::milliseconds>(ms, 50ms));
    }
    // Updates taken in before the client left still count.
    while (!s.pending.empty() && keeps_taken_edits(peer.close_code.load())) co_await flush_pending(s);
    end_coalescing(s, true);
}

Task<void> close_refused(std::shared_ptr<http::WebSocket> ws, std::uint16_t code) {
    try {
        co_await ws->close(code, {});
    } catch (const std::exception&) {
    }
}

Task<void> run_session(Process& state, std::shared_ptr<http::WebSocket> ws, CollabAdmission a) {
    auto& hub = *state.collab_hub;
    auto s = std::make_shared<Session>(state, ws, a.room_key, std::move(a.auth));
    ws->set_read_limit(kCollabMessageMaxBytes);
    s->touch();
    std::weak_ptr<Session> weak = s;
    ws->on_control([weak](http::WsControl, std::string) {
        if (auto sp = weak.lock()) sp->touch();
    });
    auto name = collab_display_name(a.user.nickname, a.user.username);
    s->peer = join_room(hub, a.room_key, new_conn_id(), a.user.caller, name, a.user.avatar, a.permission);
    if (!s->peer) {
        co_await close_refused(ws, 4429);
        co_return;
    }
    auto& peer = *s->peer;
    {
        std::lock_guard lock(peer.out_mutex);
        peer.wake = [weak] {
            if (auto sp = weak.lock()) sp->wake();
        };
    }
    // Filed by its sign-in, so that a revocation closes it at once; one
    // admitted before a revocation and filed after it checks again.
    s->channel = state.accounts->signed_in_channels.add(
        s->auth, "co-editing socket " + peer.conn_id + " in " + a.room_key,
        [&hub, key = a.room_key, id = peer.conn_id] { remove_peer(hub, key, id, kSignInLostCode); });
    if (state.accounts->signed_in_channels.revocations() != a.revocations_seen) co_await keeps_sign_in(*s);
    // A removal that raced the join must still reach the writer.
    if (peer.close_code.load() != 0) s->wake();
    // Four tasks a session, each session counted by the room's and the
    // user's session limits (join_room above).
    const auto session_task =
        co_await state.detached_work.starter(OwnBound{"a session's four tasks: join_room's session limits"});
    session_task(run_writer(s));
    session_task(run_permission_watch(s));
    session_task(run_idle_watch(s));

    auto now = hub.now();
    s->cursor_bucket = TokenBucket{80, 40, 80, now};
    s->doc_bucket = TokenBucket{30, 30, 30, now};
    s->last_notice = now - 60s;
    s->last_perm_check = now;
    s->start_pace(now);

    send_json_to_peer(hub, peer,
                      HelloFrame{.conn_id = peer.conn_id, .self = {a.user.caller.value, name, a.user.avatar, a.permission}});
    broadcast_presence(hub, a.room_key);

    session_task(run_reader(s));
    co_await run_messages(*s);

    s->ended.store(true);
    s->gone.set();
    s->read_more.set();
    s->channel.reset();
    remove_peer(hub, a.room_key, peer.conn_id, std::nullopt);
    if (room_peer_count(hub, a.room_key) > 0) {
        broadcast_to_room(hub, a.room_key, LeaveFrame{.conn_id = peer.conn_id});
        broadcast_presence(hub, a.room_key);
    }
    s->signal.set();
    // The writer's close frame gets its grace before the connection goes.
    if (peer.close_code.load() != 0) co_await s->writer_done.wait_for(state.runtime, hub.timings.close_grace);
}

std::optional<std::int64_t> parse_signed(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

CollabUser collab_user_of(const AuthUser& who) {
    return {who.caller(), who.user.username, who.user.nickname, who.user.avatar_url};
}

}  // namespace

Task<std::optional<std::string>> resolve_collab_permission(Process& state, std::string_view room_key, AnyUserId user) {
    auto colon = room_key.find(':');
    if (colon == std::string_view::npos) throw std::runtime_error("bad room key");
    auto id = parse_signed(room_key.substr(colon + 1));
    if (!id) throw std::runtime_error("bad room key");
    if (room_key.substr(0, colon) == "canvas") {
        auto owner = co_await state.pool.fetch_optional<std::optional<std::int64_t>>(
            "SELECT user_id FROM categories WHERE id = ? AND kind = 'canvas' LIMIT 1", *id);
        if (owner && *owner && **owner == user_number(user)) co_return std::string("owner");
        co_return std::nullopt;
    }
    using Head = std::tuple<std::optional<std::int64_t>, bool>;
    auto note = co_await state.pool.fetch_optional<Head>(
        "SELECT user_id, is_locked FROM notes WHERE id = ? AND deleted_at IS NULL LIMIT 1", *id);
    if (!note) co_return std::nullopt;
    if (std::get<0>(*note) && *std::get<0>(*note) == user_number(user)) co_return std::string("owner");
    // A locked note is its owner's alone.
    if (std::get<1>(*note)) co_return std::nullopt;
    co_return co_await state.pool.fetch_optional<std::string>(
        "SELECT permission FROM note_collaborators WHERE note_id = ? AND user_id = ? LIMIT 1", *id, user);
}

namespace {

// Both entries: the restore gate, then the token, then the right to the room.
Task<CollabAdmission> admit(AppState& state, std::string room_key, std::string_view token) {
    CollabAdmission a;
    a.revocations_seen = state.accounts->signed_in_channels.revocations();
    if (state.backup->maintenance.is_restore_in_progress()) {
        a.close_code = 1013;
        co_return a;
    }
    auto user = co_await services::user_from_token(state, token);
    if (!user) {
        a.close_code = 4401;
        co_return a;
    }
    std::optional<std::string> permission;
    try {
        permission = co_await resolve_collab_permission(state, room_key, user->caller());
    } catch (const OwnShareFailure&) {
        throw;
    } catch (const std::exception&) {
        permission = std::nullopt;
    }
    if (!permission) {
        a.close_code = 4401;
        co_return a;
    }
    if (room_peer_count(*state.collab_hub, room_key) >= kRoomMaxPeers) {
        a.close_code = 4429;
        co_return a;
    }
    a.room_key = std::move(room_key);
    a.user = collab_user_of(*user);
    a.permission = std::move(*permission);
    a.auth = std::move(*user);
    co_return a;
}

}  // namespace

Task<CollabAdmission> admit_note_collab(AppState& state, NoteId note, std::string_view token) {
    return admit(state, note_room_key(note), token);
}

Task<CollabAdmission> admit_canvas_collab(AppState& state, CategoryId canvas, std::string_view token) {
    return admit(state, canvas_room_key(canvas), token);
}

Task<void> run_collab_ws(Process& state, std::shared_ptr<http::WebSocket> ws, CollabAdmission admission) {
    if (admission.close_code != 0) {
        co_await close_refused(std::move(ws), admission.close_code);
        co_return;
    }
    co_await run_session(state, std::move(ws), std::move(admission));
}

Task<void> refresh_collab_user(Process& state, NoteId note, UserId user) {
    auto key = note_room_key(note);
    std::vector<std::shared_ptr<CollabPeer>> peers;
    state.collab_hub->with_peer_room(key, false, [&](PeerRoom& room) {
        for (const auto& [id, peer] : room.peers)
            if (peer->user.value == user.value) peers.push_back(peer);
    });
    if (peers.empty()) co_return;
    auto permission = co_await resolve_collab_permission(state, key, user);
    for (auto& peer : peers)
        if (act_on_permission(*state.collab_hub, *peer, permission, true))
            log::get("pagelark_backend::services::collab").info("closing co-editing socket {} in {} of user {}: {}",
                                                                 peer->conn_id, key, user.value, "access to the note lost");
}

}  // namespace pagelark::services
