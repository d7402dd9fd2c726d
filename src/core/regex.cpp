/*
 * Wraps PCRE2 for searching and replacing in text. The constructor compiles the pattern and tries
 * to JIT-compile it. Regex::each then walks the matches and passes them to a callback, and the
 * search methods and replace_with are built on it. replace_all leaves the walk to pcre2_substitute
 * instead. Both routes make a MatchScope per call, which holds the match data, limits and JIT
 * stack, so no matching state is kept in the Regex itself.
 */
#include "core/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

namespace pagelark {
namespace {

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

bool has_limits(const RegexOptions& o) {
    return o.match_limit || o.heap_limit_kib || o.depth_limit || o.jit_stack_max;
}

// Match data and the limits the options ask for, for one walk over a text.
// A larger JIT stack is mapped only when a match runs out of PCRE2's own
// 32 KiB: mapping it for every walk costs more than most matches.
struct MatchScope {
    pcre2_match_data* md = nullptr;
    pcre2_match_context* mc = nullptr;
    pcre2_jit_stack* js = nullptr;
    std::size_t jit_stack_max = 0;
    // False when the match data or a needed context could not be created; each() then returns
    // Outcome::Error before the first attempt.
    bool ok = false;

    MatchScope(pcre2_code* code, bool jit, const RegexOptions& o) {
        md = pcre2_match_data_create_from_pattern(code, nullptr);
        ok = md != nullptr;
        // With no limits set, mc stays null, which PCRE2 takes as its default settings.
        if (!ok || !has_limits(o)) return;
        mc = pcre2_match_context_create(nullptr);
        if (!mc) {
            ok = false;
            return;
        }
        if (o.match_limit) pcre2_set_match_limit(mc, o.match_limit);
        if (o.heap_limit_kib) pcre2_set_heap_limit(mc, o.heap_limit_kib);
        if (o.depth_limit) pcre2_set_depth_limit(mc, o.depth_limit);
        // Left at 0 without JIT, which also keeps grow_jit_stack from acting. A non-zero value
        // implies that mc exists, as the stack assignment there requires.
        if (jit) jit_stack_max = o.jit_stack_max;
    }
    // True when the attempt that failed with `rc` may be run again on a larger stack.
    bool grow_jit_stack(int rc) {
        // A stack already in place means the one growth has been used, so a retry cannot repeat
        // without end.
        if (rc != PCRE2_ERROR_JIT_STACKLIMIT || js || jit_stack_max == 0) return false;
        js = pcre2_jit_stack_create(32 * 1024, jit_stack_max, nullptr);
        if (!js) return false;
        pcre2_jit_stack_assign(mc, nullptr, js);
        return true;
    }
    ~MatchScope() {
        if (js) pcre2_jit_stack_free(js);
        if (mc) pcre2_match_context_free(mc);
        if (md) pcre2_match_data_free(md);
    }
    // A copy would free the same PCRE2 handles twice.
    MatchScope(const MatchScope&) = delete;
    MatchScope& operator=(const MatchScope&) = delete;
};

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options) : options_(options) {
    int err = 0;
    PCRE2_SIZE off = 0;
    // With PCRE2_MATCH_INVALID_UTF, malformed bytes in the text do not make the match fail with an
    // error; they simply match nothing.
    std::uint32_t flags = options.utf ? PCRE2_UTF | PCRE2_MATCH_INVALID_UTF : 0;
    // A literal takes neither option: it has no classes and no "$" (with UTF
    // set, caseless matching folds beyond ASCII all the same).
    if (options.literal) {
        flags |= PCRE2_LITERAL;
    } else {
        // UCP makes classes such as \w and \d follow Unicode properties instead of ASCII.
        if (options.utf) flags |= PCRE2_UCP;
        // Otherwise "$" would also match just before a final newline.
        if (options.dollar_end_only) flags |= PCRE2_DOLLAR_ENDONLY;
    }
    if (options.caseless) flags |= PCRE2_CASELESS;
    auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &off,
                               nullptr);
    if (!code) throw std::logic_error("pattern does not compile: " + std::string(pattern));
    code_ = code;
    // A JIT failure is not an error: jit_ stays false and each() uses the interpreter.
    jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    std::uint32_t n = 0;
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &n);
    captures_ = n;
}

// Turns the constructor's exception for a bad pattern into a null pointer; exceptions of other
// types, such as bad_alloc, still pass through.
std::unique_ptr<Regex> Regex::compile(std::string_view pattern, RegexOptions options) {
    try {
        return std::make_unique<Regex>(pattern, options);
    } catch (const std::logic_error&) {
        return nullptr;
    }
}

Regex::~Regex() { pcre2_code_free(code_of(code_)); }

// Calls fn for successive matches until it returns false (Stopped), the text is used up (Done) or
// PCRE2 fails (Error). An error can come after fn has already seen earlier matches. before_each
// runs ahead of each step of the loop, including steps that find nothing, but not again for a
// retry on a larger stack. For example, "a*" over "baa" yields an empty match at 0, "aa" at 1 and
// an empty match at 3.
Regex::Outcome Regex::each(std::string_view text, const std::function<bool(const Match&)>& fn,
                           const std::function<void()>& before_each) const {
    auto* code = code_of(code_);
    MatchScope scope(code, jit_, options_);
    if (!scope.ok) return Outcome::Error;
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t groups = pcre2_get_ovector_count(scope.md);
    PCRE2_SIZE start = 0;
    std::uint32_t options = 0;
    // The end of the text is a valid start, since an empty match can lie there.
    while (start <= text.size()) {
        if (before_each) before_each();
        auto attempt = [&] {
            // pcre2_jit_match is the fast path that skips the usual argument checks and needs
            // JIT-compiled code, hence the test of jit_.
            return jit_ ? pcre2_jit_match(code, subject, text.size(), start, options, scope.md, scope.mc)
                        : pcre2_match(code, subject, text.size(), start, options, scope.md, scope.mc);
        };
        int rc = attempt();
        if (scope.grow_jit_stack(rc)) rc = attempt();
        if (rc == PCRE2_ERROR_NOMATCH) {
            // An ordinary search covers the whole rest of the text, so its failure ends the walk.
            if (options == 0) return Outcome::Done;
            // No non-empty match at the place of an empty one: step one character on.
            options = 0;
            ++start;
            // Skips UTF-8 continuation bytes so that the next search starts on a character: from
            // the start of a two-byte character, start goes from 0 to 2.
            while (options_.utf && start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
                ++start;
            continue;
        }
        if (rc < 0) return Outcome::Error;
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(scope.md);
        // The offsets lie in the scope's match data, which the next attempt overwrites and the end
        // of the walk frees.
        Match m{reinterpret_cast<const std::size_t*>(ov), groups};
        if (!fn(m)) return Outcome::Stopped;
        start = ov[1];
        // After an empty match the next attempt starts at the same place, so it must refuse an
        // empty match there or the loop would never move on.
        options = ov[0] == ov[1] ? (PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED) : 0;
    }
    return Outcome::Done;
}

// An error during matching also gives false, the same as no match.
bool Regex::matches(std::string_view text) const {
    bool found = false;
    each(text, [&](const Match&) {
        found = true;
        return false;
    });
    return found;
}

// On success groups holds captures_ + 1 entries, the whole match first. Without a match the
// caller's vector keeps its old contents.
bool Regex::first(std::string_view text, std::vector<std::string>& groups) const {
    bool found = false;
    auto outcome = each(text, [&](const Match& m) {
        groups.clear();
        for (std::size_t g = 0; g <= captures_; ++g) groups.emplace_back(m.group(text, g));
        found = true;
        return false;
    });
    return found && outcome != Outcome::Error;
}

std::optional<std::string> Regex::first_group(std::string_view text, std::size_t group) const {
    std::optional<std::string> out;
    each(text, [&](const Match& m) {
        out = std::string(m.group(text, group));
        return false;
    });
    return out;
}

// Copies the text between matches and puts fn's result in place of each match. If the walk fails
// part way, the partial result is dropped and the original text returned, though fn has already
// run for the earlier matches.
std::string Regex::replace_with(std::string_view text, const std::function<std::string(const Match&)>& fn,
                                const std::function<void()>& before_each) const {
    std::string out;
    std::size_t last = 0;
    auto outcome = each(
        text,
        [&](const Match& m) {
            out.append(text.substr(last, m.start() - last));
            out += fn(m);
            last = m.end();
            return true;
        },
        before_each);
    if (outcome == Outcome::Error) return std::string(text);
    out.append(text.substr(last));
    return out;
}

// "$" in the replacement refers to groups; literal_replacement escapes text that should go in as
// it is. Any failure returns the text unchanged.
std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
    auto* code = code_of(code_);
    MatchScope scope(code, jit_, options_);
    // A first guess with room for some growth: 100 bytes of text get 189. If that is too small,
    // PCRE2_SUBSTITUTE_OVERFLOW_LENGTH reports the size needed, closing zero included, and the
    // second pass uses it.
    PCRE2_SIZE size = text.size() + text.size() / 4 + 64;
    std::string out(size, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, nullptr, scope.mc,
                                  reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                  reinterpret_cast<PCRE2_UCHAR*>(out.data()), &size);
        if (rc >= 0) {
            // On success size is the length without the closing zero.
            out.resize(size);
            return out;
        }
        if (scope.grow_jit_stack(rc)) {
            // The failed call may have overwritten size, so it is set back to the real buffer
            // length. Taking one off attempt keeps the stack retry from using up the pass reserved
            // for a larger buffer.
            size = out.size();
            --attempt;
            continue;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        out.assign(size, '\0');
    }
    return std::string(text);
}

std::optional<std::size_t> Regex::group_number(std::string_view name) const {
    // PCRE2 expects a zero-terminated name, which a string_view does not promise.
    std::string n(name);
    int rc = pcre2_substring_number_from_name(code_of(code_), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
    if (rc < 0) return std::nullopt;
    return static_cast<std::size_t>(rc);
}

// Doubles each "$" so that pcre2_substitute inserts it as a plain character: "$5" becomes "$$5".
std::string literal_replacement(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '$') out += '$';
        out += c;
    }
    return out;
}

}  // namespace pagelark
