/*
 * Keeps the membership of shared notes: direct invitations, permission changes, removals,
 * invitation links, and the lists of shared and online notes. invite_collaborator and
 * join_by_invite, the two ways in, both run their checks first, then hold a per-note turn around
 * the count and the insert, and notify the other side after the turn is released. Changing or
 * removing a member writes the row before refresh_collab_user is called, because that call passes
 * on what the database holds by then. The listings load the notes first and then the members of
 * all of them in one query; the online list starts from the rooms in the shared hub instead.
 */
#include "services/collab/collaborators.hpp"

#include <map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/regex.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/collab/collab_hub.hpp"
#include "services/collab/collab_peers.hpp"
#include "services/collab/collab_session.hpp"
#include "services/notes/note_lookup.hpp"
#include "services/notes/note_search.hpp"
#include "services/notes/note_settings.hpp"
#include "services/request_waits.hpp"

namespace pagelark::services {
namespace {

// Counts rows of note_collaborators. The owner is not among them: inviting oneself is refused, and
// an owner who opens a link returns before the insert.
constexpr std::int64_t kMaxCollaborators = 50;
// list_collaborators gives this same text for a missing note and to a caller who is not a member,
// so the answer does not tell a stranger whether the note exists.
constexpr std::string_view kNoteNotFound = "笔记未找到";

// The note's turn of taking in a member, held from the count against the cap
// to the insert; waited for as long as a write of a note may wait.
Task<KeyedGate::Lease> take_member_turn(Process& state, NoteId note, const Event* gone) {
    const auto wait = std::chrono::seconds(state.config.notes->note_write_wait_secs);
    // The key is the note's id, so joins to different notes do not wait for each other.
    auto turn = co_await state.collab_hub->member_turns.acquire_for(state.runtime, std::to_string(note.value), wait,
                                                                    1, gone);
    // Callers hold the returned lease without testing it, so the case of no turn has to be dealt
    // with here.
    if (!turn) refuse_wait(gone, "a note's turn of taking in a member", "协作成员正在更新，请稍后重试", 1);
    co_return turn;
}

// Filled by list_collaborators and update_collaborator_permission. Their SELECT columns bear the
// same names, in the same order, as the record below; keep the three in step.
struct CollaboratorRow {
    std::int64_t user_id = 0;
    std::string permission;
    db::OptTime created_at;
    std::string username;
    std::optional<std::string> nickname;
};
PAGELARK_RECORD(CollaboratorRow, user_id, permission, created_at, username, nickname)

struct UserHead {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname;
};
PAGELARK_RECORD(UserHead, id, username, nickname)

struct InviteLinkRow {
    std::string token, permission;
    std::int64_t use_count = 0;
    db::OptTime created_at, expires_at;
};
PAGELARK_RECORD(InviteLinkRow, token, permission, use_count, created_at, expires_at)

struct LinkTimes {
    db::OptTime created_at, expires_at;
};
PAGELARK_RECORD(LinkTimes, created_at, expires_at)

struct InviteInfoRow {
    std::string permission;
    // Both flags are worked out in SQL as 0 or 1, so expiry is judged by the database's clock, the
    // same one that wrote expires_at. A link whose expires_at equals NOW() is already expired,
    // which agrees with the strict `>` in active_link.
    std::int64_t is_revoked = 0, is_expired = 0;
    std::string title, username;
    std::optional<std::string> nickname;
};
PAGELARK_RECORD(InviteInfoRow, permission, is_revoked, is_expired, title, username, nickname)

struct JoinRow {
    // owner_id is the link's own owner_id column, not the note's user_id. It becomes both the
    // inviter of the new member and the recipient of the join notice.
    std::int64_t id = 0, note_id = 0, owner_id = 0;
    std::string permission;
    std::int64_t is_revoked = 0, is_expired = 0;
    std::string title;
};
PAGELARK_RECORD(JoinRow, id, note_id, owner_id, permission, is_revoked, is_expired, title)

struct MemberRow {
    std::int64_t note_id = 0, user_id = 0;
    std::string permission, username;
    std::optional<std::string> nickname;
};
PAGELARK_RECORD(MemberRow, note_id, user_id, permission, username, nickname)

struct SharedNoteRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> content, icon;
    std::string permission;
    // Comes from the alias `u.id AS owner_id` in the query; username and nickname are the owner's
    // too, while permission is the caller's.
    std::int64_t owner_id = 0;
    std::string username;
    std::optional<std::string> nickname;
    db::OptTime updated_at;
    bool is_locked = false;
};
PAGELARK_RECORD(SharedNoteRow, id, title, content, icon, permission, owner_id, username, nickname, updated_at,
                is_locked)

struct OwnSharedNoteRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> content, icon;
    db::OptTime updated_at;
};
PAGELARK_RECORD(OwnSharedNoteRow, id, title, content, icon, updated_at)

CollaboratorOut collaborator_out(NoteId note, UserId user, std::string username, std::optional<std::string> nickname,
                                 std::string permission, db::OptTime created_at) {
    // Has to come before the return, which moves username and nickname away.
    auto shown = db::display_name(nickname, username);
    return CollaboratorOut{note.value,       user.value,            std::move(username), std::move(nickname),
                           std::move(shown), std::move(permission), created_at};
}

const Regex& fence_re() {
    // `(?s)` lets the dot cross line breaks, and the lazy `.*?` stops at the next fence, so text
    // between two code blocks survives. A fence that is never closed does not match.
    static const Regex re("(?s)```.*?```");
    return re;
}
const Regex& inline_code_re() {
    // Kept to one line, so a stray backtick cannot swallow the text up to a backtick in a later
    // paragraph.
    static const Regex re("`[^`\n]*`");
    return re;
}
const Regex& image_re() {
    static const Regex re(R"(!\[[^\]]*\]\([^)]*\))");
    return re;
}
const Regex& link_re() {
    // Group 1 is the link's text, which the excerpt keeps. It needs at least one character, so
    // `[](x)` does not match.
    static const Regex re(R"(\[([^\]]+)\]\([^)]*\))");
    return re;
}
const Regex& marks_re() {
    static const Regex re("[#*_~>]+");
    return re;
}

// Collapses each run of white space to one space and drops it at both ends: "  a \n b " becomes "a
// b". A space is only noted when seen and written before the next visible character, so a trailing
// run is never written.
std::string join_words(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    bool pending_space = false;
    while (i < text.size()) {
        char32_t cp = 0;
        auto len = utf8::next_char(text, i, cp);
        if (utf8::is_white_space(cp, true)) {
            // While nothing has been written yet this stays false, which is what drops leading
            // white space.
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

spdlog::logger& collab_log() { return log::get("pagelark_backend::routers::collab"); }

}  // namespace

// The match is exact and case-sensitive: "Edit" or an empty string throws. The returned value is
// what gets stored in the permission column, so a new level must be added here and in
// collab_permission_label.
std::string parse_collab_permission(std::string_view permission) {
    if (permission == "view" || permission == "comment" || permission == "edit") return std::string(permission);
    throw unprocessable("permission 仅支持 view / comment / edit");
}

// Whatever is not "comment" or "edit" gets the read-only label, so an unknown value is shown as
// the lowest level.
std::string collab_permission_label(std::string_view permission) {
    if (permission == "comment") return "可评论";
    if (permission == "edit") return "可编辑";
    return "只读";
}

// Turns Markdown into one line of plain text. "## Plan ![x](a.png) see [docs](b) `run` now" loses
// the code, then the image, keeps "docs" from the link, loses the hashes and ends as "Plan see
// docs now". Code goes first so that marks inside it are not read as Markdown.
std::string collab_note_excerpt(const std::optional<std::string>& content) {
    if (!content || content->empty()) return "";
    std::string t = fence_re().replace_all(*content, " ");
    t = inline_code_re().replace_all(t, " ");
    // Must run before the link step: the link pattern also fits the tail of an image and would
    // turn `![cat](a.png)` into `!cat`.
    t = image_re().replace_all(t, " ");
    t = link_re().replace_all(t, "$1");
    t = marks_re().replace_all(t, " ");
    // The replacements above leave spaces behind, so joining the words comes after them and before
    // the length is measured.
    t = join_words(t);
    // Counts characters, not bytes, so Chinese text gets the same 120 as English and no character
    // is split. A text of 121 characters becomes 120 and the ellipsis.
    if (utf8::char_count(t) <= 120) return t;
    return std::string(utf8::take_chars(t, 120)) + "…";
}

// A failed insert is logged and not thrown. Callers run this after their membership change is
// stored, and a lost notice must not make that change look failed.
Task<void> insert_collab_notification(Process& state, UserId recipient, std::string_view type, CallerId actor,
                                      std::string_view title, std::optional<std::string> body,
                                      std::optional<std::string> link) {
    // Nobody is notified of their own action, and an id below 1 names no user.
    if (recipient.value < 1 || recipient.value == actor.value) co_return;
    // Shortens to n characters and turns an empty text into no value, so the column gets NULL and
    // not an empty string.
    auto cut = [](std::optional<std::string>& v, std::size_t n) {
        if (v) v = std::string(utf8::take_chars(*v, n));
        if (v && v->empty()) v.reset();
    };
    cut(body, 300);
    cut(link, 200);
    std::string t(utf8::take_chars(title, 160));
    std::string error;
    try {
        co_await state.pool.execute(
            "INSERT INTO notifications (user_id, `type`, actor_id, title, body, link, mentioned, is_read, created_at) "
            "VALUES (?, ?, ?, ?, ?, ?, 1, 0, NOW())",
            recipient, type, actor, t, body, link);
    } catch (const std::exception& e) {
        error = e.what();
        // An empty `error` means success below, so an exception without a message needs some text
        // to be logged at all.
        if (error.empty()) error = "error";
    }
    if (!error.empty()) collab_log().warn("collab notification failed ({}): {}", type, error);
}

Task<CollaboratorList> list_collaborators(Process& state, CallerId caller, NoteId note) {
    // Two levels of optional: the outer one is empty when there is no such note or it is deleted,
    // the inner one when the note exists but its user_id is NULL.
    auto owner = co_await state.pool.fetch_optional<std::optional<std::int64_t>>(
        "SELECT user_id FROM notes WHERE id = ? AND deleted_at IS NULL LIMIT 1", note);
    if (!owner) throw not_found(kNoteNotFound);
    // A note whose user_id is NULL has no owner, so the caller then has to pass the membership
    // test like anyone else.
    bool is_owner = *owner && **owner == caller.value;
    if (!is_owner) {
        auto member = co_await state.pool.fetch_optional<std::int64_t>(
            "SELECT id FROM note_collaborators WHERE note_id = ? AND user_id = ? LIMIT 1", note, caller);
        if (!member) throw not_found(kNoteNotFound);
    }
    // The id settles the order of members whose created_at is equal, so the list does not shuffle
    // between calls.
    auto rows = co_await state.pool.fetch_all<CollaboratorRow>(
        "SELECT nc.user_id, nc.permission, nc.created_at, u.username, u.nickname FROM note_collaborators nc "
        "JOIN users u ON u.id = nc.user_id WHERE nc.note_id = ? ORDER BY nc.created_at ASC, nc.id ASC",
        note);
    CollaboratorList out{is_owner, {}, note.value};
    out.items.reserve(rows.size());
    // The braced values are evaluated from left to right, so the display name is built before
    // username is moved. nickname is copied, not moved.
    for (auto& r : rows)
        out.items.push_back({r.created_at, db::display_name(r.nickname, r.username), r.nickname,
                             std::move(r.permission), r.user_id, std::move(r.username)});
    co_return out;
}

Task<CollaboratorOut> invite_collaborator(Process& state, CallerId caller, NoteId note, InviteIn in,
                                          const Event* gone) {
    // Stands before the input checks and the queries, so requests that fail later pass through the
    // limiter as well.
    check_rate_limit(*state.rate_limiter, "collab_invite:u:" + std::to_string(caller.value), 30, 3600);
    std::string ident(utf8::trim(in.identifier));
    // Measured in characters after trimming, so an identifier of nothing but spaces counts as 0
    // and is refused.
    auto chars = utf8::char_count(ident);
    if (chars < 1 || chars > 32) throw unprocessable("identifier 长度需在 1~32 字符之间");
    auto perm = parse_collab_permission(in.permission.value_or("view"));
    auto title = co_await load_owned_note_title(state, caller, note);
    // A user name outranks another user's equal nickname.
    auto found = co_await state.pool.fetch_optional<UserHead>(
        "SELECT id, username, nickname FROM users WHERE username = ? OR nickname = ? "
        "ORDER BY (username = ?) DESC, id ASC LIMIT 1",
        ident, ident, ident);
    if (!found) throw not_found("用户不存在，请检查用户名或昵称");
    auto found_id = found->id;
    if (found_id == caller.value) throw conflict("这篇笔记本来就属于你，无需邀请自己");
    // Answers the ordinary duplicate without waiting for a turn, and before the cap is looked at:
    // inviting a present member of a full note reports the membership, not the limit.
    auto member = co_await state.pool.fetch_optional<std::int64_t>(
        "SELECT id FROM note_collaborators WHERE note_id = ? AND user_id = ? LIMIT 1", note, found_id);
    if (member) throw conflict("该用户已在协作成员中");
    {
        // The lease lives to the end of this block and covers both the count and the insert. With
        // 49 members, two invitations at once could otherwise both read 49 and leave 51. The
        // notification below stays outside so that it does not hold up others.
        auto turn = co_await take_member_turn(state, note, gone);
        auto count = co_await state.pool.fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM note_collaborators WHERE note_id = ?", note);
        // At 49 the insert goes ahead and makes 50; at 50 it is refused.
        if (count >= kMaxCollaborators)
            throw conflict("协作成员已达上限（" + std::to_string(kMaxCollaborators) + " 人），无法继续邀请");
        // The unique key settles two invitations of one user at once.
        auto inserted = co_await state.pool.execute(
            "INSERT IGNORE INTO note_collaborators (note_id, user_id, permission, invited_by, created_at) "
            "VALUES (?, ?, ?, ?, NOW())",
            note, found_id, perm, caller);
        // Zero rows means another request added this user after the check above, so the answer is
        // the same conflict.
        if (inserted.rows_affected == 0) throw conflict("该用户已在协作成员中");
    }
    co_await insert_collab_notification(state, UserId{found_id}, "collab_invite", caller, "邀请你协作《" + title + "》",
                                        collab_permission_label(perm), std::string("shared"));
    co_return collaborator_out(note, UserId{found_id}, std::move(found->username), std::move(found->nickname), perm,
                               now_cst(state.clock));
}

Task<CollaboratorOut> update_collaborator_permission(Process& state, CallerId caller, NoteId note, UserId member,
                                                     PermUpdateIn in) {
    auto perm = parse_collab_permission(in.permission);
    auto title = co_await load_owned_note_title(state, caller, note);
    // The old value is read before the update because it serves twice: it tells a missing member
    // from a present one, and it decides below whether anything changed.
    auto old = co_await state.pool.fetch_optional<std::string>(
        "SELECT permission FROM note_collaborators WHERE note_id = ? AND user_id = ? LIMIT 1", note, member);
    if (!old) throw not_found("该用户不在协作成员中");
    co_await state.pool.execute("UPDATE note_collaborators SET permission = ? WHERE note_id = ? AND user_id = ?", perm,
                                note, member);
    // Setting the permission a member already has sends no notice and leaves open connections
    // alone.
    if (*old != perm) {
        co_await insert_collab_notification(
            state, member, "collab_perm", caller,
            "你在《" + title + "》的协作权限调整为「" + collab_permission_label(perm) + "」", std::nullopt,
            std::string("shared"));
        // Has to follow the UPDATE, since the connections are told the permission the database
        // holds at that moment.
        co_await refresh_collab_user(state, note, member);
    }
    auto row = co_await state.pool.fetch_optional<CollaboratorRow>(
        "SELECT nc.user_id, nc.permission, nc.created_at, u.username, u.nickname FROM note_collaborators nc JOIN "
        "users u ON u.id = nc.user_id WHERE nc.note_id = ? AND nc.user_id = ? LIMIT 1",
        note, member);
    // Reached when the member is removed by another request between the update and this read.
    if (!row) throw std::runtime_error("collaborator row vanished after the update");
    co_return collaborator_out(note, member, std::move(row->username), std::move(row->nickname), perm,
                               row->created_at);
}

// Serves both an owner removing a member and a member leaving. A leaver needs no ownership check,
// because the delete then touches just the caller's own row; leaving also sends no notice to the
// owner.
Task<CollabRemoved> remove_collaborator(Process& state, CallerId caller, NoteId note, UserId member) {
    bool leaving = member.value == caller.value;
    std::string title;
    if (!leaving) title = co_await load_owned_note_title(state, caller, note);
    auto deleted = co_await state.pool.execute("DELETE FROM note_collaborators WHERE note_id = ? AND user_id = ?",
                                               note, member);
    // A second removal of the same member ends here, so it sends neither a second notice nor a
    // refresh.
    if (deleted.rows_affected == 0) throw not_found("协作成员不存在");
    if (!leaving)
        co_await insert_collab_notification(state, member, "collab_removed", caller,
                                            "你被移出了《" + title + "》的协作", std::nullopt, std::nullopt);
    // Comes after the delete, so the user's open connections in the room find the permission gone
    // and are closed.
    co_await refresh_collab_user(state, note, member);
    co_return CollabRemoved{leaving ? "已退出协作" : "已移除协作成员"};
}

namespace {

InviteLink link_out(NoteId note, InviteLinkRow row) {
    return InviteLink{row.created_at, row.expires_at, note.value, std::move(row.permission), std::move(row.token),
                      row.use_count};
}

// The newest link of this owner for the note that is neither revoked nor past its time; a NULL
// expires_at never runs out.
Task<std::optional<InviteLinkRow>> active_link(Process& state, NoteId note, CallerId caller) {
    co_return co_await state.pool.fetch_optional<InviteLinkRow>(
        "SELECT token, permission, use_count, created_at, expires_at FROM collab_invite_links WHERE note_id = ? AND "
        "owner_id = ? AND revoked_at IS NULL AND (expires_at IS NULL OR expires_at > NOW()) ORDER BY id DESC LIMIT 1",
        note, caller);
}

}  // namespace

// Having no active link is an ordinary empty result here, not an error.
Task<std::optional<InviteLink>> get_invite_link(Process& state, CallerId caller, NoteId note) {
    co_await load_owned_note_title(state, caller, note);
    auto link = co_await active_link(state, note, caller);
    if (!link) co_return std::nullopt;
    co_return link_out(note, std::move(*link));
}

Task<InviteLink> create_invite_link(Process& state, CallerId caller, NoteId note, InviteLinkIn in) {
    check_rate_limit(*state.rate_limiter, "collab_link:u:" + std::to_string(caller.value), 30, 3600);
    auto perm = parse_collab_permission(in.permission.value_or("view"));
    const auto& expires_in_hours = in.expires_in_hours;
    // The upper bound is 365 days of 24 hours. Without a value the link does not expire.
    if (expires_in_hours && (*expires_in_hours < 1 || *expires_in_hours > 8760))
        throw unprocessable("expires_in_hours 需在 1~8760 之间");
    co_await load_owned_note_title(state, caller, note);
    // While an active link exists it is returned unchanged, and the permission and lifetime just
    // asked for are not applied. To get a link with other terms the owner has to revoke the
    // present one first.
    if (auto link = co_await active_link(state, note, caller)) co_return link_out(note, std::move(*link));
    auto token = random_token_urlsafe();
    if (expires_in_hours) {
        co_await state.pool.execute(
            "INSERT INTO collab_invite_links (token, note_id, owner_id, permission, use_count, created_at, expires_at) "
            "VALUES (?, ?, ?, ?, 0, NOW(), DATE_ADD(NOW(), INTERVAL ? HOUR))",
            token, note, caller, perm, *expires_in_hours);
    } else {
        co_await state.pool.execute(
            "INSERT INTO collab_invite_links (token, note_id, owner_id, permission, use_count, created_at, expires_at) "
            "VALUES (?, ?, ?, ?, 0, NOW(), NULL)",
            token, note, caller, perm);
    }
    // NOW() and DATE_ADD ran in the database, so the times are read back for the reply to agree
    // with the stored row.
    auto times = co_await state.pool.fetch_optional<LinkTimes>(
        "SELECT created_at, expires_at FROM collab_invite_links WHERE token = ? LIMIT 1", token);
    if (!times) throw std::runtime_error("new invitation link not found");
    co_return InviteLink{times->created_at, times->expires_at, note.value, std::move(perm), std::move(token), 0};
}

// Marks every unrevoked link of this owner for the note, expired ones included, since expires_at
// is not looked at. Members who already joined through a link keep their place.
Task<void> revoke_invite_link(Process& state, CallerId caller, NoteId note) {
    co_await load_owned_note_title(state, caller, note);
    auto r = co_await state.pool.execute(
        "UPDATE collab_invite_links SET revoked_at = NOW() WHERE note_id = ? AND owner_id = ? AND revoked_at IS NULL",
        note, caller);
    if (r.rows_affected == 0) throw not_found("没有有效的邀请链接");
}

// Takes no caller, and reports an unusable link as a result with a reason instead of throwing. A
// link to a deleted note yields no row and so reads as "invalid".
Task<InviteInfo> get_invite_info(Process& state, std::string token) {
    auto row = co_await state.pool.fetch_optional<InviteInfoRow>(
        "SELECT l.permission, (l.revoked_at IS NOT NULL) AS is_revoked, (l.expires_at IS NOT NULL AND l.expires_at "
        "<= NOW()) AS is_expired, n.title, u.username, u.nickname FROM collab_invite_links l JOIN notes n ON n.id = "
        "l.note_id JOIN users u ON u.id = l.owner_id WHERE l.token = ? AND n.deleted_at IS NULL LIMIT 1",
        token);
    std::optional<std::string> reason;
    if (!row) reason = "invalid";
    else if (row->is_revoked) reason = "revoked";
    else if (row->is_expired) reason = "expired";
    if (reason) co_return InviteInfo{"", "", "", std::move(reason), false};
    co_return InviteInfo{std::move(row->title), db::display_name(row->nickname, row->username),
                         std::move(row->permission), std::nullopt, true};
}

Task<JoinedNote> join_by_invite(Process& state, CallerId caller, const db::UserRow& user, std::string token,
                                const Event* gone) {
    check_rate_limit(*state.rate_limiter, "collab_join:u:" + std::to_string(caller.value), 20, 3600);
    auto row = co_await state.pool.fetch_optional<JoinRow>(
        "SELECT l.id, l.note_id, l.owner_id, l.permission, (l.revoked_at IS NOT NULL) AS is_revoked, (l.expires_at IS "
        "NOT NULL AND l.expires_at <= NOW()) AS is_expired, n.title FROM collab_invite_links l JOIN notes n ON n.id = "
        "l.note_id WHERE l.token = ? AND n.deleted_at IS NULL LIMIT 1",
        token);
    if (!row) throw not_found("邀请链接无效");
    if (row->is_revoked || row->is_expired) throw not_found("邀请链接已失效");
    const auto link_id = row->id, note_id = row->note_id, owner_id = row->owner_id;
    const std::string& perm = row->permission;
    const std::string& title = row->title;
    // Captures by reference; note_id and `row`, into which title refers, live for the whole
    // coroutine.
    auto joined = [&](const std::string& p) { return JoinedNote{note_id, p, title}; };
    // The owner gets "owner" back without a membership row, which keeps owners out of the count
    // and the member lists.
    if (owner_id == caller.value) co_return joined("owner");
    auto existing = co_await state.pool.fetch_optional<std::string>(
        "SELECT permission FROM note_collaborators WHERE note_id = ? AND user_id = ? LIMIT 1", note_id, caller);
    // A present member keeps the stored permission: opening an "edit" link does not raise someone
    // who has "view". Nor does it add to use_count.
    if (existing) co_return joined(*existing);
    // Declared outside the block so that the result outlives the turn, which is released before
    // the notification.
    db::ExecResult inserted;
    {
        auto turn = co_await take_member_turn(state, NoteId{note_id}, gone);
        auto count = co_await state.pool.fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM note_collaborators WHERE note_id = ?", note_id);
        if (count >= kMaxCollaborators)
            throw conflict("协作成员已达上限（" + std::to_string(kMaxCollaborators) + " 人）");
        inserted = co_await state.pool.execute(
            "INSERT IGNORE INTO note_collaborators (note_id, user_id, permission, invited_by, created_at) "
            "VALUES (?, ?, ?, ?, NOW())",
            note_id, caller, perm, owner_id);
    }
    // Zero rows means a parallel request of the same user got in first; that one does the counting
    // and the notifying, so one join is not counted twice.
    if (inserted.rows_affected > 0) {
        // The member is already stored, so a failed counter update is dropped and does not turn
        // the join into an error.
        try {
            co_await state.pool.execute("UPDATE collab_invite_links SET use_count = use_count + 1 WHERE id = ?", link_id);
        } catch (const std::exception&) {
        }
        co_await insert_collab_notification(
            state, UserId{owner_id}, "collab_join", caller,
            db::display_name(user.nickname, user.username) + " 通过邀请链接加入了《" + title + "》的协作",
            collab_permission_label(perm), std::string("shared:mine"));
    }
    co_return joined(perm);
}

namespace {

// The members of the listed notes (rows with an `id`), by note id.
template <class NoteRow>
Task<std::map<std::int64_t, std::vector<SharedNoteMember>>> load_note_members(Process& state,
                                                                            const std::vector<NoteRow>& notes) {
    std::map<std::int64_t, std::vector<SharedNoteMember>> out;
    // Without notes the query would contain `IN ()`, which MySQL rejects.
    if (notes.empty()) co_return out;
    db::Params params;
    // One bound value per note, matching the number of placeholders made from notes.size().
    for (const auto& n : notes) params.emplace_back(n.id);
    auto rows = co_await state.pool.fetch_all<MemberRow>(
        "SELECT nc.note_id, nc.user_id, nc.permission, u.username, u.nickname FROM note_collaborators nc JOIN users u "
        "ON u.id = nc.user_id WHERE nc.note_id IN (" + db::placeholders(notes.size()) + ") ORDER BY nc.id ASC",
        params);
    // A note gets an entry with its first member, so notes without members are absent from the
    // map; find_members then returns null and members_of an empty list.
    for (auto& r : rows)
        out[r.note_id].push_back({db::display_name(r.nickname, r.username), std::move(r.permission), r.user_id});
    co_return out;
}

// Accepts null as "no members". `skip` leaves out one user, which list_shared_with_me uses to keep
// the caller out of the list of fellow members.
std::vector<SharedNoteMember> members_of(const std::vector<SharedNoteMember>* members,
                                         std::optional<CallerId> skip) {
    std::vector<SharedNoteMember> out;
    if (!members) return out;
    for (const auto& m : *members)
        if (!skip || m.user_id != skip->value) out.push_back(m);
    return out;
}

template <class Map>
const std::vector<SharedNoteMember>* find_members(const Map& map, std::int64_t id) {
    // The pointer leads into the map, so it is good just as long as the map lives and the entry
    // stays in it.
    auto it = map.find(id);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

Task<SharedWithMe> list_shared_with_me(Process& state, CallerId caller, SharedWithMeQuery query) {
    auto rows = co_await state.pool.fetch_all<SharedNoteRow>(
        "SELECT n.id, n.title, n.content, n.icon, nc.permission, u.id AS owner_id, u.username, u.nickname, "
        "n.updated_at, n.is_locked FROM note_collaborators nc JOIN notes n ON n.id = nc.note_id JOIN users u ON u.id = "
        "n.user_id WHERE nc.user_id = ? AND n.deleted_at IS NULL ORDER BY n.updated_at DESC LIMIT 200",
        caller);
    auto members = co_await load_note_members(state, rows);
    std::string needle;
    // Lowercased like the title and summary below, so case does not matter. A query of only spaces
    // trims to an empty needle, which filters nothing.
    if (query.q) needle = unicode_lower(utf8::trim(*query.q));
    SharedWithMe out;
    for (auto& r : rows) {
        // A locked note shows nothing of its text to collaborators.
        std::string summary = r.is_locked ? std::string() : collab_note_excerpt(r.content);
        // The search sees the title and the excerpt, not the whole text: a word beyond the
        // excerpt's 120 characters is not found, nor is text of a locked note, whose summary is
        // empty. It also runs after the LIMIT, so it covers the 200 most recently updated notes.
        if (!needle.empty() && unicode_lower(r.title).find(needle) == std::string::npos &&
            unicode_lower(summary).find(needle) == std::string::npos)
            continue;
        out.items.push_back({std::move(r.icon), members_of(find_members(members, r.id), caller), r.id, r.owner_id,
                             db::display_name(r.nickname, r.username), std::move(r.permission), std::move(summary),
                             std::move(r.title), r.updated_at});
    }
    co_return out;
}

Task<MySharedNotes> list_my_shared_notes(Process& state, CallerId caller) {
    // EXISTS yields each note once however many members it has; a join would repeat the note for
    // each member and use up the limit.
    auto rows = co_await state.pool.fetch_all<OwnSharedNoteRow>(
        "SELECT n.id, n.title, n.content, n.icon, n.updated_at FROM notes n WHERE n.user_id = ? AND n.deleted_at IS "
        "NULL AND EXISTS (SELECT 1 FROM note_collaborators nc WHERE nc.note_id = n.id) ORDER BY n.updated_at DESC "
        "LIMIT 200",
        caller);
    auto members = co_await load_note_members(state, rows);
    MySharedNotes out;
    out.items.reserve(rows.size());
    for (auto& r : rows)
        out.items.push_back({std::move(r.icon), members_of(find_members(members, r.id), std::nullopt), r.id,
                             collab_note_excerpt(r.content), std::move(r.title), r.updated_at});
    co_return out;
}

Task<OnlineNotes> list_online_collaborators(Process& state, CallerId caller) {
    std::vector<std::int64_t> candidates;
    // Starts from the rooms the hub holds, so the queries below deal with those notes alone. Keys
    // that do not parse as note rooms are skipped.
    for (const auto& key : state.collab_hub->peer_room_keys())
        if (auto id = parse_note_room_key(key)) candidates.push_back(*id);
    OnlineNotes out;
    if (candidates.empty()) co_return out;
    db::Params ids;
    for (auto id : candidates) ids.emplace_back(id);
    auto in_list = db::placeholders(candidates.size());
    // The caller is bound first and the ids after it, in the order of the question marks; the same
    // holds for the next query.
    auto own = co_await state.pool.fetch_all<std::int64_t>(
        "SELECT id FROM notes WHERE user_id = ? AND deleted_at IS NULL AND id IN (" + in_list + ")", caller, ids);
    auto shared = co_await state.pool.fetch_all<std::int64_t>(
        "SELECT note_id FROM note_collaborators WHERE user_id = ? AND note_id IN (" + in_list + ")", caller, ids);
    // Owned and shared notes merged: a room is shown to the caller only if its note is in this
    // set.
    std::unordered_set<std::int64_t> allowed(own.begin(), own.end());
    allowed.insert(shared.begin(), shared.end());
    for (auto id : candidates) {
        if (!allowed.contains(id)) continue;
        auto members = list_room_members(*state.collab_hub, note_room_key(NoteId{id}));
        // The keys were read before the queries were awaited, so a room may have emptied since
        // then.
        if (members.empty()) continue;
        OnlineNote note{id, {}};
        for (auto& m : members) note.peers.push_back({std::move(m.name), std::move(m.permission), m.user_id});
        out.items.push_back(std::move(note));
    }
    co_return out;
}

}  // namespace pagelark::services
