#pragma once
// The trash, version history and batch routes of the notes group.
#include "core/task.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "routers/router_fwd.hpp"
#include "services/accounts/access_session.hpp"

namespace pagelark::routers {

// Trash.
Task<http::Response> list_trash(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> empty_trash(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> restore_trashed_note(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> purge_trashed_note(Process& state, http::Request& req, const AuthUser& user);

// Version history.
Task<http::Response> list_note_versions(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> get_note_version(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> restore_note_version(Process& state, http::Request& req, const AuthUser& user);

// Batch actions.
Task<http::Response> batch_archive_notes(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_delete_notes(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_move_notes(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_pin_notes(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_replace_notes(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_tag_notes(Process& state, http::Request& req, const AuthUser& user);
Task<http::Response> batch_merge_notes(Process& state, http::Request& req, const AuthUser& user);

// Registers the routes above; app.cpp calls it right after the notes routes.
void add_notes_batch_routes(http::Router& router, std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
