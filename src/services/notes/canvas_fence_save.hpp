#pragma once
// Saving one fenced canvas document of a note, merged with the live
// co-editing room of that document when one is open.
#include <cstdint>

#include <boost/json/value.hpp>

#include "core/py_json.hpp"
#include "core/task.hpp"

namespace pagelark {
struct AppState;
struct AuthUser;
}

namespace pagelark::services {

// The answer object {"id", "updated_at"} plus "doc" and "rev" on the rebase
// path; throws AppError (JSON details for the 404/409/413 codes).
Task<boost::json::object> save_canvas_fence(AppState& state, const AuthUser& user, std::int64_t note_id,
                                            const PyValue& body);

}  // namespace pagelark::services
