#pragma once
// Collaborators of a note, invitation links and the collaboration
// overviews: database side of the collaboration routes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"

namespace pagelark {
class Event;
struct Process;
namespace db {
struct UserRow;
}
}  // namespace pagelark

namespace pagelark::services {

// "view", "comment" or "edit" exactly; anything else is a 422.
std::string parse_collab_permission(std::string_view permission);
std::string collab_permission_label(std::string_view permission);
// Plain text of a note's Markdown, at most 120 characters then "…".
std::string collab_note_excerpt(const std::optional<std::string>& content);

// Never fails: a refused insert is logged.
Task<void> insert_collab_notification(Process& state, UserId recipient, std::string_view type, CallerId actor,
                                      std::string_view title, std::optional<std::string> body,
                                      std::optional<std::string> link);

// The answers are written with sorted keys (to_json) except CollaboratorOut,
// which keeps its declared order (to_py).
struct CollaboratorEntry {
    db::OptTime created_at;
    std::string display_name;
    std::optional<std::string> nickname;
    std::string permission;
    std::int64_t user_id = 0;
    std::string username;
};
PAGELARK_RECORD(CollaboratorEntry, created_at, display_name, nickname, permission, user_id, username)

struct CollaboratorList {
    bool is_owner = false;
    std::vector<CollaboratorEntry> items;
    std::int64_t note_id = 0;
};
PAGELARK_RECORD(CollaboratorList, is_owner, items, note_id)

struct CollaboratorOut {
    std::int64_t note_id = 0, user_id = 0;
    std::string username;
    std::optional<std::string> nickname;
    std::string display_name, permission;
    db::OptTime created_at;
};
PAGELARK_RECORD(CollaboratorOut, note_id, user_id, username, nickname, display_name, permission, created_at)

struct InviteLink {
    db::OptTime created_at, expires_at;
    std::int64_t note_id = 0;
    std::string permission, token;
    std::int64_t use_count = 0;
};
PAGELARK_RECORD(InviteLink, created_at, expires_at, note_id, permission, token, use_count)

struct InviteInfo {
    std::string note_title, owner_name, permission;
    std::optional<std::string> reason;  // "invalid", "revoked" or "expired"
    bool valid = false;
};
PAGELARK_RECORD(InviteInfo, note_title, owner_name, permission, reason, valid)

struct JoinedNote {
    std::int64_t note_id = 0;
    std::string permission, title;
};
PAGELARK_RECORD(JoinedNote, note_id, permission, title)

struct SharedNoteMember {
    std::string display_name, permission;
    std::int64_t user_id = 0;
};
PAGELARK_RECORD(SharedNoteMember, display_name, permission, user_id)

struct NoteSharedWithMe {
    std::optional<std::string> icon;
    std::vector<SharedNoteMember> members;  // the caller left out
    std::int64_t note_id = 0, owner_id = 0;
    std::string owner_name, permission, summary, title;
    db::OptTime updated_at;
};
PAGELARK_RECORD(NoteSharedWithMe, icon, members, note_id, owner_id, owner_name, permission, summary, title, updated_at)

struct SharedWithMe {
    std::vector<NoteSharedWithMe> items;
};
PAGELARK_RECORD(SharedWithMe, items)

struct MySharedNote {
    std::optional<std::string> icon;
    std::vector<SharedNoteMember> members;
    std::int64_t note_id = 0;
    std::string summary, title;
    db::OptTime updated_at;
};
PAGELARK_RECORD(MySharedNote, icon, members, note_id, summary, title, updated_at)

struct MySharedNotes {
    std::vector<MySharedNote> items;
};
PAGELARK_RECORD(MySharedNotes, items)

struct OnlinePeer {
    std::string name, permission;
    std::int64_t user_id = 0;
};
PAGELARK_RECORD(OnlinePeer, name, permission, user_id)

struct OnlineNote {
    std::int64_t note_id = 0;
    std::vector<OnlinePeer> peers;
};
PAGELARK_RECORD(OnlineNote, note_id, peers)

struct OnlineNotes {
    std::vector<OnlineNote> items;
};
PAGELARK_RECORD(OnlineNotes, items)

// The bodies and the query of the routes.
struct InviteIn {
    std::string identifier;
    std::optional<std::string> permission;
};
PAGELARK_RECORD(InviteIn, identifier, permission)

struct PermUpdateIn {
    std::string permission;
};
PAGELARK_RECORD(PermUpdateIn, permission)

struct InviteLinkIn {
    std::optional<std::string> permission;
    std::optional<std::int64_t> expires_in_hours;
};
PAGELARK_RECORD(InviteLinkIn, permission, expires_in_hours)

struct SharedWithMeQuery {
    std::optional<std::string> q;
};
PAGELARK_RECORD(SharedWithMeQuery, q)

// A member's removal: who left, in the words its answer gives.
struct CollabRemoved {
    std::string message;
};
PAGELARK_RECORD(CollabRemoved, message)

Task<CollaboratorList> list_collaborators(Process& state, CallerId caller, NoteId note);
// `gone`: the request's client left; the wait for the note's turn ends then.
Task<CollaboratorOut> invite_collaborator(Process& state, CallerId caller, NoteId note, InviteIn in,
                                          const Event* gone);
// The member is the user of the path, the caller the note's owner.
Task<CollaboratorOut> update_collaborator_permission(Process& state, CallerId caller, NoteId note, UserId member,
                                                     PermUpdateIn in);
// A member who removes themself leaves the note.
Task<CollabRemoved> remove_collaborator(Process& state, CallerId caller, NoteId note, UserId member);

// None when the note has no link in force.
Task<std::optional<InviteLink>> get_invite_link(Process& state, CallerId caller, NoteId note);
Task<InviteLink> create_invite_link(Process& state, CallerId caller, NoteId note, InviteLinkIn in);
Task<void> revoke_invite_link(Process& state, CallerId caller, NoteId note);
Task<InviteInfo> get_invite_info(Process& state, std::string token);
// The user's row names the one who joined in the owner's notice.
Task<JoinedNote> join_by_invite(Process& state, CallerId caller, const db::UserRow& user, std::string token,
                                const Event* gone);

Task<SharedWithMe> list_shared_with_me(Process& state, CallerId caller, SharedWithMeQuery query);
Task<MySharedNotes> list_my_shared_notes(Process& state, CallerId caller);
Task<OnlineNotes> list_online_collaborators(Process& state, CallerId caller);

}  // namespace pagelark::services
