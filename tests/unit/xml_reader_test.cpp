/*
 * Checks the XML reader: the tree it builds, namespace resolution, entity expansion and the
 * documents it must refuse. Most cases go through read, which parses a string and has dump flatten
 * the tree to one line, so a row can compare structure, text and tails at once. Generated
 * documents probe the limits on element nesting, entity nesting and expanded size.
 * XmlNamespaceScope is also driven directly, apart from a document.
 */
#include "core/xml_reader.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace pagelark::xml;

namespace {

// tag, attributes, then {text children} and the tail.
std::string dump(const XmlElement& e) {
    std::string s = e.tag;
    // Attributes keep the order the reader stored them in, so the expected strings fix that order
    // as well.
    for (const auto& [k, v] : e.attributes) s += " " + k + "=" + v;
    s += "{" + e.text;
    for (const auto& c : e.children) s += dump(c);
    // The tail goes after the closing brace, which separates it from the element's own text:
    // "<a>1<b/>2</a>" gives a{1b{}2}.
    s += "}" + e.tail;
    return s;
}

std::string read(const std::string& doc) {
    auto root = read_xml_document(doc);
    // A dumped tree contains a brace in any case, so it cannot be mistaken for the refusal text.
    return root ? dump(*root) : "<refused>";
}

// Depth counts the innermost element: 3 gives <e><e><e/></e></e>. The flag chooses how that last
// one is written, because an empty-element tag must count toward the limit just like a start tag.
std::string nested(int depth, bool innermost_empty) {
    std::string s;
    for (int i = 0; i < depth - 1; ++i) s += "<e>";
    s += innermost_empty ? "<e/>" : "<e></e>";
    for (int i = 0; i < depth - 1; ++i) s += "</e>";
    return s;
}

// e1 holds "x"; e<n> refers to e<n-1>; the root uses e<n>.
std::string entity_chain(int n) {
    std::string s = "<!DOCTYPE a [<!ENTITY e1 \"x\">";
    // For n = 3 this declares e2 as "&e1;" and e3 as "&e2;", so resolving the root's reference has
    // three entities open at once.
    for (int i = 2; i <= n; ++i) s += "<!ENTITY e" + std::to_string(i) + " \"&e" + std::to_string(i - 1) + ";\">";
    return s + "]><a>&e" + std::to_string(n) + ";</a>";
}

}  // namespace

TEST(XmlReader, TreeShape) {
    // Literal line ends become a single newline in text and CDATA, but a carriage return written
    // as &#13; is kept. Comments and processing instructions vanish without splitting the text
    // around them, and CDATA joins its neighbours. In attributes, literal line ends become spaces
    // while &#10; remains a newline.
    struct Case {
        const char* doc;
        const char* tree;
    } cases[] = {
        {"<?xml version=\"1.0\"?><a/>", "a{}"},
        {"\n  <a/>\n", "a{}"},
        {"<a>1<b/>2<c/>3</a>", "a{1b{}2c{}3}"},
        {"<a>x<!-- c -->y<?pi z?>w</a>", "a{xyw}"},
        {"<a><b/><![CDATA[<z>&amp;]]>t</a>", "a{b{}<z>&amp;t}"},
        {"<a>\r\n&#13;\r&#x9;</a>", "a{\n\r\n\t}"},
        {"<a>x\r</a>", "a{x\n}"},
        {"<a><![CDATA[x\r\ny\rz\r]]>\r\r\n</a>", "a{x\ny\nz\n\n\n}"},
        {"<a x=\"\xC3\xA9\r\">\xE4\xB8\xAD<![CDATA[\xF0\x9F\x98\x80]]></a>", "a x=\xC3\xA9 {\xE4\xB8\xAD\xF0\x9F\x98\x80}"},
        // A character XML does not allow refuses the document wherever it stands.
        {"<a>\x01</a>", "<refused>"},
        {"<a><![CDATA[\x01]]></a>", "<refused>"},
        {"<a x=\"\x01\"/>", "<refused>"},
        {"<!DOCTYPE a [<!ENTITY e \"\x01\">]><a>&e;</a>", "<refused>"},
        {"<a>\xEF\xBF\xBE</a>", "<refused>"},
        {"<a x=\"1\r\n2\" y='&#10;' z=\"&lt;&quot;\"/>", "a x=1  2 y=\n z=<\"{}"},
        {"<a>]x&gt;&apos;&#x1F600;</a>", "a{]x>'\xF0\x9F\x98\x80}"},
        {"<a/><!-- after --><?pi after?> ", "a{}"},
        {"<!-- before --><?pi?><!DOCTYPE a><a></a >", "a{}"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.doc), c.tree) << c.doc;
}

TEST(XmlReader, Namespaces) {
    // A prefix lasts as long as the element that declares it, so a sibling using it is refused.
    // Duplicate attributes are compared after resolution, which is why p:k and q:k clash when both
    // prefixes name one URI. End tags are compared as written: q:a cannot close p:a even though
    // both resolve to the same name.
    struct Case {
        const char* doc;
        const char* tree;
    } cases[] = {
        // A declaration after other attributes still applies to the element's own name.
        {"<p:a x=\"1\" xmlns:p=\"urn:p\"/>", "{urn:p}a x=1{}"},
        {"<r><p:a xmlns:p=\"urn:p\"/><p:b/></r>", "<refused>"},
        {"<a xmlns=\"urn:d\"><b xmlns=\"\"><c/></b><d/></a>", "{urn:d}a{b{c{}}{urn:d}d{}}"},
        {"<p:a xmlns:p=\"\"/>", "{}a{}"},
        // Unprefixed attributes never take the default namespace.
        {"<a xmlns=\"urn:d\" xmlns:p=\"urn:p\" p:x=\"1\" y=\"2\"/>", "{urn:d}a {urn:p}x=1 y=2{}"},
        {"<a xml:lang=\"en\"/>", "a {http://www.w3.org/XML/1998/namespace}lang=en{}"},
        {"<a xmlns:p=\"urn:x\" xmlns:q=\"urn:x\" p:k=\"1\" q:k=\"2\"/>", "<refused>"},
        {"<a k=\"1\" k=\"2\"/>", "<refused>"},
        {"<p:a xmlns:p=\"u\" xmlns:q=\"u\"></q:a>", "<refused>"},
        {"<a xmlns:=\"u\"/>", "<refused>"},
        {"<a xmlns:xmlns=\"u\"/>", "<refused>"},
        {"<xmlns:a/>", "<refused>"},
        {"<a:b:c xmlns:a=\"u\"/>", "<refused>"},
        {"<:a/>", "<refused>"},
        {"<a: xmlns:a=\"u\"/>", "<refused>"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.doc), c.tree) << c.doc;

    XmlNamespaceScope scope;
    // open_element must come before the bindings of its element, since close_element removes what
    // was bound since then.
    scope.open_element();
    scope.bind("p", "urn:outer");
    scope.open_element();
    scope.bind("p", "urn:inner");
    scope.bind("", "urn:d");
    EXPECT_EQ(resolve_xml_qname(scope, "p:x", false), "{urn:inner}x");
    EXPECT_EQ(resolve_xml_qname(scope, "x", true), "{urn:d}x");
    // The last argument decides whether an unprefixed name takes the default namespace: true for
    // elements, false for attributes.
    EXPECT_EQ(resolve_xml_qname(scope, "x", false), "x");
    scope.close_element();
    // Closing the inner element uncovers the outer binding of p and ends the default namespace.
    EXPECT_EQ(resolve_xml_qname(scope, "p:x", false), "{urn:outer}x");
    EXPECT_EQ(resolve_xml_qname(scope, "x", true), "x");
    // An undeclared prefix yields no name at all, so a caller can tell it from an unprefixed name.
    EXPECT_EQ(resolve_xml_qname(scope, "q:x", false), std::nullopt);
}

TEST(XmlReader, Entities) {
    // doc is a std::string because entity_chain returns temporaries; a const char* would dangle
    // once the table is built. The last two rows fix the nesting limit: 41 chained entities are
    // read, 42 are refused. Loops and undeclared names are refused as well, and character
    // references inside a declared value are resolved.
    struct Case {
        std::string doc;
        const char* tree;
    } cases[] = {
        // Markup in a replacement text stays characters.
        {"<!DOCTYPE a [<!ENTITY e \"<b>x</b>\">]><a>&e;</a>", "a{<b>x</b>}"},
        {"<!DOCTYPE a [<!ENTITY e 'one'><!ENTITY e \"two\">]><a v=\"&e;\">&e;</a>", "a v=two{two}"},
        {"<!DOCTYPE a [<!ENTITY e \"&#65;&amp;%p;\t\">]><a>&e;</a>", "a{A&\t}"},
        // External entities are declared empty and never read.
        {"<!DOCTYPE a [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><a>[&e;]</a>", "a{[]}"},
        {"<!DOCTYPE a PUBLIC \"-//x\" \"http://127.0.0.1/x.dtd\" [<!ENTITY e PUBLIC \"p\" \"u\">]><a>[&e;]</a>", "a{[]}"},
        {"<!DOCTYPE a [<!ENTITY % p \"x\"> %p; <!ELEMENT a ANY><!ATTLIST a b CDATA \">\"><!-- c --><?pi?>]><a/>",
         "a{}"},
        {"<!DOCTYPE a [<!ENTITY e \"&e;\">]><a>&e;</a>", "<refused>"},
        {"<!DOCTYPE a [<!ENTITY e \"&f;\"><!ENTITY f \"&e;\">]><a>&e;</a>", "<refused>"},
        {"<a>&nbsp;</a>", "<refused>"},
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><a>&f;</a>", "<refused>"},
        {"<!DOCTYPE a [<![INCLUDE[]]>]><a/>", "<refused>"},
        {"<!DOCTYPE a [<!ENTITY e \"x\">]><!DOCTYPE a><a/>", "<refused>"},
        {"<a>&#0;</a>", "<refused>"},
        {"<a>&#xD800;</a>", "<refused>"},
        {"<a>&#;</a>", "<refused>"},
        {"<a>&amp</a>", "<refused>"},
        {entity_chain(41), "a{x}"},
        {entity_chain(42), "<refused>"},
    };
    for (const auto& c : cases) EXPECT_EQ(read(c.doc), c.tree) << c.doc;
}

TEST(XmlReader, EntityBombFailsFast) {
    // Ten levels, each using the one below ten times: 10^10 characters.
    std::string doc = "<!DOCTYPE a [<!ENTITY e0 \"xxxxxxxxxx\">";
    // Each level is ten times the one below: e0 has 10 characters, e1 has 100, and e9 reaches
    // 10^10. The document itself stays tiny, so a check on input size would not stop it.
    for (int i = 1; i <= 9; ++i) {
        doc += "<!ENTITY e" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) doc += "&e" + std::to_string(i - 1) + ";";
        doc += "\">";
    }
    doc += "]><a>&e9;</a>";
    EXPECT_FALSE(read_xml_document(doc));
    // The same shape three levels deep (10^4 characters) is read.
    auto small = doc.substr(0, doc.find("<!ENTITY e4")) + "]><a>&e3;</a>";
    // The cut before the declaration of e4 keeps e0 to e3 intact; the added text closes the subset
    // and uses e3.
    auto root = read_xml_document(small);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->text, std::string(10000, 'x'));
}

TEST(XmlReader, Refusals) {
    // Position matters in several rows: an XML declaration must be the very first thing, though
    // blanks before the root are accepted elsewhere. A byte order mark is refused here because
    // decoding removes it beforehand. The last literal is split so that its question marks and
    // bracket do not form a trigraph.
    const char* docs[] = {
        "",
        "   ",
        "<?xml version=\"1.0\"?>",
        "\xEF\xBB\xBF<a/>",
        "text<a/>",
        "\n<?xml version=\"1.0\"?><a/>",
        "<a/>text",
        "<a/><b/>",
        "<a/><!DOCTYPE a>",
        "<a>",
        "<a></b>",
        "<a>x]]>y</a>",
        "<a><!-- x -- y --></a>",
        "<a><!-- x ---></a>",
        "<a><!DOCTYPE a></a>",
        "<![CDATA[x]]><a/>",
        "<a><![CDATA[x</a>",
        "<a x=1/>",
        "<a x=\"<\"/>",
        "<a x=\"1\"y=\"2\"/>",
        "<a \x01/>",
        "<a>\x01</a>",
        "<a>\xFF</a>",
        "<?pi\x01?><a/>",
        "<?" "?><a/>",
    };
    for (const char* d : docs) EXPECT_FALSE(read_xml_document(d)) << d;
}

TEST(XmlReader, NestingLimit) {
    // 400 levels pass and 401 fail, for both ways of writing the innermost element.
    EXPECT_TRUE(read_xml_document(nested(400, false)));
    EXPECT_TRUE(read_xml_document(nested(400, true)));
    EXPECT_FALSE(read_xml_document(nested(401, false)));
    EXPECT_FALSE(read_xml_document(nested(401, true)));
}
