/*
 * Stores on a login session what its device reads or edits, and lists the caller's other recent
 * sessions with the note each one names. Both sides hash the token's session claim, one to find
 * the row to update and the other to leave that row out. A report keeps its own copy of the title,
 * but the listing looks the note up again, so a later rename or move to the trash shows.
 */
#include "services/sync/sync_activity.hpp"

#include <boost/json.hpp>

#include <chrono>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"
#include "services/sync/sync_json.hpp"
#include "services/sync/sync_notes.hpp"

namespace pagelark::services::sync {
namespace {

using boost::json::object;
using boost::json::value;

// What the listing needs of a note. deleted_at is read rather than filtered on, so that a trashed
// note can be told from a missing one.
struct PeerNote {
    std::int64_t id = 0;
    std::optional<std::string> client_ref;
    std::string title;
    db::OptTime deleted_at;
};
PAGELARK_RECORD(PeerNote, id, client_ref, title, deleted_at)

}  // namespace

Task<ActivityRecorded> report_sync_activity(Process& state, CallerId caller, const DeviceSession& device,
                                            const ActivityIn& in) {
    if (in.kind != "read" && in.kind != "edit") throw unprocessable("kind 必须是 read 或 edit");
    // Without a session claim there is no row to write to: the answer is ok with recorded false,
    // and the database is not touched.
    if (!device.sid) co_return ActivityRecorded{};
    std::string sid_hash = sha256_hex(*device.sid);
    // Trimmed before the cut, so leading blanks do not use up the 200 characters. A blank title is
    // stored as NULL.
    std::optional<std::string> title(utf8::take_chars(utf8::trim(in.title), kActivityTitleChars));
    if (title->empty()) title.reset();
    std::optional<std::string> ref;
    if (in.ref) ref = std::string(utf8::take_chars(*in.ref, kActivityRefChars));
    // Stored as NULL, so that the listing does not look a note up by an empty reference.
    if (ref && ref->empty()) ref.reset();
    std::optional<std::int64_t> note_id;
    if (in.note_id && *in.note_id > 0) note_id = in.note_id;
    // The app clock, which the peers list's 30-day window is measured on.
    WallTime now = now_cst_secs(state.clock);
    // Each report writes every activity column, so nothing of the note reported before stays
    // behind.
    auto r = co_await state.pool.execute(
        "UPDATE login_sessions SET activity_kind = ?, activity_title = ?, activity_ref = ?, activity_note_id = ?, "
        "activity_local = ?, activity_at = ? WHERE sid_hash = ? AND user_id = ? AND revoked_at IS NULL",
        in.kind, title, ref, note_id, in.local_only ? 1 : 0, now, sid_hash, caller);
    // A session that is unknown, revoked or another user's matches no row, which gives recorded
    // false rather than an error.
    co_return ActivityRecorded{true, r.rows_affected > 0};
}

Task<ActivityPeers> list_activity_peers(Process& state, CallerId caller, const DeviceSession& device) {
    // Notes still without a reference are given one first, so that the listing can name them by
    // it.
    co_await ensure_note_client_refs(state, caller);
    std::string sid_hash = sha256_hex(device.sid.value_or(""));
    WallTime cutoff = now_cst(state.clock) - std::chrono::seconds(kActivityWindowSeconds);
    auto sessions = co_await state.pool.fetch_all<db::LoginSessionRow>(
        "SELECT id, user_id, sid_hash, device, ip, created_at, last_active_at, revoked_at, activity_kind, "
        "activity_title, activity_ref, activity_note_id, activity_local, activity_at FROM login_sessions WHERE "
        "user_id = ? AND revoked_at IS NULL AND activity_at IS NOT NULL AND activity_at >= ? AND sid_hash != ? "
        "ORDER BY activity_at DESC LIMIT 20",
        caller, cutoff, sid_hash);

    static constexpr std::string_view by_id =
        "SELECT id, client_ref, title, deleted_at FROM notes WHERE id = ? AND user_id = ? LIMIT 1";
    static constexpr std::string_view by_ref =
        "SELECT id, client_ref, title, deleted_at FROM notes WHERE client_ref = ? AND user_id = ? LIMIT 1";
    ActivityPeers out;
    // Each session takes up to two note lookups, so at most 40 for the 20 rows the query lets
    // through.
    for (const auto& s : sessions) {
        std::optional<PeerNote> note;
        // A NULL flag reads as not local. For a local note neither lookup runs, even if an id or
        // reference was reported.
        bool local = s.activity_local.value_or(false);
        if (!local && s.activity_note_id)
            note = co_await state.pool.fetch_optional<PeerNote>(by_id, *s.activity_note_id, caller);
        // The reference is the fallback when no id was reported or the id found nothing. Both
        // lookups filter on the caller, so another user's note comes out as missing.
        if (!local && !note && s.activity_ref)
            note = co_await state.pool.fetch_optional<PeerNote>(by_ref, *s.activity_ref, caller);
        // This reference holds only until the next emplace_back, which may move the items.
        ActivityPeer& peer = out.items.emplace_back();
        peer.session_id = s.id;
        peer.device = s.device;
        peer.ip = s.ip;
        peer.kind = s.activity_kind;
        peer.activity_at = s.activity_at;
        peer.last_active_at = s.last_active_at;
        if (note) {
            bool trashed = note->deleted_at.has_value();
            peer.note_id = note->id;
            peer.ref = note->client_ref;
            peer.title = note->title;
            // A trashed note keeps its id, reference and current title in the answer but cannot be
            // opened.
            peer.openable = !trashed;
            if (trashed) peer.reason = "trashed";
        } else {
            peer.title = s.activity_title;
            peer.reason = local ? "local_only" : "missing";
        }
    }
    out.server_time = now_cst_secs(state.clock);
    co_return out;
}

}  // namespace pagelark::services::sync
