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
#include "services/sync/sync_records.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::services::sync {

// Largest IN list of one statement.
inline constexpr std::size_t kInListChunk = 1000;
// Notes given their references by one statement (three parameters each).
inline constexpr std::size_t kClientRefChunk = 1000;

// Gives every note of the user without a client reference a new one, a
// chunk of notes at a time; a reference set in the meantime by another
// request is kept. Every note is made with a reference (insert_note): this is
// for rows older than that.
//
// A write of notes that waits for nothing (write_free_notes): a note whose
// turn another write holds, or whose row another transaction holds, is passed
// over and keeps no reference until a later call, so that no pull waits
// behind a held row. A note given one is marked for sync, so that a pull
// that left it out (it sends no note without one) sends it later. It writes
// no stamp: it moves nothing that a save is checked against. Its look-ups
// wait for a database connection only until `gone` is set.
Task<void> ensure_note_client_refs(Process& state, CallerId caller, const Event* gone = nullptr);
// The same for some notes of the user.
Task<void> give_client_refs(Process& state, CallerId caller, std::vector<NoteId> notes);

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

// Takes the row's texts: a row moved in is not copied.
SyncNoteOut sync_note_out(db::NoteRow row, const std::vector<db::NoteCategoryRef>& categories);

// Per pushed note {ref, status: "applied"}, or {note, ref, status: "conflict"}
// when the stored note is newer.
struct SyncPushOut {
    boost::json::value results;
    std::string server_time;
};
PAGELARK_RECORD(SyncPushOut, results, server_time)

// Applies the pushed categories and notes, whether the request's client
// stays or not.
Task<SyncPushOut> apply_sync_push(Process& state, CallerId caller, const SyncPushIn& in);

}  // namespace pagelark::services::sync
