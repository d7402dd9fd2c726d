#pragma once
// Public links to one flowchart of a note, shown as its co-editing room
// holds it, without editor names, node links and pins.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::sharing {

struct FlowchartShareRow {
    std::int64_t id = 0;
    std::string token;
    std::int64_t note_id = 0, owner_id = 0;
    std::optional<std::string> doc_id;
    std::int64_t index_hint = 0;
    std::optional<std::string> title;
    db::OptTime created_at;
    std::int32_t view_count = 0;
    static FlowchartShareRow from_row(const db::Row& r);
};

struct FlowchartShareIn {
    static constexpr std::string_view kTypeName = "ShareCreateIn";
    std::optional<std::string> doc_id;
    std::optional<std::int64_t> index;
    std::optional<std::string> title;
    template <class R>
    void fields(R& r) {
        r("doc_id", doc_id);
        r("index", index);
        r("title", title);
    }
};

struct FlowchartShareQuery {
    std::optional<std::string> doc_id;
    std::optional<std::int64_t> index;
    template <class R>
    void fields(R& r) {
        r("doc_id", doc_id);
        r("index", index);
    }
};

struct FlowchartViewQuery {
    std::optional<bool> preview;
    template <class R>
    void fields(R& r) {
        r("preview", preview);
    }
};

Task<std::optional<FlowchartShareRow>> find_flowchart_share_for_doc(AppState& state, std::int64_t note_id,
                                                                    std::int64_t owner_id, std::string_view doc_key);
Task<std::optional<FlowchartShareRow>> find_flowchart_share_by_token(AppState& state, std::string_view token);

std::optional<std::string> clean_doc_id(const std::optional<std::string>& doc_id);
std::string clean_share_title(const std::optional<std::string>& title);
boost::json::object public_flowchart_graph(const boost::json::object& doc, std::string_view token);

Task<boost::json::object> create_flowchart_share(AppState& state, std::int64_t user_id, std::int64_t note_id,
                                                 FlowchartShareIn body);
Task<boost::json::object> get_flowchart_share(AppState& state, std::int64_t user_id, std::int64_t note_id,
                                              FlowchartShareQuery query);
Task<boost::json::object> view_flowchart_share(AppState& state, std::string_view client_ip, std::string_view token,
                                               bool preview);
Task<void> delete_flowchart_share(AppState& state, std::int64_t user_id, std::string_view token);

}  // namespace pagelark::services::sharing
