/*
 * Creates, finds, shows and deletes public links to a single flowchart of a note, kept as rows of
 * flowchart_shares. The owner's side finds a row by note, owner and doc_key, the visitor's side by
 * token alone. The drawing itself is not stored in the row: creating and viewing both open the
 * flowchart's collaboration room and copy its document under the room's mutex. Viewing then passes
 * that copy through public_flowchart_graph, which strips members and marks image addresses with
 * the token before anything leaves.
 */
#include "services/sharing/flowchart_shares.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <mutex>

#include "core/regex.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_access.hpp"
#include "services/sharing/share_records.hpp"
#include "services/sharing/share_text.hpp"

namespace pagelark::services::sharing {
namespace {

namespace bj = boost::json;

// The selects here read these columns into FlowchartShareRow, so the list and that type must
// change together. doc_key is used only for searching and is not read back.
constexpr std::string_view kColumns = "id, token, note_id, owner_id, doc_id, index_hint, title, created_at, view_count";
constexpr std::string_view kDefaultTitle = "逻辑流程图";

const Regex& whitespace_run_re() {
    static const Regex r(R"(\s+)");
    return r;
}

// The key that identifies a flowchart within its note. An id of " abc " gives "abc"; a missing or
// blank id with index 2 gives "idx:2". Creating and looking up both use it, so a change in format
// would leave existing rows unfound.
std::string flowchart_doc_key(const std::optional<std::string>& doc_id, std::int64_t index) {
    if (auto id = clean_doc_id(doc_id)) return *id;
    return fmt::format("idx:{}", index);
}

// A null title pointer means the request has no title field at all. Lengths count characters, not
// bytes, and are taken before trimming.
void check_choice(const std::optional<std::string>& doc_id, const std::optional<std::int64_t>& index,
                  const std::optional<std::string>* title) {
    if (doc_id && utf8::char_count(*doc_id) > 128) throw unprocessable("doc_id 不能超过 128 字符");
    if (index && (*index < 0 || *index > 10000)) throw unprocessable("index 需在 0~10000 之间");
    if (title && title->has_value() && utf8::char_count(**title) > 200) throw unprocessable("title 不能超过 200 字符");
    // A doc_id of only spaces counts as missing, so it needs an index beside it.
    if (!index && !clean_doc_id(doc_id)) throw bad_request("缺少 doc_id 或 index：无法确定要分享哪张流程图");
}

FlowchartShareState share_state(const std::optional<FlowchartShareRow>& row, bool can_share) {
    if (!row) return FlowchartShareState{can_share, std::nullopt, false, std::nullopt, std::nullopt, 0};
    return FlowchartShareState{can_share, row->created_at, true, row->title, row->token, row->view_count};
}

// Drops the keys at the top level only; nested objects are copied as they are.
bj::object copy_without_keys(const bj::object& o, std::initializer_list<std::string_view> keys) {
    bj::object out;
    for (const auto& [k, v] : o) {
        bool drop = false;
        for (auto key : keys) drop = drop || k == key;
        if (!drop) out[k] = v;
    }
    return out;
}

// Calls public_flowchart_graph for a nested "sub" graph, which calls back here for its nodes, so
// the same stripping applies at every depth.
bj::object public_flowchart_node(const bj::object& node, std::string_view token) {
    bj::object out = copy_without_keys(node, {"by", "bn", "link", "pins"});
    if (auto* image = out.if_contains("image"); image && image->is_object()) {
        auto* src = image->as_object().if_contains("src");
        if (src && src->is_string()) {
            std::string s(src->as_string());
            if (s.size() > 8 && s.starts_with("/uploads/")) {
                // Keeps an existing query intact: "/uploads/a.png" gets "?via=" and the token,
                // "/uploads/a.png?w=2" gets "&via=" and the token. The change is made in the copy,
                // never in the room's document.
                s += s.find('?') == std::string::npos ? "?" : "&";
                s += "via=";
                s += token;
                *src = s;
            }
        }
    }
    if (auto* sub = out.if_contains("sub"); sub && sub->is_object())
        *sub = public_flowchart_graph(sub->as_object(), token);
    return out;
}

Task<std::shared_ptr<CollabRoom>> open_room(Process& state, NoteId note, std::optional<std::string> doc_id,
                                            std::optional<std::size_t> index) {
    co_return co_await open_note_doc_room(*state.collab_hub, state.pool, note, std::move(doc_id), index);
}

// A title that is absent or not a string gives nullopt, which lets the caller move on to its next
// source.
std::optional<std::string> doc_title(const bj::value& doc) {
    if (!doc.is_object()) return std::nullopt;
    auto* t = doc.as_object().if_contains("title");
    if (!t || !t->is_string()) return std::nullopt;
    return std::string(t->as_string());
}

}  // namespace

std::optional<std::string> clean_doc_id(const std::optional<std::string>& doc_id) {
    if (!doc_id) return std::nullopt;
    auto t = utf8::trim(*doc_id);
    if (t.empty()) return std::nullopt;
    return first_chars(t, 128);
}

// Turns "  A \n B " into "A B". An empty result means there is no usable title, and callers test
// for that to try the next source.
std::string clean_share_title(const std::optional<std::string>& title) {
    if (!title) return {};
    auto collapsed = whitespace_run_re().replace_all(*title, " ");
    return first_chars(utf8::trim(collapsed), 200);
}

bj::object public_flowchart_graph(const bj::object& doc, std::string_view token) {
    // Starts from a full copy, so top-level members other than nodes and edges stay as they are.
    // Both of those are always set to arrays, even when the document lacks them, and entries that
    // are not objects are dropped.
    bj::object out = doc;
    bj::array nodes, edges;
    if (auto* n = doc.if_contains("nodes"); n && n->is_array())
        for (const auto& e : n->as_array())
            if (e.is_object()) nodes.push_back(public_flowchart_node(e.as_object(), token));
    if (auto* n = doc.if_contains("edges"); n && n->is_array())
        for (const auto& e : n->as_array())
            if (e.is_object()) edges.push_back(copy_without_keys(e.as_object(), {"by", "bn"}));
    out["nodes"] = std::move(nodes);
    out["edges"] = std::move(edges);
    return out;
}

Task<std::optional<FlowchartShareRow>> find_flowchart_share_for_doc(Process& state, NoteId note,
                                                                    CallerId owner, std::string_view doc_key) {
    co_return co_await state.pool.fetch_optional<FlowchartShareRow>(
        fmt::format("SELECT {} FROM flowchart_shares WHERE note_id = ? AND owner_id = ? AND doc_key = ? LIMIT 1",
                    kColumns),
        note, owner, doc_key);
}

Task<std::optional<FlowchartShareRow>> find_flowchart_share_by_token(Process& state, std::string_view token) {
    co_return co_await state.pool.fetch_optional<FlowchartShareRow>(
        fmt::format("SELECT {} FROM flowchart_shares WHERE token = ? LIMIT 1", kColumns), token);
}

Task<FlowchartShareState> create_flowchart_share(Process& state, CallerId caller, NoteId path_note,
                                                 FlowchartShareIn body) {
    check_choice(body.doc_id, body.index, &body.title);
    // Confirms that the caller owns a live note before any room is opened; the title read here
    // also serves as a later fallback.
    auto note_title = co_await state.pool.fetch_optional<std::string>(
        "SELECT title FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL LIMIT 1", path_note, caller);
    if (!note_title) throw not_found("笔记未找到");
    auto given_id = clean_doc_id(body.doc_id);
    std::optional<std::size_t> index;
    // A usable id takes precedence over the index. The cast cannot meet a negative number, because
    // check_choice has already refused those.
    if (!given_id && body.index) index = static_cast<std::size_t>(*body.index);
    auto room = co_await open_room(state, path_note, given_id, index);
    if (!room) throw not_found("流程图尚未保存或已被删除，请先保存笔记后再分享");
    std::optional<std::string> room_doc_id;
    bj::value doc;
    std::size_t room_index = 0;
    {
        // Copies what is needed and releases the mutex at the end of the block, so it is not held
        // across a later co_await.
        std::lock_guard lock(room->mutex);
        room_doc_id = room->doc_id;
        doc = room->doc;
        room_index = room->index;
    }
    // The room's own id comes before the requested one. A flowchart asked for by index 2 whose
    // room has the id "x" is therefore keyed "x", not "idx:2".
    std::optional<std::string> doc_id = room_doc_id && !room_doc_id->empty() ? room_doc_id : given_id;
    auto key = flowchart_doc_key(doc_id, static_cast<std::int64_t>(room_index));
    // The first source that is not blank wins: the request, the document, the note, then the
    // default.
    std::string title = clean_share_title(body.title);
    if (title.empty()) title = clean_share_title(doc_title(doc));
    if (title.empty()) title = clean_share_title(note_title);
    if (title.empty()) title = kDefaultTitle;

    std::optional<FlowchartShareRow> row;
    std::string token;
    {
        // The note row's lock keeps two first shares of one flowchart apart.
        auto tx = co_await state.pool.begin();
        // Repeats the ownership check because the note may have been deleted while the room was
        // being opened. The search for an existing share must come after this lock: a second
        // request waits here and then finds the row the first one inserted.
        auto locked = co_await tx.fetch_optional<std::int64_t>(
            "SELECT id FROM notes WHERE id = ? AND user_id = ? AND deleted_at IS NULL FOR UPDATE", path_note, caller);
        if (!locked) throw not_found("笔记未找到");
        row = co_await tx.fetch_optional<FlowchartShareRow>(
            fmt::format("SELECT {} FROM flowchart_shares WHERE note_id = ? AND owner_id = ? AND doc_key = ? LIMIT 1",
                        kColumns),
            path_note, caller, key);
        if (row) {
            // Sharing again keeps the existing row and its token, so links already handed out go
            // on working; only a changed title is written.
            if (!row->title || *row->title != title)
                co_await tx.execute("UPDATE flowchart_shares SET title = ? WHERE id = ?", title, row->id);
        } else {
            token = base64url_encode(random_bytes(16));
            co_await tx.execute(
                "INSERT INTO flowchart_shares (token, note_id, owner_id, doc_id, doc_key, index_hint, title, "
                "created_at, view_count) VALUES (?, ?, ?, ?, ?, ?, ?, NOW(), 0)",
                token, path_note, caller, doc_id, key, static_cast<std::int64_t>(room_index), title);
        }
        co_await tx.commit();
    }
    if (row) {
        // The row was read before the update, so the new title is set on it by hand.
        row->title = title;
        co_return share_state(row, true);
    }
    // Reads the new row back because created_at was set by the database.
    auto fresh = co_await find_flowchart_share_by_token(state, token);
    if (!fresh) throw internal_error("分享链接创建失败");
    co_return share_state(fresh, true);
}

Task<FlowchartShareState> get_flowchart_share(Process& state, CallerId caller, NoteId note,
                                              FlowchartShareQuery query) {
    check_choice(query.doc_id, query.index, nullptr);
    auto access = co_await check_note_access(state, caller, note, "view");
    // Someone who may view the note but does not own it learns only that sharing is not open to
    // them, not whether a share exists.
    if (!access.is_owner) co_return share_state(std::nullopt, false);
    // The 0 is never used for a key: check_choice guarantees an index whenever there is no usable
    // id.
    auto key = flowchart_doc_key(query.doc_id, query.index.value_or(0));
    co_return share_state(co_await find_flowchart_share_for_doc(state, note, caller, key), true);
}

Task<FlowchartView> view_flowchart_share(Process& state, std::string_view client_ip, std::string_view token,
                                         FlowchartViewQuery query) {
    const bool preview = query.preview.value_or(false);
    // Runs before the first query, so a refused request costs no database work.
    check_rate_limit(*state.rate_limiter, address_limit_key("flowchartshareview", client_ip), 60, 60);
    auto row = co_await find_flowchart_share_by_token(state, token);
    if (!row) throw not_found("分享链接不存在或已被取消");
    // The note is checked on every view, so a link stops working while its note is in the trash
    // and works again once it is restored.
    auto note = co_await state.pool.fetch_optional<std::int64_t>(
        "SELECT id FROM notes WHERE id = ? AND deleted_at IS NULL LIMIT 1", row->note_id);
    if (!note) throw not_found("原笔记已被删除或仍在回收站中");
    std::optional<std::string> doc_id;
    std::optional<std::size_t> index;
    // The stored index is used only for a share without an id. A null or negative hint becomes 0,
    // as a negative number would turn into a huge unsigned index.
    if (row->doc_id && !row->doc_id->empty())
        doc_id = row->doc_id;
    else
        index = static_cast<std::size_t>(std::max<std::int64_t>(row->index_hint.value_or(0), 0));
    auto room = co_await open_room(state, NoteId{row->note_id}, doc_id, index);
    if (!room) throw not_found("流程图已被删除");
    bj::value doc;
    {
        std::lock_guard lock(room->mutex);
        doc = room->doc;
    }
    // The database does the addition, so simultaneous views are all counted. A preview leaves the
    // count alone.
    if (!preview) co_await state.pool.execute("UPDATE flowchart_shares SET view_count = view_count + 1 WHERE id = ?", row->id);
    auto sharer = co_await sharer_name(state, UserId{row->owner_id});
    // The document's current title comes before the one stored with the share, so a later rename
    // shows to visitors.
    std::string title = clean_share_title(doc_title(doc));
    if (title.empty()) title = clean_share_title(row->title);
    if (title.empty()) title = kDefaultTitle;
    // The row was read before the update, so this view is added here: a stored 4 is returned as 5,
    // or as 4 for a preview. A document that is not an object is shown as an empty graph.
    co_return FlowchartView{row->created_at,
                            public_flowchart_graph(doc.is_object() ? doc.as_object() : bj::object(), row->token),
                            std::move(sharer),
                            std::move(title),
                            row->token,
                            static_cast<std::int64_t>(row->view_count) + (preview ? 0 : 1)};
}

// The owner is part of the condition, so another user's token gets the same answer as an unknown
// one and nothing is deleted.
Task<void> delete_flowchart_share(Process& state, CallerId caller, std::string_view token) {
    auto r = co_await state.pool.execute("DELETE FROM flowchart_shares WHERE token = ? AND owner_id = ?", token, caller);
    if (r.rows_affected == 0) throw not_found("分享链接不存在或已被取消");
}

}  // namespace pagelark::services::sharing
