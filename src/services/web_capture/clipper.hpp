#pragma once
// The browser clipper: a page or a selection stored as a note that opens
// with a quotation line naming the source, and the look-up of what was
// clipped from an address before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "core/py_fields.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::web_capture {

struct ClipIn {
    std::string url;
    std::optional<std::string> title;
    std::string content;
    std::string mode = "page";  // page, selection, later, video
    std::optional<std::string> category;
    std::optional<std::string> tags;
    std::optional<std::string> site_name;
    std::optional<std::string> author;
    std::optional<std::string> selection_context;
    // Every member checked, all refusals answered at once (422).
    static ClipIn read(PyFields& in);
};
// "剪藏", the source tag, then the body's tags without repeats; 500 characters at most.
std::string build_clip_tags(std::string_view tags, std::string_view host);

Task<db::NoteOut> clip_page(AppState& state, CallerId caller, ClipIn in);
// The newest current snapshot of the page; its mode and meta as stored.
struct SnapshotLookup {
    bool found = false;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> note_title;
    std::optional<std::string> url;
    std::optional<std::int64_t> version;
    std::optional<WallTime> saved_at;
    PyValue mode;
    PyValue meta;
};
PAGELARK_RECORD(SnapshotLookup, found, note_id, note_title, url, version, saved_at, mode, meta)
struct SnapshotQuery {
    std::string url;
    static SnapshotQuery read(PyQuery& q) { return {q.text("url").value_or("")}; }
};
Task<SnapshotLookup> lookup_clip_snapshot(Process& state, CallerId caller, SnapshotQuery query);

}  // namespace pagelark::services::web_capture
