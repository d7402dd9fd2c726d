/*
 * Parses an SVG with libxml2 and removes from the tree elements outside fixed lists, attributes
 * whose names start with "on", and links or CSS that lead outside the picture. clean_svg checks
 * the document, then Cleaner walks it and hands style text to clean_css. Each edit sets
 * Cleaner::changed, which decides the answer: the caller's own text when it stayed false, a dump
 * of the edited tree otherwise.
 */
#include "services/sharing/svg_clean.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/regex.hpp"
#include "core/utf8.hpp"

namespace pagelark::services::sharing {
namespace {

// Names are compared exactly, case included. script and animation elements such as animate and set
// are not listed, so walk drops them with all they contain.
constexpr std::array kSvgElements = {
    "svg", "g", "defs", "symbol", "use", "path", "rect", "circle", "ellipse", "line", "polyline", "polygon",
    "text", "tspan", "textPath", "title", "desc", "marker", "clipPath", "mask", "pattern", "linearGradient",
    "radialGradient", "stop", "image", "style", "foreignObject", "switch", "a", "filter", "feBlend",
    "feColorMatrix", "feComponentTransfer", "feComposite", "feConvolveMatrix", "feDiffuseLighting",
    "feDisplacementMap", "feDistantLight", "feDropShadow", "feFlood", "feFuncA", "feFuncB", "feFuncG",
    "feFuncR", "feGaussianBlur", "feImage", "feMerge", "feMergeNode", "feMorphology", "feOffset",
    "fePointLight", "feSpecularLighting", "feSpotLight", "feTile", "feTurbulence", "metadata"};

// Text markup only: what diagram labels put inside foreignObject.
constexpr std::array kXhtmlTextElements = {
    "div", "span", "p", "br", "b", "i", "strong", "em", "u", "s", "sub", "sup", "small", "code", "pre",
    "ul", "ol", "li", "table", "thead", "tbody", "tr", "td", "th", "label", "font", "h1", "h2", "h3",
    "h4", "h5", "h6", "hr"};

template <std::size_t N>
bool listed(const std::array<const char*, N>& list, const xmlChar* name) {
    auto n = reinterpret_cast<const char*>(name);
    return std::any_of(list.begin(), list.end(), [&](const char* e) { return std::string_view(e) == n; });
}

const Regex& css_comment_re() {
    static const Regex r(R"((?s)/\*.*?(?:\*/|$))");
    return r;
}
// The lookahead spares url(#a) and url('#a'). The closing bracket is optional, so an unclosed url(
// is matched up to the end of the text.
const Regex& css_foreign_url_re() {
    static const Regex r(R"((?i)url\s*\(\s*(?!['"]?\s*#)[^)]*\)?)");
    return r;
}
const Regex& css_import_re() {
    static const Regex r(R"((?i)@import[^;]*;?)");
    return r;
}
// The type must be followed by ";" or ",". image/svg+xml is not among the types, so a link to an
// embedded SVG is removed.
const Regex& safe_data_image_re() {
    static const Regex r(R"(^(?i:data:image/(?:png|jpeg|gif|webp))[;,])");
    return r;
}

// Relative paths and web addresses both fail, as does an empty value, so an "a" element keeps its
// text but loses such an href.
bool safe_link(std::string_view value) {
    auto v = utf8::trim(value);
    if (v.starts_with("#")) return true;
    return safe_data_image_re().matches(v);
}

bool is_link_attribute(const xmlAttr* a) {
    std::string_view n = reinterpret_cast<const char*>(a->name);
    return n == "href" || n == "src";
}

// xmlNodeGetContent returns a new string that must be released with xmlFree, hence the copy into
// out first.
std::string node_text(xmlNode* n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string out = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return out;
}

struct Cleaner {
    // Must be set by each edit of the tree: while it is false, clean_svg returns the text it was
    // given and the edits are lost.
    bool changed = false;
    bool failed = false;

    void drop(xmlNode* n) {
        xmlUnlinkNode(n);
        xmlFreeNode(n);
        changed = true;
    }

    void clean_attributes(xmlNode* el) {
        xmlAttr* a = el->properties;
        while (a) {
            // Read before a can be removed, since xmlRemoveProp frees it.
            xmlAttr* next = a->next;
            std::string_view name = reinterpret_cast<const char*>(a->name);
            std::string value = a->children ? node_text(reinterpret_cast<xmlNode*>(a)) : std::string();
            bool remove = false;
            if (name.size() >= 2 && (name[0] == 'o' || name[0] == 'O') && (name[1] == 'n' || name[1] == 'N')) {
                remove = true;
            } else if (is_link_attribute(a)) {
                remove = !safe_link(value);
            } else if (name == "style") {
                auto css = clean_css(value);
                if (!css) {
                    remove = true;
                } else if (*css != value) {
                    // Passing the attribute's own name and namespace replaces its value instead of
                    // adding a second attribute.
                    xmlSetNsProp(el, a->ns, a->name, reinterpret_cast<const xmlChar*>(css->c_str()));
                    changed = true;
                }
            } else if (utf8::to_lower_ascii(value).find("url(") != std::string::npos) {
                // fill="url(#g)" and the like may point inside the picture only.
                auto css = clean_css(value);
                // Unlike style, such an attribute is removed whole, not rewritten:
                // fill="url(a.png)" cleans to "none", which differs from its value.
                remove = !css || *css != value;
            }
            if (remove) {
                xmlRemoveProp(a);
                changed = true;
            }
            a = next;
        }
    }

    // When clean_css gives none, the element stays in the tree but is left empty.
    void clean_style_element(xmlNode* el) {
        std::string css = node_text(el);
        auto cleaned = clean_css(css);
        if (cleaned && *cleaned == css) return;
        // Replace the children by the cleaned text.
        xmlNode* c = el->children;
        while (c) {
            xmlNode* next = c->next;
            xmlUnlinkNode(c);
            xmlFreeNode(c);
            c = next;
        }
        // xmlNodeAddContent takes raw text, so a "<" or "&" in the CSS is not read as markup.
        if (cleaned) xmlNodeAddContent(el, reinterpret_cast<const xmlChar*>(cleaned->c_str()));
        changed = true;
    }

    // in_foreign: below a foreignObject, where only text markup stays.
    void walk(xmlNode* parent, bool in_foreign) {
        xmlNode* n = parent->children;
        while (n) {
            xmlNode* next = n->next;
            switch (n->type) {
                case XML_ELEMENT_NODE: {
                    bool ok = in_foreign ? listed(kXhtmlTextElements, n->name) : listed(kSvgElements, n->name);
                    if (!ok) {
                        drop(n);
                        break;
                    }
                    clean_attributes(n);
                    if (!in_foreign && xmlStrEqual(n->name, BAD_CAST "style")) {
                        clean_style_element(n);
                        break;
                    }
                    // Once true, the flag stays true for all levels below, so an svg inside a
                    // foreignObject is dropped: the text list does not name it. The recursion is
                    // as deep as the nesting, which the parser limits outside huge-document mode.
                    walk(n, in_foreign || xmlStrEqual(n->name, BAD_CAST "foreignObject"));
                    break;
                }
                case XML_TEXT_NODE:
                case XML_CDATA_SECTION_NODE:
                case XML_COMMENT_NODE:
                    break;
                default:  // processing instructions, entity references, ...
                    drop(n);
                    break;
            }
            n = next;
        }
    }
};

}  // namespace

std::optional<std::string> clean_css(std::string_view css) {
    // A comment becomes a blank, not nothing, so the text on its two sides does not join into a
    // new word.
    std::string t = css_comment_re().replace_all(css, " ");
    std::string lower = utf8::to_lower_ascii(t);
    // Escapes can spell url( or @import past any text check; image-set()
    // loads plain strings.
    if (t.find('\\') != std::string::npos || lower.find("image-set") != std::string::npos) return std::nullopt;
    std::string cleaned = css_foreign_url_re().replace_all(css_import_re().replace_all(t, ""), "none");
    // Compared with the comment-free text: when comments are the only difference, the caller gets
    // css back as it was and sees no edit. "fill:url(a.png)" comes out as "fill:none".
    if (cleaned == t) return std::string(css);
    return cleaned;
}

std::optional<std::string> clean_svg(std::string_view svg) {
    static const bool initialised = [] {
        xmlInitParser();
        return true;
    }();
    (void)initialised;
    if (svg.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    // No XML_PARSE_NOENT (entities stay references), no DTD loading, no
    // network, no huge-document mode.
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(svg.data(), static_cast<int>(svg.size()), nullptr, "UTF-8",
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA),
        &xmlFreeDoc);
    if (!doc) return std::nullopt;
    xmlNode* root = xmlDocGetRootElement(doc.get());
    // A document with a DTD is refused as a whole, not cleaned.
    if (!root || !xmlStrEqual(root->name, BAD_CAST "svg") || doc->intSubset || doc->extSubset) return std::nullopt;
    Cleaner c;
    // Siblings of the root (comments, processing instructions) are not kept.
    for (xmlNode* n = doc->children; n;) {
        xmlNode* next = n->next;
        if (n != root && n->type != XML_DTD_NODE) c.drop(n);
        n = next;
    }
    // walk begins with the children of the node it is given, so the root's own attributes are
    // cleaned here.
    c.clean_attributes(root);
    c.walk(root, false);
    if (!c.changed) return std::string(svg);
    std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)> buf(xmlBufferCreate(), &xmlBufferFree);
    // Level 0 and format 0 add no indentation, which could alter the blanks in text labels. The
    // dump starts at the root, so an XML declaration is not written.
    if (!buf || xmlNodeDump(buf.get(), doc.get(), root, 0, 0) < 0) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buf.get())),
                       static_cast<std::size_t>(xmlBufferLength(buf.get())));
}

}  // namespace pagelark::services::sharing
