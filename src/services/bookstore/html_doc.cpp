/*
 * Turns a page into a flat array of nodes and runs selectors over it. parse_html feeds the text to
 * myhtml, copies the tree into an HtmlDocument numbered in pre-order, and links parents, siblings
 * and subtree ends by id. A step string becomes a kind, an argument and an optional index in
 * parse_legacy_selector, and apply_selector_step finds the matching descendants of its input
 * nodes. CSS steps go through a small parser and a right-to-left matcher that remembers its
 * answers per node. The last functions read text or markup back out of the nodes, and long loops
 * report their work to the caller's RuleBudget.
 */
#include "services/bookstore/html_doc.hpp"

#include <myhtml/api.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/utf8.hpp"

namespace pagelark::services::bookstore {

// ---- the document ---------------------------------------------------------------------

std::optional<std::string_view> HtmlDocument::attr(NodeId id, std::string_view name) const {
    // An id outside the document gives the same nullopt as a missing attribute, so callers need no
    // check of their own.
    if (!valid(id)) return std::nullopt;
    // The comparison is exact, case included, and the first attribute of that name wins.
    for (const auto& a : attrs(id))
        if (a.name == name) return a.value;
    return std::nullopt;
}

// Gives the 1-based position of an element among its siblings of the same name, and how many of
// those there are. For children p, a, p the second p gives (2, 2) and the a gives (1, 1).
std::pair<std::uint32_t, std::uint32_t> HtmlDocument::type_position(NodeId id) const {
    // The table is filled for the whole document on the first call and reused afterwards, so nodes
    // must not be added once this has been called. An empty table means "not computed yet"; a
    // parsed document has at least its document node, so a filled table is not empty.
    if (type_pos_.empty()) {
        type_pos_.assign(nodes.size(), {0, 0});
        std::map<std::string_view, std::vector<NodeId>> groups;
        for (NodeId p = 0; p < nodes.size(); ++p) {
            if (nodes[p].first_child == kNoNode) continue;
            // Positions count within one parent, so the groups start afresh for each.
            groups.clear();
            for (NodeId c = nodes[p].first_child; c != kNoNode; c = nodes[c].next_sibling)
                if (nodes[c].kind == NodeKind::Element) groups[nodes[c].name].push_back(c);
            // The group size is known only after all children are collected, which is why the
            // numbers are written in this second pass.
            for (auto& [name, ids] : groups)
                for (std::uint32_t i = 0; i < ids.size(); ++i)
                    type_pos_[ids[i]] = {i + 1, static_cast<std::uint32_t>(ids.size())};
        }
    }
    // Text, comment and doctype nodes keep the initial {0, 0}, the same answer as for an invalid
    // id.
    return valid(id) ? type_pos_[id] : std::pair<std::uint32_t, std::uint32_t>{0, 0};
}

namespace {

// Owns the myhtml objects for the length of a parse, so that leaving parse_html by an exception
// frees them too.
struct MyHtmlHolder {
    myhtml_t* html = nullptr;
    myhtml_tree_t* tree = nullptr;
    ~MyHtmlHolder() {
        // The tree was initialised against the myhtml object and goes first.
        if (tree) myhtml_tree_destroy(tree);
        if (html) myhtml_destroy(html);
    }
};

// The view points into the tree's memory and dies with it; a node without text gives an empty view
// and not a null pointer.
std::string_view node_text(myhtml_tree_node_t* n) {
    std::size_t len = 0;
    const char* t = myhtml_node_text(n, &len);
    return t ? std::string_view(t, len) : std::string_view();
}

std::string_view tag_name(myhtml_tree_t* tree, myhtml_tag_id_t tag) {
    std::size_t len = 0;
    const char* name = myhtml_tag_name_by_id(tree, tag, &len);
    return name ? std::string_view(name, len) : std::string_view();
}

// Guards against a null key or value, as an attribute written without a value has, since a
// string_view must not be built from null with a length.
std::string_view attr_part(const char* p, std::size_t len) { return p ? std::string_view(p, len) : std::string_view(); }

// Pre-order over myhtml's tree below the document: fn(node, parent id),
// which returns the id the node's children get.
template <class Fn>
void walk_tree(myhtml_tree_node_t* document, RuleBudget& budget, Fn&& fn) {
    // An explicit stack instead of recursion: a page nested thousands of levels deep then costs
    // heap memory and not call stack.
    std::vector<std::pair<myhtml_tree_node_t*, NodeId>> stack;
    // Children are pushed last to first, so the first child is popped first and the visit runs in
    // document order. Top-level nodes get parent 0, the id of the document node.
    for (auto* c = myhtml_node_last_child(document); c; c = myhtml_node_prev(c)) stack.emplace_back(c, 0);
    while (!stack.empty()) {
        budget.tick();
        auto [src, parent] = stack.back();
        stack.pop_back();
        // The id has to exist before the children are pushed, because it travels with them as
        // their parent.
        NodeId id = fn(src, parent);
        for (auto* c = myhtml_node_last_child(src); c; c = myhtml_node_prev(c)) stack.emplace_back(c, id);
    }
}

}  // namespace

std::shared_ptr<const HtmlDocument> parse_html(std::string_view text, RuleBudget& budget) {
    // The standard's decoding drops a byte order mark. myhtml dereferences
    // NULL when a parse ends without a single byte read, so an empty page is
    // read as one blank, which the tree builder drops like the standard's
    // empty document: html with head and body.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // The view now points at a literal, which outlives the parse, and the loop below runs at least
    // once.
    if (text.empty()) text = " ";
    MyHtmlHolder h;
    h.html = myhtml_create();
    // Any failure to set up myhtml is reported as bad_alloc; the holder has already taken the
    // pointer and releases it.
    if (!h.html || myhtml_init(h.html, MyHTML_OPTIONS_PARSE_MODE_SINGLE, 1, 0) != MyHTML_STATUS_OK)
        throw std::bad_alloc();
    h.tree = myhtml_tree_create();
    if (!h.tree || myhtml_tree_init(h.tree, h.html) != MyHTML_STATUS_OK) throw std::bad_alloc();
    myhtml_encoding_set(h.tree, MyENCODING_UTF_8);
    // The page goes in pieces with a budget check between them: each start
    // tag walks the open-element stack, so deep nesting makes parsing
    // quadratic. A piece is sized from the time the last one took, so a
    // plain page goes in a few large pieces (myhtml's cost also grows with
    // their number) and a deeply nested one in small ones.
    constexpr std::size_t kMinChunk = 4096;
    constexpr std::size_t kMaxChunk = 64 * 1024;
    constexpr ThreadCpuClock::duration kChunkTime = std::chrono::milliseconds(2);
    std::size_t chunk = 16 * 1024;
    for (std::size_t off = 0; off < text.size();) {
        budget.check();
        std::size_t n = std::min(chunk, text.size() - off);
        auto started = ThreadCpuClock::now();
        myhtml_parse_chunk_single(h.tree, text.data() + off, n);
        off += n;
        // At least one microsecond is assumed, so a piece too quick for the clock does not lead to
        // a division by zero.
        auto took = std::max<ThreadCpuClock::duration>(ThreadCpuClock::now() - started, std::chrono::microseconds(1));
        // Scales the size so that the next piece should take about kChunkTime. If 16384 bytes took
        // 4 ms, the next piece is 8192 bytes; if they took 0.25 ms, the result is 131072, which
        // the clamp cuts to 65536. Just the final piece can be shorter than chunk, and its timing
        // is not used again.
        auto scaled = static_cast<double>(chunk) * static_cast<double>(kChunkTime.count()) /
                      static_cast<double>(took.count());
        // The clamp happens in floating point, before the cast, so a huge ratio cannot overflow
        // size_t.
        chunk = static_cast<std::size_t>(std::clamp(scaled, static_cast<double>(kMinChunk), static_cast<double>(kMaxChunk)));
    }
    // Tells the tree builder that the input is over; it finishes open constructs here, so the tree
    // must not be read earlier.
    myhtml_parse_chunk_end(h.tree);
    budget.check();

    auto doc = std::make_shared<HtmlDocument>(text.size() / 2);
    auto* document = myhtml_tree_get_document(h.tree);
    // First guesses of the sizes from the page's (text and markup are rarely
    // less than a dozen bytes a node), so that most pages need no regrowth.
    doc->nodes.reserve(text.size() / 16 + 16);
    doc->attr_list.reserve(text.size() / 32 + 16);
    // Copies the bytes into storage owned by the document. The views from myhtml end with the
    // holder when this function returns, while the nodes live on. Empty input allocates nothing.
    auto keep = [&](std::string_view s) -> std::string_view {
        if (s.empty()) return {};
        auto* at = static_cast<char*>(doc->chars.allocate(s.size(), 1));
        std::memcpy(at, s.data(), s.size());
        return {at, s.size()};
    };

    // Must come first: it takes id 0, which walk_tree hands to the top-level nodes as their
    // parent.
    doc->nodes.emplace_back();  // the document
    walk_tree(document, budget, [&](myhtml_tree_node_t* src, NodeId parent) {
        // Ids are handed out in visiting order, so a parent has a smaller id than its children and
        // a subtree is one unbroken range. The end values and each_descendant depend on this.
        NodeId id = static_cast<NodeId>(doc->nodes.size());
        auto& node = doc->nodes.emplace_back();
        node.parent = parent;
        auto tag = myhtml_node_tag_id(src);
        if (tag == MyHTML_TAG__TEXT) {
            node.kind = NodeKind::Text;
            node.text = keep(node_text(src));
        } else if (tag == MyHTML_TAG__COMMENT) {
            node.kind = NodeKind::Comment;
            node.text = keep(node_text(src));
        } else if (tag == MyHTML_TAG__DOCTYPE) {
            node.kind = NodeKind::Doctype;
        } else {
            node.kind = NodeKind::Element;
            node.name = keep(tag_name(h.tree, tag));
            // The attributes of an element lie side by side in attr_list, so a start and a count
            // describe them. This holds because an element's attributes are all appended before
            // the next node is visited.
            node.attr_begin = static_cast<std::uint32_t>(doc->attr_list.size());
            for (auto* a = myhtml_node_attribute_first(src); a; a = myhtml_attribute_next(a)) {
                std::size_t kl = 0, vl = 0;
                const char* k = myhtml_attribute_key(a, &kl);
                const char* v = myhtml_attribute_value(a, &vl);
                auto key = keep(attr_part(k, kl));
                // A missing value is stored as an empty one, so the attribute still counts as
                // present for a selector such as [checked].
                doc->attr_list.push_back({key, keep(attr_part(v, vl))});
            }
            node.attr_count = static_cast<std::uint32_t>(doc->attr_list.size() - node.attr_begin);
        }
        // Taken after the emplace_back above, which may move the array and would leave an earlier
        // reference dangling.
        auto& p = doc->nodes[parent];
        // Children arrive in document order, so appending behind last_child is enough to keep the
        // sibling links in order in both directions.
        if (p.last_child == kNoNode) {
            p.first_child = id;
        } else {
            doc->nodes[p.last_child].next_sibling = id;
            node.prev_sibling = p.last_child;
        }
        p.last_child = id;
        return id;
    });
    auto& nodes = doc->nodes;
    // Computes end, the id just past the subtree. Going from the highest id down means a node's
    // last child is finished before the node itself. With node 1 holding leaves 2 and 3, node 3
    // gets 4, node 2 gets 3, and node 1 takes 4 from node 3.
    for (NodeId x = static_cast<NodeId>(nodes.size()); x-- > 0;)
        nodes[x].end = nodes[x].last_child == kNoNode ? x + 1 : nodes[nodes[x].last_child].end;
    for (auto& n : nodes) {
        // Elements are numbered from 1 among their element siblings; text and comments are
        // skipped. The children "text, a, text, b" give a position 1 and b position 2, and a
        // second pass writes the count 2 to both, as it is not known earlier.
        std::uint32_t count = 0;
        for (NodeId c = n.first_child; c != kNoNode; c = nodes[c].next_sibling)
            if (nodes[c].kind == NodeKind::Element) nodes[c].elem_pos = ++count;
        for (NodeId c = n.first_child; c != kNoNode; c = nodes[c].next_sibling)
            if (nodes[c].kind == NodeKind::Element) nodes[c].elem_count = count;
    }
    // The first element directly below the document is what :root compares against; a doctype or
    // comment in front of it is passed over.
    for (NodeId c = nodes[0].first_child; c != kNoNode; c = nodes[c].next_sibling) {
        if (nodes[c].kind == NodeKind::Element) {
            doc->root_element = c;
            break;
        }
    }
    return doc;
}

// ---- legacy steps ----------------------------------------------------------------------

SelectorStep parse_legacy_selector(std::string_view raw) {
    // Splits a step into kind, argument and index. "class.book.-1" gives kind "class", argument
    // "book" and index -1; ".book" gives kind "css"; "div" gives "bare"; "text" alone gives "op".
    // The order of the tests matters, as the first that fits decides.
    SelectorStep step;
    auto text = trim_ws(raw);
    if (text.empty()) {
        step.kind = "none";
        return step;
    }
    // Empty parts are kept, so ".book" splits into "" and "book" and joins back unchanged.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            break;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
    // A lone number is not an index: "12" has one part and stays the body of the step.
    if (parts.size() >= 2) {
        auto last = parts.back();
        // A single leading minus is allowed; "-" by itself leaves no digits and is not taken as a
        // number.
        std::string_view digits = !last.empty() && last[0] == '-' ? last.substr(1) : last;
        bool numeric = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (numeric) {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(last.data(), last.data() + last.size(), v);
            // A number too large for 64 bits sets no index, yet its part is still removed from the
            // body.
            if (ec == std::errc() && p == last.data() + last.size()) step.index = v;
            parts.pop_back();
        }
    }
    // Puts back the dots of what is left, so "class.a.b.0" has the body "class.a.b" and later the
    // argument "a.b".
    std::string body;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) body += '.';
        body += parts[i];
    }
    auto dot = body.find('.');
    std::string head = dot == std::string::npos ? body : body.substr(0, dot);
    std::string rest = dot == std::string::npos ? std::string() : body.substr(dot + 1);
    std::string word = unicode_lower(trim_ws(head));
    // The keyword needs something after its dot. "text.Next" is a text search, whereas "text"
    // alone goes on to the operation test below, and "class.0" has lost its index by now and ends
    // as the bare word "class".
    if (!rest.empty() && (word == "id" || word == "tag" || word == "text" || word == "class")) {
        step.kind = word;
        step.arg = rest;
        return step;
    }
    bool css = false;
    // Decodes whole characters and not bytes, so that white space outside ASCII is recognised as
    // well.
    for (std::size_t i = 0; i < body.size();) {
        char32_t cp = 0;
        std::size_t len = utf8::next_char(body, i, cp);
        if (utf8::is_white_space(cp) || cp == '#' || cp == '.' || cp == ':' || cp == '>' || cp == '[' || cp == '~') {
            css = true;
            break;
        }
        i += len;
    }
    // An empty body, as ".0" leaves, is labelled css with an empty argument; parse_css_selector
    // refuses that and the step selects nothing.
    if (css || body.empty()) {
        step.kind = "css";
        step.arg = body;
        return step;
    }
    std::string lower = unicode_lower(body);
    if (lower == "all" || lower == "text" || lower == "html") {
        step.kind = "op";
        step.arg = lower;
        return step;
    }
    // No sign of CSS was found, but apply_selector_step still parses a bare argument as a
    // selector, so "div" works as a tag name.
    step.kind = "bare";
    step.arg = body;
    return step;
}

// ---- CSS selectors ---------------------------------------------------------------------

namespace {

// One bracketed test. The parser stores the name in lower case, and value stays empty when op is
// 0.
struct AttrSel {
    std::string name;
    char op = 0;  // 0 present, '=', '~', '|', '^', '$', '*'
    std::string value;
    bool icase = false;
};

// Declared ahead because the two types contain each other: Pseudo keeps a vector of Compound for
// :not, and Compound keeps a vector of Pseudo. A vector may be declared on an incomplete type as
// long as the type is complete before its members are used.
struct Compound;
struct Pseudo {
    enum Kind { FirstChild, LastChild, OnlyChild, FirstOfType, LastOfType, OnlyOfType, Empty, Root, NthChild,
                NthLastChild, NthOfType, NthLastOfType, Not };
    Kind kind = FirstChild;
    // The a and b of "an+b"; just the four Nth kinds read them.
    std::int64_t a = 0, b = 0;
    std::vector<Compound> inner;  // :not
};

// A run of tests on one and the same element, all of which must hold. "a.next[href]" fills tag,
// classes and attrs.
struct Compound {
    std::string tag;  // lower case; empty for any
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    std::vector<AttrSel> attrs;
    std::vector<Pseudo> pseudos;
};

// There is one combinator fewer than there are parts, and parts is not empty. "ul > li a" has the
// parts ul, li, a and the combinators '>' and ' '.
struct Complex {
    std::vector<Compound> parts;
    std::vector<char> combinators;  // between parts[i] and parts[i + 1]
};

// Counted in bytes. It also bounds the recursion of the parser, which nests through :not alone:
// each "::not(" level takes at least five characters.
constexpr std::size_t kMaxSelectorChars = 1024;
// Limits the compounds of a whole selector list together, including those inside :not, and so how
// deep the matcher recurses from part to part.
constexpr std::size_t kMaxLevels = 32;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// Bytes from 0x80 up are let through, which keeps UTF-8 names whole without decoding them.
bool is_ident_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Recursive descent over s_ with i_ as the cursor. A nullopt from a method means that the whole
// selector is refused, and the cursor then stays wherever it stopped, so one object serves one
// parse.
class CssParser {
public:
    explicit CssParser(std::string_view s) : s_(s) {}

    // Reads complex selectors separated by commas. After a comma another one is required, so "a,"
    // fails and does not quietly become "a".
    std::optional<std::vector<Complex>> list(bool compound_only) {
        std::vector<Complex> out;
        while (true) {
            skip_ws();
            auto c = complex(compound_only);
            if (!c) return std::nullopt;
            out.push_back(std::move(*c));
            skip_ws();
            // A ')' ends the list without being consumed. The :not branch expects it there, while
            // parse_css_selector sees unread input and refuses a stray one.
            if (at_end() || peek() == ')') break;
            if (peek() != ',') return std::nullopt;
            ++i_;
        }
        return out;
    }
    bool at_end() const { return i_ >= s_.size(); }
    // Past the end this gives '\0', which equals none of the characters tested for, so callers can
    // compare without a bounds check.
    char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
    // Running count for kMaxLevels. It is not reset between list items or inside :not.
    std::size_t levels = 0;

private:
    void skip_ws() {
        while (!at_end() && is_ws(s_[i_])) ++i_;
    }

    // Reads a name and resolves escapes; an empty name is a failure. "\31 23" yields "123": hex 31
    // is the digit 1, and the space only ends the escape.
    std::optional<std::string> ident() {
        std::string out;
        while (!at_end()) {
            char c = s_[i_];
            if (c == '\\') {
                ++i_;
                if (at_end()) return std::nullopt;
                std::size_t hex = 0;
                char32_t cp = 0;
                // Six hex digits at most, so cp stays within 24 bits and cannot overflow.
                while (hex < 6 && !at_end() && std::isxdigit(static_cast<unsigned char>(s_[i_]))) {
                    cp = cp * 16 + static_cast<char32_t>(std::stoi(std::string(1, s_[i_]), nullptr, 16));
                    ++i_;
                    ++hex;
                }
                if (hex) {
                    if (!at_end() && is_ws(s_[i_])) ++i_;
                    // Zero, surrogates and values above the Unicode range have no valid UTF-8 form
                    // and become the replacement character.
                    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
                    utf8::append(out, cp);
                } else {
                    // Copies one byte. If it begins a multi-byte character, the remaining bytes
                    // are identifier characters and follow on the next rounds.
                    out += s_[i_++];
                }
                continue;
            }
            if (!is_ident_char(c)) break;
            out += c;
            ++i_;
        }
        if (out.empty()) return std::nullopt;
        return out;
    }

    // A quoted value may be empty, an unquoted one may not: [a=""] is accepted and [a=] is
    // refused.
    std::optional<std::string> string_or_ident() {
        if (peek() == '"' || peek() == '\'') {
            char q = s_[i_++];
            std::string out;
            while (!at_end() && s_[i_] != q) {
                // The character after a backslash is taken as it is, so an escaped quote does not
                // end the string.
                if (s_[i_] == '\\' && i_ + 1 < s_.size()) ++i_;
                out += s_[i_++];
            }
            if (at_end()) return std::nullopt;
            ++i_;
            return out;
        }
        // Unquoted values as sources write them ("[href^=/b/]").
        std::string out;
        while (!at_end() && s_[i_] != ']' && !is_ws(s_[i_])) out += s_[i_++];
        if (out.empty()) return std::nullopt;
        return out;
    }

    // Parses the argument of the nth family up to the next ')' and leaves the cursor on it for the
    // caller to consume. "2n + 1" gives (2, 1), "-n+3" gives (-1, 3) and "5" gives (0, 5).
    std::optional<std::pair<std::int64_t, std::int64_t>> nth() {
        auto close = s_.find(')', i_);
        if (close == std::string_view::npos) return std::nullopt;
        std::string t;
        for (char c : s_.substr(i_, close - i_))
            if (!is_ws(c)) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        i_ = close;
        // The words are handled before the search for 'n' further down, which would otherwise find
        // one in "even".
        if (t == "odd") return std::pair<std::int64_t, std::int64_t>{2, 1};
        if (t == "even") return std::pair<std::int64_t, std::int64_t>{2, 0};
        auto read_int = [](std::string_view v, std::int64_t& out) {
            // from_chars does not accept a leading plus, so it is removed here.
            if (!v.empty() && v[0] == '+') v.remove_prefix(1);
            if (v.empty()) return false;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
            return ec == std::errc() && p == v.data() + v.size() && std::abs(out) < 1'000'000'000;
        };
        auto n = t.find('n');
        std::int64_t a = 0, b = 0;
        if (n == std::string::npos) {
            if (!read_int(t, b)) return std::nullopt;
            return std::pair{a, b};
        }
        // The coefficient may be left out: "n" and "+n" mean 1, "-n" means -1.
        std::string as = t.substr(0, n);
        if (as.empty() || as == "+") {
            a = 1;
        } else if (as == "-") {
            a = -1;
        } else if (!read_int(as, a)) {
            return std::nullopt;
        }
        std::string bs = t.substr(n + 1);
        if (!bs.empty()) {
            // The offset needs its sign, so "2n1" is refused.
            if (bs[0] != '+' && bs[0] != '-') return std::nullopt;
            if (!read_int(bs, b)) return std::nullopt;
        }
        return std::pair{a, b};
    }

    // Reads tests until a character that cannot start another one, and leaves the caller to judge
    // that character.
    std::optional<Compound> compound(bool compound_only) {
        Compound c;
        bool any = false;
        // The tag stays empty, which matches any element; any records that something was read, or
        // "*" alone would be refused as empty.
        if (peek() == '*') {
            ++i_;
            any = true;
        } else if (is_ident_char(peek()) || peek() == '\\') {
            auto name = ident();
            if (!name) return std::nullopt;
            c.tag = utf8::to_lower_ascii(*name);
            any = true;
        }
        while (!at_end()) {
            char ch = peek();
            if (ch == '#') {
                ++i_;
                auto v = ident();
                if (!v) return std::nullopt;
                c.ids.push_back(*v);
            } else if (ch == '.') {
                ++i_;
                auto v = ident();
                if (!v) return std::nullopt;
                c.classes.push_back(*v);
            } else if (ch == '[') {
                ++i_;
                skip_ws();
                AttrSel a;
                auto name = ident();
                if (!name) return std::nullopt;
                a.name = utf8::to_lower_ascii(*name);
                skip_ws();
                // With the bracket closed right after the name, op stays 0 and presence alone is
                // tested.
                if (peek() != ']') {
                    char op = peek();
                    if (op == '=') {
                        a.op = '=';
                        // Two-character operators count only with the '=' directly behind them;
                        // the index check in front of that keeps the look ahead inside the input.
                        ++i_;
                    } else if ((op == '~' || op == '|' || op == '^' || op == '$' || op == '*') && i_ + 1 < s_.size() &&
                               s_[i_ + 1] == '=') {
                        a.op = op;
                        i_ += 2;
                    } else {
                        return std::nullopt;
                    }
                    skip_ws();
                    auto v = string_or_ident();
                    if (!v) return std::nullopt;
                    a.value = *v;
                    skip_ws();
                    // An unquoted value runs to white space or ']', so a flag after it needs a
                    // space: [href$=.JPG i]. A flag s is accepted and changes nothing, as case
                    // already matters by default.
                    if (peek() == 'i' || peek() == 'I') {
                        a.icase = true;
                        ++i_;
                        skip_ws();
                    } else if (peek() == 's' || peek() == 'S') {
                        ++i_;
                        skip_ws();
                    }
                }
                if (peek() != ']') return std::nullopt;
                ++i_;
                c.attrs.push_back(std::move(a));
            } else if (ch == ':') {
                ++i_;
                if (peek() == ':') return std::nullopt;  // pseudo-elements select no element
                auto name = ident();
                if (!name) return std::nullopt;
                std::string n = utf8::to_lower_ascii(*name);
                Pseudo p;
                static const std::map<std::string, Pseudo::Kind> plain = {
                    {"first-child", Pseudo::FirstChild},   {"last-child", Pseudo::LastChild},
                    {"only-child", Pseudo::OnlyChild},     {"first-of-type", Pseudo::FirstOfType},
                    {"last-of-type", Pseudo::LastOfType},  {"only-of-type", Pseudo::OnlyOfType},
                    {"empty", Pseudo::Empty},              {"root", Pseudo::Root}};
                static const std::map<std::string, Pseudo::Kind> nths = {
                    {"nth-child", Pseudo::NthChild}, {"nth-last-child", Pseudo::NthLastChild},
                    {"nth-of-type", Pseudo::NthOfType}, {"nth-last-of-type", Pseudo::NthLastOfType}};
                if (auto it = plain.find(n); it != plain.end()) {
                    p.kind = it->second;
                } else if (auto jt = nths.find(n); jt != nths.end()) {
                    if (peek() != '(') return std::nullopt;
                    ++i_;
                    auto ab = nth();
                    if (!ab || peek() != ')') return std::nullopt;
                    ++i_;
                    p.kind = jt->second;
                    p.a = ab->first;
                    p.b = ab->second;
                } else if (n == "not") {
                    if (peek() != '(') return std::nullopt;
                    ++i_;
                    // Calls back into list on the same cursor and level count, with combinators
                    // forbidden.
                    auto inner = list(true);
                    if (!inner || peek() != ')') return std::nullopt;
                    ++i_;
                    p.kind = Pseudo::Not;
                    // With compound_only set, a complex selector that parsed has exactly one part,
                    // so front() takes all of it.
                    for (auto& cx : *inner) p.inner.push_back(std::move(cx.parts.front()));
                } else {
                    // An unknown name refuses the whole selector instead of ignoring the condition
                    // and matching too much.
                    return std::nullopt;
                }
                c.pseudos.push_back(std::move(p));
            } else {
                break;
            }
            any = true;
        }
        (void)compound_only;
        if (!any) return std::nullopt;
        return c;
    }

    // Reads compounds joined by combinators until the end, a comma or a ')'.
    std::optional<Complex> complex(bool compound_only) {
        Complex cx;
        auto first = compound(compound_only);
        if (!first) return std::nullopt;
        cx.parts.push_back(std::move(*first));
        if (++levels > kMaxLevels) return std::nullopt;
        while (true) {
            // White space is a descendant combinator only if another compound follows. In "a > b"
            // it just surrounds the '>', and in "a , b" it means nothing, so the decision waits
            // for the next character.
            std::size_t before = i_;
            skip_ws();
            bool spaced = i_ > before;
            if (at_end() || peek() == ',' || peek() == ')') return cx;
            char comb = ' ';
            if (peek() == '>' || peek() == '+' || peek() == '~') {
                comb = s_[i_++];
                skip_ws();
            } else if (!spaced) {
                // Neither space nor combinator, as in "a]" or "a*": what follows cannot belong to
                // this selector.
                return std::nullopt;
            }
            if (compound_only) return std::nullopt;
            auto next = compound(compound_only);
            if (!next) return std::nullopt;
            cx.combinators.push_back(comb);
            cx.parts.push_back(std::move(*next));
            if (++levels > kMaxLevels) return std::nullopt;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// Compares whole words separated by white space, so "book" is found in "new book" but not in
// "bookshelf". An empty token, or one containing white space, is not found at all.
bool has_token(std::string_view value, std::string_view token) {
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && is_ws(value[i])) ++i;
        std::size_t j = i;
        while (j < value.size() && !is_ws(value[j])) ++j;
        if (j > i && value.substr(i, j - i) == token) return true;
        i = j;
    }
    return false;
}

// Tests whether pos equals a*n+b for some n of 0 or more. For 2n+1 and pos 3, d is 2 and n is 1,
// which fits. For -n+3, pos 2 gives n = 1 and fits, while pos 5 gives n = -2 and does not.
bool nth_fits(std::int64_t a, std::int64_t b, std::int64_t pos) {
    // Needed before the remainder below, which would divide by zero.
    if (a == 0) return pos == b;
    std::int64_t d = pos - b;
    return d % a == 0 && d / a >= 0;
}

}  // namespace

// The alternatives of a comma list; a node is selected when one of them matches. The parser puts
// in at least one.
struct CssSelectorList {
    std::vector<Complex> items;
};

// Returns null for a selector that is too long, malformed or not read to its end. Callers that
// keep the result can pass it to the second apply_selector_step and save parsing it again.
std::shared_ptr<const CssSelectorList> parse_css_selector(std::string_view text) {
    if (text.size() > kMaxSelectorChars) return nullptr;
    CssParser p(text);
    auto items = p.list(false);
    if (!items || !p.at_end()) return nullptr;
    auto out = std::make_shared<CssSelectorList>();
    out->items = std::move(*items);
    return out;
}

namespace {

bool attr_matches(const AttrSel& a, std::string_view v) {
    // Declared outside the branch because val and want may point into them until the function
    // returns.
    std::string lv, lw;
    std::string_view val = v, want = a.value;
    if (a.icase) {
        lv = utf8::to_lower_ascii(v);
        lw = utf8::to_lower_ascii(a.value);
        val = lv;
        want = lw;
    }
    switch (a.op) {
        case 0: return true;
        case '=': return val == want;
        // An empty wanted value selects nothing here and in the three substring tests below;
        // without the guard, every value would start with, end with and contain it.
        case '~': return !want.empty() && has_token(val, want);
        // The value itself or the value followed by a hyphen: "en" matches "en" and "en-US" but
        // not "english". The size test comes first so that the index stays in range.
        case '|': return val == want || (val.size() > want.size() && val.starts_with(want) && val[want.size()] == '-');
        case '^': return !want.empty() && val.starts_with(want);
        case '$': return !want.empty() && val.ends_with(want);
        case '*': return !want.empty() && val.find(want) != std::string_view::npos;
    }
    return false;
}

// Tests one element against all parts of a compound and stops at the first that fails. It looks at
// the node's own data and its place in the document; combinators are left to ComplexMatcher.
bool compound_matches(const HtmlDocument& doc, const Compound& c, NodeId id) {
    const auto& n = doc.at(id);
    if (n.kind != NodeKind::Element) return false;
    // The selector's tag is lower case already.
    if (!c.tag.empty() && !utf8::iequals_ascii(n.name, c.tag)) return false;
    // Every listed id must equal the attribute, so "#a#b" with two different ids matches nothing.
    for (const auto& want : c.ids) {
        auto v = doc.attr(id, "id");
        if (!v || *v != want) return false;
    }
    for (const auto& want : c.classes) {
        auto v = doc.attr(id, "class");
        if (!v || !has_token(*v, want)) return false;
    }
    for (const auto& a : c.attrs) {
        std::optional<std::string_view> v;
        // Attribute names are compared without case here, and the first of that name decides even
        // if a later one would match.
        for (const auto& [k, val] : doc.attrs(id))
            if (utf8::iequals_ascii(k, a.name)) {
                v = val;
                break;
            }
        if (!v || !attr_matches(a, *v)) return false;
    }
    for (const auto& p : c.pseudos) {
        bool ok = true;
        switch (p.kind) {
            case Pseudo::FirstChild: ok = n.elem_pos == 1; break;
            case Pseudo::LastChild: ok = n.elem_pos == n.elem_count; break;
            case Pseudo::OnlyChild: ok = n.elem_count == 1; break;
            case Pseudo::NthChild: ok = nth_fits(p.a, p.b, n.elem_pos); break;
            // Counts from the end: the last of 5 elements gives 5 - 5 + 1 = 1. The numbers are
            // unsigned, but an element's position does not exceed the count, so the difference
            // cannot wrap.
            case Pseudo::NthLastChild: ok = nth_fits(p.a, p.b, n.elem_count - n.elem_pos + 1); break;
            case Pseudo::FirstOfType: ok = doc.type_position(id).first == 1; break;
            case Pseudo::LastOfType: {
                auto [pos, count] = doc.type_position(id);
                ok = pos == count;
                break;
            }
            case Pseudo::OnlyOfType: ok = doc.type_position(id).second == 1; break;
            case Pseudo::NthOfType: ok = nth_fits(p.a, p.b, doc.type_position(id).first); break;
            case Pseudo::NthLastOfType: {
                auto [pos, count] = doc.type_position(id);
                ok = nth_fits(p.a, p.b, count - pos + 1);
                break;
            }
            case Pseudo::Empty: {
                // Comments do not count as content, but text made of white space alone does.
                for (NodeId ch = n.first_child; ch != kNoNode; ch = doc.at(ch).next_sibling) {
                    const auto& cn = doc.at(ch);
                    if (cn.kind == NodeKind::Element || (cn.kind == NodeKind::Text && !cn.text.empty())) {
                        ok = false;
                        break;
                    }
                }
                break;
            }
            case Pseudo::Root: ok = id == doc.root_element; break;
            case Pseudo::Not:
                // Fails if a single inner compound matches, so :not(.a, .b) wants elements with
                // neither class.
                for (const auto& inner : p.inner)
                    if (compound_matches(doc, inner, id)) ok = false;
                break;
        }
        if (!ok) return false;
    }
    return true;
}

// The document node is not an element, so the topmost element has no parent here and upward walks
// end there.
NodeId parent_element(const HtmlDocument& doc, NodeId id) {
    NodeId p = doc.at(id).parent;
    return (p != kNoNode && doc.at(p).kind == NodeKind::Element) ? p : kNoNode;
}

NodeId prev_element(const HtmlDocument& doc, NodeId id) {
    for (NodeId s = doc.at(id).prev_sibling; s != kNoNode; s = doc.at(s).prev_sibling)
        if (doc.at(s).kind == NodeKind::Element) return s;
    return kNoNode;
}

// What a matcher has learnt about nodes: a table over the whole document
// when the nodes it is asked about are a good share of it, else a hash
// table of the nodes it touches, so a step below one list entry costs the
// entry and not the page.
class NodeMemo {
public:
    // The choice of storage is fixed here: dense_ stays without tables in sparse mode, and the
    // other methods read its emptiness as the mode. Dense mode therefore needs tables above zero.
    NodeMemo(std::size_t doc_nodes, std::size_t tables, bool dense)
        : doc_nodes_(doc_nodes), dense_(dense ? tables : 0) {}

    // -1 unknown, 0 false, 1 true.
    std::int8_t get(std::size_t table, NodeId id) const {
        // A dense table is allocated on its first write, so one that is still empty means that all
        // its nodes are unknown.
        if (!dense_.empty()) return dense_[table].empty() ? -1 : dense_[table][id];
        auto it = sparse_.find(key(table, id));
        return it == sparse_.end() ? -1 : it->second;
    }
    void set(std::size_t table, NodeId id, bool value) {
        std::int8_t v = value ? 1 : 0;
        if (!dense_.empty()) {
            auto& t = dense_[table];
            if (t.empty()) t.assign(doc_nodes_, -1);
            t[id] = v;
        } else {
            sparse_.insert_or_assign(key(table, id), v);
        }
    }

private:
    // The table number fills the upper 32 bits and the node id the lower, so two pairs cannot
    // share a key.
    static std::uint64_t key(std::size_t table, NodeId id) { return (static_cast<std::uint64_t>(table) << 32) | id; }

    std::size_t doc_nodes_;
    std::vector<std::vector<std::int8_t>> dense_;
    boost::unordered_flat_map<std::uint64_t, std::int8_t> sparse_;
};

// Right-to-left matching of one complex selector with memo tables, so that
// descendant and sibling combinators cost each node a bounded amount.
class ComplexMatcher {
public:
    // Keeps references to the document, the selector and the budget, which must all outlive the
    // matcher. Remembered answers stay right only while the document does not change.
    ComplexMatcher(const HtmlDocument& doc, const Complex& cx, RuleBudget& budget, bool dense)
        : doc_(doc), cx_(cx), budget_(budget), memo_(doc.nodes.size(), cx.parts.size() * 3, dense) {}

    // Starts at the rightmost part, the one the candidate itself has to match, and works leftwards
    // from there.
    bool matches(NodeId id) { return m(cx_.parts.size() - 1, id); }

private:
    // Each part has three tables: M for the node matching up to that part, D and S for the chains
    // described below. Table S of part 2 is number 2 * 3 + 2 = 8.
    enum Table { M = 0, D = 1, S = 2 };
    std::int8_t get(Table t, std::size_t k, NodeId id) const { return memo_.get(k * 3 + t, id); }
    void set(Table t, std::size_t k, NodeId id, bool v) { memo_.set(k * 3 + t, id, v); }

    // Says whether node id matches part k with everything to its left satisfied. Recursion goes to
    // smaller k only, so its depth depends on the selector and not on the depth of the page.
    bool m(std::size_t k, NodeId id) {
        if (auto known = get(M, k, id); known >= 0) return known;
        budget_.tick();
        bool ok = compound_matches(doc_, cx_.parts[k], id);
        if (ok && k > 0) {
            switch (cx_.combinators[k - 1]) {
                // Any ancestor may satisfy the part on the left, not just the nearest, hence a
                // search of the whole chain.
                case ' ': ok = chain(D, k - 1, id); break;
                case '>': {
                    NodeId p = parent_element(doc_, id);
                    ok = p != kNoNode && m(k - 1, p);
                    break;
                }
                case '+': {
                    NodeId p = prev_element(doc_, id);
                    ok = p != kNoNode && m(k - 1, p);
                    break;
                }
                case '~': ok = chain(S, k - 1, id); break;
                default: ok = false;
            }
        }
        set(M, k, id, ok);
        return ok;
    }

    NodeId step(Table t, NodeId id) { return t == D ? parent_element(doc_, id) : prev_element(doc_, id); }

    // D: some ancestor element matches part k; S: some earlier sibling does.
    // Walks up the chain until a known value, then fills it back in.
    bool chain(Table t, std::size_t k, NodeId id) {
        std::vector<NodeId> pending;  // unknown values, nearest first
        NodeId x = id;
        while (get(t, k, x) < 0) {
            NodeId next = step(t, x);
            // The end of the chain has nothing above it, so its answer is false, and that gives
            // the fill below a known value to start from.
            if (next == kNoNode) {
                set(t, k, x, false);
                break;
            }
            pending.push_back(x);
            x = next;
            budget_.tick();
        }
        // Runs from the far end back to id, so the value above is known each time. For "div a" on
        // an a inside p inside div inside body, body and div get false, p gets true because its
        // parent matches div, and the a gets true because p already has it.
        for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
            NodeId below = *it;
            NodeId above = step(t, below);
            bool v = m(k, above) || get(t, k, above) == 1;
            set(t, k, below, v);
        }
        return get(t, k, id) == 1;
    }

    const HtmlDocument& doc_;
    const Complex& cx_;
    RuleBudget& budget_;
    NodeMemo memo_;
};

// Descendants of a node in document order.
template <class Fn>
void each_descendant(const HtmlDocument& doc, NodeId root, RuleBudget& budget, Fn&& fn) {
    // Ids are in pre-order, so the subtree is the range from root + 1 up to end, with no links to
    // follow; a leaf has an empty range. The root itself is not visited.
    for (NodeId x = root + 1; x < doc.at(root).end; ++x) {
        budget.tick();
        fn(x);
    }
}

}  // namespace

std::vector<NodeId> apply_selector_step(const HtmlDocument& doc, const std::vector<NodeId>& nodes,
                                        std::string_view kind, std::string_view arg, RuleBudget& budget) {
    std::shared_ptr<const CssSelectorList> css;
    // Both kinds are parsed alike; the shared pointer keeps the parsed form alive during the call
    // below.
    if (kind == "css" || kind == "bare") css = parse_css_selector(arg);
    return apply_selector_step(doc, nodes, kind, arg, css.get(), budget);
}

std::vector<NodeId> apply_selector_step(const HtmlDocument& doc, const std::vector<NodeId>& nodes,
                                        std::string_view kind, std::string_view arg, const CssSelectorList* css,
                                        RuleBudget& budget) {
    // Matches the descendants of each input, not the inputs themselves. Results come input by
    // input, in document order within each. A kind not listed here, such as "op" or "none", gives
    // an empty result.
    std::vector<NodeId> out;
    enum class Kind { Id, Tag, Text, Class, Css } k;
    if (kind == "id") {
        k = Kind::Id;
    } else if (kind == "tag") {
        k = Kind::Tag;
    } else if (kind == "text") {
        k = Kind::Text;
    } else if (kind == "class") {
        k = Kind::Class;
    } else if (kind == "css" || kind == "bare") {
        k = Kind::Css;
    } else {
        return out;
    }
    std::size_t candidates = 0;
    // Each subtree's size follows from its id range: a node 10 with end 15 has 15 - 10 - 1 = 4
    // descendants.
    for (NodeId input : nodes)
        if (doc.valid(input)) candidates += doc.at(input).end - input - 1;
    std::vector<ComplexMatcher> matchers;
    if (k == Kind::Css) {
        // A selector that did not parse selects nothing.
        if (!css) return out;
        // In a document of 16000 nodes the full tables are used from 1000 candidates on; a list
        // entry with 40 descendants gets the hash table.
        bool dense = candidates >= doc.nodes.size() / 16;
        for (const auto& cx : css->items) matchers.emplace_back(doc, cx, budget, dense);
    }
    std::string lower_tag = k == Kind::Tag ? utf8::to_lower_ascii(arg) : std::string();
    // Overlapping inputs could find a node twice: the first find counts.
    boost::unordered_flat_set<NodeId> seen;
    // With one input no node can come up twice, so the set is not touched at all.
    const bool overlap = nodes.size() > 1;
    for (NodeId input : nodes) {
        if (!doc.valid(input)) continue;
        each_descendant(doc, input, budget, [&](NodeId x) {
            const auto& n = doc.at(x);
            if (n.kind != NodeKind::Element || (overlap && seen.contains(x))) return;
            bool ok = false;
            switch (k) {
                case Kind::Id: {
                    auto v = doc.attr(x, "id");
                    ok = v && *v == arg;
                    break;
                }
                case Kind::Tag: ok = utf8::iequals_ascii(n.name, lower_tag); break;
                // Searches the element's direct text with its pieces joined by a space, so "Next
                // page" is found even where a child element separates the two words. Text inside
                // that child does not count for this element.
                case Kind::Text: ok = own_text(doc, x, ' ').find(arg) != std::string::npos; break;
                case Kind::Class: {
                    auto v = doc.attr(x, "class");
                    ok = v && has_token(*v, arg);
                    break;
                }
                case Kind::Css:
                    for (auto& m : matchers)
                        if (m.matches(x)) {
                            ok = true;
                            break;
                        }
                    break;
            }
            if (ok) {
                if (overlap) seen.insert(x);
                out.push_back(x);
            }
        });
    }
    return out;
}

// Joins the trimmed text of the direct children, comments included, and does not descend into
// child elements. Pieces of white space alone are dropped before the separator is added, so it
// appears only between two real pieces.
std::string own_text(const HtmlDocument& doc, NodeId id, char separator) {
    std::string out;
    if (!doc.valid(id)) return out;
    for (NodeId c = doc.at(id).first_child; c != kNoNode; c = doc.at(c).next_sibling) {
        const auto& n = doc.at(c);
        if (n.kind != NodeKind::Text && n.kind != NodeKind::Comment) continue;
        auto t = trim_ws(n.text);
        if (t.empty()) continue;
        if (!out.empty()) out += separator;
        out += t;
    }
    return out;
}

namespace {

// The two contexts differ: text escapes the angle brackets and leaves quotes alone, attribute
// values do the reverse, and '&' is escaped in both.
void escape_into(std::string_view t, std::string& out, bool attribute) {
    for (char c : t) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<':
                if (attribute) {
                    out += c;
                } else {
                    out += "&lt;";
                }
                break;
            case '>':
                if (attribute) {
                    out += c;
                } else {
                    out += "&gt;";
                }
                break;
            case '"':
                if (attribute) {
                    out += "&quot;";
                } else {
                    out += c;
                }
                break;
            default: out += c;
        }
    }
}

}  // namespace

// Appends to out and keeps what it already holds. An invalid id adds nothing.
void serialize_node_html(const HtmlDocument& doc, NodeId id, std::string& out, RuleBudget& budget) {
    if (!doc.valid(id)) return;
    // (node, closing): a closing entry writes the end tag of its element.
    std::vector<std::pair<NodeId, bool>> stack{{id, false}};
    std::size_t before = out.size();
    // Starts at the present length, so that text the caller had in out is not charged to the
    // budget.
    std::size_t counted = out.size();
    while (!stack.empty()) {
        auto [x, closing] = stack.back();
        stack.pop_back();
        const auto& n = doc.at(x);
        if (closing) {
            out += "</";
            out += n.name;
            out += '>';
        } else if (n.kind == NodeKind::Comment) {
            out += "<!--";
            out += n.text;
            out += "-->";
        } else if (n.kind == NodeKind::Text) {
            escape_into(n.text, out, false);
        } else if (n.kind == NodeKind::Element) {
            out += '<';
            out += n.name;
            for (const auto& [k, v] : doc.attrs(x)) {
                out += ' ';
                // Drops a namespace prefix from the attribute name: "xlink:href" is written as
                // "href".
                auto colon = k.find(':');
                out += colon == std::string::npos ? k : k.substr(colon + 1);
                out += "=\"";
                escape_into(v, out, true);
                out += '"';
            }
            out += '>';
            // The closing entry goes in below the children and is popped after them all. The
            // children are pushed last to first, so they come out in document order.
            stack.emplace_back(x, true);
            for (NodeId c = n.last_child; c != kNoNode; c = doc.at(c).prev_sibling) stack.emplace_back(c, false);
        }
        // Output is charged in batches of more than 4096 bytes, which keeps the budget calls rare
        // on small nodes.
        if (out.size() - counted > 4096) {
            budget.produce(out.size() - counted);
            budget.check();
            counted = out.size();
        }
    }
    // Charges the rest since the last batch, so the total equals the bytes appended.
    budget.produce(out.size() - counted);
    (void)before;
}

// Collects the trimmed, non-empty text nodes of the whole subtree as separate strings in document
// order. Unlike own_text it descends into children and leaves comments out.
std::vector<std::string> element_text_pieces(const HtmlDocument& doc, NodeId id, RuleBudget& budget) {
    std::vector<std::string> out;
    if (!doc.valid(id)) return out;
    auto take = [&](NodeId x) {
        const auto& n = doc.at(x);
        if (n.kind != NodeKind::Text) return;
        auto t = trim_ws(n.text);
        if (t.empty()) return;
        budget.produce(t.size());
        out.emplace_back(t);
    };
    // each_descendant skips its root, so the node is handed over separately; that way a text node
    // passed in gives its own text.
    take(id);
    each_descendant(doc, id, budget, take);
    return out;
}

}  // namespace pagelark::services::bookstore
