#pragma once
// Comments anchored in notes, with one level of replies, and the inbox rows
// a new comment causes.
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::comments {

// A note_comments row, its members in the order the answers write them.
struct NoteCommentRow {
    std::int64_t id = 0, note_id = 0, user_id = 0;
    std::optional<std::int64_t> parent_id;
    std::int32_t page_index = 0;
    std::optional<std::string> quote, prefix, suffix;
    std::optional<std::int32_t> start_offset, end_offset;
    std::string body;
    bool resolved = false;
    db::OptTime resolved_at;
    std::optional<std::string> tag, claim_kind;
    std::optional<std::int64_t> note_link;
    db::OptTime created_at, updated_at;
};
PAGELARK_RECORD(NoteCommentRow, id, note_id, user_id, parent_id, page_index, quote, prefix, suffix, start_offset,
                end_offset, body, resolved, resolved_at, tag, claim_kind, note_link, created_at, updated_at)

// A comment as answered: the row and its author's display name.
struct NoteCommentOut : NoteCommentRow {
    std::optional<std::string> author;
};
PAGELARK_DERIVED_RECORD(NoteCommentOut, NoteCommentRow, author)

struct CommentCreateIn {
    static constexpr std::string_view kTypeName = "CommentCreateIn";
    std::string body;
    std::optional<std::int64_t> parent_id;
    std::int32_t page_index = 0;
    std::optional<std::string> quote, prefix, suffix;
    std::optional<std::int32_t> start_offset, end_offset;
    std::optional<std::string> tag, claim_kind;
};
PAGELARK_RECORD(CommentCreateIn, body, parent_id, page_index, quote, prefix, suffix, start_offset, end_offset, tag,
                claim_kind)
PAGELARK_DEFAULTED(CommentCreateIn, body, page_index)

std::optional<std::string> validate_comment_tag(const std::optional<std::string>& tag);
std::optional<std::string> validate_claim_kind(const std::optional<std::string>& kind);
std::optional<std::string> clip_chars_500(const std::optional<std::string>& text);
std::optional<std::string> clip_chars_120(const std::optional<std::string>& text);

// NotFound "批注不存在" unless the comment is on the note.
Task<NoteCommentRow> load_comment(db::Executor& db, NoteId note, CommentId comment);
Task<std::map<std::int64_t, std::string>> load_users_by_ids(db::Executor& db, const std::vector<std::int64_t>& ids);

struct CommentNotice {
    NoteId note;
    UserId owner;  // 0 when the note has none
    CallerId actor;
    std::optional<UserId> parent_author;
    std::string title;
    std::optional<std::string> body;
};
// Writes one inbox row per recipient; failures are logged, never thrown.
Task<void> notify_comment_recipients(db::Pool pool, CommentNotice notice);

// The answers are written in declared order (answer_py).
Task<std::vector<NoteCommentOut>> list_note_comments(Process& state, CallerId caller, NoteId note);
// The caller's row gives the author's name.
Task<NoteCommentOut> create_note_comment(Process& state, CallerId caller, const db::UserRow& author, NoteId note,
                                         CommentCreateIn in);
// An edit's members are read as sent, each checked once the comment is found.
Task<NoteCommentOut> update_note_comment(Process& state, CallerId caller, NoteId note, CommentId comment,
                                         const PyValue& body);
Task<void> delete_note_comment(Process& state, CallerId caller, NoteId note, CommentId comment);

}  // namespace pagelark::services::comments
