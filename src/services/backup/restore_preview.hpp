#pragma once
// What a restore of a package would add to a user's library, and the
// duplicate test that the preview and the restore share: a package note is
// present when the user has a note with its id, or one an earlier restore
// made from it (client_ref "bak:<id>").
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/backup/restore_reader.hpp"

namespace pagelark::db {
class Executor;
class Pool;
}  // namespace pagelark::db

namespace pagelark::services::backup {

// IN lists taken from a package or a library hold at most this many values.
inline constexpr std::size_t kRestoreChunk = 500;

struct RestorePreview {
    PyValue kind;
    PyValue exported_at;
    std::int64_t notes_total = 0;
    std::int64_t notes_to_add = 0;
    std::int64_t notes_skip = 0;
    std::int64_t trashed_to_add = 0;
    std::int64_t categories_total = 0;
    std::int64_t categories_to_add = 0;
    std::int64_t habits_total = 0;
    std::int64_t habits_to_add = 0;
    std::int64_t habit_days_total = 0;
    std::vector<std::string> sample_titles;
    std::int64_t assets_in_zip = 0;
    std::int64_t assets_in_manifest = 0;
    std::int64_t assets_missing = 0;
};
PAGELARK_RECORD(RestorePreview, kind, exported_at, notes_total, notes_to_add, notes_skip, trashed_to_add,
                categories_total, categories_to_add, habits_total, habits_to_add, habit_days_total, sample_titles,
                assets_in_zip, assets_in_manifest, assets_missing)


// "bak:<id>", the reference a restored note carries.
std::string restore_note_ref(NoteId note);
// The note id a reference names: "bak:" then a trimmed signed decimal.
std::optional<std::int64_t> parse_restore_note_ref(std::string_view client_ref);

// The package note ids the user's library already holds (and the ids of
// the notes found). Database errors propagate.
Task<std::unordered_set<std::int64_t>> load_existing_note_refs(db::Executor& ex, CallerId caller,
                                                               const std::vector<BackupNote>& notes);

// Reads only; one pooled connection for the whole run.
Task<RestorePreview> preview_backup_restore(db::Pool& pool, const UserBackupPackage& package, CallerId caller);


}  // namespace pagelark::services::backup
