/*
 * Turns bytes into UTF-8 text, judging the input whole: one bad sequence makes every byte Latin-1.
 */
#include "core/text_decode.hpp"

#include "core/utf8.hpp"

namespace pagelark {

std::string decode_utf8_or_latin1(std::string_view bytes) {
    if (utf8::is_valid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) utf8::append(out, static_cast<char32_t>(b));
    return out;
}

}  // namespace pagelark
