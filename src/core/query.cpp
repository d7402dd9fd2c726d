#include "core/query.hpp"

#include "core/utf8.hpp"

namespace pagelark {
namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

std::string decode_url_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return utf8::lossy(bytes);
}

QueryMap parse_query_pairs(std::optional<std::string_view> query) {
    QueryMap map;
    if (!query) return map;
    std::string_view rest = *query;
    for (;;) {
        auto amp = rest.find('&');
        auto piece = rest.substr(0, amp);
        auto eq = piece.find('=');
        std::string key = decode_url_component(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string() : decode_url_component(piece.substr(eq + 1));
        map.insert_or_assign(std::move(key), std::move(value));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return map;
}

}  // namespace pagelark
