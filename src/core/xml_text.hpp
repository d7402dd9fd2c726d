#pragma once
// Bytes of an XML file to the text the reader takes: byte-order mark, then
// the encoding its declaration names (WHATWG labels), then the pattern of a
// leading "<". Decoding is strict: bytes that do not decode make the file
// unreadable, never replacement characters.
#include <optional>
#include <string>
#include <string_view>

#include "core/xml_reader.hpp"

namespace pagelark::xml {

std::optional<std::string> decode_xml_bytes(std::string_view bytes);
// An odd length or an unpaired surrogate fails; one leading U+FEFF goes.
std::optional<std::string> decode_utf16_text(std::string_view bytes, bool little_endian);
std::optional<std::string> decode_utf8_strict(std::string_view bytes);
// Bytes of a WHATWG encoding label (case and surrounding ASCII white space
// ignored) decoded strictly; none for an unknown label or malformed bytes.
// UTF-16 labels take their byte order from the bytes ("<" 0x00: little).
std::optional<std::string> decode_with_label(std::string_view label, std::string_view bytes);

// Drops the bytes 0x00..0x08, 0x0B, 0x0C and 0x0E..0x1F.
std::string strip_control_bytes(std::string_view bytes);

// decode_xml_bytes, then read_xml_document.
std::optional<XmlElement> parse_xml_bytes(std::string_view bytes);
std::optional<XmlElement> parse_xml_bytes(std::string_view bytes, XmlEntityBudget& budget);

}  // namespace pagelark::xml
