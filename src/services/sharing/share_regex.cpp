/*
 * Wraps PCRE2 for searching and replacing. The constructor compiles a pattern once and tries to
 * speed it up with JIT; after that nothing in the object changes. each walks the matches, and
 * matches and replace_with are built on it, while replace_all hands the whole job to PCRE2's own
 * substitution.
 */
#include "services/sharing/share_regex.hpp"

// Must stand before the include: pcre2.h uses it to map the generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace pagelark::services::sharing {
namespace {

using MatchData = std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)>;

// The header stores the code as void* so that it need not include pcre2.h; this restores the type.
pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

// A pattern that does not compile throws, since patterns are expected to be correct. Text with
// invalid UTF-8 is accepted: the bad bytes match nothing, but the rest is still searched.
Regex::Regex(std::string_view source) {
    int err = 0;
    PCRE2_SIZE off = 0;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                               PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY, &err,
                               &off, nullptr);
    if (!code) throw std::logic_error("pattern does not compile: " + std::string(source));
    // JIT may be unavailable on a platform; the pattern then runs through the interpreter in each.
    jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    code_ = code;
}

Regex::~Regex() { pcre2_code_free(code_of(code_)); }

// Returning false from the callback ends the walk at the first match.
bool Regex::matches(std::string_view text) const {
    bool found = false;
    each(text, [&](const Match&) {
        found = true;
        return false;
    });
    return found;
}

// The Match given to fn points into match data that the next step overwrites, so fn must copy what
// it wants to keep.
void Regex::each(std::string_view text, const std::function<bool(const Match&)>& fn) const {
    auto* code = code_of(code_);
    MatchData md(pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t groups = pcre2_get_ovector_count(md.get());
    PCRE2_SIZE start = 0;
    std::uint32_t options = 0;
    // The end position itself is allowed, so that an empty match after the last character is
    // found.
    while (start <= text.size()) {
        int rc = jit_ ? pcre2_jit_match(code, subject, text.size(), start, options, md.get(), nullptr)
                      : pcre2_match(code, subject, text.size(), start, options, md.get(), nullptr);
        if (rc < 0) {
            // After an empty match retry at the same place without allowing
            // another empty one, then step one character on.
            if (rc == PCRE2_ERROR_NOMATCH && options != 0) {
                // Skips UTF-8 continuation bytes, so the next search starts on a whole character:
                // after the first byte of "é" it moves on two bytes, not one.
                options = 0;
                ++start;
                while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
                continue;
            }
            return;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        Match m{reinterpret_cast<const std::size_t*>(ov), groups};
        if (!fn(m)) return;
        if (ov[1] == ov[0]) {
            start = ov[1];
            options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
        } else {
            start = ov[1];
            options = 0;
        }
    }
}

// Copies the text between matches unchanged and the tail after the last one, so without a match
// the result equals the input.
std::string Regex::replace_with(std::string_view text, const std::function<std::string(const Match&)>& fn) const {
    std::string out;
    std::size_t last = 0;
    each(text, [&](const Match& m) {
        out.append(text.substr(last, m.start() - last));
        out += fn(m);
        last = m.end();
        return true;
    });
    out.append(text.substr(last));
    return out;
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    auto* code = code_of(code_);
    // A first guess at the room needed: 1000 bytes of text get 1000 + 250 + 64 = 1314.
    PCRE2_SIZE size = text.size() + text.size() / 4 + 64;
    std::string out(size, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
        if (rc >= 0) {
            out.resize(size);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        // When the guess was too small, PCRE2 has put the needed length into size, so the second
        // attempt fits. Any other error leaves the loop and returns the text as it came.
        out.assign(size, '\0');
    }
    return std::string(text);
}

// "$5" becomes "$$5"; undoubled, replace_all would read it as group 5.
std::string literal_replacement(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

}  // namespace pagelark::services::sharing
