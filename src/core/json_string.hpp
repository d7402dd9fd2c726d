#pragma once
// The JSON string writer every JSON text of the server goes through: '"',
// '\' and the controls below U+0020 are escaped (\" \\ \b \f \n \r \t, and
// \u00xx in lower-case hex for the others); every other byte, UTF-8
// included, is copied as it is.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pagelark {

// The most bytes one escaped byte takes ("\u001f").
inline constexpr std::size_t kJsonEscapeMaxLen = 6;

inline constexpr bool json_needs_escape(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

#if defined(__SSE2__)
// Bit i set when byte i of the 16 at p needs an escape.
inline unsigned json_escape_mask16(const char* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quote, slash), control)));
}
#endif

inline constexpr std::uint64_t kJsonOnes64 = 0x0101010101010101ULL;

// Whether any of the bytes of w is a control, '"' or '\'. Exact as a yes or
// no (which byte it is takes a byte loop).
template <class Word>
inline bool json_word_needs_escape(Word w) noexcept {
    constexpr Word ones = static_cast<Word>(kJsonOnes64);
    constexpr Word highs = static_cast<Word>(ones * 0x80);
    const Word quote = w ^ static_cast<Word>(ones * '"');
    const Word slash = w ^ static_cast<Word>(ones * '\\');
    const Word control = static_cast<Word>((w - ones * 0x20) & ~w);
    return (static_cast<Word>((quote - ones) & ~quote) | static_cast<Word>((slash - ones) & ~slash) | control) &
           highs;
}

// The first byte in [p, end) that a JSON string must escape, or end.
const char* find_json_escape(const char* p, const char* end) noexcept;

// The escape of c, a byte that find_json_escape stops at, written at dst;
// returns the end of what it wrote.
char* write_json_escape(unsigned char c, char* dst) noexcept;

// Appends s as a quoted JSON string.
void write_json_string(std::string_view s, std::string& out);

namespace detail {

// A run of one to two words' length, copied whole as two overlapping words
// when neither holds a byte that needs an escape.
template <class Word>
[[gnu::always_inline]] inline bool copy_clean_word_pair(const char*& src, const char* end, char*& dst) noexcept {
    const std::size_t left = static_cast<std::size_t>(end - src);
    Word a, b;
    std::memcpy(&a, src, sizeof(Word));
    std::memcpy(&b, end - sizeof(Word), sizeof(Word));
    if (json_word_needs_escape(a) || json_word_needs_escape(b)) return false;
    std::memcpy(dst, &a, sizeof(Word));
    std::memcpy(dst + left - sizeof(Word), &b, sizeof(Word));
    dst += left;
    src = end;
    return true;
}

// Copies the bytes from src up to the first one that needs an escape (or
// end) to dst and moves both past them. dst has room for end - src + 16
// bytes: whole blocks of 16 are copied and the tail is taken by loads that
// overlap what is already copied, so that short texts (keys, names) need no
// byte loop either. Nothing is read outside [src, end).
[[gnu::always_inline]] inline void copy_json_run(const char*& src, const char* end, char*& dst) noexcept {
    const std::size_t left = static_cast<std::size_t>(end - src);
#if defined(__SSE2__)
    if (left >= 16) {
        do {
            std::memcpy(dst, src, 16);
            if (const unsigned mask = json_escape_mask16(src)) {
                const int k = __builtin_ctz(mask);
                src += k;
                dst += k;
                return;
            }
            src += 16;
            dst += 16;
        } while (end - src >= 16);
        if (src == end) return;
        // The last 16 bytes: the ones before src are known to need none.
        const std::size_t back = 16 - static_cast<std::size_t>(end - src);
        std::memcpy(dst - back, end - 16, 16);
        if (const unsigned mask = json_escape_mask16(end - 16)) {
            const std::size_t k = static_cast<std::size_t>(__builtin_ctz(mask)) - back;
            src += k;
            dst += k;
            return;
        }
        dst += end - src;
        src = end;
        return;
    }
#else
    if (left > 16) {
        const char* const stop = find_json_escape(src, end);
        std::memcpy(dst, src, static_cast<std::size_t>(stop - src));
        dst += stop - src;
        src = stop;
        return;
    }
#endif
    if (left >= 8 ? copy_clean_word_pair<std::uint64_t>(src, end, dst)
                  : left >= 4 && copy_clean_word_pair<std::uint32_t>(src, end, dst))
        return;
    while (src != end && !json_needs_escape(static_cast<unsigned char>(*src))) *dst++ = *src++;
}

// The rest of a string from the first byte that needs an escape on; dst is
// where the copied run ends.
template <class Out>
[[gnu::noinline]] void write_json_string_rest(const char* src, const char* end, char* dst, Out& out) {
    for (;;) {
        // Room for this escape, the rest unescaped, the quote and the slack.
        out.advance_to(dst);
        out.ensure(static_cast<std::size_t>(end - src) + kJsonEscapeMaxLen + 17);
        dst = write_json_escape(static_cast<unsigned char>(*src++), out.cursor());
        copy_json_run(src, end, dst);
        if (src == end) break;
    }
    *dst++ = '"';
    out.advance_to(dst);
}

}  // namespace detail

// The same through a writer that hands out raw room: `out.ensure(n)` makes
// n bytes free at `out.cursor()`, `out.advance_to(p)` takes them up to p.
// It may write up to 16 bytes past what it keeps. `before` and `after` are
// written around the quotes (a separator, a key's colon) in the same step.
template <class Out>
[[gnu::always_inline]] inline void write_json_string_to(std::string_view s, Out& out, std::string_view before = {},
                                                        std::string_view after = {}) {
    const char* src = s.data();
    const char* const end = src + s.size();
    out.ensure(s.size() + before.size() + after.size() + 18);
    char* dst = out.cursor();
    if (!before.empty()) std::memcpy(dst, before.data(), before.size());
    dst += before.size();
    *dst++ = '"';
    detail::copy_json_run(src, end, dst);
    if (src != end) [[unlikely]] {
        detail::write_json_string_rest(src, end, dst, out);
        if (!after.empty()) {
            out.ensure(after.size());
            std::memcpy(out.cursor(), after.data(), after.size());
            out.advance_to(out.cursor() + after.size());
        }
        return;
    }
    *dst++ = '"';
    if (!after.empty()) std::memcpy(dst, after.data(), after.size());
    out.advance_to(dst + after.size());
}

// Raw room for JSON text that the writers above fill: ensure(n) makes n
// bytes free at cursor(), advance_to(p) keeps them up to p. Where the text
// lives and how the room grows is the derived sink's own (a string, the
// blocks of an answer); ensure() only calls it when the room runs out.
class JsonSink {
public:
    JsonSink(const JsonSink&) = delete;
    JsonSink& operator=(const JsonSink&) = delete;

    [[gnu::always_inline]] void ensure(std::size_t n) {
        if (static_cast<std::size_t>(end_ - p_) < n) [[unlikely]]
            grow(n);
    }
    char* cursor() noexcept { return p_; }
    void advance_to(char* p) noexcept { p_ = p; }
    // Callers ensure() room first.
    void put(char c) noexcept { *p_++ = c; }

    void raw(std::string_view s) {
        ensure(s.size());
        if (!s.empty()) std::memcpy(p_, s.data(), s.size());
        p_ += s.size();
    }
    // A literal: its length is known here, so the copy is a few moves.
    template <std::size_t N>
    void literal(const char (&s)[N]) {
        ensure(N - 1);
        std::memcpy(p_, s, N - 1);
        p_ += N - 1;
    }
    void integer(std::int64_t v) {
        ensure(24);
        p_ = std::to_chars(p_, p_ + 24, v).ptr;
    }
    [[gnu::always_inline]] void string(std::string_view s) { write_json_string_to(s, *this); }
    // A member's key with the separator before it and the colon after it.
    void key(std::string_view k, bool first, bool compact) {
        write_json_string_to(k, *this, first ? std::string_view() : compact ? std::string_view(",") : ", ",
                             compact ? std::string_view(":") : ": ");
    }

protected:
    JsonSink() = default;
    ~JsonSink() = default;
    // Makes at least n bytes free at p_, moving p_ and end_ with the room.
    virtual void grow(std::size_t n) = 0;
    char* p_ = nullptr;
    char* end_ = nullptr;
};

// A sink over the end of a string; the string is cut to the text written
// when the sink goes. Many sinks may write one after another into one string
// (a record at a time into a whole answer): the room a sink adds is what was
// asked plus its own margin past its cursor, doubling within its life, and
// never a multiple of what the string already holds, so that nothing
// written is zero-filled again; the string's capacity grows geometrically.
class StringJsonSink final : public JsonSink {
public:
    explicit StringJsonSink(std::string& out, std::size_t room = 256);
    ~StringJsonSink();

    // The bytes this sink had the string zero-fill (room it made), for tests.
    std::size_t zero_filled() const noexcept { return zero_filled_; }

private:
    void grow(std::size_t n) override;
    // Makes the string end `chunk` bytes past `at`.
    void extend(std::size_t at, std::size_t chunk);
    std::string& out_;
    std::size_t chunk_;
    std::size_t zero_filled_ = 0;
};

}  // namespace pagelark
