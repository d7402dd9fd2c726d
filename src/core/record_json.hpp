/*
 * Builds a boost::json::value tree by overload: scalars and text convert directly, while
 * optionals, vectors and records call to_json again on what they hold. The argument's static type
 * picks the overload, so nesting of these types is resolved at compile time.
 */
#pragma once
// Records (core/record.hpp) as general JSON values, for code that adds to or
// embeds the value before it is written with sorted keys. Answers are written
// straight from the record instead (record_style::sorted, core/record_writer.hpp).
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json.hpp"
#include "core/record_fields.hpp"
#include "core/time.hpp"

namespace pagelark {

inline boost::json::value to_json(const boost::json::value& v) { return v; }
inline boost::json::value to_json(bool b) { return b; }
inline boost::json::value to_json(double d) { return d; }
inline boost::json::value to_json(std::string_view s) { return boost::json::string(s); }
inline boost::json::value to_json(const std::string& s) { return boost::json::string(s); }
// Without this overload a string literal would convert to bool, a built-in conversion that ranks
// above the one to string_view, and come out as true.
inline boost::json::value to_json(const char* s) { return boost::json::string(s); }
inline boost::json::value to_json(WallTime t) { return boost::json::string(format_datetime(t)); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
boost::json::value to_json(T i) {
    return i;
}
// Declared ahead of the definitions because these templates call each other, and
// argument-dependent lookup for a std type would not search this namespace.
template <class T>
boost::json::value to_json(const std::optional<T>& v);
template <class T>
boost::json::value to_json(const std::vector<T>& items);
template <Record T>
boost::json::value to_json(const T& record);

template <class T>
boost::json::value to_json(const std::optional<T>& v) {
    return v ? to_json(*v) : boost::json::value(nullptr);
}

template <class T>
boost::json::value to_json(const std::vector<T>& items) {
    boost::json::array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(to_json(item));
    return out;
}

template <Record T>
boost::json::value to_json(const T& record) {
    boost::json::object out;
    out.reserve(field_count<T>());
    // field_count is only a capacity, since members may be left out. Assigning through out[key]
    // means a repeated key would keep just the last value.
    for_each_written_field(record, [&](std::string_view key, const auto& value) { out[key] = to_json(value); });
    return out;
}

}  // namespace pagelark
