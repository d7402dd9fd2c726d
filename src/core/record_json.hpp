#pragma once
// Records (core/record.hpp) as general JSON values, for the answers that the
// general writer writes with sorted keys (`answer(boost::json::value)`), or
// written straight as that writer's text (`write_json`), without a value tree
// for answers large enough for the tree to cost.
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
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
inline boost::json::value to_json(const char* s) { return boost::json::string(s); }
inline boost::json::value to_json(WallTime t) { return boost::json::string(format_datetime(t)); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
boost::json::value to_json(T i) {
    return i;
}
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
    for_each_field(record, [&](std::string_view key, const auto& value) { out[key] = to_json(value); });
    return out;
}

// ---- the general writer's text, written straight ----

template <Record T>
void write_json(const T& record, std::string& out);

inline void write_json(bool b, std::string& out) { out += b ? "true" : "false"; }
inline void write_json(std::string_view s, std::string& out) { write_json_string(s, out); }
inline void write_json(const std::string& s, std::string& out) { write_json_string(s, out); }
inline void write_json(WallTime t, std::string& out) { write_json_string(format_datetime(t), out); }
inline void write_json(double d, std::string& out) { json::write_sorted(boost::json::value(d), out); }
template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void write_json(T i, std::string& out) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
}
template <class T>
void write_json(const std::optional<T>& v, std::string& out) {
    if (v) write_json(*v, out);
    else out += "null";
}
template <class T>
void write_json(const std::vector<T>& items, std::string& out) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        write_json(items[i], out);
    }
    out += ']';
}

namespace detail {
// The record's field positions in ascending byte order of their keys.
template <Record T>
const std::array<std::size_t, field_count<T>()>& sorted_field_order() {
    static const auto order = [] {
        using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
        std::array<std::string_view, field_count<T>()> keys{};
        std::size_t n = 0;
        boost::mp11::mp_for_each<Members>([&](auto d) { keys[n++] = field_key(d.name); });
        std::array<std::size_t, field_count<T>()> at{};
        std::iota(at.begin(), at.end(), std::size_t{0});
        std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        return at;
    }();
    return order;
}
}  // namespace detail

// The bytes json::write_sorted(to_json(record)) gives.
template <Record T>
void write_json(const T& record, std::string& out) {
    using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
    constexpr std::size_t n = field_count<T>();
    out += '{';
    if constexpr (n > 0) {
        bool first = true;
        for (std::size_t at : detail::sorted_field_order<T>()) {
            boost::mp11::mp_with_index<n>(at, [&](auto i) {
                using D = boost::mp11::mp_at_c<Members, decltype(i)::value>;
                if (!first) out += ',';
                first = false;
                write_json_string(field_key(D::name), out);
                out += ':';
                write_json(record.*D::pointer, out);
            });
        }
    }
    out += '}';
}

template <class T>
std::string json_text(const T& value) {
    std::string out;
    write_json(value, out);
    return out;
}

}  // namespace pagelark
