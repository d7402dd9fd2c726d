/*
 * Parses an XML text in one forward pass into a tree of elements whose names carry their
 * namespace, checking well-formedness on the way. The Reader moves p_ over the text: the prolog
 * first, where a DOCTYPE fills the entity table, then the root with an explicit stack of open
 * elements, then what may follow it. Each start tag opens a namespace scope that must be closed
 * again when its element ends. Entity expansions are measured before they are written and are
 * charged to the caller's budget. The first violation throws NotWellFormed, which
 * read_xml_document turns into an empty result.
 */
#include "core/xml_reader.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/utf8.hpp"

namespace pagelark::xml {

std::string_view XmlElement::local_name() const {
    // Searches from the right because a namespace may itself contain "}", while a name cannot:
    // "{u}a" gives "a". The returned view points into tag and lives no longer than it.
    auto brace = tag.rfind('}');
    return brace == std::string::npos ? std::string_view(tag) : std::string_view(tag).substr(brace + 1);
}

// Looks at direct children only and compares the resolved tag, so a namespaced child must be asked
// for as "{ns}name". The pointer is into children and does not survive a change of that list.
const XmlElement* XmlElement::first_child(std::string_view child_tag) const {
    for (const auto& c : children)
        if (c.tag == child_tag) return &c;
    return nullptr;
}

const std::string* XmlElement::attribute(std::string_view name) const {
    for (const auto& [k, v] : attributes)
        if (k == name) return &v;
    return nullptr;
}

// These two are bound outside any frame, so no close_element ever removes them.
XmlNamespaceScope::XmlNamespaceScope() {
    bindings_["xml"].emplace_back(std::string(kXmlNamespace));
    bindings_["xmlns"].emplace_back(std::string(kXmlnsNamespace));
}

void XmlNamespaceScope::open_element() { frames_.emplace_back(); }

// Bindings of a prefix form a stack, so an inner element hides the outer binding and closing it
// brings the outer one back. A nullopt is pushed too: it hides an outer namespace without
// supplying one. Call open_element first, since a binding made with no frame open is never undone.
void XmlNamespaceScope::bind(std::string_view prefix, std::optional<std::string> ns) {
    std::string key(prefix);
    bindings_[key].push_back(std::move(ns));
    if (!frames_.empty()) frames_.back().push_back(std::move(key));
}

void XmlNamespaceScope::close_element() {
    if (frames_.empty()) return;
    // The frame lists a prefix once per bind call, so a prefix bound twice in one element is also
    // popped twice.
    for (const auto& prefix : frames_.back()) {
        auto it = bindings_.find(prefix);
        if (it != bindings_.end() && !it->second.empty()) it->second.pop_back();
    }
    frames_.pop_back();
}

// Unknown prefixes and those whose innermost binding is nullopt look the same to the caller. The
// view is into the stored binding, so it must be used before the scope changes.
std::optional<std::string_view> XmlNamespaceScope::lookup(std::string_view prefix) const {
    auto it = bindings_.find(std::string(prefix));
    if (it == bindings_.end() || it->second.empty() || !it->second.back()) return std::nullopt;
    return std::string_view(*it->second.back());
}

// Turns a name as written into "{ns}local": with p bound to "u", "p:a" becomes "{u}a". An unbound
// prefix, an empty part or a second colon gives nullopt. A name without a prefix takes the default
// namespace if use_default is set and one is bound, and otherwise comes back unchanged.
std::optional<std::string> resolve_xml_qname(const XmlNamespaceScope& scope, std::string_view qname,
                                             bool use_default) {
    auto colon = qname.find(':');
    if (colon != std::string_view::npos) {
        if (colon == 0) return std::nullopt;
        auto local = qname.substr(colon + 1);
        if (local.empty() || local.find(':') != std::string_view::npos) return std::nullopt;
        auto prefix = qname.substr(0, colon);
        if (prefix == "xmlns") return std::nullopt;
        auto ns = scope.lookup(prefix);
        if (!ns) return std::nullopt;
        std::string out;
        out.reserve(ns->size() + local.size() + 2);
        out += '{';
        out += *ns;
        out += '}';
        out += local;
        return out;
    }
    if (use_default) {
        if (auto ns = scope.lookup("")) {
            std::string out = "{";
            out += *ns;
            out += '}';
            out += qname;
            return out;
        }
    }
    return std::string(qname);
}

namespace {

// Carries no position or reason, because read_xml_document reports just success or failure. After
// it is thrown the Reader is abandoned, so the code that fails need not restore the stacks.
struct NotWellFormed {};

[[noreturn]] void fail() { throw NotWellFormed{}; }

bool is_xml_char(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The colon counts as a name character here, so a prefixed name is scanned in one piece and split
// later by resolve_xml_qname.
bool is_name_start(char32_t c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool is_name_char(char32_t c) {
    return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

bool is_predefined(std::string_view name, char& out) {
    if (name == "lt") out = '<';
    else if (name == "gt") out = '>';
    else if (name == "amp") out = '&';
    else if (name == "quot") out = '"';
    else if (name == "apos") out = '\'';
    else return false;
    return true;
}

// Decodes the character at i of s (strict UTF-8): its length, 0 at the end.
std::size_t char_at(std::string_view s, std::size_t i, char32_t& cp) {
    if (i >= s.size()) return 0;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    auto n = utf8::next_char(s, i, cp);
    // A genuine U+FFFD takes three bytes in UTF-8, so a length of one marks a decoding failure and
    // not that character.
    if (cp == 0xFFFD && n == 1) fail();  // not UTF-8
    return n;
}

// The length of the character at i of s, which must be one XML allows.
std::size_t xml_char_at(std::string_view s, std::size_t i) {
    char32_t cp;
    auto n = char_at(s, i, cp);
    if (!is_xml_char(cp)) fail();
    return n;
}

// Copies the character at i of s to out, "\r\n" and a lone "\r" as the one
// line end "\n": the bytes it took.
std::size_t copy_char(std::string_view s, std::size_t i, std::string& out) {
    if (s[i] == '\r') {
        out += '\n';
        return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    }
    auto n = xml_char_at(s, i);
    out.append(s.substr(i, n));
    return n;
}

// A Name starting at i; its end, or i when there is none.
std::size_t scan_name(std::string_view s, std::size_t i) {
    char32_t cp;
    auto n = char_at(s, i, cp);
    if (n == 0 || !is_name_start(cp)) return i;
    i += n;
    while ((n = char_at(s, i, cp)) != 0 && is_name_char(cp)) i += n;
    return i;
}

// A character reference "#..." starting at i (just after "&"), ending at
// the ";": its code point, with i moved past the ";".
char32_t scan_char_ref(std::string_view s, std::size_t& i) {
    ++i;  // '#'
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    std::uint32_t v = 0;
    std::size_t digits = 0;
    while (i < s.size()) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else break;
        v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        // Checked after each digit, so v is at most 0x10FFFF before the next multiplication and
        // cannot wrap in 32 bits, however many digits follow.
        if (v > 0x10FFFF) fail();
        ++digits;
        ++i;
    }
    if (digits == 0 || i >= s.size() || s[i] != ';') fail();
    ++i;
    auto cp = static_cast<char32_t>(v);
    // Rejects numbers that are in range but not allowed in XML, such as 0 or a surrogate.
    if (!is_xml_char(cp)) fail();
    return cp;
}

class Reader {
public:
    Reader(std::string_view text, std::size_t entity_limit) : s_(text), entity_limit_(entity_limit) {}

    std::size_t produced() const { return produced_; }
    // An expansion failed that the per-document cap would have allowed.
    bool budget_short() const { return budget_short_; }

    XmlElement document() {
        std::size_t start = 0;
        while (start < s_.size() && is_space(s_[start])) ++start;
        // An XML declaration may stand only at the very start, so white space before it is
        // refused. p_ is still 0 here, which is where skip_pi begins.
        if (s_.substr(start).starts_with("<?xml")) {
            if (start != 0) fail();
            skip_pi();
        }
        bool had_doctype = false;
        for (;;) {
            skip_space();
            if (p_ >= s_.size()) fail();
            if (at("<!--")) {
                skip_comment();
            } else if (at("<?")) {
                skip_pi();
            } else if (at("<!DOCTYPE")) {
                if (had_doctype) fail();
                had_doctype = true;
                read_doctype();
            } else if (s_[p_] == '<') {
                // p_ stays on the "<", where elements() expects to start.
                break;
            } else {
                fail();
            }
        }
        XmlElement root = elements();
        for (;;) {
            skip_space();
            if (p_ >= s_.size()) return root;
            if (at("<!--")) skip_comment();
            else if (at("<?")) skip_pi();
            else fail();
        }
    }

private:
    // p_ must never pass the end of the text: substr would then throw std::out_of_range, which
    // read_xml_document does not catch.
    bool at(std::string_view lit) const { return s_.substr(p_).starts_with(lit); }

    void expect(char c) {
        if (p_ >= s_.size() || s_[p_] != c) fail();
        ++p_;
    }

    bool skip_space() {
        auto from = p_;
        while (p_ < s_.size() && is_space(s_[p_])) ++p_;
        return p_ != from;
    }

    std::string_view read_name() {
        auto end = scan_name(s_, p_);
        if (end == p_) fail();
        auto name = s_.substr(p_, end - p_);
        p_ = end;
        return name;
    }

    void skip_comment() {
        auto end = s_.find("-->", p_ + 4);
        if (end == std::string_view::npos) fail();
        auto content = s_.substr(p_ + 4, end - p_ - 4);
        // XML forbids "--" inside a comment. The second test catches "--->", where the search
        // leaves a content that ends in a single hyphen.
        if (content.find("--") != std::string_view::npos || content.ends_with('-')) fail();
        p_ = end + 3;
    }

    void skip_pi() {
        p_ += 2;
        read_name();
        if (at("?>")) {
            p_ += 2;
            return;
        }
        if (!skip_space()) fail();
        auto end = s_.find("?>", p_);
        if (end == std::string_view::npos) fail();
        p_ = end + 2;
    }

    // Skips to the ">" that closes the declaration, ignoring any inside quotes, as in an attribute
    // default of ">". It can start in the middle of a declaration, which read_doctype uses once it
    // has read an entity's name.
    void skip_markup_decl() {
        char quote = 0;
        for (; p_ < s_.size(); ++p_) {
            char c = s_[p_];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                ++p_;
                return;
            }
        }
        fail();
    }

    void skip_quoted() {
        char q = s_[p_];
        auto end = s_.find(q, p_ + 1);
        if (end == std::string_view::npos) fail();
        p_ = end + 1;
    }

    // Reads the DOCTYPE in two steps: up to ">" or "[", then the internal subset up to "]". Quoted
    // identifiers are skipped as units so that a ">" in them does not end it, and an external
    // subset is not fetched. Of the declarations, only general entities are kept; others are
    // skipped without being checked.
    void read_doctype() {
        p_ += 9;
        for (;;) {
            if (p_ >= s_.size()) fail();
            char c = s_[p_];
            if (c == '"' || c == '\'') {
                skip_quoted();
            } else if (c == '<') {
                if (at("<!--")) skip_comment();
                else if (at("<?")) skip_pi();
                else fail();
            } else if (c == '>') {
                ++p_;
                return;
            } else if (c == '[') {
                ++p_;
                break;
            } else {
                ++p_;
            }
        }
        for (;;) {
            if (p_ >= s_.size()) fail();
            char c = s_[p_];
            if (is_space(c)) {
                ++p_;
            } else if (c == '%') {
                ++p_;
                read_name();
                expect(';');
            } else if (at("<!--")) {
                skip_comment();
            } else if (at("<?")) {
                skip_pi();
            } else if (at("<!ENTITY")) {
                p_ += 8;
                skip_space();
                // A "%" after the keyword declares a parameter entity. Such entities are not
                // stored, so the declaration is passed over whole.
                if (p_ < s_.size() && s_[p_] == '%') {
                    skip_markup_decl();
                    continue;
                }
                std::string name(read_name());
                skip_space();
                if (p_ < s_.size() && (s_[p_] == '"' || s_[p_] == '\'')) {
                    char q = s_[p_];
                    auto end = s_.find(q, p_ + 1);
                    if (end == std::string_view::npos) fail();
                    // The value is kept as written, with its references unresolved. They are
                    // resolved when the entity is used, so it may refer to one declared further
                    // down.
                    std::string value(s_.substr(p_ + 1, end - p_ - 1));
                    p_ = end + 1;
                    skip_space();
                    expect('>');
                    entities_.insert_or_assign(std::move(name), std::move(value));
                } else if (at("SYSTEM") || at("PUBLIC")) {
                    // External: declared, never read.
                    entities_.insert_or_assign(std::move(name), std::string());
                    // The stored empty value makes a reference to this entity expand to nothing
                    // rather than fail as undeclared.
                    skip_markup_decl();
                } else {
                    fail();
                }
            } else if (at("<![")) {
                fail();
            } else if (at("<!")) {
                skip_markup_decl();
            } else if (c == '<') {
                fail();
            } else if (c == ']') {
                ++p_;
                skip_space();
                expect('>');
                return;
            } else {
                fail();
            }
        }
    }

    // After "&": appends what the reference stands for.
    void read_reference(std::string& out) {
        if (p_ < s_.size() && s_[p_] == '#') {
            utf8::append(out, scan_char_ref(s_, p_));
            return;
        }
        auto name = read_name();
        expect(';');
        char c;
        if (is_predefined(name, c)) {
            out += c;
            return;
        }
        expand_entity(name, 0, out);
    }

    // Characters an entity expands to (saturated past the cap), found once
    // per name without building the text; it fails where the expansion fails.
    std::size_t measure_entity(std::string_view name, int depth) {
        auto it = entities_.find(std::string(name));
        if (it == entities_.end() || depth >= kMaxEntityDepth) fail();
        if (auto m = measured_.find(it->first); m != measured_.end()) return m->second;
        return walk_entity<false>(it->first, it->second, depth, nullptr);
    }

    void expand_entity(std::string_view name, int depth, std::string& out) {
        // Measuring first means that no text is built for an expansion that would not fit. With 80
        // characters produced, a limit of 100 and an entity of 30, the total of 110 fails.
        const std::size_t total = produced_ + measure_entity(name, depth);
        if (total > entity_limit_) {
            // Set only if the document's own cap would have allowed the total, so that the caller
            // can tell an exhausted shared budget from a document that is too large by itself.
            budget_short_ = total <= kMaxEntityChars;
            fail();
        }
        // The lookup cannot miss, as measure_entity has already failed for an undeclared name.
        auto it = entities_.find(std::string(name));
        produced_ += walk_entity<true>(it->first, it->second, depth, &out);
    }

    template <bool Write>
    std::size_t walk_entity(std::string_view name, std::string_view t, int depth, std::string* out) {
        if (depth >= kMaxEntityDepth) fail();
        // chain_ holds the entities now being expanded, so meeting one again is a cycle: with a
        // naming b and b naming a, the second a fails. Using an entity twice side by side is fine,
        // as it has been popped by then.
        if (std::find(chain_.begin(), chain_.end(), name) != chain_.end()) fail();
        chain_.push_back(name);
        std::size_t n = 0;
        // Stops at one past the cap, which is enough to be refused and keeps repeated additions
        // from overflowing.
        auto add = [&](std::size_t k) { n = std::min(n + k, kMaxEntityChars + 1); };
        std::size_t i = 0;
        while (i < t.size()) {
            char c = t[i];
            if (c == '%') {
                // A parameter entity reference inside a value is dropped and adds nothing; a "%"
                // with no ";" after it fails.
                auto semi = t.find(';', i);
                if (semi == std::string_view::npos) fail();
                i = semi + 1;
            } else if (c == '&') {
                if (i + 1 < t.size() && t[i + 1] == '#') {
                    ++i;
                    auto cp = scan_char_ref(t, i);
                    if constexpr (Write) utf8::append(*out, cp);
                    add(1);
                    continue;
                }
                auto end = scan_name(t, i + 1);
                if (end == i + 1 || end >= t.size() || t[end] != ';') fail();
                auto inner = t.substr(i + 1, end - i - 1);
                i = end + 1;
                char pc;
                if (is_predefined(inner, pc)) {
                    if constexpr (Write) *out += pc;
                    add(1);
                } else if constexpr (Write) {
                    auto it = entities_.find(std::string(inner));
                    if (it == entities_.end()) fail();
                    add(walk_entity<true>(it->first, it->second, depth + 1, out));
                } else {
                    add(measure_entity(inner, depth + 1));
                }
            } else {
                // A run of plain characters at once.
                std::size_t j = i, chars = 0;
                while (j < t.size() && t[j] != '%' && t[j] != '&') {
                    j += xml_char_at(t, j);
                    ++chars;
                }
                if constexpr (Write) out->append(t.substr(i, j - i));
                add(chars);
                i = j;
            }
        }
        chain_.pop_back();
        // Stored only when the walk has finished, so an entity in a cycle is never found here and
        // still reaches the chain_ test.
        if constexpr (!Write) measured_.emplace(name, n);
        return n;
    }

    // Character data up to the next "<" (CDATA sections have their own
    // reading). The end of the text fails: an element is still open.
    void read_char_data(std::string& out) {
        for (;;) {
            if (p_ >= s_.size()) fail();
            char c = s_[p_];
            if (c == '<') return;
            if (c == '&') {
                ++p_;
                read_reference(out);
            } else if (c == ']' && at("]]>")) {
                fail();
            } else {
                p_ += copy_char(s_, p_, out);
            }
        }
    }

    void read_cdata(std::string& out) {
        // Nine is the length of "<![CDATA[". Inside the section "&" and "<" are plain text, so the
        // content is copied with only line ends and disallowed characters looked at.
        auto begin = p_ + 9;
        auto end = s_.find("]]>", begin);
        if (end == std::string_view::npos) fail();
        auto content = s_.substr(begin, end - begin);
        for (std::size_t i = 0; i < content.size();) i += copy_char(content, i, out);
        p_ = end + 3;
    }

    std::string attribute_value() {
        if (p_ >= s_.size() || (s_[p_] != '"' && s_[p_] != '\'')) fail();
        char q = s_[p_++];
        std::string v;
        for (;;) {
            if (p_ >= s_.size()) fail();
            char c = s_[p_];
            if (c == q) {
                ++p_;
                return v;
            }
            if (c == '<') fail();
            if (c == '&') {
                ++p_;
                // White space written literally becomes a space, while "&#10;" takes the branch
                // above and stays a newline.
                read_reference(v);
            } else if (c == '\t' || c == '\n' || c == '\r') {
                v += ' ';
                ++p_;
            } else {
                p_ += copy_char(s_, p_, v);
            }
        }
    }

    // At "<" of a start tag: reads it; true for an empty-element tag.
    bool start_tag(XmlElement& el) {
        ++p_;
        el.qname = std::string(read_name());
        // Attributes are held back until the tag is complete, because a namespace declaration may
        // follow the name that needs it: in <a p:x="1" xmlns:p="u"> the attribute resolves to
        // "{u}x". The names are views into the document text.
        std::vector<std::pair<std::string_view, std::string>> raw;
        bool empty = false;
        for (;;) {
            bool spaced = skip_space();
            if (at("/>")) {
                p_ += 2;
                empty = true;
                break;
            }
            if (p_ < s_.size() && s_[p_] == '>') {
                ++p_;
                break;
            }
            // Attributes must be separated by white space, so a="1"b="2" fails; the two endings of
            // a tag, tested before, need none.
            if (!spaced) fail();
            auto name = read_name();
            skip_space();
            expect('=');
            skip_space();
            raw.emplace_back(name, attribute_value());
        }
        // Bounds the nesting, and with it the depth of the returned tree.
        if (open_.size() >= kMaxOpenElements) fail();

        // Opened before any bind, so that the declarations belong to this element. It happens for
        // empty-element tags too, and elements() closes the scope in both cases.
        scope_.open_element();
        for (auto& [name, value] : raw) {
            if (name == "xmlns") {
                // An empty default declaration binds nullopt, so names without a prefix below it
                // have no namespace even if an outer element set one.
                if (value.empty()) scope_.bind("", std::nullopt);
                else scope_.bind("", value);
            } else if (name.starts_with("xmlns:")) {
                auto prefix = name.substr(6);
                if (prefix.empty() || prefix == "xmlns" || prefix.find(':') != std::string_view::npos) fail();
                scope_.bind(prefix, value);
            }
        }
        auto tag = resolve_xml_qname(scope_, el.qname, true);
        if (!tag) fail();
        el.tag = std::move(*tag);
        for (auto& [name, value] : raw) {
            if (name == "xmlns" || name.starts_with("xmlns:")) continue;
            // The default namespace does not apply to attributes, so an unprefixed one keeps its
            // plain name.
            auto resolved = resolve_xml_qname(scope_, name, false);
            if (!resolved) fail();
            el.attributes.emplace_back(std::move(*resolved), std::move(value));
        }
        // Duplicates are looked for after resolution, which also catches p:x and q:x when both
        // prefixes stand for the same namespace. The views in seen stay valid as the list no
        // longer changes.
        if (el.attributes.size() > 1) {
            std::unordered_set<std::string_view> seen;
            for (const auto& a : el.attributes)
                if (!seen.insert(a.first).second) fail();
        }
        return empty;
    }

    // In <a>x<b/>y</a>, "x" goes to the text of a and "y" to the tail of b. The reference is into
    // open_, so it has to be fetched again after each push or pop.
    std::string& text_target() {
        auto& top = open_.back();
        return top.children.empty() ? top.text : top.children.back().tail;
    }

    // From the root's "<" to the end of the root.
    XmlElement elements() {
        for (;;) {
            if (at("</")) {
                p_ += 2;
                auto name = read_name();
                skip_space();
                expect('>');
                if (open_.empty()) fail();
                XmlElement el = std::move(open_.back());
                open_.pop_back();
                // Compares the names as written, so a start and end tag with different prefixes do
                // not match even if the namespace is the same.
                if (el.qname != name) fail();
                scope_.close_element();
                if (open_.empty()) return el;
                // The finished element has left the stack, so back() is now its parent. Children
                // are attached when they end, which keeps them in document order.
                open_.back().children.push_back(std::move(el));
            } else if (at("<!--")) {
                skip_comment();
            } else if (at("<?")) {
                skip_pi();
            } else if (at("<![CDATA[")) {
                if (open_.empty()) fail();
                read_cdata(text_target());
            } else if (at("<!")) {
                // Reached for any "<!" that is neither a comment nor CDATA, which includes a
                // DOCTYPE inside the root.
                fail();
            } else {
                XmlElement el;
                bool empty = start_tag(el);
                if (empty) {
                    scope_.close_element();
                    if (open_.empty()) return el;
                    open_.back().children.push_back(std::move(el));
                } else {
                    open_.push_back(std::move(el));
                }
            }
            // text_target needs an open element, so this guards its call to open_.back().
            if (open_.empty()) fail();
            read_char_data(text_target());
        }
    }

    // A view, so the text must outlive the Reader; the tree holds its own strings.
    std::string_view s_;
    std::size_t p_ = 0;
    std::size_t entity_limit_;
    bool budget_short_ = false;
    std::unordered_map<std::string, std::string> entities_;
    std::vector<std::string_view> chain_;
    // Keys are views of the names in entities_. They stay valid because that table is node-based
    // and nothing is erased from it.
    std::unordered_map<std::string_view, std::size_t> measured_;
    std::size_t produced_ = 0;
    std::vector<XmlElement> open_;
    XmlNamespaceScope scope_;
};

}  // namespace

std::optional<XmlElement> read_xml_document(std::string_view text) {
    // The local budget is dropped on return, so this overload cannot tell a caller why a document
    // was refused.
    XmlEntityBudget budget;
    return read_xml_document(text, budget);
}

// Reads a document against a budget that may be shared by several. The result is empty if the text
// is not well formed or its entities expand too far; budget.spent is then set only where the
// budget was the tighter limit. It is never cleared here.
std::optional<XmlElement> read_xml_document(std::string_view text, XmlEntityBudget& budget) {
    Reader reader(text, std::min(kMaxEntityChars, budget.chars_left));
    std::optional<XmlElement> root;
    try {
        root = reader.document();
    } catch (const NotWellFormed&) {
        if (reader.budget_short()) budget.spent = true;
    }
    // Charged on failure as well, so expansions finished before the error still count. The minimum
    // keeps the unsigned remainder from wrapping below zero.
    budget.chars_left -= std::min(budget.chars_left, reader.produced());
    return root;
}

}  // namespace pagelark::xml
