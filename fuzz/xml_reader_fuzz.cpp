// Outside XML (service feeds, e-book and note-export files): the reader
// must give a tree or a refusal for any text, within its caps.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "core/utf8.hpp"
#include "core/xml_reader.hpp"
#include "core/xml_text.hpp"
#include "services/imports/xhtml_markdown.hpp"
#include "services/literature/sources.hpp"

namespace {

std::size_t depth_of(const pagelark::xml::XmlElement& e) {
    std::size_t d = 0;
    for (const auto& c : e.children) d = std::max(d, depth_of(c));
    return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto root = pagelark::xml::read_xml_document(input)) {
        if (depth_of(*root) > pagelark::xml::kMaxOpenElements) std::abort();
        if (!pagelark::utf8::is_valid(root->text)) std::abort();
    }
    (void)pagelark::services::literature::parse_arxiv_atom("2101.00001", 200, input);
    // The same bytes as an imported file: decoded by their declaration, then
    // converted like an e-book chapter.
    if (auto root = pagelark::xml::parse_xml_bytes(input)) {
        auto md = pagelark::services::imports::xhtml_to_markdown(root->text, root->children);
        if (!pagelark::utf8::is_valid(md)) std::abort();
    }
    return 0;
}
