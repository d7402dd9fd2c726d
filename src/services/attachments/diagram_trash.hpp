#pragma once
// The diagram trash: flowchart and mind-map blocks a client cut from a note,
// kept per user until restored, deleted, or past purge_after at the owner's
// next listing. Answers are JSON objects with sorted keys.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services {

struct DiagramTrashAddIn {
    static constexpr std::string_view kTypeName = "AddIn";
    std::string kind;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> doc_id;
    std::optional<std::string> title;
    std::string fence_block;
    template <class R>
    void fields(R& r) {
        r("kind", kind);
        r("note_id", note_id);
        r("doc_id", doc_id);
        r("title", title);
        r("fence_block", fence_block);
    }
};

struct DiagramTrashItem {
    std::string kind;
    std::string title;
    std::optional<std::int64_t> note_id;
    std::string note_title;
    std::string fence_block;
    std::int64_t size = 0;
};

// The setting with values below 1 counted as 1.
std::int64_t effective_diagram_retention(const AppState& state);
void check_diagram_trash_rate(AppState& state, std::int64_t user_id);

// 404 "回收站条目不存在" when the caller has no such item.
Task<DiagramTrashItem> fetch_diagram_trash_item(AppState& state, std::int64_t user_id, std::int64_t item_id);

Task<boost::json::value> add_diagram_trash(AppState& state, std::int64_t user_id, DiagramTrashAddIn in);
Task<boost::json::value> list_diagram_trash(AppState& state, std::int64_t user_id);
Task<boost::json::value> clear_diagram_trash(AppState& state, std::int64_t user_id);
Task<boost::json::value> delete_diagram_trash_item(AppState& state, std::int64_t user_id, std::int64_t item_id);
// One transaction claims the item and writes the note, so a block goes back
// once however many restores race.
Task<boost::json::value> restore_diagram_trash_item(AppState& state, std::int64_t user_id, std::int64_t item_id);

// The note content after appending a block (already trimmed at its end).
std::string append_block(std::string_view old_content, std::string_view block);

}  // namespace pagelark::services
