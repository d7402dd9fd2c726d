#pragma once
// The table of contents of one book through one source.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/task.hpp"
#include "http/headers.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::bookstore {

// The wait before every table-of-contents page: the source's pacing, with
// the default rate "3" when the source names none.
Task<void> wait_source_turn(AppState& state, std::int64_t user_id, const std::optional<std::string>& key,
                            std::string_view rate);

Task<PyValue> fetch_book_toc(AppState& state, CallerId caller, const http::Headers& headers,
                             std::string_view body);

}  // namespace pagelark::services::bookstore
