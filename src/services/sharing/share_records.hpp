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

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
}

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
    static NoteShareRow from_row(const db::Row& r);
};

// What a share shows: its snapshot when on and taken, else the live note.
struct SharedText {
    std::string title, tags, content;
    bool from_snapshot = false;
};
SharedText shared_text(const NoteShareRow& share, const db::NoteRow& note);

Task<std::optional<NoteShareRow>> fetch_note_share(AppState& state, std::int64_t note_id, std::int64_t owner_id);
Task<std::optional<NoteShareRow>> fetch_share_by_id(AppState& state, std::int64_t share_id);
// The caller's own note, not deleted; 404 "笔记未找到" otherwise.
Task<db::NoteRow> require_owned_note(AppState& state, std::int64_t note_id, std::int64_t user_id);
// A share anybody with the token may open, with its note; 404 otherwise.
Task<std::pair<NoteShareRow, db::NoteRow>> resolve_share_token(AppState& state, std::string_view token);

boost::json::object share_to_json(const NoteShareRow& share, const db::NoteRow& note,
                                  boost::json::value activity_reward = nullptr);

struct ShareCreateIn {
    static constexpr std::string_view kTypeName = "ShareCreateIn";
    std::optional<PyValue> prerendered;
    template <class R>
    void fields(R& r) {
        r("prerendered", prerendered);
    }
};

struct ShareUpdateIn {
    static constexpr std::string_view kTypeName = "ShareUpdateIn";
    std::optional<bool> is_public;
    std::optional<std::string> category;
    std::optional<std::int64_t> expires_days;
    std::optional<bool> use_snapshot;
    std::optional<bool> refresh_snapshot;
    std::optional<PyValue> prerendered;
    template <class R>
    void fields(R& r) {
        r("is_public", is_public);
        r("category", category);
        r("expires_days", expires_days);
        r("use_snapshot", use_snapshot);
        r("refresh_snapshot", refresh_snapshot);
        r("prerendered", prerendered);
    }
};

struct ShareViewQuery {
    std::optional<bool> preview;
    template <class R>
    void fields(R& r) {
        r("preview", preview);
    }
};

// The create answer (201).
Task<boost::json::object> create_note_share(AppState& state, std::int64_t user_id, std::int64_t note_id,
                                            std::optional<PyValue> prerendered);
Task<boost::json::object> apply_share_settings(AppState& state, std::int64_t user_id, std::int64_t note_id,
                                               ShareUpdateIn body);
Task<void> delete_note_share(AppState& state, std::int64_t user_id, std::int64_t note_id);
Task<boost::json::object> view_share(AppState& state, std::string_view client_ip, std::string_view token,
                                     bool preview);

}  // namespace pagelark::services::sharing
