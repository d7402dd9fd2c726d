#pragma once
// XHTML and ENML bodies, read by the XML reader, to Markdown.
#include <cstddef>
#include <string>
#include <vector>

#include "core/xml_reader.hpp"

namespace pagelark::services::imports {

// One body's Markdown stops growing here; nested tables and deep inline
// markup cannot multiply the work past a fixed factor of the input either.
inline constexpr std::size_t kMarkdownCharLimit = 1'000'000;

// The Markdown of the elements; text between and after block-level
// elements is kept as paragraphs, quote lines or list lines.
std::string xhtml_to_markdown(const std::vector<xml::XmlElement>& elements);
// The same, with the leading text of their parent first (as a paragraph).
std::string xhtml_to_markdown(const std::string& leading_text, const std::vector<xml::XmlElement>& elements);

// All character data inside the element, in document order (not its tail).
std::string collect_element_text(const xml::XmlElement& element);

}  // namespace pagelark::services::imports
