#pragma once
// A compiled PCRE2 pattern (UTF, Unicode classes, "$" only at the very end
// unless (?m)), shared read-only by all threads; match data is per call.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace pagelark::services::sharing {

class Regex {
public:
    explicit Regex(std::string_view source);
    ~Regex();
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;

    // Byte offsets of the whole match and its groups; an unset group is npos.
    struct Match {
        const std::size_t* ov;
        std::size_t groups;
        std::size_t start() const { return ov[0]; }
        std::size_t end() const { return ov[1]; }
        bool has(std::size_t g) const { return g < groups && ov[2 * g] != static_cast<std::size_t>(-1); }
        std::string_view group(std::string_view text, std::size_t g) const {
            if (!has(g)) return {};
            return text.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
        }
    };

    bool matches(std::string_view text) const;
    // fn(match) for each non-overlapping match left to right; false stops.
    void each(std::string_view text, const std::function<bool(const Match&)>& fn) const;
    // Every match replaced by `replacement`, in which "$1".."$9" name groups
    // and "$$" is a dollar sign. The text comes back unchanged when it cannot
    // be matched at all.
    std::string replace_all(std::string_view text, std::string_view replacement) const;
    // Every match replaced by fn(match).
    std::string replace_with(std::string_view text, const std::function<std::string(const Match&)>& fn) const;

private:
    void* code_ = nullptr;
    bool jit_ = false;
};

// "$" doubled, so the text is inserted literally by replace_all.
std::string literal_replacement(std::string_view text);

}  // namespace pagelark::services::sharing
