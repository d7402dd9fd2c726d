#pragma once
// Offline sync of notes and categories: client references, the notes as sync
// clients see them, and applying a push in one transaction (the pull is
// services/sync/sync_pull.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "services/sync/sync_records.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::sync {

// Largest IN list of one statement.
inline constexpr std::size_t kInListChunk = 1000;
// Notes given their references by one statement (three parameters each).
inline constexpr std::size_t kClientRefChunk = 1000;

// 32 lower-case hex digits of a random version-4 UUID.
std::string new_client_ref();

// Gives every note of the user without a client reference a new one, a
// chunk of notes at a time (a look-up and an update each); a reference set
// in the meantime by another request is kept.
//
// One of the two writers of note rows that take no turn (outside
// write_notes; the other is the account deletion): it writes only client_ref, of rows that have none, in statements that match
// only rows still without one, and no stamp. So it moves nothing that a
// save is checked against or that a write derives from a note under its
// turn (a write that sets a reference reads the row under its lock, and the
// row lock orders the two), and a pull's cursor does not depend on it; a
// turn would only make each pull wait behind the saves of those notes and
// for the next second. On the pool, it writes beside the turns; an executor
// given instead must be allowed to (Pool::exempt_from_note_turns).
Task<void> ensure_note_client_refs(db::Pool pool, CallerId caller);
Task<void> ensure_note_client_refs(db::Executor& ex, CallerId caller);

struct SyncCategoryRefOut {
    std::string color;
    std::string name;
};
PAGELARK_RECORD(SyncCategoryRefOut, color, name)

// The note as sync clients see it (named by its reference, never its id).
struct SyncNoteOut {
    std::optional<std::string> ref;
    std::string title;
    std::string content;
    std::string category;
    std::vector<SyncCategoryRefOut> categories;
    std::string tags;
    bool is_pinned = false;
    std::int32_t importance = 0;
    std::optional<std::string> icon;
    boost::json::value properties;  // the stored object, else null
    std::optional<WallTime> created_at, updated_at, deleted_at;
};
PAGELARK_RECORD(SyncNoteOut, ref, title, content, category, categories, tags, is_pinned, importance, icon, properties,
                created_at, updated_at, deleted_at)

SyncNoteOut sync_note_out(const db::NoteRow& row, const std::vector<db::NoteCategoryRef>& categories);

// Per pushed note {ref, status: "applied"}, or {note, ref, status: "conflict"}
// when the stored note is newer.
struct SyncPushOut {
    boost::json::value results;
    std::string server_time;
};
PAGELARK_RECORD(SyncPushOut, results, server_time)

// Applies the pushed categories and notes.
Task<SyncPushOut> apply_sync_push(Process& state, CallerId caller, const SyncPushIn& in);

}  // namespace pagelark::services::sync
