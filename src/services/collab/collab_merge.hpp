#pragma once
// The three-way merge of co-edited graph documents ("nodes" and "edges"
// arrays of id-carrying elements, nodes nesting graphs in "sub"). Pure: no
// locks, no revisions, no I/O.
#include <cstddef>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/value.hpp>

namespace pagelark::services {

// Messages and fence bodies: nesting up to 512 levels; anything deeper,
// or any text that is not JSON, gives none.
inline constexpr std::size_t kCollabJsonMaxDepth = 512;
std::optional<boost::json::value> parse_collab_json(std::string_view text);

struct MergedDoc {
    boost::json::value doc;
    bool changed = false;
};

// base may be null (unknown). The result differs from current only when
// `changed` is set.
MergedDoc merge_collab_doc(const boost::json::value* base, const boost::json::value& incoming,
                           const boost::json::value& current, bool apply_incoming_removals,
                           bool keep_current_removals);

// Equality of the merge: numbers by value across integer and float forms,
// objects whatever their member order.
bool json_values_equal(const boost::json::value& a, const boost::json::value& b);

bool is_graph_doc(const boost::json::value* v);

using ParentId = std::optional<std::string>;

struct GraphItem {
    ParentId parent;
    boost::json::value element;
};

struct GraphIndex {
    std::unordered_map<std::string, GraphItem> nodes;
    std::unordered_map<std::string, GraphItem> edges;
};

// Every id-carrying node and edge of the document with its parent node;
// the first occurrence of an id wins.
GraphIndex build_graph_index(const boost::json::value* doc);

using Placement = std::unordered_map<std::string, ParentId>;

Placement compute_node_placement(const GraphIndex& base, const GraphIndex& incoming, const GraphIndex& current,
                                 bool apply_incoming_removals, bool keep_current_removals);
Placement compute_edge_placement(const GraphIndex& base, const GraphIndex& incoming, const GraphIndex& current,
                                 const Placement& nodes, bool apply_incoming_removals, bool keep_current_removals);

}  // namespace pagelark::services
