#pragma once
// Typed request records ("XxxIn") read from JSON bodies with the HTTP
// framework's plain-text refusals (415, 400, 422). A record lists its fields
// once (core/record_fields.hpp):
//
//   struct NoteCreateIn {
//       std::string title;
//       std::optional<std::string> content;  // absent or null: nullopt
//       std::vector<std::string> tags;       // defaulted: absent keeps the initial value
//   };
//   PAGELARK_RECORD(NoteCreateIn, title, content, tags)
//   PAGELARK_DEFAULTED(NoteCreateIn, tags)
//   auto in = read_json_body<NoteCreateIn>(req);  // extractors/json_body.hpp
//
// The refusals quote the record's type name: the one PAGELARK_RECORD gives
// it, or its own `kTypeName`. Any other field that is not std::optional is
// required.
//
// A field may be any JSON value, as a PyValue, or as the boost::json::value
// the text parsed to, for a service that takes the member raw.
//
// Unknown members are ignored; a field given twice is refused. A record may
// also come as a JSON array of its values in field order. The first fault in
// the text (a wrong type, a repeated field, else the first missing field) is
// reported as "<path>: <description> at line L column C".
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/validation.hpp"

namespace pagelark {

template <class T>
concept BodyRecord = NamedRecord<T> && Record<T>;

namespace typed_body {

// An opaque reference to a parsed JSON value.
struct Node {
    const void* p = nullptr;
};

class Context;

// Primitive decoders; each reports its own error and returns false.
bool decode(Context& ctx, Node n, std::string& out);
bool decode(Context& ctx, Node n, bool& out);
bool decode(Context& ctx, Node n, double& out);
bool decode(Context& ctx, Node n, PyValue& out);
// Any value, as the text has it (a member kept raw for the service).
bool decode(Context& ctx, Node n, boost::json::value& out);
bool decode_integer(Context& ctx, Node n, Int128 min, Int128 max, std::string_view type_name, Int128& out);

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool decode(Context& ctx, Node n, T& out);

template <class T>
bool decode(Context& ctx, Node n, std::optional<T>& out);
template <class T>
bool decode(Context& ctx, Node n, std::vector<T>& out);
template <class T>
bool decode(Context& ctx, Node n, std::map<std::string, T, std::less<>>& out);
template <BodyRecord T>
bool decode(Context& ctx, Node n, T& out);

bool is_null(Node n);
// Array elements / object members; false (with the error reported) when
// `n` is not of that kind. `expected` names the target in the message.
bool as_array(Context& ctx, Node n, std::string_view expected, std::vector<Node>& items);
bool as_object(Context& ctx, Node n, std::string_view expected, std::vector<std::pair<std::string_view, Node>>& members);
std::optional<Node> member(Node object, std::string_view key);

class Context {
public:
    explicit Context(std::string_view text);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // `first` marks a record member: a repeated key there means its first
    // occurrence (the later one is refused), elsewhere the last one counts.
    void push_key(std::string_view key, bool first = false) { path_.push_back({std::string(key), 0, true, first}); }
    void push_index(std::size_t i) { path_.push_back({std::string(), i, false, false}); }
    void pop() { path_.pop_back(); }

    // The value at the current path has the wrong type or value.
    void type_error(std::string description);
    // The object at the current path lacks a required field.
    void missing_field(std::string_view key);
    // A fault found after reading the text up to `offset` (exclusive);
    // `syntax` faults are answered as unreadable JSON, not as a wrong shape.
    void error_at(std::string description, std::size_t offset, bool syntax);

    bool failed() const noexcept { return !message_.empty(); }
    bool has_error() const noexcept { return !message_.empty(); }
    bool syntax_error() const noexcept { return syntax_; }
    // "path: description at line L column C".
    const std::string& message() const noexcept { return message_; }

    struct Internals;
    Internals& internals();  // for the record decoder

private:
    friend struct Internals;
    struct Step {
        std::string key;
        std::size_t index;
        bool is_key;
        bool first;
    };
    std::string path_text() const;
    std::size_t value_offset() const;
    std::string locate(std::string description) const;

    std::string_view text_;
    std::vector<Step> path_;
    std::string message_;
    bool syntax_ = false;
    Internals* internals_ = nullptr;
};

// One field of a record, as its `fields` lists it.
struct FieldSlot {
    std::string_view key;
    void* out;
    bool (*decode)(Context&, Node, void*);
    bool required;
};

// A record from a JSON object (members in any order, each field once) or
// from a JSON array of its values in field order (trailing optional ones may
// be left out).
bool decode_record(Context& ctx, Node n, std::string_view type_name, const std::vector<FieldSlot>& fields);

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool decode(Context& ctx, Node n, T& out) {
    constexpr std::string_view name = std::is_signed_v<T>
                                          ? (sizeof(T) == 1 ? "i8" : sizeof(T) == 2 ? "i16" : sizeof(T) == 4 ? "i32" : "i64")
                                          : (sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64");
    Int128 v = 0;
    if (!decode_integer(ctx, n, static_cast<Int128>(std::numeric_limits<T>::min()),
                        static_cast<Int128>(std::numeric_limits<T>::max()), name, v))
        return false;
    out = static_cast<T>(v);
    return true;
}

template <class T>
bool decode(Context& ctx, Node n, std::optional<T>& out) {
    if (is_null(n)) {
        out.reset();
        return true;
    }
    T value{};
    if (!decode(ctx, n, value)) return false;
    out = std::move(value);
    return true;
}

template <class T>
bool decode(Context& ctx, Node n, std::vector<T>& out) {
    std::vector<Node> items;
    if (!as_array(ctx, n, "a sequence", items)) return false;
    out.clear();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        ctx.push_index(i);
        T value{};
        bool ok = decode(ctx, items[i], value);
        ctx.pop();
        if (!ok) return false;
        out.push_back(std::move(value));
    }
    return true;
}

template <class T>
bool decode(Context& ctx, Node n, std::map<std::string, T, std::less<>>& out) {
    std::vector<std::pair<std::string_view, Node>> members;
    if (!as_object(ctx, n, "a map", members)) return false;
    out.clear();
    for (auto& [key, node] : members) {
        ctx.push_key(key);
        T value{};
        bool ok = decode(ctx, node, value);
        ctx.pop();
        if (!ok) return false;
        out.insert_or_assign(std::string(key), std::move(value));
    }
    return true;
}

}  // namespace typed_body

namespace typed_body {

template <class T>
inline constexpr bool is_optional_field = false;
template <class T>
inline constexpr bool is_optional_field<std::optional<T>> = true;

template <class T>
bool decode_into(Context& ctx, Node n, void* out) {
    return decode(ctx, n, *static_cast<T*>(out));
}

}  // namespace typed_body

namespace typed_body {

template <BodyRecord T>
bool decode(Context& ctx, Node n, T& out) {
    std::vector<FieldSlot> slots;
    slots.reserve(field_count<T>());
    for_each_field_defaulted(out, [&](std::string_view key, auto& field, auto defaulted) {
        using Field = std::remove_cvref_t<decltype(field)>;
        slots.push_back({key, &field, &decode_into<Field>, !decltype(defaulted)::value && !is_optional_field<Field>});
    });
    return decode_record(ctx, n, record_type_name<T>(), slots);
}

// Parses the text; on a syntax error gives the 400 description.
class Document {
public:
    Document();
    ~Document();
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;

    // false with `error` set ("<reason> at line L column C") on bad JSON.
    bool parse(std::string_view text, std::string& error);
    Node root() const;

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace typed_body

// A text that did not decode: unreadable JSON (`syntax`) or the wrong shape.
struct DecodeFault {
    bool syntax = false;
    std::string description;  // "... at line L column C"
};

// Parses `text` and hands the root to `fill(Context&, Node)`.
template <class F>
std::optional<DecodeFault> decode_json_text(std::string_view text, F&& fill) {
    typed_body::Document doc;
    std::string error;
    if (!doc.parse(text, error)) return DecodeFault{true, std::move(error)};
    typed_body::Context ctx(text);
    fill(ctx, doc.root());
    if (ctx.has_error()) return DecodeFault{ctx.syntax_error(), ctx.message()};
    return std::nullopt;
}

}  // namespace pagelark
