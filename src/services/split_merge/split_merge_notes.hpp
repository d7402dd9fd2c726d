#pragma once
// The note reads and writes that splitting and merging share: the caller's
// live notes (on the pool or on a transaction), derived notes, partial field
// updates, and the note JSON these answers carry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::split_merge {

struct NoteRef {
    std::int64_t id = 0;
    std::string title;
};
PAGELARK_RECORD(NoteRef, id, title)

// The caller's live note, or none.
Task<std::optional<NoteRef>> fetch_note_ref_owned(Process& state, CallerId caller, NoteId note);
Task<std::optional<db::NoteRow>> fetch_owned_note_row(db::Executor& ex, CallerId caller, NoteId note);
// 404 "笔记未找到" when absent, foreign or trashed.
Task<db::NoteRow> load_owned_note_tx(db::Executor& ex, CallerId caller, NoteId note);
// In the order given, repeats kept; the first absent id fails the call (404).
Task<std::vector<db::NoteRow>> load_owned_notes(Process& state, CallerId caller,
                                                const std::vector<NoteId>& ids);

// The note as split and merge answers show it (categories by name and
// colour, fixed is_public, deleted_at, collect_folder and collab_members);
// properties are the stored object, else null.
struct SplitMergeNoteOut {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> content, category, tags;
    bool is_pinned = false;
    std::int32_t importance = 0;
    std::optional<std::string> icon;
    db::OptTime created_at, updated_at;
    std::vector<db::NoteCategoryRef> categories;
    bool is_public = false;
    bool is_locked = false;
    std::optional<std::string> deleted_at;
    db::OptTime archived_at;
    PyValue properties;
    std::optional<std::string> source_url, cover_url;
    std::string read_status, origin, process_status, source_status;
    db::OptTime source_checked_at, source_ok_at;
    std::optional<std::string> source_new_url, collect_folder;
    std::vector<std::int64_t> collab_members;
};
PAGELARK_RECORD(SplitMergeNoteOut, id, title, content, category, tags, is_pinned, importance, icon, created_at,
                updated_at, categories, is_public, is_locked, deleted_at, archived_at, properties, source_url,
                cover_url, read_status, origin, process_status, source_status, source_checked_at, source_ok_at,
                source_new_url, collect_folder, collab_members)

SplitMergeNoteOut split_merge_note_out(const db::NoteRow& row, std::vector<db::NoteCategoryRef> categories);
Task<std::vector<SplitMergeNoteOut>> notes_out(Process& state, const std::vector<db::NoteRow>& rows);

// Inside a write of the user's notes: a new live note of the user; gives its id.
Task<std::int64_t> insert_derived_note(Process& state, db::Transaction& tx, std::string_view title,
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
                              NoteId note);

}  // namespace pagelark::services::split_merge
