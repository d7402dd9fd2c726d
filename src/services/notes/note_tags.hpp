#pragma once
// Tag lists: the one reader of tag texts, and the tag overview of a user's
// notes with their counts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// Splits at Unicode white space, "," and "，"; empty pieces and exact
// repeats are dropped; nothing else changes.
std::vector<std::string> parse_tag_list(std::string_view text);

// {"items":[{"count":n,"name":tag},...]}: most used first, then by bytes;
// `q` (trimmed, ASCII lower-cased) keeps the tags that contain it.
Task<PyValue> list_note_tags_query(AppState& state, std::int64_t user_id, const std::optional<std::string>& q);

}  // namespace pagelark::services
