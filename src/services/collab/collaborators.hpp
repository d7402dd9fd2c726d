#pragma once
// Collaborators of a note, invitation links and the collaboration
// overviews: database side of the collaboration routes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "http/response.hpp"

namespace pagelark {
struct AppState;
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

// Title of the caller's own live note; NotFound "笔记未找到" otherwise.
Task<std::string> load_owned_note_title(AppState& state, std::int64_t note_id, std::int64_t user_id);
// Never fails: a refused insert is logged.
Task<void> insert_collab_notification(AppState& state, std::int64_t recipient, std::string_view type,
                                      std::int64_t actor, std::string_view title, std::optional<std::string> body,
                                      std::optional<std::string> link);

Task<http::Response> list_collaborators(AppState& state, std::int64_t user_id, std::int64_t note_id);
Task<http::Response> invite_collaborator(AppState& state, std::int64_t user_id, std::int64_t note_id,
                                         std::string identifier, std::optional<std::string> permission);
Task<http::Response> update_collaborator_permission(AppState& state, std::int64_t user_id, std::int64_t note_id,
                                                    std::int64_t member_id, std::string permission);
Task<http::Response> remove_collaborator(AppState& state, std::int64_t user_id, std::int64_t note_id,
                                         std::int64_t member_id);

Task<http::Response> get_invite_link(AppState& state, std::int64_t user_id, std::int64_t note_id);
Task<http::Response> create_invite_link(AppState& state, std::int64_t user_id, std::int64_t note_id,
                                        std::optional<std::string> permission,
                                        std::optional<std::int64_t> expires_in_hours);
Task<http::Response> revoke_invite_link(AppState& state, std::int64_t user_id, std::int64_t note_id);
Task<http::Response> get_invite_info(AppState& state, std::string token);
Task<http::Response> join_by_invite(AppState& state, const db::UserRow& user, std::string token);

Task<http::Response> list_shared_with_me(AppState& state, std::int64_t user_id, std::optional<std::string> q);
Task<http::Response> list_my_shared_notes(AppState& state, std::int64_t user_id);
Task<http::Response> list_online_collaborators(AppState& state, std::int64_t user_id);

}  // namespace pagelark::services
