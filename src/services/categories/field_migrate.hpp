#pragma once
// Changing a collection field's type: a dry-run preview of what becomes of
// every stored value, and the apply that converts them, stores the new
// configuration and journals every changed note.
#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

Task<std::string> preview_field_migrate(AppState& state, CallerId caller, PathId category,
                                        std::string field_key, boost::json::value config);
Task<std::string> apply_field_migrate(AppState& state, CallerId caller, PathId category,
                                      std::string field_key, boost::json::value config);

}  // namespace pagelark::services
