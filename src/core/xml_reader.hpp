#pragma once
// The one small XML reader of the server: strict, non-validating XML 1.0
// with namespaces, into an element tree that keeps character data as an
// element's text and, after each child, that child's tail. Feeds of outside
// services and imported documents (e-books, note exports) are read with it.
//
// It never reads anything outside the document: external entities are
// declared with empty text, parameter entities are passed over. General
// entities of the internal subset expand at each use as plain characters
// (never as markup), at most 41 levels deep, and the characters they produce
// in one document are capped, so a small document cannot expand into a huge
// one. Every malformation gives the same outcome: no tree.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pagelark::xml {

inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";
// Start tags met while this many elements are open fail the document.
inline constexpr std::size_t kMaxOpenElements = 400;
// Declared entities expand at depth 0 (in content) .. 40 (nested).
inline constexpr int kMaxEntityDepth = 41;
// Characters that declared entities may produce in one document.
inline constexpr std::size_t kMaxEntityChars = 10'000'000;

// Characters that declared entities may still produce in all the documents
// of one input (an e-book's chapters): each document reads takes its share,
// and `spent` is set when a document failed because the rest was too small.
struct XmlEntityBudget {
    std::size_t chars_left = kMaxEntityChars;
    bool spent = false;
};

struct XmlElement {
    std::string tag;    // "{namespace}local", or the plain name outside any namespace
    std::string qname;  // as written in the start tag
    std::vector<std::pair<std::string, std::string>> attributes;  // resolved name, value; no declarations
    std::string text;   // character data before the first child
    std::string tail;   // character data after this element's end tag
    std::vector<XmlElement> children;

    // The part of the tag after its namespace.
    std::string_view local_name() const;
    // The first child with exactly this tag, if any.
    const XmlElement* first_child(std::string_view child_tag) const;
    // The value of the attribute with exactly this resolved name, if any.
    const std::string* attribute(std::string_view name) const;
};

// Namespace bindings in force at the current element: one stack of values
// per prefix and one list of the prefixes each open element declared, so
// entering and leaving an element costs only its own declarations.
class XmlNamespaceScope {
public:
    // The prefixes xml and xmlns bound to their fixed namespaces.
    XmlNamespaceScope();

    void open_element();
    // The empty prefix is the default namespace; none unbinds it.
    void bind(std::string_view prefix, std::optional<std::string> ns);
    void close_element();

    // The namespace the prefix stands for here, if bound.
    std::optional<std::string_view> lookup(std::string_view prefix) const;

private:
    std::unordered_map<std::string, std::vector<std::optional<std::string>>> bindings_;
    std::vector<std::vector<std::string>> frames_;
};

// "{namespace}local" for "prefix:local" with a bound prefix; an unprefixed
// name takes the default namespace when use_default is set and one is bound,
// else stays as it is. None for a name that starts or ends with a colon,
// holds two colons, has the prefix xmlns or an unbound prefix.
std::optional<std::string> resolve_xml_qname(const XmlNamespaceScope& scope, std::string_view qname,
                                             bool use_default);

// The root element of a document given as UTF-8 text (an encoding
// declaration is not looked at), or none when it is not well-formed.
std::optional<XmlElement> read_xml_document(std::string_view text);
// The same, with the document's expansions also taken from `budget`.
std::optional<XmlElement> read_xml_document(std::string_view text, XmlEntityBudget& budget);

}  // namespace pagelark::xml
