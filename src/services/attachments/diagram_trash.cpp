#include "services/attachments/diagram_trash.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "core/record_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/attachments/attachment_settings.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_create.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_stamp.hpp"
#include "services/notes/note_versions.hpp"
#include "services/notes/word_count.hpp"

namespace pagelark::services {
namespace json = boost::json;

namespace {

// What the note's open editors hear after a restore wrote into it.
struct NoteUpdatedEvent {
    std::string type = "note_updated";
    std::string rev;
    std::string source = "server";
};
PAGELARK_RECORD(NoteUpdatedEvent, type, rev, source)

constexpr std::size_t kMaxBlockChars = 4'000'000;
constexpr std::int64_t kDayUs = 86'400'000'000LL;
constexpr std::string_view kRestoreCategory = "默认分类";

struct ListedRow {
    std::int64_t id = 0;
    std::string kind;
    std::string title;
    std::string doc_id;
    std::optional<std::int64_t> note_id;
    std::string note_title;
    std::int64_t size = 0;
    std::optional<WallTime> deleted_at;
    std::optional<WallTime> purge_after;
};
PAGELARK_RECORD(ListedRow, id, kind, title, doc_id, note_id, note_title, size, deleted_at, purge_after)

bool is_blank(std::string_view s) { return utf8::trim(s).empty(); }

// Trailing white space off, leading kept.
std::string_view trim_end(std::string_view s) {
    std::string_view t = utf8::trim(s);
    if (t.empty()) return {};
    return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

}  // namespace

std::int64_t effective_diagram_retention(const Process& state) {
    return std::max<std::int64_t>(state.config.attachments->diagram_trash_retention_days, 1);
}

void check_diagram_trash_rate(Process& state, CallerId caller) {
    check_rate_limit(*state.rate_limiter, "diagram_trash:u:" + std::to_string(caller.value), 60, 600);
}

Task<DiagramTrashItem> fetch_diagram_trash_item(Process& state, CallerId caller, DiagramTrashItemId item) {
    auto row = co_await state.pool.fetch_optional<DiagramTrashItem>(
        "SELECT kind, title, note_id, note_title, fence_block, size FROM diagram_trash WHERE id = ? AND user_id = ? "
        "LIMIT 1",
        item, caller);
    if (!row) throw not_found("回收站条目不存在");
    co_return std::move(*row);
}

Task<DiagramTrashAdded> add_diagram_trash(Process& state, CallerId caller, DiagramTrashAddIn in) {
    check_diagram_trash_rate(state, caller);
    std::string kind(utf8::trim(in.kind));
    if (kind != "flowchart" && kind != "mindmap") throw bad_request("kind 仅支持 flowchart / mindmap");
    std::size_t size = utf8::char_count(in.fence_block);
    if (is_blank(in.fence_block) || size > kMaxBlockChars)
        throw unprocessable("fence_block 不能为空且不能超过 4000000 字符");
    std::optional<std::int64_t> note_id;
    std::string note_title;
    if (in.note_id) {
        auto title = co_await state.pool.fetch_optional<std::string>(
            "SELECT title FROM notes WHERE id = ? AND user_id = ? LIMIT 1", *in.note_id, caller);
        if (title) {
            note_id = in.note_id;
            note_title = cut_chars(*title, 255);
        }
    }
    WallTime now = now_cst_secs(state.clock);
    WallTime purge = now + std::chrono::microseconds(effective_diagram_retention(state) * kDayUs);
    std::string doc_id = cut_chars(in.doc_id.value_or(""), 64);
    std::string title = cut_chars(in.title.value_or(""), 255);
    auto r = co_await state.pool.execute(
        "INSERT INTO diagram_trash (user_id, kind, note_id, doc_id, title, note_title, fence_block, size, deleted_at, "
        "purge_after) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        caller, kind, note_id, doc_id, title, note_title, in.fence_block, static_cast<std::int64_t>(size), now, purge);
    co_return DiagramTrashAdded{static_cast<std::int64_t>(r.last_insert_id), std::move(kind), note_id,
                                std::move(title), now, purge};
}

Task<DiagramTrashList> list_diagram_trash(Process& state, CallerId caller) {
    check_diagram_trash_rate(state, caller);
    WallTime now = now_cst(state.clock);
    co_await state.pool.execute("DELETE FROM diagram_trash WHERE user_id = ? AND purge_after < ?", caller, now);
    auto rows = co_await state.pool.fetch_all<ListedRow>(
        "SELECT id, kind, title, doc_id, note_id, note_title, size, deleted_at, purge_after FROM diagram_trash WHERE "
        "user_id = ? ORDER BY deleted_at DESC",
        caller);
    db::Params ids;
    for (const auto& r : rows)
        if (r.note_id) ids.emplace_back(*r.note_id);
    std::vector<std::int64_t> live;
    if (!ids.empty()) {
        std::string sql = "SELECT id FROM notes WHERE user_id = ? AND deleted_at IS NULL AND id IN (";
        sql += db::placeholders(ids.size()) + ")";
        live = co_await state.pool.fetch_all<std::int64_t>(sql, caller, std::move(ids));
    }
    DiagramTrashList out;
    out.retention_days = effective_diagram_retention(state);
    out.items.reserve(rows.size());
    for (auto& r : rows) {
        std::int64_t days_left = 0;
        if (r.purge_after) days_left = std::max<std::int64_t>((*r.purge_after - now).count() / kDayUs, 0);
        bool note_exists = r.note_id && std::find(live.begin(), live.end(), *r.note_id) != live.end();
        out.items.push_back({days_left, r.deleted_at, std::move(r.doc_id), r.id, std::move(r.kind), note_exists,
                             r.note_id, std::move(r.note_title), r.purge_after, r.size, std::move(r.title)});
    }
    co_return out;
}

Task<DiagramTrashCleared> clear_diagram_trash(Process& state, CallerId caller) {
    check_diagram_trash_rate(state, caller);
    auto r = co_await state.pool.execute("DELETE FROM diagram_trash WHERE user_id = ?", caller);
    co_return DiagramTrashCleared{true, r.rows_affected};
}

Task<DiagramTrashDeleted> delete_diagram_trash_item(Process& state, CallerId caller, DiagramTrashItemId item) {
    check_diagram_trash_rate(state, caller);
    co_await fetch_diagram_trash_item(state, caller, item);
    co_await state.pool.execute("DELETE FROM diagram_trash WHERE id = ? AND user_id = ?", item, caller);
    co_return DiagramTrashDeleted{};
}

std::string append_block(std::string_view old_content, std::string_view block) {
    std::string out;
    if (!is_blank(old_content)) {
        out.append(old_content);
        out += "\n\n";
    }
    out.append(block);
    out += "\n";
    return out;
}

Task<DiagramTrashRestored> restore_diagram_trash_item(Process& state, CallerId caller, DiagramTrashItemId path_item) {
    check_diagram_trash_rate(state, caller);
    auto item = co_await fetch_diagram_trash_item(state, caller, path_item);
    std::string block(trim_end(item.fence_block));

    // The note the block goes back into is written like any note (see write_notes).
    std::vector<NoteId> ids;
    if (item.note_id) ids.push_back(NoteId{*item.note_id});
    std::optional<db::NoteRow> note;
    std::optional<WallTime> rev;
    std::string content, title;
    std::int64_t new_id = 0;
    NoteWriteBody write = [&](db::Transaction& tx, const LockedNotes& notes) -> Task<void> {
        auto claimed = co_await tx.execute("DELETE FROM diagram_trash WHERE id = ? AND user_id = ?", path_item, caller);
        if (claimed.rows_affected != 1) throw not_found("回收站条目不存在");

        note.reset();
        if (item.note_id)
            if (const db::NoteRow* row = notes.find(NoteId{*item.note_id}); row && !row->deleted_at) note = *row;
        if (note) {
            content = append_block(note->content.value_or(""), block);
            co_await tx.execute("UPDATE notes SET content = ?, updated_at = NOW() WHERE id = ?", content, note->id);
            rev = co_await tx.fetch_one<std::optional<WallTime>>("SELECT updated_at FROM notes WHERE id = ?",
                                                                 note->id);
            co_return;
        }

        std::string_view fallback = item.kind == "flowchart" ? "恢复的流程图" : "恢复的思维导图";
        title = cut_chars(!is_blank(item.note_title) ? item.note_title
                          : !is_blank(item.title)    ? item.title
                                                     : std::string(fallback),
                          200);
        content = block + "\n";
        NoteInsert made;
        made.title = title;
        made.content = content;
        made.category = "默认分类";
        made.tags = "";
        new_id = (co_await insert_note(state, tx, made)).value;
        auto category_id = co_await ensure_category_by_name(tx, caller, kRestoreCategory);
        co_await tx.execute("INSERT IGNORE INTO note_categories (note_id, category_id) VALUES (?, ?)", new_id,
                            category_id);
    };
    co_await write_notes(state, caller, std::move(ids), write);
    if (note) {
        co_await save_note_version(state, *note, std::nullopt, content, "edit", true);
        co_await update_note_word_count(state, content, caller, NoteId{note->id});
        NoteUpdatedEvent event;
        if (rev) event.rev = format_datetime(*rev);
        broadcast_note_event(*state.collab_hub, NoteId{note->id}, to_json(event).as_object());
        co_return DiagramTrashRestored{"note", note->id, note->title};
    }
    co_await update_note_word_count(state, content, caller, NoteId{new_id});
    co_return DiagramTrashRestored{"new_note", new_id, std::move(title)};
}

}  // namespace pagelark::services
