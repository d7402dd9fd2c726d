#pragma once
// The share record of a note: its row, the lookups every sharing route
// uses, its JSON form, and the owner's create / settings / cancel / the
// public view by token.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::sharing {

inline constexpr std::string_view kNoteShareColumns =
    "id, token, note_id, owner_id, created_at, view_count, is_public, like_count, is_featured, save_count, "
    "category, expires_at, use_snapshot, snapshot_title, snapshot_tags, snapshot_content, snapshot_at, "
    "prerendered";

struct NoteShareRow {
    std::int64_t id = 0;
    std::string token;
    std::int64_t note_id = 0;
    std::int64_t owner_id = 0;
    db::OptTime created_at;
    std::int32_t view_count = 0;
    bool is_public = false;
    std::int32_t like_count = 0;
    bool is_featured = false;
    std::int32_t save_count = 0;
    std::string category;
    db::OptTime expires_at;
    bool use_snapshot = false;
    std::optional<std::string> snapshot_title, snapshot_tags, snapshot_content;
    db::OptTime snapshot_at;
    std::optional<std::string> prerendered;
};
PAGELARK_RECORD(NoteShareRow, id, token, note_id, owner_id, created_at, view_count, is_public, like_count, is_featured,
                save_count, category, expires_at, use_snapshot, snapshot_title, snapshot_tags, snapshot_content,
                snapshot_at, prerendered)

// What a share shows: its snapshot when on and taken, else the live note.
struct SharedText {
    std::string title, tags, content;
    bool from_snapshot = false;
};
SharedText shared_text(const NoteShareRow& share, const db::NoteRow& note);

// The owner's share of the note, if any.
Task<std::optional<NoteShareRow>> fetch_note_share(Process& state, CallerId owner, NoteId note);
Task<std::optional<NoteShareRow>> fetch_share_by_id(Process& state, ShareId share);
// The owner's display name as shares show it ("用户" when the account is gone).
Task<std::string> sharer_name(Process& state, UserId owner);
// The caller's own note, not deleted; 404 "笔记未找到" otherwise.
Task<db::NoteRow> require_owned_note(Process& state, CallerId caller, NoteId note);
// A share anybody with the token may open, with its note; 404 otherwise.
Task<std::pair<NoteShareRow, db::NoteRow>> resolve_share_token(Process& state, std::string_view token);

// The answers below are written with sorted keys (to_json).
// The topic-activity reward a share just earned.
struct ActivityReward {
    std::int64_t activity_id = 0;
    std::int32_t reward_points = 0;
    std::string title;
};
PAGELARK_RECORD(ActivityReward, activity_id, reward_points, title)

// The owner's view of the share.
struct ShareOut {
    bool shared = true;
    std::string token;
    db::OptTime created_at;
    std::int32_t view_count = 0;
    bool is_public = false;
    std::int32_t like_count = 0, save_count = 0;
    std::string category;
    db::OptTime expires_at;
    bool use_snapshot = false;
    db::OptTime snapshot_at;
    bool snapshot_stale = false;
    std::optional<ActivityReward> activity_reward;
};
PAGELARK_RECORD(ShareOut, shared, token, created_at, view_count, is_public, like_count, save_count, category,
                expires_at, use_snapshot, snapshot_at, snapshot_stale, activity_reward)
ShareOut share_out(const NoteShareRow& share, const db::NoteRow& note,
                   std::optional<ActivityReward> activity_reward = std::nullopt);

struct CreatedShare {
    std::optional<ActivityReward> activity_reward;  // never earned on creation
    std::string category;
    db::OptTime created_at, expires_at;
    bool is_public = false;
    std::int32_t save_count = 0;
    db::OptTime snapshot_at;
    std::string token;
    bool use_snapshot = false;
};
PAGELARK_RECORD(CreatedShare, activity_reward, category, created_at, expires_at, is_public, save_count, snapshot_at,
                token, use_snapshot)

// What anybody with the link sees.
struct ShareView {
    std::string content;
    db::OptTime created_at;
    boost::json::value prerendered;
    std::string sharer, tags, title, token;
    std::int64_t view_count = 0;
};
PAGELARK_RECORD(ShareView, content, created_at, prerendered, sharer, tags, title, token, view_count)

// A body that is missing, not JSON or of another shape means no pictures.
struct ShareCreateIn {
    static constexpr std::string_view kTypeName = "ShareCreateIn";
    std::optional<PyValue> prerendered;
};
PAGELARK_RECORD(ShareCreateIn, prerendered)

struct ShareUpdateIn {
    static constexpr std::string_view kTypeName = "ShareUpdateIn";
    std::optional<bool> is_public;
    std::optional<std::string> category;
    std::optional<std::int64_t> expires_days;
    std::optional<bool> use_snapshot;
    std::optional<bool> refresh_snapshot;
    std::optional<PyValue> prerendered;
};
PAGELARK_RECORD(ShareUpdateIn, is_public, category, expires_days, use_snapshot, refresh_snapshot, prerendered)

struct ShareViewQuery {
    std::optional<bool> preview;
};
PAGELARK_RECORD(ShareViewQuery, preview)

// The create answer (201).
// The caller's share of the note, none when it has none; 404 unless the note is the caller's.
Task<std::optional<ShareOut>> get_note_share(Process& state, CallerId caller, NoteId note);
Task<CreatedShare> create_note_share(Process& state, CallerId caller, NoteId note, ShareCreateIn in);
Task<ShareOut> apply_share_settings(Process& state, CallerId caller, NoteId note, ShareUpdateIn body);
Task<void> delete_note_share(Process& state, CallerId caller, NoteId note);
Task<ShareView> view_share(Process& state, std::string_view client_ip, std::string_view token, ShareViewQuery query);

}  // namespace pagelark::services::sharing
