#pragma once
// Turning received bytes of unknown encoding into text.
#include <string>
#include <string_view>

namespace pagelark {

// The bytes unchanged when they are valid UTF-8; otherwise each byte read as
// the Latin-1 character of the same value (U+0000..U+00FF). Never fails.
std::string decode_utf8_or_latin1(std::string_view bytes);

}  // namespace pagelark
