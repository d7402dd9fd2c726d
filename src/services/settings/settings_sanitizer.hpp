#pragma once
// The per-user settings document: the built-in defaults and the rebuilding
// of any client or stored object into a complete, well-formed document.
// Pure and never failing: a refused value leaves its key's default.
#include <optional>
#include <string>
#include <string_view>

#include "core/py_json.hpp"

namespace pagelark::services {

// The built-in document (parsed once, members sorted at every level).
const PyValue& default_settings();

// The complete document over the defaults; `updated_at` is null.
PyValue sanitize_settings(const PyValue& input);

// Pieces with rules of their own, also used on their own by tests.
std::string normalize_clock_time(const PyValue* value, std::string_view fallback);
PyValue sanitize_reader_settings(const PyValue* value);
PyValue sanitize_tag_aliases(const PyValue* value);

// A copy whose objects hold their members in ascending byte order of their
// keys, at every level (the last of a repeated key).
PyValue sorted_deep(const PyValue& value);

// Parses JSON text with the request bodies' reader (integer and float kinds
// kept); nullopt when the text is not JSON.
std::optional<PyValue> parse_json_value(std::string_view text);

}  // namespace pagelark::services
