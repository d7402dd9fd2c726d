/*
 * Declares the stored row, request and answer records for flowchart links, along with the
 * coroutines that create, read, view and delete them. Creating, reading state and deleting take a
 * CallerId, while viewing takes only a client address and a token. A share names its flowchart by
 * an optional document id, an optional index, or both.
 */
#pragma once
// Public links to one flowchart of a note, shown as its co-editing room
// holds it, without editor names, node links and pins.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::sharing {

struct FlowchartShareRow {
    std::int64_t id = 0;
    std::string token;
    std::int64_t note_id = 0, owner_id = 0;
    // Both ways of naming the flowchart are optional, so code reading a row has to handle either
    // one being absent.
    std::optional<std::string> doc_id;
    std::optional<std::int64_t> index_hint;
    std::optional<std::string> title;
    db::OptTime created_at;
    std::int32_t view_count = 0;
};
PAGELARK_RECORD(FlowchartShareRow, id, token, note_id, owner_id, doc_id, index_hint, title, created_at, view_count)

struct FlowchartShareIn {
    // This name is set apart from the C++ type name, so renaming the struct leaves it unchanged.
    static constexpr std::string_view kTypeName = "ShareCreateIn";
    std::optional<std::string> doc_id;
    std::optional<std::int64_t> index;
    std::optional<std::string> title;
};
PAGELARK_RECORD(FlowchartShareIn, doc_id, index, title)

struct FlowchartShareQuery {
    std::optional<std::string> doc_id;
    std::optional<std::int64_t> index;
};
PAGELARK_RECORD(FlowchartShareQuery, doc_id, index)

struct FlowchartViewQuery {
    std::optional<bool> preview;
};
PAGELARK_RECORD(FlowchartViewQuery, preview)

// The answers (to_json). The owner's view of a flowchart's link.
struct FlowchartShareState {
    // A default-constructed state reads as not shareable and not shared, with no token and no
    // views.
    bool can_share = false;
    db::OptTime created_at;
    bool shared = false;
    std::optional<std::string> title, token;
    std::int32_t view_count = 0;
};
PAGELARK_RECORD(FlowchartShareState, can_share, created_at, shared, title, token, view_count)

struct FlowchartView {
    db::OptTime created_at;
    boost::json::value doc;
    // These are plain strings, unlike the row's optional title, so a missing title must become
    // text before it gets here.
    std::string sharer, title, token;
    std::int64_t view_count = 0;
};
PAGELARK_RECORD(FlowchartView, created_at, doc, sharer, title, token, view_count)

Task<std::optional<FlowchartShareRow>> find_flowchart_share_for_doc(Process& state, NoteId note,
                                                                    UserId owner, std::string_view doc_key);
// An empty optional is a normal result here, and callers must test it before reading the row.
Task<std::optional<FlowchartShareRow>> find_flowchart_share_by_token(Process& state, std::string_view token);

std::optional<std::string> clean_doc_id(const std::optional<std::string>& doc_id);
std::string clean_share_title(const std::optional<std::string>& title);
boost::json::object public_flowchart_graph(const boost::json::object& doc, std::string_view token);

Task<FlowchartShareState> create_flowchart_share(Process& state, CallerId caller, NoteId note,
                                                 FlowchartShareIn body);
Task<FlowchartShareState> get_flowchart_share(Process& state, CallerId caller, NoteId note,
                                              FlowchartShareQuery query);
// The coroutine frame keeps only the views of client_ip and token, not their characters, so the
// caller must keep both texts alive until the task finishes.
Task<FlowchartView> view_flowchart_share(Process& state, std::string_view client_ip, std::string_view token,
                                         FlowchartViewQuery query);
Task<void> delete_flowchart_share(Process& state, CallerId caller, std::string_view token);

}  // namespace pagelark::services::sharing
