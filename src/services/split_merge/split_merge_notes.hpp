#pragma once
// The note reads and writes that splitting and merging share: the caller's
// live notes (on the pool or on a transaction), derived notes, partial field
// updates, and the note JSON these answers carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::split_merge {

// {"id", "title"} of the caller's live note, or none.
Task<std::optional<PyValue>> fetch_note_ref_owned(AppState& state, std::int64_t user_id, std::int64_t note_id);
Task<std::optional<db::NoteRow>> fetch_owned_note_row(db::Executor& ex, std::int64_t user_id, std::int64_t note_id);
// 404 "笔记未找到" when absent, foreign or trashed.
Task<db::NoteRow> load_owned_note_tx(db::Executor& ex, std::int64_t user_id, std::int64_t note_id);
// In the order given, repeats kept; the first absent id fails the call (404).
Task<std::vector<db::NoteRow>> load_owned_notes(AppState& state, std::int64_t user_id,
                                                const std::vector<std::int64_t>& ids);

// The note as split and merge answers show it (categories by name and
// colour, fixed is_public, deleted_at, collect_folder and collab_members).
PyValue split_merge_note_json(const db::NoteRow& row, const std::vector<db::NoteCategoryRef>& categories);
Task<PyValue> notes_to_json(AppState& state, const std::vector<db::NoteRow>& rows);

// A new live note of the user; gives its id.
Task<std::int64_t> insert_derived_note(db::Executor& ex, std::int64_t user_id, std::string_view title,
                                       std::string_view content, std::string_view category, std::string_view tags,
                                       std::int32_t importance, std::string_view properties);

struct NoteFields {
    std::string title;
    std::string content;
    std::optional<std::string> properties;
};
NoteFields note_fields_from_row(const db::NoteRow& row);
// Writes only the fields that differ (none: no statement).
Task<void> update_note_fields(db::Executor& ex, const NoteFields& current, const NoteFields& wanted,
                              std::int64_t note_id);

}  // namespace pagelark::services::split_merge
