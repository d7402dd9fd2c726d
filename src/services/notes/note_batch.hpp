#pragma once
// Batch actions on many of a user's notes at once (archive, delete, move,
// pin), each journalled for the undo centre, and the shared steps of the
// batch frame that the other batch actions use too.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services {

struct BatchArchiveIn {
    static constexpr std::string_view kTypeName = "BatchArchiveIn";
    std::vector<std::int64_t> note_ids;
    bool archived = true;

    template <class R>
    void fields(R& r) {
        r("note_ids", note_ids);
        r.defaulted("archived", archived);
    }
};

// Longest category name a note can be moved to (the column's size).
inline constexpr std::size_t kMoveCategoryMaxChars = 64;

// Each answer is a generic JSON value whose objects have sorted keys.
Task<PyValue> batch_archive_notes(AppState& state, std::int64_t user_id, BatchArchiveIn in);
Task<PyValue> batch_delete_notes(AppState& state, std::int64_t user_id, std::vector<std::int64_t> ids);
// `category` as the query gave it (trimmed here).
Task<PyValue> batch_move_notes(AppState& state, std::int64_t user_id, std::string_view category,
                               std::vector<std::int64_t> ids);
Task<PyValue> batch_pin_notes(AppState& state, std::int64_t user_id, std::vector<std::int64_t> ids);

// ---- the frame, shared by the batch actions

// The first kBatchIdCap ids, duplicates kept.
std::vector<std::int64_t> cap_batch_ids(std::vector<std::int64_t> ids);

// The caller's live notes among the ids (columns as NoteRow reads them).
Task<std::vector<db::NoteRow>> load_batch_notes(AppState& state, std::int64_t user_id,
                                                const std::vector<std::int64_t>& ids);

// The notes of these ids whoever owns them (none of them trashed-filtered),
// as generic NoteOut values with their categories, in the database's order.
Task<PyValue> reread_notes_json(AppState& state, const std::vector<std::int64_t>& ids);

// The deletion stamp as the journal writes it: "%Y-%m-%d %H:%M:%S".
std::string journal_time_text(WallTime t);

}  // namespace pagelark::services
