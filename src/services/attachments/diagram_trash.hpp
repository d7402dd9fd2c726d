#pragma once
// The diagram trash: flowchart and mind-map blocks a client cut from a note,
// kept per user until restored, deleted, or past purge_after at the owner's
// next listing. Answers are records, written with sorted keys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct DiagramTrashAddIn {
    static constexpr std::string_view kTypeName = "AddIn";
    std::string kind;
    std::optional<std::int64_t> note_id;
    std::optional<std::string> doc_id;
    std::optional<std::string> title;
    std::string fence_block;
};
PAGELARK_RECORD(DiagramTrashAddIn, kind, note_id, doc_id, title, fence_block)

struct DiagramTrashItem {
    std::string kind;
    std::string title;
    std::optional<std::int64_t> note_id;
    std::string note_title;
    std::string fence_block;
    std::int64_t size = 0;
};
PAGELARK_RECORD(DiagramTrashItem, kind, title, note_id, note_title, fence_block, size)

struct DiagramTrashAdded {
    std::int64_t id = 0;
    std::string kind;
    std::optional<std::int64_t> note_id;
    std::string title;
    WallTime deleted_at{};
    WallTime purge_after{};
};
PAGELARK_RECORD(DiagramTrashAdded, id, kind, note_id, title, deleted_at, purge_after)

// A listed item, members in answer order: the stored columns but the block,
// and what the listing adds.
struct DiagramTrashEntry {
    std::int64_t days_left = 0;
    std::optional<WallTime> deleted_at;
    std::string doc_id;
    std::int64_t id = 0;
    std::string kind;
    bool note_exists = false;
    std::optional<std::int64_t> note_id;
    std::string note_title;
    std::optional<WallTime> purge_after;
    std::int64_t size = 0;
    std::string title;
};
PAGELARK_RECORD(DiagramTrashEntry, days_left, deleted_at, doc_id, id, kind, note_exists, note_id, note_title,
                purge_after, size, title)

struct DiagramTrashList {
    std::vector<DiagramTrashEntry> items;
    std::int64_t retention_days = 0;
};
PAGELARK_RECORD(DiagramTrashList, items, retention_days)

struct DiagramTrashCleared {
    bool ok = true;
    std::uint64_t removed = 0;
};
PAGELARK_RECORD(DiagramTrashCleared, ok, removed)

struct DiagramTrashDeleted {
    bool ok = true;
};
PAGELARK_RECORD(DiagramTrashDeleted, ok)

// mode is "note" (appended to the item's live note) or "new_note".
struct DiagramTrashRestored {
    std::string mode;
    std::int64_t note_id = 0;
    std::string note_title;
};
PAGELARK_RECORD(DiagramTrashRestored, mode, note_id, note_title)

// The setting with values below 1 counted as 1.
std::int64_t effective_diagram_retention(const Process& state);
void check_diagram_trash_rate(Process& state, CallerId caller);

// 404 "回收站条目不存在" when the caller has no such item.
Task<DiagramTrashItem> fetch_diagram_trash_item(Process& state, CallerId caller, DiagramTrashItemId item);

Task<DiagramTrashAdded> add_diagram_trash(Process& state, CallerId caller, DiagramTrashAddIn in);
Task<DiagramTrashList> list_diagram_trash(Process& state, CallerId caller);
Task<DiagramTrashCleared> clear_diagram_trash(Process& state, CallerId caller);
Task<DiagramTrashDeleted> delete_diagram_trash_item(Process& state, CallerId caller, DiagramTrashItemId item);
// One transaction claims the item and writes the note, so a block goes back
// once however many restores race.
Task<DiagramTrashRestored> restore_diagram_trash_item(Process& state, CallerId caller, DiagramTrashItemId item);

// The note content after appending a block (already trimmed at its end).
std::string append_block(std::string_view old_content, std::string_view block);

}  // namespace pagelark::services
