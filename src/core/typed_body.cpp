#include "core/typed_body.hpp"

#include <boost/json.hpp>

#include <cmath>

#include "core/json.hpp"

namespace pagelark {
namespace typed_body {
namespace {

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
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') return i + 1;
    }
    return t.size();
}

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

// Start of the member `key` (its last occurrence, as the parser keeps it) of
// the object starting at i.
std::size_t find_member(std::string_view t, std::size_t i, std::string_view key) {
    std::size_t found = std::string_view::npos;
    i = skip_ws(t, i) + 1;  // past '{'
    for (;;) {
        i = skip_ws(t, i);
        if (i >= t.size() || t[i] != '"') return found;
        auto kend = skip_string(t, i);
        bool match = decode_key(t.substr(i, kend - i)) == key;
        i = skip_ws(t, kend) + 1;  // past ':'
        i = skip_ws(t, i);
        if (match) found = i;
        i = skip_ws(t, skip_value(t, i));
        if (i >= t.size() || t[i] != ',') return found;
        ++i;
    }
}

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

}  // namespace

std::string Context::locate(std::string description, bool object_end) const {
    std::string path;
    for (std::size_t k = 0; k < path_.size(); ++k) {
        if (path_[k].is_key) {
            if (k) path += '.';
            path += path_[k].key;
        } else {
            path += '[' + std::to_string(path_[k].index) + ']';
        }
    }
    std::size_t pos = skip_ws(text_, 0);
    for (const auto& step : path_) {
        if (pos == std::string_view::npos) break;
        pos = step.is_key ? find_member(text_, pos, step.key) : find_index(text_, pos, step.index);
    }
    std::size_t end = pos == std::string_view::npos ? text_.size() : skip_value(text_, pos);
    (void)object_end;
    std::string out = path.empty() ? std::string() : path + ": ";
    out += description;
    out += line_column(text_, end, false);
    return out;
}

void Context::type_error(std::string description) {
    if (failed_type_) return;
    failed_type_ = true;
    message_ = locate(std::move(description), false);
}

void Context::missing_field(std::string_view key) {
    if (!message_.empty()) return;
    message_ = locate("missing field `" + std::string(key) + "`", true);
}

// ---- decoders ------------------------------------------------------------------

bool is_null(Node n) { return V(n).is_null(); }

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
    if (v.is_double()) out = v.get_double();
    else if (v.is_int64()) out = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
    else {
        invalid_type(ctx, n, "f64");
        return false;
    }
    return true;
}

namespace {
PyValue to_py(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return PyValue();
        case boost::json::kind::bool_: return PyValue(v.get_bool());
        case boost::json::kind::int64: return PyValue(v.get_int64());
        case boost::json::kind::uint64: return PyValue(v.get_uint64());
        case boost::json::kind::double_: return PyValue(v.get_double());
        case boost::json::kind::string: return PyValue(std::string_view(v.get_string()));
        case boost::json::kind::array: {
            PyValue::Array items;
            items.reserve(v.get_array().size());
            for (const auto& e : v.get_array()) items.push_back(to_py(e));
            return PyValue(std::move(items));
        }
        case boost::json::kind::object: {
            PyValue::Object members;
            members.reserve(v.get_object().size());
            for (const auto& kv : v.get_object()) members.emplace_back(std::string(kv.key()), to_py(kv.value()));
            return PyValue(std::move(members));
        }
    }
    return PyValue();
}
}  // namespace

bool decode(Context&, Node n, PyValue& out) {
    out = to_py(V(n));
    return true;
}

bool decode_integer(Context& ctx, Node n, Int128 min, Int128 max, std::string_view type_name, Int128& out) {
    const auto& v = V(n);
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
Node Document::root() const { return Node{&impl_->value}; }

bool Document::parse(std::string_view text, std::string& error) {
    boost::json::parse_options opts;
    opts.max_depth = 128;
    boost::json::stream_parser p({}, opts);
    boost::system::error_code ec;
    std::size_t used = p.write(text.data(), text.size(), ec);
    bool at_char = true;
    if (!ec) {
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
    impl_->value = p.release();
    return true;
}

}  // namespace typed_body

// ---- refusals ------------------------------------------------------------------

namespace {
http::Response plain(int status, std::string text) { return http::Response::text(std::move(text), status); }
}  // namespace

http::Response unsupported_json_content_type() {
    return plain(415, "Expected request with `Content-Type: application/json`");
}

http::Response body_buffer_error(bool too_large, std::string_view cause) {
    return plain(too_large ? 413 : 400, "Failed to buffer the request body: " + std::string(cause));
}

http::Response json_syntax_error(std::string_view description) {
    return plain(400, "Failed to parse the request body as JSON: " + std::string(description));
}

http::Response json_data_error(std::string_view description) {
    return plain(422, "Failed to deserialize the JSON body into the target type: " + std::string(description));
}

}  // namespace pagelark
