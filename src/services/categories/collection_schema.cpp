/*
 * Checks a category's configuration document and returns a normalised copy. Control enters at
 * validate_collection_schema, which picks the canvas or the collection path by whether nodes or
 * edges is an array. Both paths stop at the first broken rule by throwing through refuse, so code
 * after a check may rely on what it established. The canvas path rebuilds its output from known
 * members, while the collection path copies the document and drops top-level nulls. Each measures
 * the size of its result last, on the normalised form. The input is never modified, and the
 * pointers and views the helpers hand out point into it.
 */
#include "services/categories/collection_schema.hpp"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <boost/json.hpp>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services {
namespace {

namespace bj = boost::json;

constexpr std::size_t kMaxNodes = 500;
constexpr std::size_t kMaxEdges = 800;
constexpr std::size_t kMaxFields = 30;
constexpr std::size_t kMaxOptions = 60;
constexpr std::size_t kMaxSharedViews = 10;
// Both size limits count characters of the text json::write_sorted produces, not bytes, so a
// document full of Chinese text is not charged more for its longer UTF-8 encoding.
constexpr std::size_t kMaxCanvasChars = 512000;
constexpr std::size_t kMaxCollectionChars = 16000;
constexpr std::size_t kMaxLabelChars = 200;

// Being noreturn, this lets a check such as `if (!v) refuse(...)` be followed directly by a
// dereference of v.
[[noreturn]] void refuse(std::string_view message) { throw unprocessable(message); }

// Fills the first {} only, and the inserted value is not scanned again, so a user's key that
// itself contains {} shows up unchanged in the message. A message without a placeholder is
// returned as it is.
std::string with(std::string_view message, std::string_view value) {
    std::string out(message);
    auto at = out.find("{}");
    if (at != std::string::npos) out.replace(at, 2, value);
    return out;
}

std::string with(std::string_view message, std::size_t value) { return with(message, std::to_string(value)); }

// Returns nullptr for an absent member, while a member holding JSON null gives a valid pointer.
// Callers that accept null therefore test is_null separately. The pointer refers into the object
// and lasts only while that object is unchanged.
const bj::value* find(const bj::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &it->value();
}

// A string member of 1 to `max` characters, or nullptr.
const bj::string* text_of_length(const bj::object& o, std::string_view key, std::size_t max) {
    const bj::value* v = find(o, key);
    if (!v || !v->is_string()) return nullptr;
    std::size_t n = utf8::char_count(std::string_view(v->get_string()));
    return n >= 1 && n <= max ? &v->get_string() : nullptr;
}

std::string_view sv(const bj::string& s) { return {s.data(), s.size()}; }

// Accepts a null pointer, so an absent member simply counts as not a number. All three numeric
// kinds are listed because the parser picks one by the literal: 3 is int64, 3.5 is double, and
// only integers above the int64 range are uint64.
bool is_number(const bj::value* v) { return v && (v->is_int64() || v->is_uint64() || v->is_double()); }

std::size_t compact_chars(const bj::value& v) { return utf8::char_count(json::write_sorted(v)); }

// An element of a list (`what`: "node", "field") that names itself by a text
// member `key` of 1 to 64 characters, unique in the list: refused unless it
// is an object with a key `seen` does not hold yet, which it then does.
std::pair<const bj::object*, std::string_view> keyed_object(const bj::value& v, std::string_view what,
                                                            std::string_view key,
                                                            std::unordered_set<std::string>& seen) {
    if (!v.is_object()) refuse(std::string(what) + " 必须是对象");
    const bj::object& o = v.get_object();
    const std::string name = std::string(what) + "." + std::string(key);
    const bj::string* text = text_of_length(o, key, 64);
    if (!text) refuse(name + " 必须为 1~64 字符的字符串");
    // The insertion doubles as the duplicate test: emplace reports false when the key was already
    // there. The set owns a copy of the key, while the returned object and view still point into
    // `v`, which must outlive them.
    if (!seen.emplace(sv(*text)).second) refuse(with(name + " 重复：{}", sv(*text)));
    return {&o, sv(*text)};
}

// The element's text member "type", refused as "<what>.type 缺失" otherwise.
std::string_view type_of(const bj::object& o, std::string_view what) {
    const bj::value* type = find(o, "type");
    if (!type || !type->is_string()) refuse(std::string(what) + ".type 缺失");
    return sv(type->get_string());
}

// Nodes are handled before edges because the ids collected from them decide which edge ends exist.
// Unlike a collection, a canvas must have both lists, though either may be empty: {"nodes": []}
// alone takes this path and is refused for its edges.
bj::value validate_canvas(const bj::object& config) {
    const bj::value* nodes_v = find(config, "nodes");
    if (!nodes_v || !nodes_v->is_array()) refuse("nodes 必须是数组");
    const bj::array& nodes = nodes_v->get_array();
    if (nodes.size() > kMaxNodes) refuse(with("nodes 不超过 {} 个", kMaxNodes));

    std::unordered_set<std::string> node_ids;
    bj::array out_nodes;
    out_nodes.reserve(nodes.size());
    // This is the allow-list for the stored node: a member not named here is dropped without a
    // refusal. A new node member has to be added here as well as checked below, or it will vanish
    // on saving.
    static constexpr std::array<std::string_view, 10> kNodeMembers = {"id",     "type",   "x",    "y",    "width",
                                                                      "height", "noteId", "text", "url",  "color"};
    for (const bj::value& nv : nodes) {
        const bj::object& node = *keyed_object(nv, "node", "id", node_ids).first;
        std::string_view t = type_of(node, "node");
        if (t == "image") {
            const bj::value* url = find(node, "url");
            if (!url || !url->is_string()) refuse("image 节点必须带 url 字符串");
        } else if (t == "note") {
            const bj::value* note_id = find(node, "noteId");
            // Only an integer literal passes: 12 is accepted, while 12.0 is parsed as a double and
            // "12" as a string, and both are refused.
            if (!note_id || !note_id->is_int64()) refuse("note 节点必须带数字 noteId");
        } else if (t == "text") {
            const bj::value* text = find(node, "text");
            // The text member may be absent, but when present it must be a string, so an explicit
            // null is refused.
            if (text && !text->is_string()) refuse("text 节点的 text 必须是字符串");
        } else {
            refuse("node.type 只支持 image/note/text");
        }
        for (std::string_view m : {"x", "y", "width", "height"})
            if (!is_number(find(node, m))) refuse(with("node.{} 必须是数值", m));
        if (const bj::value* color = find(node, "color"); color && !color->is_null()) {
            // The colour is a one-character string from "1" to "6"; the number 3 or the string
            // "10" is refused. The length is tested first, so reading element 0 is valid even for
            // an empty string.
            bool ok = color->is_string() && color->get_string().size() == 1 && color->get_string()[0] >= '1' &&
                      color->get_string()[0] <= '6';
            if (!ok) refuse("node.color 只支持 Obsidian 色号 1~6");
        }
        bj::object kept;
        // Absent optional members stay absent instead of being stored as null, whereas a color
        // sent as null is copied as null.
        for (std::string_view m : kNodeMembers)
            if (const bj::value* v = find(node, m)) kept[m] = *v;
        out_nodes.emplace_back(std::move(kept));
    }

    const bj::value* edges_v = find(config, "edges");
    if (!edges_v || !edges_v->is_array()) refuse("edges 必须是数组");
    const bj::array& edges = edges_v->get_array();
    if (edges.size() > kMaxEdges) refuse(with("edges 不超过 {} 条", kMaxEdges));

    std::set<std::pair<std::string, std::string>> pairs;
    bj::array out_edges;
    out_edges.reserve(edges.size());
    auto valid_side = [](const bj::value* v) {
        if (!v || !v->is_string()) return false;
        std::string_view s = sv(v->get_string());
        return s == "top" || s == "right" || s == "bottom" || s == "left";
    };
    for (const bj::value& ev : edges) {
        if (!ev.is_object()) refuse("edge 必须是对象");
        const bj::object& edge = ev.get_object();
        // An edge needs an id of valid length, but the id is not entered in a set as node ids are;
        // what makes edges distinct here is their pair of end nodes.
        if (!text_of_length(edge, "id", 64)) refuse("edge.id 必须为 1~64 字符的字符串");
        const bj::value* from = find(edge, "fromNode");
        const bj::value* to = find(edge, "toNode");
        if (!from || !from->is_string() || !to || !to->is_string() ||
            !node_ids.contains(std::string(sv(from->get_string()))) ||
            !node_ids.contains(std::string(sv(to->get_string()))))
            refuse("edge 两端必须指向存在的节点");
        // The ends are copied into strings because the pair set owns its keys. The existence test
        // above guarantees that both are strings by now.
        std::string from_id(sv(from->get_string())), to_id(sv(to->get_string()));
        if (from_id == to_id) refuse("edge 不能自环");
        for (std::string_view side : {"fromSide", "toSide"})
            if (!valid_side(find(edge, side))) refuse(with("edge.{} 只支持 left/right/top/bottom", side));
        if (!pairs.emplace(from_id, to_id).second) refuse("同一对节点间只允许一条连线");
        std::optional<std::string> label;
        if (const bj::value* l = find(edge, "label"); l && !l->is_null()) {
            if (!l->is_string()) refuse("edge.label 必须是字符串");
            // An over-long label is shortened to 200 characters instead of being refused, and an
            // empty or null one leaves the edge without a label member.
            if (!l->get_string().empty())
                label = std::string(utf8::take_chars(sv(l->get_string()), kMaxLabelChars));
        }
        bj::object kept;
        // The unchecked dereference relies on the tests above: id, both ends and both sides have
        // been found present by this point. Adding an optional member to this list would
        // dereference nullptr whenever it is absent.
        for (std::string_view m : {"id", "fromNode", "fromSide", "toNode", "toSide"}) kept[m] = *find(edge, m);
        if (label) kept["label"] = *label;
        out_edges.emplace_back(std::move(kept));
    }

    bj::object out;
    out["nodes"] = std::move(out_nodes);
    out["edges"] = std::move(out_edges);
    bj::value result(std::move(out));
    // The size is taken from the rebuilt document, so dropped members and the cut-off part of a
    // label do not count towards the limit.
    if (compact_chars(result) > kMaxCanvasChars) refuse(with("config 序列化后超过 {} 字符", kMaxCanvasChars));
    return result;
}

// Integers above the int64 range arrive as uint64 and fail here too, as do zero, negatives and
// doubles such as 5.0.
bool is_positive_id(const bj::value* v) {
    return v && v->is_int64() && v->get_int64() >= 1;
}

bj::value validate_collection(const bj::object& config) {
    // Checks read `config` while `out` is the copy to be returned, so members this function does
    // not know are kept, unlike in a canvas.
    bj::object out = config;
    std::unordered_set<std::string> relation_keys;
    const bj::value* fields_v = find(config, "fields");
    if (fields_v && !fields_v->is_null()) {
        if (!fields_v->is_array() || fields_v->get_array().size() > kMaxFields)
            refuse(with("fields 必须是数组且不超过 {} 个字段", kMaxFields));
        const bj::array& fields = fields_v->get_array();
        std::unordered_set<std::string> keys;
        for (const bj::value& fv : fields) {
            auto [field_object, key] = keyed_object(fv, "field", "key", keys);
            const bj::object& field = *field_object;
            if (!text_of_length(field, "name", 50)) refuse("field.name 必须为 1~50 字符的字符串");
            std::string_view t = type_of(field, "field");
            if (t == "select" || t == "multi") {
                const bj::value* options = find(field, "options");
                // A select or multi field may leave its options out or send null; only a list that
                // is present is checked, up to 60 strings.
                if (options && !options->is_null()) {
                    if (!options->is_array()) refuse("field.options 必须是字符串数组");
                    const bj::array& list = options->get_array();
                    bool ok = list.size() <= kMaxOptions;
                    for (const bj::value& o : list) ok = ok && o.is_string();
                    if (!ok) refuse(with("field.options 只能是不超过 {} 项的字符串数组", kMaxOptions));
                }
            } else if (t == "relation") {
                if (!is_positive_id(find(field, "targetCollectionId")))
                    refuse("relation 字段必须指定正整数 targetCollectionId");
                // Relation keys are gathered during this first pass so that the second can resolve
                // rollups wherever they stand, even when a rollup is listed before the relation it
                // uses.
                relation_keys.emplace(key);
            } else if (t != "text" && t != "number" && t != "date" && t != "checkbox" && t != "rollup") {
                refuse(with("不支持的字段类型：{}", t));
            }
            if (const bj::value* req = find(field, "required"); req && !req->is_null() && !req->is_bool())
                refuse("field.required 必须是布尔值");
        }
        for (const bj::value& fv : fields) {
            const bj::object& field = fv.get_object();
            const bj::value* type = find(field, "type");
            // The first pass has already refused fields that are not objects or have no text type,
            // which is why this pass reads both without checking.
            if (sv(type->get_string()) != "rollup") continue;
            const bj::value* rel = find(field, "relationField");
            std::string rel_key = rel && rel->is_string() ? std::string(sv(rel->get_string())) : std::string();
            // A missing or non-text relationField is looked up as an empty text, which matches
            // nothing because each field key has at least one character.
            if (!relation_keys.contains(rel_key)) refuse("rollup.relationField 必须指向本集合的 relation 字段");
            const bj::value* fn = find(field, "fn");
            // The placeholder equals none of the accepted names, so a missing or non-text fn runs
            // through to the refusal at the end of the loop.
            std::string_view f = fn && fn->is_string() ? sv(fn->get_string()) : std::string_view("\x01");
            if (f == "count") continue;
            if (f == "sum" || f == "avg" || f == "min" || f == "max") {
                // Only a non-empty text is required. The field it names is not looked up, since
                // this function sees just the one configuration document.
                const bj::value* target = find(field, "targetField");
                if (!target || !target->is_string() || target->get_string().empty())
                    refuse("非 count 汇总必须指定 targetField");
                continue;
            }
            refuse("rollup.fn 只支持 count/sum/avg/min/max");
        }
    }

    const bj::value* views_v = find(config, "sharedViews");
    if (views_v && !views_v->is_null()) {
        if (!views_v->is_array()) refuse("sharedViews 必须是数组");
        const bj::array& views = views_v->get_array();
        if (views.size() > kMaxSharedViews) refuse(with("sharedViews 不超过 {} 个", kMaxSharedViews));
        std::unordered_set<std::string> ids;
        for (const bj::value& vv : views) {
            if (!vv.is_object()) refuse("sharedView 必须是对象");
            const bj::object& view = vv.get_object();
            const bj::string* id = text_of_length(view, "id", 40);
            if (!id) refuse("sharedView.id 需为 1~40 字符");
            if (!text_of_length(view, "name", 30)) refuse("sharedView.name 需为 1~30 字符");
            if (!ids.emplace(sv(*id)).second) refuse(with("sharedView.id 重复：{}", sv(*id)));
        }
    }

    // These two only have to be text or null; their value is not compared with the field keys.
    for (std::string_view m : {"kanbanField", "calendarField"})
        if (const bj::value* v = find(config, m); v && !v->is_null() && !v->is_string())
            refuse(with("{} 必须是字符串或 null", m));

    for (auto it = out.begin(); it != out.end();) {
        // erase returns the position to examine next, so the iterator advances only when nothing
        // was removed; advancing in both cases would skip a member. Only top-level nulls go, and
        // those inside fields or views stay.
        if (it->value().is_null())
            it = out.erase(it);
        else
            ++it;
    }
    bj::value result(std::move(out));
    if (compact_chars(result) > kMaxCollectionChars) refuse(with("config 序列化后超过 {} 字符", kMaxCollectionChars));
    return result;
}

}  // namespace

// One array among the two members is enough to choose the canvas rules. If neither is an array,
// the document is checked as a collection, where nodes and edges are just unknown members.
bj::value validate_collection_schema(const bj::value& config) {
    if (!config.is_object()) refuse("config 必须是对象");
    const bj::object& o = config.get_object();
    const bj::value* nodes = find(o, "nodes");
    const bj::value* edges = find(o, "edges");
    if ((nodes && nodes->is_array()) || (edges && edges->is_array())) return validate_canvas(o);
    return validate_collection(o);
}

}  // namespace pagelark::services
