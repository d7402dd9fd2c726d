#pragma once
// The read side of the notes API: listing and search, tags, the version
// fingerprint, the link graph, backlinks and the quote check. The notes route
// group binds these handlers with signed_in.
#include "core/task.hpp"
#include "http/answer_budget.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "services/accounts/access_session.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

// GET /api/notes. Large lists wait for room in `large_answers` (the route
// group's); the form without one runs without it (in-process tests).
Task<http::Response> list_notes(Process& state, http::AnswerBudget* large_answers, http::Request& req,
                                const AuthUser& user);
Task<http::Response> list_notes(Process& state, http::Request& req, const AuthUser& user);
// GET /api/notes/tags
Task<http::Response> list_note_tags(Process& state, http::Request& req, const AuthUser& user);
// GET /api/notes/version
Task<http::Response> notes_version_fingerprint(Process& state, http::Request& req, const AuthUser& user);
// GET /api/notes/graph
Task<http::Response> get_note_graph(Process& state, http::Request& req, const AuthUser& user);
// POST /api/notes/quote-check
Task<http::Response> quote_check(Process& state, http::Request& req, const AuthUser& user);
// GET /api/notes/{note_id}/backlinks
Task<http::Response> get_note_backlinks(Process& state, http::Request& req, const AuthUser& user);

}  // namespace pagelark::routers
