#pragma once
// Look-up of the HTML named character references ("amp;", "amp", "notin;" ...).
#include <cstddef>
#include <optional>
#include <string_view>

namespace pagelark::services::fetch {

// The text of a name as written after "&" (with its ";" when it has one).
std::optional<std::string_view> lookup_named_entity(std::string_view name);
std::size_t named_entity_count();

}  // namespace pagelark::services::fetch
