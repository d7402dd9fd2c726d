#pragma once
// Header list that keeps order and repeats; names compare case-insensitively.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pagelark::http {

bool iequals(std::string_view a, std::string_view b) noexcept;

class Headers {
public:
    using Entry = std::pair<std::string, std::string>;

    // First value of `name`, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    // Every value of `name`, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    // Replaces every value of `name` with one.
    void set(std::string name, std::string value);
    // Appends another value of `name`.
    void add(std::string name, std::string value);
    void erase(std::string_view name);
    void reserve(std::size_t n) { entries_.reserve(n); }

    const std::vector<Entry>& entries() const noexcept { return entries_; }
    bool empty() const noexcept { return entries_.empty(); }

private:
    std::vector<Entry> entries_;
};

// A peer that relays for someone else (a reverse proxy) names the caller in
// one of these headers; such a request is not the peer's own.
bool carries_forwarding_headers(const Headers& headers);

}  // namespace pagelark::http
