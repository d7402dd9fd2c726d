#pragma once
// Text helpers for SQL parameters (values are always bound, never spliced).
#include <cstddef>
#include <string>
#include <string_view>

namespace pagelark::db {

// Escapes \, % and _ so the text matches itself in LIKE ... ESCAPE '\\'.
inline std::string escape_like_pattern(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') out += '\\';
        out += c;
    }
    return out;
}

// "%text%" with the text escaped: a LIKE ... ESCAPE '\\' that finds the text anywhere.
inline std::string like_contains_pattern(std::string_view text) {
    return "%" + escape_like_pattern(text) + "%";
}

// "?, ?, ?" for an IN list of n bound values (empty for none).
inline std::string placeholders(std::size_t n) {
    std::string out;
    out.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
    return out;
}

}  // namespace pagelark::db
