#pragma once
// Links between notes: the graph of a user's folders and notes with their
// nesting, membership, text-link and canvas edges, and the backlinks of one
// note with the place of the first reference.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// {"edges":[{"source","target"}],"nodes":[...]}.
Task<PyValue> build_note_graph(AppState& state, std::int64_t user_id);

// {"items":[{"id","line","ref","snippet","title","updated_at"}]}; NotFound
// unless the note is the caller's own live note.
Task<PyValue> list_backlinks(AppState& state, std::int64_t user_id, std::int64_t note_id);

// The text around a reference on `line`: that line and its neighbours with
// white space runs folded, cut at 240 characters, "…" where text was left out.
std::string backlink_snippet(std::string_view content, std::size_t line);

}  // namespace pagelark::services
