#pragma once
// A compiled PCRE2 pattern (UTF-8, Unicode classes; invalid UTF-8 in a text
// never fails a match; or plain bytes), shared read-only by all threads;
// match data is per call. The server's own patterns run with PCRE2's default
// limits; patterns that users supply get tighter ones through RegexOptions.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pagelark {

struct RegexOptions {
    // "$" matches only at the very end (unless (?m)), never before a final newline.
    bool dollar_end_only = true;
    // False: pattern and text are bytes, with no UTF-8 or Unicode classes.
    bool utf = true;
    // The pattern is a literal text, with no special characters.
    bool literal = false;
    bool caseless = false;
    // Limits of one match attempt; zero keeps PCRE2's default.
    std::uint32_t match_limit = 0;
    std::uint32_t heap_limit_kib = 0;
    std::uint32_t depth_limit = 0;
    // The largest JIT stack of one walk; zero keeps PCRE2's own 32 KiB.
    std::size_t jit_stack_max = 0;
};

class Regex {
public:
    // Throws std::logic_error when the pattern does not compile.
    explicit Regex(std::string_view pattern, RegexOptions options = {});
    // None when the pattern does not compile.
    static std::unique_ptr<Regex> compile(std::string_view pattern, RegexOptions options = {});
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
    // Error: a limit was reached (or no match data); matches reported before stay reported.
    enum class Outcome { Done, Stopped, Error };

    // fn(match) for each non-overlapping match left to right; false stops.
    // `before_each` runs before every match attempt and may throw to end the walk.
    Outcome each(std::string_view text, const std::function<bool(const Match&)>& fn,
                 const std::function<void()>& before_each = {}) const;
    bool matches(std::string_view text) const;
    // The first match: true with the whole match and every group in `groups`
    // (unset groups empty); false for none or a limit.
    bool first(std::string_view text, std::vector<std::string>& groups) const;
    // Group `group` of the first match (empty when that group is unset);
    // none when nothing matches.
    std::optional<std::string> first_group(std::string_view text, std::size_t group = 1) const;
    // Every match replaced by `replacement`, in which "$1".."$9" name groups
    // and "$$" is a dollar sign. The text comes back unchanged when it cannot
    // be matched at all.
    std::string replace_all(std::string_view text, std::string_view replacement) const;
    // Every match replaced by fn(match); the text unchanged when a limit is reached.
    std::string replace_with(std::string_view text, const std::function<std::string(const Match&)>& fn,
                             const std::function<void()>& before_each = {}) const;

    std::size_t capture_count() const { return captures_; }
    // The number of a named group; none when the pattern has no such name.
    std::optional<std::size_t> group_number(std::string_view name) const;

private:
    void* code_ = nullptr;
    bool jit_ = false;
    std::size_t captures_ = 0;
    RegexOptions options_;
};

// "$" doubled, so the text is inserted literally by replace_all.
std::string literal_replacement(std::string_view text);

}  // namespace pagelark
