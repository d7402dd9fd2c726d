#pragma once
// The settings document routes' logic and SQL (table user_settings).
#include <cstdint>
#include <string>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The document as answered (sorted, top-level nulls kept). The settings are
// the user's own document: a value tree, not a record.
Task<PyValue> get_settings(Process& state, CallerId caller);
// Merges the body's non-null top-level members over the stored document,
// stores the sanitised result and answers it. Throws AppError 422.
Task<PyValue> put_settings(Process& state, CallerId caller, const PyValue& body);

// The stored form: compact, sorted, without `updated_at` and top-level nulls.
std::string stored_settings_text(const PyValue& document);

}  // namespace pagelark::services
