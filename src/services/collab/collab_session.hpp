#pragma once
// One co-editing WebSocket connection: admission, the message protocol,
// the reader and the writer, and the permission watch. Sees the socket only through the
// light http::WebSocket interface.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/accounts/access_session.hpp"

namespace pagelark {
struct AppState;
struct Process;
namespace http {
class WebSocket;
}
}  // namespace pagelark

namespace pagelark::services {

inline constexpr std::size_t kCollabMessageMaxBytes = 4 * 1024 * 1024;
// Longer text frames are read and ignored.
inline constexpr std::size_t kCollabTextMaxBytes = 786'432;

struct CollabUser {
    CallerId caller;
    std::string username;
    std::optional<std::string> nickname;
    std::optional<std::string> avatar;
};

// Who may join and as what; `close_code` set means the upgraded socket is
// closed at once with it.
struct CollabAdmission {
    std::uint16_t close_code = 0;
    std::string room_key;
    CollabUser user;
    std::string permission;
    // The sign-in the connection keeps to: a revoked session or a changed
    // password ends it with 4401.
    AuthUser auth;
    // The sign-in revocations counted before the token was checked.
    std::uint64_t revocations_seen = 0;
};
Task<CollabAdmission> admit_note_collab(AppState& state, NoteId note, std::string_view token);
Task<CollabAdmission> admit_canvas_collab(AppState& state, CategoryId canvas, std::string_view token);

// Runs an admitted connection (or closes a refused one) until it ends.
Task<void> run_collab_ws(Process& state, std::shared_ptr<http::WebSocket> ws, CollabAdmission admission);

// The user's permission in a room as the database has it now: none when
// the user has none (a non-owner of a locked note included); throws on a
// database error.
Task<std::optional<std::string>> resolve_collab_permission(Process& state, std::string_view room_key, AnyUserId user);

// After a membership of the note changed: the user's connections in the
// note's room learn their permission at once (lost: "forbidden" and 4403).
Task<void> refresh_collab_user(Process& state, NoteId note, UserId user);

struct CollabWsQuery {
    std::optional<std::string> token;
};
PAGELARK_RECORD(CollabWsQuery, token)

}  // namespace pagelark::services
