#pragma once
// The read side of the notes API: listing and search, tags, the version
// fingerprint, the link graph, backlinks and the quote check. The notes route
// group binds them.
#include <memory>

#include "core/task.hpp"
#include "http/answer_budget.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "routers/router_fwd.hpp"
#include "services/accounts/access_session.hpp"

namespace pagelark::routers {

// GET /api/notes. Large lists wait for room in `large_answers` (the route
// group's); the form without one runs without it (in-process tests).
Task<http::Response> list_notes(Process& state, http::AnswerBudget* large_answers, http::Request& req,
                                const AuthUser& user);
Task<http::Response> list_notes(Process& state, http::Request& req, const AuthUser& user);

// The other read routes: the tags, the version fingerprint, the graph, the
// quote check and a note's backlinks.
void add_note_read_routes(http::Router& r, const std::shared_ptr<AppState>& state);

}  // namespace pagelark::routers
