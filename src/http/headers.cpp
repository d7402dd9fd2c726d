/*
 * Keeps headers as a list in the order they were added and searches it from the front, comparing
 * names without regard to ASCII case. A name may occur more than once, which is why lookup and
 * change come in single and repeated forms. The views handed out point into the stored entries, so
 * they must not be used after those entries are changed or erased.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace pagelark::http {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        // Only A to Z are folded, independent of locale: 'V' (86) becomes 'v' (118).
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : entries_) {
        if (iequals(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : entries_) {
        if (iequals(k, name)) out.emplace_back(v);
    }
    return out;
}

void Headers::set(std::string name, std::string value) {
    // Removes every entry of that name, so the new one is single and stands last. It has to come
    // before name is moved from.
    erase(name);
    entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { entries_.emplace_back(std::move(name), std::move(value)); }

void Headers::erase(std::string_view name) {
    std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

bool carries_forwarding_headers(const Headers& headers) {
    return headers.contains("forwarded") || headers.contains("x-forwarded-for") || headers.contains("x-real-ip");
}

}  // namespace pagelark::http
