#pragma once
// Offline sync of notes and categories: client references, the pull of the
// notes changed since a cursor, and applying a push in one transaction.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "services/sync/sync_records.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::sync {

// Largest IN list of one statement.
inline constexpr std::size_t kInListChunk = 1000;

// 32 lower-case hex digits of a random version-4 UUID.
std::string new_client_ref();

// Gives every note of the user without a client reference a new one; a
// reference set in the meantime by another request is kept.
Task<void> ensure_note_client_refs(db::Executor& ex, std::int64_t user_id);

// The note as sync clients see it (named by its reference, never its id).
boost::json::object sync_note_to_json(const db::NoteRow& row, const std::vector<db::NoteCategoryRef>& categories);

// The pull answer as JSON text: the notes changed after `since` (all of them
// without a usable `since`), every category, and the next cursor.
Task<std::string> pull_sync_changes(AppState& state, std::int64_t user_id, const std::optional<std::string>& since);

// Applies the pushed categories and notes; the answer as JSON text.
Task<std::string> apply_sync_push(AppState& state, std::int64_t user_id, const SyncPushIn& in);

}  // namespace pagelark::services::sync
