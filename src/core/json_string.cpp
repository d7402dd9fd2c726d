#include "core/json_string.hpp"

#include <algorithm>

namespace pagelark {

const char* find_json_escape(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    // Text (note bodies, canvases) is long and rarely needs an escape: four
    // blocks per test while none is found.
    while (end - p >= 64 && !(json_escape_mask16(p) | json_escape_mask16(p + 16) | json_escape_mask16(p + 32) |
                              json_escape_mask16(p + 48)))
        p += 64;
    for (; end - p >= 16; p += 16) {
        if (const unsigned mask = json_escape_mask16(p)) return p + __builtin_ctz(mask);
    }
#endif
    for (; end - p >= 8; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        if (json_word_needs_escape(w)) break;
    }
    for (; p < end; ++p)
        if (json_needs_escape(static_cast<unsigned char>(*p))) return p;
    return end;
}

char* write_json_escape(unsigned char c, char* dst) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    dst[0] = '\\';
    switch (c) {
        case '"': dst[1] = '"'; return dst + 2;
        case '\\': dst[1] = '\\'; return dst + 2;
        case '\b': dst[1] = 'b'; return dst + 2;
        case '\t': dst[1] = 't'; return dst + 2;
        case '\n': dst[1] = 'n'; return dst + 2;
        case '\f': dst[1] = 'f'; return dst + 2;
        case '\r': dst[1] = 'r'; return dst + 2;
        default:
            std::memcpy(dst + 1, "u00", 3);
            dst[4] = kHex[c >> 4];
            dst[5] = kHex[c & 0xF];
            return dst + 6;
    }
}

void write_json_string(std::string_view s, std::string& out) {
    // Room for the text without escapes: the usual case costs one growth
    // test, and the appends below copy straight into it.
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    const char* run = s.data();
    const char* const end = run + s.size();
    for (const char* p = find_json_escape(run, end); p != end; p = find_json_escape(run, end)) {
        out.append(run, p);
        char esc[kJsonEscapeMaxLen];
        out.append(esc, write_json_escape(static_cast<unsigned char>(*p), esc));
        run = p + 1;
    }
    out.append(run, end);
    out.push_back('"');
}

StringJsonSink::StringJsonSink(std::string& out, std::size_t room)
    : out_(out), chunk_(std::clamp<std::size_t>(room, 64, 4096)) {
    extend(out_.size(), room);
}

StringJsonSink::~StringJsonSink() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }

void StringJsonSink::grow(std::size_t n) {
    // The request (a long text about to be copied) and a doubling margin
    // beside it: the members after a long text need no second growth, and
    // the margin does not double the text.
    chunk_ *= 2;
    extend(static_cast<std::size_t>(p_ - out_.data()), n + chunk_);
}

void StringJsonSink::extend(std::size_t at, std::size_t chunk) {
    const std::size_t want = at + chunk;
    // Doubled capacity whatever the room asked: sinks that each ask a little
    // past what is written still grow the string in amortised steps.
    if (want > out_.capacity()) out_.reserve(std::max(want, out_.capacity() * 2));
    const std::size_t size = out_.size();
    if (want > size) {
        out_.resize(want);
        zero_filled_ += want - size;
    }
    p_ = out_.data() + at;
    end_ = out_.data() + out_.size();
}

}  // namespace pagelark
