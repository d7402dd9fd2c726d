#pragma once
// Parsed HTML pages of the rule engine and the selectors that read them.
// The tree is built by myhtml (the HTML standard's algorithm, fed in small
// pieces with a budget check between them) and copied into a plain node
// table; selectors are matched by our own right-to-left matcher over that
// table, with sibling positions computed once and every walk iterative, so
// a hostile page or selector stays inside the page's budget.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/bookstore/rule_text.hpp"

namespace pagelark::services::bookstore {

using NodeId = std::uint32_t;
inline constexpr NodeId kNoNode = static_cast<NodeId>(-1);

enum class NodeKind : std::uint8_t { Document, Fragment, Doctype, Comment, Text, Element, ProcessingInstruction };

struct HtmlAttr {
    std::string_view name, value;
};

// Texts are views into the document's own copy of the page's strings. Ids
// are in document order, so the descendants of a node are the ids after it
// and before its `end`.
struct HtmlNode {
    NodeKind kind = NodeKind::Document;
    NodeId parent = kNoNode;
    NodeId first_child = kNoNode;
    NodeId last_child = kNoNode;
    NodeId next_sibling = kNoNode;
    NodeId prev_sibling = kNoNode;
    NodeId end = 0;
    std::string_view name;  // local name of an element
    std::string_view text;  // text of a text or comment node
    std::uint32_t attr_begin = 0;  // in HtmlDocument::attr_list
    std::uint32_t attr_count = 0;
    // Position among the element children of the parent (1-based) and their count.
    std::uint32_t elem_pos = 0;
    std::uint32_t elem_count = 0;
};

class HtmlDocument {
public:
    // `expected_bytes`: a first guess of the bytes its texts take.
    explicit HtmlDocument(std::size_t expected_bytes = 0) : chars(std::max<std::size_t>(expected_bytes, 64)) {}

    std::vector<HtmlNode> nodes;  // node 0 is the document
    std::vector<HtmlAttr> attr_list;
    NodeId root_element = kNoNode;

    bool valid(NodeId id) const { return id < nodes.size(); }
    const HtmlNode& at(NodeId id) const { return nodes[id]; }
    std::span<const HtmlAttr> attrs(NodeId id) const {
        return {attr_list.data() + nodes[id].attr_begin, nodes[id].attr_count};
    }
    std::optional<std::string_view> attr(NodeId id, std::string_view name) const;
    // Position among same-named element siblings (1-based) and their count.
    std::pair<std::uint32_t, std::uint32_t> type_position(NodeId id) const;

    // Holds the bytes the views of the nodes point into.
    std::pmr::monotonic_buffer_resource chars;

private:
    mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> type_pos_;
};

// Parses a page as HTML; throws RuleBudgetExceeded when the budget runs out.
std::shared_ptr<const HtmlDocument> parse_html(std::string_view text, RuleBudget& budget);

// One piece of a selector chain.
struct SelectorStep {
    std::string arg;
    std::string kind;  // none, id, tag, text, class, css, bare, op
    std::optional<std::int64_t> index;
};
SelectorStep parse_legacy_selector(std::string_view text);

// A parsed CSS selector list; none when the text is not one we accept
// (over 1,024 characters or 32 compound levels, or outside the supported
// grammar).
struct CssSelectorList;
std::shared_ptr<const CssSelectorList> parse_css_selector(std::string_view text);

// The elements a step finds below each input node, first finds first.
std::vector<NodeId> apply_selector_step(const HtmlDocument& doc, const std::vector<NodeId>& nodes,
                                        std::string_view kind, std::string_view arg, RuleBudget& budget);
// The same with the selector of a "css" or "bare" step parsed already
// (none: the step finds nothing).
std::vector<NodeId> apply_selector_step(const HtmlDocument& doc, const std::vector<NodeId>& nodes,
                                        std::string_view kind, std::string_view arg, const CssSelectorList* css,
                                        RuleBudget& budget);

std::string own_text(const HtmlDocument& doc, NodeId id, char separator);
void serialize_node_html(const HtmlDocument& doc, NodeId id, std::string& out, RuleBudget& budget);
std::vector<std::string> element_text_pieces(const HtmlDocument& doc, NodeId id, RuleBudget& budget);

}  // namespace pagelark::services::bookstore
