#pragma once
// The health check of a user's sources: probes, switch-offs and revivals.
#include <cstdint>
#include <string_view>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "http/headers.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::bookstore {

Task<PyValue> check_book_sources(AppState& state, CallerId caller, const http::Headers& headers,
                                 std::string_view body);

}  // namespace pagelark::services::bookstore
