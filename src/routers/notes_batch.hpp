#pragma once
// The trash, version history and batch routes of the notes group.
#include <memory>

#include "core/task.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "services/accounts/access_session.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

// Trash.
Task<http::Response> list_trash(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> empty_trash(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> restore_trashed_note(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> purge_trashed_note(AppState& state, http::Request& req, const AuthUser& user);

// Version history.
Task<http::Response> list_note_versions(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> get_note_version(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> restore_note_version(AppState& state, http::Request& req, const AuthUser& user);

// Batch actions.
Task<http::Response> batch_archive_notes(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_delete_notes(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_move_notes(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_pin_notes(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_replace_notes(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_tag_notes(AppState& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_merge_notes(AppState& state, http::Request& req, const AuthUser& user);

// Registers the routes above; app.cpp calls it right after the notes routes.
void add_notes_batch_routes(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
