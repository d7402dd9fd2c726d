/*
 * Decodes JSON text into typed fields and reports the first error with its path, line and column.
 * Document::parse builds the Boost.JSON tree; decode_record and the decode overloads then walk it
 * through Node pointers, while Context holds the path of the value in hand. The tree knows no text
 * positions, so an error is located by following that path through the raw text again. The tree
 * also keeps one value per key, so RepeatScan reads the raw text for objects that repeat one.
 */
#include "core/typed_body.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

#include "core/json.hpp"

namespace pagelark {
namespace typed_body {
namespace {

// A Node is a bare pointer into a parsed value: it must not be null, and that value has to stay
// alive and in place while the Node is used.
const boost::json::value& V(Node n) { return *static_cast<const boost::json::value*>(n.p); }

std::string unexpected(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
        case boost::json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
        case boost::json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
        case boost::json::kind::double_: return "floating point `" + json::write_sorted(v) + "`";
        case boost::json::kind::string: return "string " + json::quote(std::string_view(v.get_string()));
        case boost::json::kind::array: return "sequence";
        case boost::json::kind::object: return "map";
    }
    return "value";
}

void invalid_type(Context& ctx, Node n, std::string_view expected) {
    ctx.type_error("invalid type: " + unexpected(V(n)) + ", expected " + std::string(expected));
}

// ---- positions in the (already valid) text -------------------------------------

std::size_t skip_ws(std::string_view t, std::size_t i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    return i;
}

std::size_t skip_string(std::string_view t, std::size_t i) {  // at the opening quote
    for (++i; i < t.size(); ++i) {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string: for "a\"b" with its quotes the scan passes offsets 2 and 3, stops at the quote
        // at 5 and returns 6.
        i = t.find_first_of("\\\"", i);
        if (i == std::string_view::npos) break;
        if (t[i] == '\\') ++i;
        else return i + 1;
    }
    return t.size();
}

// Returns the offset just past the value. Braces and brackets share one depth count, which is
// enough because valid text pairs them properly.
std::size_t skip_value(std::string_view t, std::size_t i) {
    i = skip_ws(t, i);
    if (i >= t.size()) return i;
    char c = t[i];
    if (c == '"') return skip_string(t, i);
    if (c == '{' || c == '[') {
        int depth = 0;
        for (; i < t.size(); ++i) {
            char d = t[i];
            if (d == '"') {
                // Strings are jumped whole so that brackets inside them are not counted; the minus
                // one makes up for the loop's own step.
                i = skip_string(t, i) - 1;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return t.size();
    }
    while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
           t[i] != '\n' && t[i] != '\r')
        ++i;
    return i;
}

std::string decode_key(std::string_view raw) {  // raw includes the quotes
    if (raw.find('\\') == std::string_view::npos) return std::string(raw.substr(1, raw.size() - 2));
    boost::system::error_code ec;
    auto v = boost::json::parse(raw, ec);
    if (ec || !v.is_string()) return std::string();
    return std::string(v.get_string());
}

// Start of the member `key` of the object starting at i: its first or its
// last occurrence.
std::size_t find_member(std::string_view t, std::size_t i, std::string_view key, bool first) {
    std::size_t found = std::string_view::npos;
    i = skip_ws(t, i) + 1;  // past '{'
    for (;;) {
        i = skip_ws(t, i);
        if (i >= t.size() || t[i] != '"') return found;
        auto kend = skip_string(t, i);
        bool match = decode_key(t.substr(i, kend - i)) == key;
        i = skip_ws(t, kend) + 1;  // past ':'
        i = skip_ws(t, i);
        // Without `first` the walk goes on and a later match replaces this one, which agrees with
        // the parsed object keeping the last occurrence.
        if (match) {
            found = i;
            if (first) return found;
        }
        i = skip_ws(t, skip_value(t, i));
        if (i >= t.size() || t[i] != ',') return found;
        ++i;
    }
}

// Gives npos when the array ends before `index`. Index 0 is answered before any element is looked
// at, so in an empty array it is the place of the closing bracket.
std::size_t find_index(std::string_view t, std::size_t i, std::size_t index) {
    i = skip_ws(t, i) + 1;  // past '['
    for (std::size_t k = 0;; ++k) {
        i = skip_ws(t, i);
        if (k == index) return i;
        i = skip_ws(t, skip_value(t, i));
        if (i >= t.size() || t[i] != ',') return std::string_view::npos;
        ++i;
    }
}

// Lines count from 1 and columns count bytes, not characters. The plain column is the number of
// bytes before `offset` on its line, thus the column of the last byte consumed; `at_char` adds one
// to name the byte at `offset` itself. With three bytes before it on the line, the column is 3, or
// 4 with `at_char`.
std::string line_column(std::string_view t, std::size_t offset, bool at_char) {
    offset = std::min(offset, t.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t k = 0; k < offset; ++k) {
        if (t[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    std::size_t column = offset - line_start + ((at_char && offset < t.size()) ? 1 : 0);
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// ---- objects with repeated keys -----------------------------------------------

// A member of an object as written, in text order.
struct RawMember {
    std::string key;
    std::size_t key_end;      // just past the key's closing quote
    std::size_t value_start;
};

// Key of a path, unambiguous whatever the keys hold.
void append_step_key(std::string& out, bool is_key, std::string_view key, std::size_t index) {
    // The length prefix keeps keys from imitating other steps: key "a" then index 2 gives
    // "k1:ai2;", while the single key "ai2;" gives "k4:ai2;".
    if (is_key) {
        out += 'k';
        out += std::to_string(key.size());
        out += ':';
        out += key;
    } else {
        out += 'i';
        out += std::to_string(index);
        out += ';';
    }
}

// One pass over the (valid) text: the members of every object that repeats a
// key, by path. One path names several objects only inside a repeated
// member; records read first occurrences, so objects under a later
// occurrence are not taken.
class RepeatScan {
public:
    // The whole scan runs here; afterwards only objects() is read. The keys and paths it keeps are
    // copies, but text positions refer to `t`.
    explicit RepeatScan(std::string_view t) : t_(t) { value(skip_ws(t, 0), std::string(), false); }
    const std::map<std::string, std::vector<RawMember>, std::less<>>& objects() const { return objects_; }

private:
    // Returns the offset just past the value, and calls itself once for each nesting level; text
    // that Document::parse accepted is at most 128 deep.
    std::size_t value(std::size_t i, const std::string& path, bool shadowed) {
        i = skip_ws(t_, i);
        if (i >= t_.size()) return i;
        if (t_[i] == '{') return object(i, path, shadowed);
        if (t_[i] == '[') {
            i = skip_ws(t_, i + 1);
            for (std::size_t k = 0; i < t_.size() && t_[i] != ']'; ++k) {
                std::string child = path;
                append_step_key(child, false, {}, k);
                i = skip_ws(t_, value(i, child, shadowed));
                if (i < t_.size() && t_[i] == ',') i = skip_ws(t_, i + 1);
            }
            return i + 1;
        }
        return skip_value(t_, i);
    }

    std::size_t object(std::size_t i, const std::string& path, bool shadowed) {
        std::vector<RawMember> members;
        std::unordered_set<std::string> keys;
        bool repeats = false;
        i = skip_ws(t_, i + 1);
        while (i < t_.size() && t_[i] == '"') {
            auto kend = skip_string(t_, i);
            RawMember m{decode_key(t_.substr(i, kend - i)), kend, 0};
            i = skip_ws(t_, skip_ws(t_, kend) + 1);  // past ':'
            m.value_start = i;
            // The second and later occurrences of a key shadow everything beneath them, because
            // their paths equal those under the first.
            bool again = !keys.insert(m.key).second;
            repeats = repeats || again;
            std::string child = path;
            append_step_key(child, true, m.key, 0);
            i = skip_ws(t_, value(i, child, shadowed || again));
            members.push_back(std::move(m));
            if (i < t_.size() && t_[i] == ',') i = skip_ws(t_, i + 1);
        }
        // In {"a":{"x":1,"x":2},"a":{"y":1,"y":2}} both inner objects have the path of "a"; only
        // the first is recorded. The outer object is recorded as well, under the empty path.
        if (repeats && !shadowed) objects_.emplace(path, std::move(members));
        return i + 1;  // past '}'
    }

    std::string_view t_;
    std::map<std::string, std::vector<RawMember>, std::less<>> objects_;
};

}  // namespace

struct Context::Internals {
    // Filled by the first record read from an object, then reused for the life of the Context.
    std::optional<RepeatScan> scan;
    // Owned here so that Nodes pointing at them last as long as the Context. Each value has its
    // own allocation, so growth of the vector does not move it.
    std::vector<std::unique_ptr<boost::json::value>> held;  // first occurrences of repeated members

    static std::string path_key(const Context& ctx) {
        std::string out;
        for (const auto& s : ctx.path_) append_step_key(out, s.is_key, s.key, s.index);
        return out;
    }
    static std::string_view text(const Context& ctx) { return ctx.text_; }
    static std::size_t value_offset(const Context& ctx) { return ctx.value_offset(); }
};

Context::Context(std::string_view text) : text_(text) {}
Context::~Context() { delete internals_; }

Context::Internals& Context::internals() {
    if (!internals_) internals_ = new Internals;
    return *internals_;
}

// Builds the path for people, such as a[2].b. Unlike path_key it can be ambiguous when a key holds
// a dot or bracket, so it is not used for lookups.
std::string Context::path_text() const {
    std::string path;
    for (std::size_t k = 0; k < path_.size(); ++k) {
        if (path_[k].is_key) {
            if (k) path += '.';
            path += path_[k].key;
        } else {
            path += '[' + std::to_string(path_[k].index) + ']';
        }
    }
    return path;
}

// Replays the path from the start of the text, a cost paid only when an error needs a place. Gives
// npos if a step is not found.
std::size_t Context::value_offset() const {
    std::size_t pos = skip_ws(text_, 0);
    for (const auto& step : path_) {
        if (pos == std::string_view::npos) break;
        pos = step.is_key ? find_member(text_, pos, step.key, step.first) : find_index(text_, pos, step.index);
    }
    return pos;
}

std::string Context::locate(std::string description) const {
    auto pos = value_offset();
    std::size_t end = pos == std::string_view::npos ? text_.size() : skip_value(text_, pos);
    auto path = path_text();
    std::string out = path.empty() ? std::string() : path + ": ";
    out += description;
    out += line_column(text_, end, false);
    return out;
}

void Context::type_error(std::string description) {
    // The first error stays; later ones, raised while callers unwind, must not replace it.
    if (!message_.empty()) return;
    message_ = locate(std::move(description));
}

void Context::missing_field(std::string_view key) {
    if (!message_.empty()) return;
    // The missing key is not on the path, so the message names the enclosing object and its end:
    // for {"a":{}} that is path a, column 7.
    message_ = locate("missing field `" + std::string(key) + "`");
}

// For errors whose place is not the end of the current value: the caller gives the offset, and
// `syntax` is stored along with the first message only.
void Context::error_at(std::string description, std::size_t offset, bool syntax) {
    if (!message_.empty()) return;
    auto path = path_text();
    message_ = path.empty() ? std::string() : path + ": ";
    message_ += description;
    message_ += line_column(text_, offset, false);
    syntax_ = syntax;
}

// ---- records -------------------------------------------------------------------

namespace {

const FieldSlot* find_slot(const std::vector<FieldSlot>& fields, std::string_view key, std::size_t& index) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].key == key) {
            index = k;
            return &fields[k];
        }
    }
    return nullptr;
}

bool decode_field(Context& ctx, const FieldSlot& slot, Node value) {
    // Pushed as a first occurrence, so that an error inside a repeated field is located in the
    // value actually decoded.
    ctx.push_key(slot.key, true);
    bool ok = slot.decode(ctx, value, slot.out);
    ctx.pop();
    // A recorded error counts as failure even when the decoder returned true.
    return ok && !ctx.has_error();
}

bool check_missing(Context& ctx, const std::vector<FieldSlot>& fields, const std::vector<bool>& seen) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].required && !seen[k]) {
            ctx.missing_field(fields[k].key);
            return false;
        }
    }
    return true;
}

// A record may also be written as an array, its elements matched to the fields by position.
bool decode_sequence(Context& ctx, const boost::json::array& items, std::string_view type_name,
                     const std::vector<FieldSlot>& fields) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (k >= items.size()) {
            // Optional fields past the end keep what their targets already hold; the loop goes on,
            // as a required field may still follow.
            if (!fields[k].required) continue;
            ctx.type_error("invalid length " + std::to_string(items.size()) + ", expected struct " +
                           std::string(type_name) + " with " + std::to_string(fields.size()) +
                           (fields.size() == 1 ? " element" : " elements"));
            return false;
        }
        ctx.push_index(k);
        bool ok = fields[k].decode(ctx, Node{&items[k]}, fields[k].out);
        ctx.pop();
        if (!ok || ctx.has_error()) return false;
    }
    // Looked at only after the known fields decoded, so an error in one of them is reported first.
    // The offset is that of the first surplus element, and the added one turns it into that byte's
    // column.
    if (items.size() > fields.size()) {
        auto text = Context::Internals::text(ctx);
        auto extra = find_index(text, Context::Internals::value_offset(ctx), fields.size());
        ctx.error_at("trailing characters", std::min(extra, text.size()) + 1, true);
        return false;
    }
    return true;
}

}  // namespace

// Decodes an object or array into the fields' targets. Unknown keys are ignored, a required field
// must be present, and a repeated known field is an error. Decoding stops at the first failure, so
// targets of earlier fields may already have been written.
bool decode_record(Context& ctx, Node n, std::string_view type_name, const std::vector<FieldSlot>& fields) {
    const auto& v = V(n);
    if (const auto* items = v.if_array()) return decode_sequence(ctx, *items, type_name, fields);
    const auto* obj = v.if_object();
    if (!obj) {
        invalid_type(ctx, n, "struct " + std::string(type_name));
        return false;
    }
    std::vector<bool> seen(fields.size(), false);
    std::size_t k = 0;

    auto& internals = ctx.internals();
    if (!internals.scan) internals.scan.emplace(Context::Internals::text(ctx));
    const auto& repeats = internals.scan->objects();
    // The path key is built only if the text has repeats at all, which spares ordinary bodies the
    // string work.
    auto raw = repeats.empty() ? repeats.end() : repeats.find(Context::Internals::path_key(ctx));
    if (raw != repeats.end()) {
        // The members found at this path must be this object's (one path can
        // name several objects inside repeated map members).
        for (const auto& m : raw->second) {
            if (!obj->contains(boost::json::string_view(m.key))) {
                raw = repeats.end();
                break;
            }
        }
    }
    if (raw == repeats.end()) {
        // No repeated key: the parsed object holds the members in text order.
        for (const auto& kv : *obj) {
            const auto* slot = find_slot(fields, kv.key(), k);
            if (!slot) continue;
            seen[k] = true;
            if (!decode_field(ctx, *slot, Node{&kv.value()})) return false;
        }
        return check_missing(ctx, fields, seen);
    }

    auto text = Context::Internals::text(ctx);
    const auto& members = raw->second;
    for (std::size_t m = 0; m < members.size(); ++m) {
        const auto* slot = find_slot(fields, members[m].key, k);
        if (!slot) continue;
        // Raised on reaching the second occurrence, so a type error in the first one, or in a
        // field between them, wins. The place is the end of the key: column 10 in {"a":1,"a":2}.
        // Repeated keys that match no field are let through.
        if (seen[k]) {
            ctx.error_at("duplicate field `" + std::string(slot->key) + "`", skip_ws(text, members[m].key_end), false);
            return false;
        }
        seen[k] = true;
        bool repeated = false;
        // Looking ahead is enough, since an equal key earlier on would have ended in the duplicate
        // error above.
        for (std::size_t later = m + 1; later < members.size() && !repeated; ++later)
            repeated = members[later].key == members[m].key;
        Node value;
        if (!repeated) {
            value = Node{&obj->find(boost::json::string_view(members[m].key))->value()};
        } else {
            // The parsed object kept the last occurrence; read the first one.
            auto start = members[m].value_start;
            boost::json::parse_options opts;
            // The same nesting limit as Document::parse, so the part is not held to a tighter one
            // than the whole.
            opts.max_depth = 128;
            boost::system::error_code ec;
            auto first = std::make_unique<boost::json::value>(
                boost::json::parse(text.substr(start, skip_value(text, start) - start), ec, {}, opts));
            // The address is taken before ownership moves to `held`; moving the pointer leaves the
            // value where it is.
            value = Node{first.get()};
            internals.held.push_back(std::move(first));
        }
        if (!decode_field(ctx, *slot, value)) return false;
    }
    return check_missing(ctx, fields, seen);
}

// ---- decoders ------------------------------------------------------------------

bool is_null(Node n) { return V(n).is_null(); }

// Records no error: a value that is not an object and an absent key both give nullopt, while a
// member holding null gives a Node.
std::optional<Node> member(Node object, std::string_view key) {
    const auto* obj = V(object).if_object();
    if (!obj) return std::nullopt;
    auto it = obj->find(boost::json::string_view(key.data(), key.size()));
    if (it == obj->end()) return std::nullopt;
    return Node{&it->value()};
}

bool as_array(Context& ctx, Node n, std::string_view expected, std::vector<Node>& items) {
    const auto* arr = V(n).if_array();
    if (!arr) {
        invalid_type(ctx, n, expected);
        return false;
    }
    // Cleared only once the type is known, so a failed call leaves the caller's items as they
    // were. The Nodes point into the parsed array and own nothing.
    items.clear();
    for (const auto& e : *arr) items.push_back(Node{&e});
    return true;
}

bool as_object(Context& ctx, Node n, std::string_view expected,
               std::vector<std::pair<std::string_view, Node>>& members) {
    const auto* obj = V(n).if_object();
    if (!obj) {
        invalid_type(ctx, n, expected);
        return false;
    }
    members.clear();
    // Key views and Nodes both borrow from the parsed object. A key repeated in the text appears
    // once, with its last value.
    for (const auto& kv : *obj) members.emplace_back(std::string_view(kv.key()), Node{&kv.value()});
    return true;
}

bool decode(Context& ctx, Node n, std::string& out) {
    if (const auto* s = V(n).if_string()) {
        out.assign(s->data(), s->size());
        return true;
    }
    invalid_type(ctx, n, "a string");
    return false;
}

bool decode(Context& ctx, Node n, bool& out) {
    if (const auto* b = V(n).if_bool()) {
        out = *b;
        return true;
    }
    invalid_type(ctx, n, "a boolean");
    return false;
}

bool decode(Context& ctx, Node n, double& out) {
    const auto& v = V(n);
    // Whole numbers are accepted as well, but those beyond 2^53 may be rounded: 9007199254740993
    // becomes 9007199254740992.
    if (v.is_double()) out = v.get_double();
    else if (v.is_int64()) out = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
    else {
        invalid_type(ctx, n, "f64");
        return false;
    }
    return true;
}

bool decode(Context&, Node n, PyValue& out) {
    out = py_value_of(V(n));
    return true;
}

// Takes a value of whatever kind as a deep copy, so the result does not depend on the document's
// lifetime.
bool decode(Context&, Node n, boost::json::value& out) {
    out = V(n);
    return true;
}

bool decode_integer(Context& ctx, Node n, Int128 min, Int128 max, std::string_view type_name, Int128& out) {
    const auto& v = V(n);
    // 128 bits hold both the signed and the unsigned 64-bit range, so the comparison with the
    // bounds cannot wrap. With bounds 0 and 255, both -1 and 300 are refused as invalid values,
    // while 1.0 is a double and fails as an invalid type.
    Int128 value;
    if (v.is_int64()) value = v.get_int64();
    else if (v.is_uint64()) value = static_cast<Int128>(v.get_uint64());
    else {
        invalid_type(ctx, n, type_name);
        return false;
    }
    if (value < min || value > max) {
        ctx.type_error("invalid value: integer `" + int128_to_string(value) + "`, expected " + std::string(type_name));
        return false;
    }
    out = value;
    return true;
}

// ---- the document --------------------------------------------------------------

struct Document::Impl {
    boost::json::value value;
};

Document::Document() : impl_(new Impl) {}
Document::~Document() { delete impl_; }
// Points at the value held by this Document and must not outlive it. A later successful parse
// replaces the contents, which ends the Nodes taken from inside the old tree.
Node Document::root() const { return Node{&impl_->value}; }

bool Document::parse(std::string_view text, std::string& error) {
    boost::json::parse_options opts;
    opts.max_depth = 128;
    boost::json::stream_parser p({}, opts);
    boost::system::error_code ec;
    // The stream parser is used because it tells how many bytes it took, which gives the place of
    // a syntax error.
    std::size_t used = p.write(text.data(), text.size(), ec);
    bool at_char = true;
    if (!ec) {
        // Text can be correct so far and still stop early; finish finds that, and the error then
        // belongs to the end of the text.
        p.finish(ec);
        used = text.size();
        at_char = false;
    }
    if (ec) {
        namespace E = boost::json;
        std::string reason;
        if (ec == E::error::incomplete) reason = "EOF while parsing a value";
        else if (ec == E::error::extra_data) reason = "trailing characters";
        else if (ec == E::error::too_deep) reason = "recursion limit exceeded";
        else if (ec == E::error::exponent_overflow) reason = "number out of range";
        else if (ec == E::error::syntax && used < text.size() && static_cast<unsigned char>(text[used]) >= 0x80)
            reason = "invalid unicode code point";
        else reason = ec.message();
        if (ec == E::error::incomplete) at_char = false;
        error = reason + line_column(text, used, at_char);
        return false;
    }
    // Reached only on success, so a failed parse leaves the earlier value in place.
    impl_->value = p.release();
    return true;
}

}  // namespace typed_body

}  // namespace pagelark
