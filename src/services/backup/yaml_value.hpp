#pragma once
// The text of one JSON value as the backup package's YAML-like writer puts it
// after "key: ". Only null, integers and strings need a form of their own.
#include <string>

#include "core/py_json.hpp"

namespace pagelark::services {

// null as "null", integers in decimal, strings as JSON strings (only '"',
// '\' and control characters escaped); other values in compact JSON.
std::string render_json_as_yaml_value(const PyValue& value);

// A value as one line of text: lists and objects as above, anything else as
// Python's str() prints it (null "None", true "True", strings unchanged).
std::string json_value_to_front_matter_text(const PyValue& value);

}  // namespace pagelark::services
