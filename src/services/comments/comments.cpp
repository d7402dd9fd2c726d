/*
 * Lists, creates, edits and deletes the comments of a note, and tells the note's room of each
 * change. Listing and creating rest on check_note_access, while editing and deleting are open to
 * the note's owner and the comment's author. Created and edited rows are read back after the
 * write, so the answer and the event carry what the database stored, times included. Threads are
 * one level deep: replies hang on a top-level comment and are deleted with it. Refusals leave as
 * exceptions, raised before the row in question is written.
 */
#include "services/comments/comments.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <limits>
#include <set>

#include "core/log.hpp"
#include "core/record_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/notes/note_access.hpp"

namespace pagelark::services::comments {
namespace {

// Shared by the reads that fill a NoteCommentRow. It ends in a space so that callers can append
// their WHERE directly.
constexpr std::string_view kSelect =
    "SELECT id, note_id, user_id, parent_id, page_index, quote, prefix, suffix, start_offset, end_offset, body, "
    "resolved, resolved_at, tag, note_link, claim_kind, created_at, updated_at FROM note_comments ";
// Counted in characters, not bytes, after trimming.
constexpr std::size_t kBodyLimit = 2000;

spdlog::logger& logger() { return log::get("pagelark_backend::services::comments"); }

// Overlong text is shortened, not refused, and a missing value stays missing.
std::optional<std::string> clip(const std::optional<std::string>& text, std::size_t n) {
    if (!text) return std::nullopt;
    return std::string(utf8::take_chars(*text, n));
}

bool blank(const std::optional<std::string>& text) { return !text || utf8::trim(*text).empty(); }

// Empty or blank text means "no choice" and gives nullopt. The match is exact after trimming: "
// point " gives "point", while "Point" is a 422 with the given message.
std::optional<std::string> check_choice(const std::optional<std::string>& text,
                                        std::initializer_list<std::string_view> allowed, std::string_view message) {
    if (!text) return std::nullopt;
    auto t = utf8::trim(*text);
    if (t.empty()) return std::nullopt;
    for (auto a : allowed)
        if (t == a) return std::string(t);
    throw unprocessable(message);
}

struct NoteOwner {
    bool exists = false;
    bool is_owner = false;
};

// A deleted note is answered like one that does not exist. A note whose user_id is NULL has no
// owner, so is_owner is false for every caller.
Task<NoteOwner> note_owner(Process& state, CallerId caller, NoteId note) {
    auto row = co_await state.pool.fetch_optional(
        "SELECT user_id FROM notes WHERE id = ? AND deleted_at IS NULL LIMIT 1", note);
    if (!row) throw not_found("笔记未找到");
    auto owner = row->get<std::optional<std::int64_t>>("user_id");
    co_return NoteOwner{true, owner && *owner == caller.value};
}

void check_body(std::string_view body) {
    if (utf8::char_count(body) > kBodyLimit) throw unprocessable(fmt::format("批注内容不能超过 {} 字符", kBodyLimit));
}

// Applies the top-level members of an edit in their fixed order.
void apply_top_level_edit(const PyValue& body, NoteCommentRow& row, std::optional<bool>& resolved) {
    // An absent member leaves its column alone. The row is changed in place as the checks proceed,
    // so a throw can leave it half edited; the caller must not write it then. resolved is handed
    // back apart from the row because its SQL also sets or clears resolved_at.
    auto is_i64 = [](const PyValue* v) { return v && v->is_int(); };
    // Here null means the same as absent, unlike tag and claim_kind, where null clears the column.
    if (auto* v = body.find("resolved"); v && !v->is_null()) {
        if (!v->is_bool()) throw unprocessable("resolved 必须是布尔值");
        resolved = v->as_bool();
    }
    // One of a member's words, or null to clear it.
    auto choice_member = [&](std::string_view key, std::optional<std::string>& field,
                             std::optional<std::string> (*check)(const std::optional<std::string>&),
                             std::string_view message) {
        auto* v = body.find(key);
        if (!v) return;
        if (v->is_str())
            field = check(v->as_str());
        else if (v->is_null())
            field.reset();
        else
            throw unprocessable(message);
    };
    choice_member("tag", row.tag, validate_comment_tag, "tag 仅支持 point / question / action 或 null");
    choice_member("claim_kind", row.claim_kind, validate_claim_kind, "claim_kind 仅支持 fact / inference 或 null");
    if (auto* v = body.find("note_link")) {
        // Zero and negative numbers clear the link just as null does; other types are refused.
        if (is_i64(v))
            row.note_link = v->as_int() > 0 ? std::optional<std::int64_t>(v->as_int()) : std::nullopt;
        else if (v->is_null())
            row.note_link.reset();
        else
            throw unprocessable("note_link 必须是正整数或 null");
    }
    // Null or a value of another type is ignored, as the column has no cleared state here.
    if (auto* v = body.find("page_index"); is_i64(v)) {
        if (v->as_int() < 0 || v->as_int() > 999) throw unprocessable("page_index 需在 0~999 之间");
        row.page_index = static_cast<std::int32_t>(v->as_int());
    }
    auto text_member = [&](std::string_view key, std::optional<std::string>& field, std::size_t n) {
        // Present but not a string, null included, clears the field; absent keeps it.
        if (auto* v = body.find(key)) field = v->is_str() ? clip(v->as_str(), n) : std::nullopt;
    };
    text_member("quote", row.quote, 500);
    text_member("prefix", row.prefix, 120);
    text_member("suffix", row.suffix, 120);
    auto offset_member = [&](std::string_view key, std::optional<std::int32_t>& field, std::string_view message) {
        auto* v = body.find(key);
        if (!v) return;
        if (v->is_null()) {
            field.reset();
        } else if (v->is_int()) {
            // A negative offset is refused, but a string or another type falls through both
            // branches and changes nothing.
            if (v->as_int() < 0) throw unprocessable(message);
            // Too large for the column: ignored like any other unusable value.
            if (v->as_int() <= std::numeric_limits<std::int32_t>::max()) field = static_cast<std::int32_t>(v->as_int());
        }
    };
    offset_member("start_offset", row.start_offset, "start_offset 不能为负数");
    offset_member("end_offset", row.end_offset, "end_offset 不能为负数");
}

}  // namespace

namespace {

// What the note's room hears of a comment.
struct CommentEvent {
    // One of "comment_created", "comment_updated" and "comment_deleted".
    std::string type;
    NoteCommentOut comment;
};
PAGELARK_RECORD(CommentEvent, type, comment)

void broadcast_comment(Process& state, NoteId note, std::string type, NoteCommentOut comment) {
    broadcast_note_event(*state.collab_hub, note,
                         to_json(CommentEvent{std::move(type), std::move(comment)}).as_object());
}

}  // namespace

// Also passed by pointer to choice_member during edits, so its signature has to match the check
// parameter there.
std::optional<std::string> validate_comment_tag(const std::optional<std::string>& tag) {
    return check_choice(tag, {"point", "question", "action"}, "tag 仅支持 point / question / action");
}

std::optional<std::string> validate_claim_kind(const std::optional<std::string>& kind) {
    return check_choice(kind, {"fact", "inference"}, "claim_kind 仅支持 fact / inference");
}

std::optional<std::string> clip_chars_500(const std::optional<std::string>& text) { return clip(text, 500); }
std::optional<std::string> clip_chars_120(const std::optional<std::string>& text) { return clip(text, 120); }

// Matching note_id as well makes a comment id from another note a plain "not found". Taking an
// Executor lets it run on the pool or inside an open transaction.
Task<NoteCommentRow> load_comment(db::Executor& db, NoteId note, CommentId comment) {
    auto row = co_await db.fetch_optional<NoteCommentRow>(std::string(kSelect) + "WHERE id = ? AND note_id = ? LIMIT 1",
                                                          comment, note);
    if (!row) throw not_found("批注不存在");
    co_return std::move(*row);
}

// Ids without a user row are simply missing from the map, and callers turn that into an absent
// name.
Task<std::map<std::int64_t, std::string>> load_users_by_ids(db::Executor& db, const std::vector<std::int64_t>& ids) {
    std::map<std::int64_t, std::string> out;
    // Without this, the query would end in "IN ()", which MySQL rejects.
    if (ids.empty()) co_return out;
    std::string sql = "SELECT id, username, nickname FROM users WHERE id IN (";
    db::Params params;
    sql += db::placeholders(ids.size());
    for (const auto& v : ids) params.emplace_back(v);
    sql += ")";
    auto rows = co_await db.fetch_all(sql, std::move(params));
    for (const auto& r : rows)
        out[r.get<std::int64_t>("id")] = db::display_name(r.get<std::optional<std::string>>("nickname"),
                                                          r.get<std::optional<std::string>>("username"));
    co_return out;
}

// Each person gets at most one row, and the order of the steps picks which: parent author, then
// owner, then collaborators. With actor 5, parent author 7, owner 7 and collaborators 5 and 9,
// user 7 gets "comment_reply", 9 gets "comment" and 5 gets nothing.
Task<void> notify_comment_recipients(db::Pool pool, CommentNotice n) {
    struct Recipient {
        std::int64_t user_id;
        std::string_view type;
        std::string title;
        int mentioned;
    };
    // Starting with the actor keeps people from being notified of their own comments, whatever
    // their role in the note.
    std::set<std::int64_t> served{n.actor.value};
    std::vector<Recipient> list;
    auto commented = fmt::format("在《{}》里发了批注", n.title);
    // insert reports whether the id was new, so the test and the marking are one step.
    if (n.parent_author && served.insert(n.parent_author->value).second)
        list.push_back({n.parent_author->value, "comment_reply", fmt::format("回复了你在《{}》里的批注", n.title), 1});
    if (n.owner.value > 0 && served.insert(n.owner.value).second)
        list.push_back({n.owner.value, "comment", commented, 0});
    try {
        auto ids = co_await pool.fetch_all<std::int64_t>("SELECT user_id FROM note_collaborators WHERE note_id = ?",
                                                          n.note);
        for (auto id : ids)
            if (served.insert(id).second) list.push_back({id, "comment", commented, 0});
    } catch (const std::exception&) {
        // Without the collaborators the others are still told.
    }
    auto link = fmt::format("note:{}", n.note.value);
    for (const auto& r : list) {
        // Each row is tried by itself, so one failed insert is logged and the remaining recipients
        // still get theirs. The comment is already stored by now and does not fail with it.
        try {
            co_await pool.execute(
                "INSERT INTO notifications (user_id, `type`, actor_id, title, body, link, mentioned, is_read, "
                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, NOW())",
                r.user_id, r.type, n.actor, r.title, n.body, link, r.mentioned);
        } catch (const std::exception& e) {
            logger().warn("comment notification failed note={} target={}: {}", n.note.value, r.user_id, e.what());
        }
    }
}

Task<std::vector<NoteCommentOut>> list_note_comments(Process& state, CallerId caller, NoteId note) {
    co_await check_note_access(state, caller, note, "view");
    // The id settles the order of comments created at the same time.
    auto rows = co_await state.pool.fetch_all<NoteCommentRow>(
        std::string(kSelect) + "WHERE note_id = ? ORDER BY created_at ASC, id ASC", note);
    std::vector<std::int64_t> ids;
    // Collects each author once, so a single query fetches the names however many comments a
    // person wrote.
    std::set<std::int64_t> seen;
    for (const auto& r : rows)
        if (seen.insert(r.user_id).second) ids.push_back(r.user_id);
    auto names = co_await load_users_by_ids(state.pool, ids);
    std::vector<NoteCommentOut> out;
    out.reserve(rows.size());
    for (auto& r : rows) {
        auto it = names.find(r.user_id);
        out.push_back({std::move(r), it == names.end() ? std::nullopt : std::optional<std::string>(it->second)});
    }
    co_return out;
}

Task<NoteCommentOut> create_note_comment(Process& state, CallerId caller, const db::UserRow& author, NoteId note,
                                         CommentCreateIn in) {
    // Besides testing the right to comment, this supplies the owner and title used for the notice.
    auto access = co_await check_note_access(state, caller, note, "comment");
    std::string body(utf8::trim(in.body));
    check_body(body);
    bool top_level = !in.parent_id.has_value();
    // An empty body passes only for a top-level comment with a non-blank quote, that is, a bare
    // highlight. A reply needs text even if a quote was sent along.
    if (body.empty() && !(top_level && !blank(in.quote))) throw unprocessable("批注内容不能为空");
    std::optional<UserId> parent_author;
    if (!top_level) {
        // The parent must belong to the same note, or the reply ends here as "not found".
        auto parent = co_await load_comment(state.pool, note, CommentId{*in.parent_id});
        if (parent.parent_id) throw not_found("回复不能嵌套，请直接回复顶层批注");
        parent_author = UserId{parent.user_id};
        // A reply has no anchor, tag or claim of its own; whatever was sent is dropped rather than
        // checked. A reply with page_index 5000 is thus stored with 0, while a top-level comment
        // would be refused.
        in.page_index = 0;
        in.quote.reset();
        in.prefix.reset();
        in.suffix.reset();
        in.start_offset.reset();
        in.end_offset.reset();
        in.tag.reset();
        in.claim_kind.reset();
    } else {
        if (in.page_index < 0 || in.page_index > 999) throw unprocessable("page_index 需在 0~999 之间");
        if ((in.start_offset && *in.start_offset < 0) || (in.end_offset && *in.end_offset < 0))
            throw unprocessable("start_offset/end_offset 不能为负数");
        in.quote = clip_chars_500(in.quote);
        in.prefix = clip_chars_120(in.prefix);
        in.suffix = clip_chars_120(in.suffix);
        in.tag = validate_comment_tag(in.tag);
        in.claim_kind = validate_claim_kind(in.claim_kind);
    }
    auto res = co_await state.pool.execute(
        "INSERT INTO note_comments (note_id, user_id, parent_id, page_index, quote, prefix, suffix, start_offset, "
        "end_offset, body, resolved, tag, claim_kind, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, "
        "?, ?, NOW(), NOW())",
        note, caller, in.parent_id, in.page_index, in.quote, in.prefix, in.suffix, in.start_offset,
        in.end_offset, body, in.tag, in.claim_kind);
    // Read back because created_at and updated_at come from the database's NOW().
    auto row = co_await load_comment(state.pool, note, CommentId{static_cast<std::int64_t>(res.last_insert_id)});
    NoteCommentOut out{std::move(row), db::display_name(author.nickname, author.username)};

    CommentNotice notice;
    notice.note = note;
    notice.owner = access.owner;
    notice.actor = caller;
    notice.parent_author = parent_author;
    notice.title = std::string(utf8::take_chars(utf8::trim(access.title), 40));
    // Stands in for a blank title, so the notice does not read "《》".
    if (notice.title.empty()) notice.title = "未命名笔记";
    // A bare highlight leaves the notice without a body.
    if (!out.body.empty()) notice.body = std::string(utf8::take_chars(out.body, 80));
    // Written before the answer, as the commenter's own work: rows a
    // recipient is owed are never left to a bound that others can fill.
    co_await notify_comment_recipients(state.pool, std::move(notice));

    // Passes a copy, since out is still returned below.
    broadcast_comment(state, note, "comment_created", out);
    co_return out;
}

Task<NoteCommentOut> update_note_comment(Process& state, CallerId caller, NoteId path_note, CommentId path_comment,
                                         const PyValue& body) {
    if (!body.is_obj()) throw bad_request("请求体必须是 JSON 对象");
    auto owner = co_await note_owner(state, caller, path_note);
    // Declared outside the block because the answer is built from it after the transaction has
    // ended.
    NoteCommentRow row;
    {
        // The row stays locked from the read to the write, so two edits
        // cannot write back each other's stale columns.
        auto tx = co_await state.pool.begin();
        auto found = co_await tx.fetch_optional<NoteCommentRow>(
            std::string(kSelect) + "WHERE id = ? AND note_id = ? LIMIT 1 FOR UPDATE", path_comment, path_note);
        if (!found) throw not_found("批注不存在");
        row = std::move(*found);
        // A caller who is neither owner nor author gets the same answer as for a missing comment,
        // so the reply does not reveal that it exists.
        if (!owner.is_owner && row.user_id != caller.value) throw not_found("批注不存在");
        bool had_quote = !blank(row.quote);
        if (auto* v = body.find("body"); v && !v->is_null()) {
            if (!v->is_str()) throw unprocessable("body 必须是字符串");
            std::string text(utf8::trim(v->as_str()));
            check_body(text);
            // Only a top-level comment with a stored quote may have its text emptied; a reply must
            // keep some.
            if (text.empty() && !(!row.parent_id && had_quote)) throw unprocessable("批注内容不能为空");
            row.body = std::move(text);
        }
        std::optional<bool> resolved;
        // For a reply, the body is the one member that counts: the others are neither applied nor
        // checked.
        if (!row.parent_id) apply_top_level_edit(body, row, resolved);
        std::string set = "body = ?, ";
        // Added only when resolved was sent, so other edits keep the time of resolution. Sending
        // true again renews it.
        if (resolved) set += *resolved ? "resolved = 1, resolved_at = NOW(), " : "resolved = 0, resolved_at = NULL, ";
        co_await tx.execute("UPDATE note_comments SET " + set +
                                "tag = ?, claim_kind = ?, note_link = ?, page_index = ?, quote = ?, prefix = ?, "
                                "suffix = ?, start_offset = ?, end_offset = ?, updated_at = NOW() WHERE id = ? AND "
                                "note_id = ?",
                            row.body, row.tag, row.claim_kind, row.note_link, row.page_index, row.quote, row.prefix,
                            row.suffix, row.start_offset, row.end_offset, path_comment, path_note);
        // Read through tx, which sees its own update before the commit; the new updated_at comes
        // from here.
        row = co_await load_comment(tx, path_note, path_comment);
        co_await tx.commit();
    }
    // The author can differ from the caller when the note's owner edits, so the name has to be
    // looked up. This and the broadcast come after the commit, so the room hears only of stored
    // changes.
    std::vector<std::int64_t> author_ids{row.user_id};
    auto names = co_await load_users_by_ids(state.pool, author_ids);
    auto it = names.find(row.user_id);
    NoteCommentOut out{std::move(row), it == names.end() ? std::nullopt : std::optional<std::string>(it->second)};
    broadcast_comment(state, path_note, "comment_updated", out);
    co_return out;
}

Task<void> delete_note_comment(Process& state, CallerId caller, NoteId note, CommentId path_comment) {
    auto owner = co_await note_owner(state, caller, note);
    // Loaded before the delete, both for the author check and because the event still needs the
    // row.
    auto row = co_await load_comment(state.pool, note, path_comment);
    if (!owner.is_owner && row.user_id != caller.value) throw not_found("批注不存在");
    // The parent_id test takes the replies along with a top-level comment; for a reply it matches
    // nothing, as replies cannot be nested.
    co_await state.pool.execute("DELETE FROM note_comments WHERE note_id = ? AND (id = ? OR parent_id = ?)", note,
                                path_comment, path_comment);
    // One event goes out, for the named comment and without an author name; replies deleted with
    // it are not announced separately.
    broadcast_comment(state, note, "comment_deleted", {std::move(row), std::nullopt});
}

}  // namespace pagelark::services::comments
