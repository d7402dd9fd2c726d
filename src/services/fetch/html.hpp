#pragma once
// Fetched pages as text, and the facts of a link card pulled out of them.
// Regular expressions, never a DOM, so that cards match the Python back
// end's for the same page; the patterns are compiled once and shared.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "services/fetch/preview.hpp"
#include "services/fetch/url.hpp"

namespace pagelark::services::fetch {

// The body as text: the charset of the Content-Type, else the one declared
// in the first 2048 bytes, else UTF-8; an unknown or unusable charset reads
// as UTF-8 and undecodable bytes become U+FFFD. Never fails.
std::string decode_html_bytes(std::string_view content_type, std::string_view body);

enum class ByteOrder { Little, Big, ByMark };
std::string decode_utf32(std::string_view bytes, ByteOrder order);

// html.unescape of the Python back end.
std::string html_unescape(std::string_view text);

// References decoded, runs of white space made one blank, trimmed, cut to
// max_chars characters; none when that leaves nothing.
std::optional<std::string> clean_html_text(std::optional<std::string_view> text, std::size_t max_chars);

// The name="value" attributes of one tag, names lower-cased, values
// unescaped and trimmed; a repeated name keeps its first place and its last
// value.
std::vector<std::pair<std::string, std::string>> parse_tag_attributes(std::string_view tag);

// The content of the first meta tag (property, else name) matching the
// first key that has one.
std::optional<std::string> find_meta_content(std::string_view page, const std::vector<std::string_view>& keys);

// The card of a page read from `page_url`; fails only with the split error
// of an icon, image or page address.
UrlResult<LinkPreview> extract_page_meta(std::string_view page, std::string_view page_url);

}  // namespace pagelark::services::fetch
