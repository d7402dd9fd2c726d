/*
 * Combines a base, an incoming and a current version of a JSON document into one. merge_collab_doc
 * settles plain cases first, then flattens the versions into indexes keyed by id and decides which
 * parent an item belongs under, nodes before edges because edges depend on surviving nodes.
 * merge_graph_object then rebuilds the tree from the top level down, taking the ids of a level
 * from the placements and their contents from the indexes, while merge_value recurses into nested
 * members. Context carries indexes, placements and switches, and must be filled before that
 * rebuild starts.
 */
#include "services/collab/collab_merge.hpp"

#include <algorithm>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/string.hpp>

namespace pagelark::services {
namespace {

namespace bj = boost::json;
using Opt = const bj::value*;  // null: absent

// A missing, empty or non-string id gives null, so {"id": 7} counts as an element without an id.
// The pointer refers into v and is valid only while v lives unchanged.
const bj::string* element_id(const bj::value& v) {
    const auto* obj = v.if_object();
    if (!obj) return nullptr;
    const auto* id = obj->if_contains("id");
    if (!id || !id->is_string() || id->get_string().empty()) return nullptr;
    return &id->get_string();
}

Opt member_of(Opt v, std::string_view name) {
    if (!v) return nullptr;
    const auto* obj = v->if_object();
    return obj ? obj->if_contains(name) : nullptr;
}

const bj::array* array_member(Opt v, std::string_view name) {
    auto m = member_of(v, name);
    return m ? m->if_array() : nullptr;
}

bool same_parent(const ParentId& a, const ParentId& b) { return a == b; }

// Registers this level before going deeper. Since try_emplace keeps the first entry, an id
// repeated in a nested graph loses to the one at this level.
void index_graph_level(Opt level, const ParentId& parent, GraphIndex& idx) {
    if (!is_graph_doc(level)) return;
    const auto& nodes = level->as_object().at("nodes").as_array();
    const auto& edges = level->as_object().at("edges").as_array();
    for (const auto& n : nodes)
        if (const auto* id = element_id(n)) idx.nodes.try_emplace(std::string(*id), GraphItem{parent, n});
    for (const auto& e : edges)
        if (const auto* id = element_id(e)) idx.edges.try_emplace(std::string(*id), GraphItem{parent, e});
    // Children get their node's id as parent. A node without an id cannot be a parent, so its
    // nested graph stays out of the index and is carried along inside the node.
    for (const auto& n : nodes)
        if (const auto* id = element_id(n)) index_graph_level(n.as_object().if_contains("sub"), std::string(*id), idx);
}

struct Context {
    GraphIndex base, incoming, current;
    Placement nodes, edges;
    bool apply_incoming_removals = false;
    bool keep_current_removals = false;
};

// Current's key order leads, then keys new in base, then those new in incoming: {x, y}, {y, z} and
// {w} give x, y, z, w.
std::vector<std::string> union_object_keys(Opt c, Opt a, Opt b) {
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    for (Opt side : {c, a, b}) {
        if (!side || !side->is_object()) continue;
        for (const auto& kv : side->as_object())
            if (seen.emplace(kv.key()).second) keys.emplace_back(kv.key());
    }
    return keys;
}

// In the functions below a, b and c are the base, incoming and current versions, null where
// absent. An empty result means the member is left out, unlike a result that holds JSON null.
std::optional<bj::value> merge_value(const Context& ctx, Opt a, Opt b, Opt c, const ParentId& parent);
bj::object merge_graph_object(const Context& ctx, Opt a, Opt b, Opt c, const ParentId& parent);

// The element's id becomes the parent for graphs among its members, so a node's "sub" collects the
// items placed under that node.
bj::object merge_element(const Context& ctx, Opt a, const bj::value& b, const bj::value& c) {
    ParentId id;
    if (const auto* bid = element_id(b)) id = std::string(*bid);
    else if (const auto* cid = element_id(c)) id = std::string(*cid);
    Opt ao = a && a->is_object() ? a : nullptr;
    Opt bo = b.is_object() ? &b : nullptr;
    Opt co = c.is_object() ? &c : nullptr;
    bj::object out;
    for (const auto& key : union_object_keys(co, ao, bo)) {
        auto v = merge_value(ctx, member_of(ao, key), member_of(bo, key), member_of(co, key), id);
        if (v) out[key] = std::move(*v);
    }
    return out;
}

// An empty array does not count as keyed, and one element without an id disqualifies the array. If
// no side is keyed, merge_value handles the array as a single plain value.
bool is_id_keyed_array(Opt v) {
    if (!v || !v->is_array() || v->as_array().empty()) return false;
    for (const auto& e : v->as_array())
        if (!element_id(e)) return false;
    return true;
}

std::vector<std::pair<std::string, const bj::value*>> collect_id_entries(Opt v) {
    std::vector<std::pair<std::string, const bj::value*>> out;
    if (!v || !v->is_array()) return out;
    for (const auto& e : v->as_array())
        if (const auto* id = element_id(e)) out.emplace_back(std::string(*id), &e);
    return out;
}

// With base [x, y], incoming [x, z] and current [x, y], x is merged, z is appended, and y stays
// unless apply_incoming_removals is set. An element that current dropped stays out;
// keep_current_removals is not consulted here.
bj::array merge_id_keyed_arrays(const Context& ctx, Opt a, Opt b, Opt c) {
    auto ea = collect_id_entries(a), eb = collect_id_entries(b), ec = collect_id_entries(c);
    std::unordered_map<std::string, const bj::value*> ma, mb, mc;
    for (auto& [id, e] : ea) ma[id] = e;
    for (auto& [id, e] : eb) mb[id] = e;
    for (auto& [id, e] : ec) mc[id] = e;
    std::vector<std::string> order;
    std::unordered_set<std::string> seen;
    for (auto* list : {&ec, &ea, &eb})
        for (auto& [id, e] : *list)
            if (seen.insert(id).second) order.push_back(id);
    bj::array out;
    for (const auto& id : order) {
        auto ia = ma.find(id), ib = mb.find(id), ic = mc.find(id);
        bool in_a = ia != ma.end(), in_b = ib != mb.end(), in_c = ic != mc.end();
        if (in_b && in_c) {
            out.emplace_back(merge_element(ctx, in_a ? ia->second : nullptr, *ib->second, *ic->second));
        } else if (in_a && in_b) {
            // current removed it
        } else if (in_a && in_c) {
            if (!ctx.apply_incoming_removals) out.push_back(*ic->second);
        } else if (in_b && !in_a) {
            out.push_back(*ib->second);
        } else if (in_c && !in_a) {
            out.push_back(*ic->second);
        }
    }
    return out;
}

bool empty_array_member(const bj::object& o, std::string_view name) {
    const auto* m = o.if_contains(name);
    return !m || !m->is_array() || m->as_array().empty();
}

// Graphs and id-keyed arrays come first because they merge element by element; other values are
// replaced whole. There incoming wins if it made a change: base 1, incoming 1, current 2 gives 2,
// while base 1, incoming 3, current 2 gives 3.
std::optional<bj::value> merge_value(const Context& ctx, Opt a, Opt b, Opt c, const ParentId& parent) {
    if (is_graph_doc(a)) return bj::value(merge_graph_object(ctx, a, b, c, parent));
    if (is_graph_doc(b) || is_graph_doc(c)) {
        auto m = merge_graph_object(ctx, a, b, c, parent);
        // merge_graph_object sets both arrays itself, so size 2 means there are no other members.
        // Without a base value such an empty graph is left out, for instance when its nodes were
        // placed under other parents.
        if (!a && m.size() == 2 && empty_array_member(m, "nodes") && empty_array_member(m, "edges"))
            return std::nullopt;
        return bj::value(std::move(m));
    }
    if (is_id_keyed_array(a) || is_id_keyed_array(b) || is_id_keyed_array(c))
        return bj::value(merge_id_keyed_arrays(ctx, a, b, c));
    if (!b) {
        if (!a) return c ? std::optional<bj::value>(*c) : std::nullopt;
        // Incoming dropped a member that base had: it goes even if current changed it, whatever
        // the two switches say.
        return std::nullopt;
    }
    // Incoming left the value alone, so current decides, including by having removed it.
    if (a && json_values_equal(*a, *b)) return c ? std::optional<bj::value>(*c) : std::nullopt;
    return *b;
}

std::vector<std::string> level_ids(Opt v, std::string_view name) {
    std::vector<std::string> out;
    const auto* arr = array_member(v, name);
    if (!arr) return out;
    std::unordered_set<std::string> seen;
    for (const auto& e : *arr)
        if (const auto* id = element_id(e))
            if (seen.emplace(*id).second) out.emplace_back(*id);
    return out;
}

std::vector<const bj::value*> level_idless(Opt v, std::string_view name) {
    std::vector<const bj::value*> out;
    const auto* arr = array_member(v, name);
    if (!arr) return out;
    for (const auto& e : *arr)
        if (!element_id(e)) out.push_back(&e);
    return out;
}

// Both ends need to survive somewhere in the document, not necessarily at the edge's own level. An
// edge whose ends are not two strings cannot be checked and passes.
bool edge_endpoints_placed(const bj::value& edge, const Placement& nodes) {
    const auto* obj = edge.if_object();
    if (!obj) return true;
    const auto* from = obj->if_contains("from");
    const auto* to = obj->if_contains("to");
    if (!from || !from->is_string() || !to || !to->is_string()) return true;
    return nodes.contains(std::string(from->get_string())) && nodes.contains(std::string(to->get_string()));
}

// Candidates are the ids that incoming or current list at this level and that the placement
// assigns to this parent. An item moved elsewhere is filtered out here.
bj::array merge_graph_level(const Context& ctx, Opt a, Opt b, Opt c, std::string_view name, const ParentId& parent) {
    bool is_nodes = name == "nodes";
    const auto& placement = is_nodes ? ctx.nodes : ctx.edges;
    auto placed_here = [&](const std::string& id) {
        auto it = placement.find(id);
        return it != placement.end() && same_parent(it->second, parent);
    };
    auto filtered = [&](Opt v) {
        auto ids = level_ids(v, name);
        std::erase_if(ids, [&](const std::string& id) { return !placed_here(id); });
        return ids;
    };
    auto in_list = filtered(b);
    auto cur_list = filtered(c);
    // Node order follows current unless incoming reordered the ids it shares with base. Base [a,
    // b, c] and incoming [c, a, d] give c, a against a, c, so incoming leads; incoming [a, c, d]
    // gives a, c twice, so current leads. For edges current leads.
    bool incoming_leads = false;
    if (is_nodes && !in_list.empty()) {
        auto base_ids = level_ids(a, name);
        if (!base_ids.empty()) {
            std::unordered_set<std::string> in_set(in_list.begin(), in_list.end());
            std::unordered_set<std::string> base_set(base_ids.begin(), base_ids.end());
            std::vector<std::string> in_common, base_common;
            for (const auto& id : in_list)
                if (base_set.contains(id)) in_common.push_back(id);
            for (const auto& id : base_ids)
                if (in_set.contains(id)) base_common.push_back(id);
            incoming_leads = in_common != base_common;
        }
    }
    const auto& lead = incoming_leads ? in_list : cur_list;
    const auto& follow = incoming_leads ? cur_list : in_list;
    std::vector<std::string> order;
    std::unordered_set<std::string> seen;
    for (const auto* list : {&lead, &follow})
        for (const auto& id : *list)
            if (seen.insert(id).second) order.push_back(id);
    // Contents come from the whole-document indexes, not from this level's arrays, because a moved
    // node has its other versions under a different parent.
    const auto& mb = is_nodes ? ctx.base.nodes : ctx.base.edges;
    const auto& mi = is_nodes ? ctx.incoming.nodes : ctx.incoming.edges;
    const auto& mc = is_nodes ? ctx.current.nodes : ctx.current.edges;
    bj::array out;
    for (const auto& id : order) {
        auto ib = mb.find(id), ii = mi.find(id), ic = mc.find(id);
        bj::value element;
        if (ii != mi.end() && ic != mc.end()) {
            element = merge_element(ctx, ib != mb.end() ? &ib->second.element : nullptr, ii->second.element,
                                    ic->second.element);
        } else if (ic != mc.end()) {
            element = ic->second.element;
        } else if (ii != mi.end()) {
            element = ii->second.element;
        } else {
            continue;
        }
        // An edge goes when a node it points to goes, even if neither side removed the edge
        // itself.
        if (!is_nodes && !edge_endpoints_placed(element, ctx.nodes)) continue;
        out.push_back(std::move(element));
    }
    // Elements without an id cannot be matched between versions, so they come as a group from
    // current, or from incoming if current has none. Taking both would double the shared ones.
    auto idless = level_idless(c, name);
    if (idless.empty()) idless = level_idless(b, name);
    for (const auto* e : idless) {
        if (!is_nodes && !edge_endpoints_placed(*e, ctx.nodes)) continue;
        out.push_back(*e);
    }
    return out;
}

bj::object merge_graph_object(const Context& ctx, Opt a, Opt b, Opt c, const ParentId& parent) {
    Opt ao = a && a->is_object() ? a : nullptr;
    Opt bo = b && b->is_object() ? b : nullptr;
    Opt co = c && c->is_object() ? c : nullptr;
    bj::object out;
    out["nodes"] = merge_graph_level(ctx, ao, bo, co, "nodes", parent);
    out["edges"] = merge_graph_level(ctx, ao, bo, co, "edges", parent);
    for (const auto& key : union_object_keys(co, ao, bo)) {
        if (key == "nodes" || key == "edges") continue;
        auto v = merge_value(ctx, member_of(ao, key), member_of(bo, key), member_of(co, key), parent);
        if (v) out[key] = std::move(*v);
    }
    return out;
}

// The order follows hash map iteration and is unspecified. The callers fill maps and sets from it,
// so their results must not come to depend on it.
template <class Map>
std::vector<std::string> all_ids(const Map& a, const Map& b, const Map& c) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto* m : {&a, &b, &c})
        for (const auto& kv : *m)
            if (seen.insert(kv.first).second) ids.push_back(kv.first);
    return ids;
}

using GraphItems = std::unordered_map<std::string, GraphItem>;

// An item's parent in the merge of its three versions, none when it goes: a
// move on the incoming side wins over the current side; removals follow the
// two switches. `kept_current` is set where the current side's own change
// placed it.
std::optional<ParentId> merged_parent(const GraphItems& base, const GraphItems& incoming, const GraphItems& current,
                                      const std::string& id, bool apply_incoming_removals,
                                      bool keep_current_removals, bool& kept_current) {
    auto find = [&id](const GraphItems& m) -> const GraphItem* {
        auto it = m.find(id);
        return it == m.end() ? nullptr : &it->second;
    };
    const GraphItem *b = find(base), *i = find(incoming), *c = find(current);
    kept_current = false;
    if (b && i && c) {
        // Base at the top level, incoming in g and current in h gives g. Had incoming left the
        // item in place, the result would be h with kept_current set.
        if (i->parent != b->parent) return i->parent;
        kept_current = c->parent != b->parent;
        return c->parent;
    }
    if (b && i) return keep_current_removals ? std::nullopt : std::optional<ParentId>(i->parent);
    if (b && c) {
        if (apply_incoming_removals) return std::nullopt;
        // Set even if current did not move the item: incoming lacks it, so its place rests on
        // current alone.
        kept_current = true;
        return c->parent;
    }
    if (i) return i->parent;
    if (c && !b) return c->parent;
    return std::nullopt;
}

}  // namespace

std::optional<bj::value> parse_collab_json(std::string_view text) {
    bj::parse_options opts;
    // A nested graph costs three levels (graph object, nodes array, node), so 512 allows about 170
    // nested graphs, where Boost.JSON's default of 32 would stop at about ten. The limit also
    // bounds the recursion over values parsed here.
    opts.max_depth = kCollabJsonMaxDepth;
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec, {}, opts);
    if (ec) return std::nullopt;
    return v;
}

bool is_graph_doc(const bj::value* v) {
    if (!v || !v->is_object()) return false;
    const auto& o = v->as_object();
    const auto* n = o.if_contains("nodes");
    const auto* e = o.if_contains("edges");
    return n && n->is_array() && e && e->is_array();
}

bool json_values_equal(const bj::value& a, const bj::value& b) {
    auto is_number = [](const bj::value& v) { return v.is_int64() || v.is_uint64() || v.is_double(); };
    if (is_number(a) && is_number(b)) {
        if (a.kind() == b.kind()) return a == b;
        // The sign test has to precede the cast, since -1 would turn into the largest uint64 value
        // and could match it.
        if (a.is_int64() && b.is_uint64()) return a.get_int64() >= 0 && static_cast<std::uint64_t>(a.get_int64()) == b.get_uint64();
        if (a.is_uint64() && b.is_int64()) return b.get_int64() >= 0 && static_cast<std::uint64_t>(b.get_int64()) == a.get_uint64();
        auto as_double = [](const bj::value& v) {
            if (v.is_int64()) return static_cast<double>(v.get_int64());
            if (v.is_uint64()) return static_cast<double>(v.get_uint64());
            return v.get_double();
        };
        return as_double(a) == as_double(b);
    }
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case bj::kind::array: {
            const auto& x = a.get_array();
            const auto& y = b.get_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!json_values_equal(x[i], y[i])) return false;
            return true;
        }
        case bj::kind::object: {
            const auto& x = a.get_object();
            const auto& y = b.get_object();
            // Keys are unique within an object, so equal sizes plus finding x's keys in y prove
            // that the key sets match.
            if (x.size() != y.size()) return false;
            for (const auto& kv : x) {
                const auto* other = y.if_contains(kv.key());
                if (!other || !json_values_equal(kv.value(), *other)) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

GraphIndex build_graph_index(const bj::value* doc) {
    GraphIndex idx;
    index_graph_level(doc, std::nullopt, idx);
    return idx;
}

// Moves that are fine one by one can clash. If incoming puts A into B while current puts B into A,
// merged_parent accepts both and the nodes contain each other. The first loop undoes such cycles,
// the second handles nodes whose container did not survive.
Placement compute_node_placement(const GraphIndex& base, const GraphIndex& incoming, const GraphIndex& current,
                                 bool apply_incoming_removals, bool keep_current_removals) {
    Placement placement;
    std::unordered_set<std::string> current_placed;
    for (const auto& id : all_ids(base.nodes, incoming.nodes, current.nodes)) {
        bool kept_current = false;
        auto parent = merged_parent(base.nodes, incoming.nodes, current.nodes, id, apply_incoming_removals,
                                    keep_current_removals, kept_current);
        // Two optionals are nested: an empty outer one means the node goes, a set outer one with
        // an empty ParentId means it sits at the top level.
        if (!parent) continue;
        placement[id] = std::move(*parent);
        if (kept_current) current_placed.insert(id);
    }

    // Break parent cycles; a deterministic order of the ids keeps results stable.
    for (;;) {
        std::vector<std::string> ids;
        ids.reserve(placement.size());
        for (const auto& kv : placement) ids.push_back(kv.first);
        std::sort(ids.begin(), ids.end());
        // Meeting an OnPath node again closes a cycle. Done nodes belong to earlier walks that
        // found none, so reaching one ends the walk.
        enum : char { OnPath = 1, Done = 2 };
        std::unordered_map<std::string, char> state;
        std::vector<std::string> cycle;
        for (const auto& start : ids) {
            if (state.contains(start)) continue;
            std::vector<std::string> path;
            std::unordered_map<std::string, std::size_t> pos;
            std::string x = start;
            for (;;) {
                auto it = placement.find(x);
                if (it == placement.end()) break;
                auto st = state.find(x);
                if (st != state.end() && st->second == Done) break;
                if (st != state.end() && st->second == OnPath) {
                    // Nodes before x's first position merely lead into the cycle. Path [p, A, B]
                    // returning to A has pos[A] = 1, which gives [A, B].
                    cycle.assign(path.begin() + static_cast<std::ptrdiff_t>(pos[x]), path.end());
                    break;
                }
                pos[x] = path.size();
                path.push_back(x);
                state[x] = OnPath;
                if (!it->second) break;
                x = *it->second;
            }
            for (const auto& p : path) state[p] = Done;
            if (!cycle.empty()) break;
        }
        if (cycle.empty()) break;
        // Current's placements give way first. With A and B from the top level, B returns there as
        // incoming has it, and A stays in B.
        bool moved = false;
        for (const auto& id : cycle) {
            if (!current_placed.contains(id)) continue;
            moved = true;
            if (auto i = incoming.nodes.find(id); i != incoming.nodes.end()) placement[id] = i->second.parent;
            // Dropping the mark guarantees progress: a cycle that survives the rollback would
            // otherwise be rolled back the same way forever.
            current_placed.erase(id);
        }
        // Nothing of current's is left to undo, so one node is given up. Because ids is sorted,
        // equal input drops the same node.
        if (!moved) placement.erase(cycle.front());
    }

    // Nodes whose container is gone go back to their base parent, or go.
    for (;;) {
        // Orphans are gathered first because erasing while iterating would invalidate the
        // iterator. The search repeats since dropping a container orphans its contents.
        std::vector<std::string> orphans;
        for (const auto& [id, parent] : placement)
            if (parent && !placement.contains(*parent)) orphans.push_back(id);
        if (orphans.empty()) break;
        for (const auto& id : orphans) {
            auto b = base.nodes.find(id);
            // If X moved from the top level into G and G is gone, X returns to the top level. If G
            // was its base parent already, X goes too.
            if (b != base.nodes.end() && placement[id] != b->second.parent) {
                placement[id] = b->second.parent;
            } else {
                placement.erase(id);
            }
        }
    }
    return placement;
}

Placement compute_edge_placement(const GraphIndex& base, const GraphIndex& incoming, const GraphIndex& current,
                                 const Placement& nodes, bool apply_incoming_removals, bool keep_current_removals) {
    Placement placement;
    for (const auto& id : all_ids(base.edges, incoming.edges, current.edges)) {
        bool kept_current = false;
        if (auto parent = merged_parent(base.edges, incoming.edges, current.edges, id, apply_incoming_removals,
                                        keep_current_removals, kept_current))
            placement[id] = std::move(*parent);
    }
    // Needs the finished node placement. An edge in a lost container is dropped without the return
    // to its base parent that nodes get.
    std::erase_if(placement, [&](const auto& kv) { return kv.second && !nodes.contains(*kv.second); });
    return placement;
}

MergedDoc merge_collab_doc(const bj::value* base, const bj::value& incoming, const bj::value& current,
                           bool apply_incoming_removals, bool keep_current_removals) {
    if (!current.is_object()) return {incoming, true};
    if (!incoming.is_object()) return {current, false};
    if (base && base->is_object()) {
        // Incoming changed nothing. The shortcut needs keep_current_removals, because otherwise
        // the full merge has to bring back items that current removed.
        if (keep_current_removals && json_values_equal(*base, incoming)) return {current, false};
        if (apply_incoming_removals && json_values_equal(*base, current))
            return {incoming, !json_values_equal(incoming, current)};
    } else {
        // Without a base nothing can be recognised as removed, so the merge becomes a union in
        // which incoming's plain values win.
        base = nullptr;
    }
    Context ctx;
    ctx.base = build_graph_index(base);
    ctx.incoming = build_graph_index(&incoming);
    ctx.current = build_graph_index(&current);
    ctx.apply_incoming_removals = apply_incoming_removals;
    ctx.keep_current_removals = keep_current_removals;
    ctx.nodes = compute_node_placement(ctx.base, ctx.incoming, ctx.current, apply_incoming_removals,
                                       keep_current_removals);
    ctx.edges = compute_edge_placement(ctx.base, ctx.incoming, ctx.current, ctx.nodes, apply_incoming_removals,
                                       keep_current_removals);
    bj::object merged = merge_graph_object(ctx, base, &incoming, &current, std::nullopt);
    // Current's values override the merge for these two keys, even where incoming changed them. A
    // key that current lacks keeps its merged outcome.
    for (std::string_view keep : {"docId", "version"})
        if (const auto* cv = current.as_object().if_contains(keep)) merged[keep] = *cv;
    bj::value result(std::move(merged));
    // Equality ignores member order and number form, so current itself is returned and a
    // difference in form alone is not reported as a change.
    if (json_values_equal(result, current)) return {current, false};
    return {std::move(result), true};
}

}  // namespace pagelark::services
