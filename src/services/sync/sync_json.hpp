#pragma once
// JSON pieces shared by the sync services: documents as Boost.JSON values
// (written sorted and compact by json::write_sorted), pushed values taken
// over from the typed body reader, and the wire form of date-times.
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/py_json.hpp"
#include "core/time.hpp"

namespace pagelark::services::sync {

// A pushed JSON value; an object given a key twice keeps the later value.
boost::json::value to_json(const PyValue& value);

// The stored text parsed as JSON, or none when it is not valid JSON.
std::optional<boost::json::value> parse_json_text(std::string_view text);
// The stored text when it holds a JSON object, else null.
boost::json::value object_or_null(const std::optional<std::string>& text);

// "%Y-%m-%dT%H:%M:%S", or null.
boost::json::value time_or_null(const std::optional<WallTime>& t);
boost::json::value text_or_null(const std::optional<std::string>& s);

// The later of two optional times (none only when both are).
std::optional<WallTime> later_of(const std::optional<WallTime>& a, const std::optional<WallTime>& b);

}  // namespace pagelark::services::sync
