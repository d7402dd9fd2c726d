#pragma once
// The shared back half of capturing a page (the clipper and the page saver):
// the new note with its category links, the versioned snapshot of the page
// text, and the 201 answer.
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
#include "state_fwd.hpp"

namespace pagelark::services::web_capture {

struct CapturedNote {
    CallerId caller;
    std::string title;
    std::string content;
    std::optional<std::string> category;                 // absent and empty alike
    std::optional<std::vector<std::string>> categories;  // absent and empty alike
    std::string tags;
    bool is_pinned = false;
    std::int32_t importance = 0;
    std::optional<std::string> icon;
    std::optional<std::string> properties;  // JSON text
    std::optional<std::string> source_url;
    std::string read_status;
    std::string origin;  // "clip" or "saver"
    std::optional<std::string> client_ref;
};
PAGELARK_RECORD(CapturedNote, caller, title, content, category, categories, tags, is_pinned, importance, icon,
                properties, source_url, read_status, origin, client_ref)

struct CapturedNoteId {
    bool existed = false;  // an earlier capture with the same client_ref
    std::int64_t note_id = 0;
};

// The note and its links in one transaction, in the turn of its client_ref
// (create_note_by_ref), so two captures with one new client_ref make one
// note, whether the request's client stays or not.
Task<CapturedNoteId> insert_captured_note(Process& state, const CapturedNote& note);

// A new snapshot version when the normalised text changed, else the current
// one's meta refreshed; NotFound "笔记不存在" unless the user's live note.
Task<void> store_source_snapshot(Process& state, CallerId caller, NoteId note, std::string url,
                                 std::string_view content, const PyValue* meta);

// The captured note as answered (201).
Task<db::NoteOut> created_note(Process& state, CallerId caller, NoteId note);

}  // namespace pagelark::services::web_capture
