#pragma once
// Links between notes: the graph of a user's folders and notes with their
// nesting, membership, text-link and canvas edges, and the backlinks of one
// note with the place of the first reference.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct NoteGraphEdge {
    std::int64_t source = 0;
    std::int64_t target = 0;
};
PAGELARK_RECORD(NoteGraphEdge, source, target)

// A folder (its id negated, type "folder") or a note (type "note").
struct NoteGraphNode {
    std::string category;
    std::string color;
    std::int64_t id = 0;
    std::int32_t importance = 0;
    bool is_pinned = false;
    std::string title;
    std::string type;
};
PAGELARK_RECORD(NoteGraphNode, category, color, id, importance, is_pinned, title, type)

struct NoteGraph {
    std::vector<NoteGraphEdge> edges;
    std::vector<NoteGraphNode> nodes;
};
PAGELARK_RECORD(NoteGraph, edges, nodes)

Task<NoteGraph> build_note_graph(Process& state, CallerId caller);

// One note that refers to another, at its first reference.
struct Backlink {
    std::int64_t id = 0;
    std::int64_t line = 0;
    std::string ref;
    std::string snippet;
    std::string title;
    std::optional<std::string> updated_at;
};
PAGELARK_RECORD(Backlink, id, line, ref, snippet, title, updated_at)

struct BacklinkList {
    std::vector<Backlink> items;
};
PAGELARK_RECORD(BacklinkList, items)

// NotFound unless the note is the caller's own live note.
Task<BacklinkList> list_backlinks(Process& state, CallerId caller, NoteId note);

// The text around a reference on `line`: that line and its neighbours with
// white space runs folded, cut at 240 characters, "…" where text was left out.
std::string backlink_snippet(std::string_view content, std::size_t line);

}  // namespace pagelark::services
