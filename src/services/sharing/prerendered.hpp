#pragma once
// The pre-rendered diagram map a share keeps: key -> {"lang", "svg"}.
#include <boost/json/value.hpp>

#include <optional>
#include <string>

#include "core/py_json.hpp"

namespace pagelark::services::sharing {

// The map text to store, or none when nothing of the value qualifies.
std::optional<std::string> normalize_prerendered(const std::optional<PyValue>& value);

// The stored map as shown to readers: null unless a non-empty object, every
// SVG cleaned again, entries whose SVG no longer parses dropped.
boost::json::value stored_prerendered_for_view(const std::optional<std::string>& stored);

}  // namespace pagelark::services::sharing
