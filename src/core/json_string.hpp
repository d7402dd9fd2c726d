#pragma once
// The JSON string writer every JSON text of the server goes through: '"',
// '\' and the controls below U+0020 are escaped (\" \\ \b \f \n \r \t, and
// \u00xx in lower-case hex for the others); every other byte, UTF-8
// included, is copied as it is.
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

// The first byte in [p, end) that a JSON string must escape, or end.
const char* find_json_escape(const char* p, const char* end) noexcept;

// The escape of c, a byte that find_json_escape stops at, written at dst;
// returns the end of what it wrote.
char* write_json_escape(unsigned char c, char* dst) noexcept;

// Appends s as a quoted JSON string.
void write_json_string(std::string_view s, std::string& out);

// The same through a writer that hands out raw room: `out.ensure(n)` makes
// n bytes free at `out.cursor()`, `out.advance_to(p)` takes them up to p.
// Copies and scans in one pass, 16 bytes at a time, so that it may write up
// to 16 bytes past what it keeps.
template <class Out>
void write_json_string_to(std::string_view s, Out& out) {
    const char* src = s.data();
    const char* const end = src + s.size();
    out.ensure(s.size() + 18);
    char* dst = out.cursor();
    *dst++ = '"';
    for (;;) {
#if defined(__SSE2__)
        while (end - src >= 16) {
            std::memcpy(dst, src, 16);
            if (const unsigned mask = json_escape_mask16(src)) {
                const int k = __builtin_ctz(mask);
                dst += k;
                src += k;
                goto escape;
            }
            dst += 16;
            src += 16;
        }
#endif
        while (src != end && !json_needs_escape(static_cast<unsigned char>(*src))) *dst++ = *src++;
        if (src == end) break;
#if defined(__SSE2__)
    escape:
#endif
        // Room for this escape, the rest unescaped, the quote and the slack.
        out.advance_to(dst);
        out.ensure(static_cast<std::size_t>(end - src) + kJsonEscapeMaxLen + 17);
        dst = write_json_escape(static_cast<unsigned char>(*src++), out.cursor());
    }
    *dst++ = '"';
    out.advance_to(dst);
}

}  // namespace pagelark
