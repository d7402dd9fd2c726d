#pragma once
// Text helpers for SQL parameters (values are always bound, never spliced).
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

}  // namespace pagelark::db
