#pragma once
// Records (core/record.hpp) and the values they hold written straight as
// JSON text into a JsonSink (core/json_string.hpp): no value tree, no sort
// at run time. Each member's key, quotes, colon and the separator before it
// are one constant made at compile time in the order the style writes them.
//
//   std::string text = record_text<record_style::sorted>(rows);
//
// The styles, each the same bytes as the value-tree writer it replaces:
//   record_style::py         write_py_json(to_py(v), Compact): declared order,
//                            Python's float repr ("1e+16"), NaN/Infinity words
//   record_style::py_spaced  the same with ", " and ": "
//   record_style::py_sorted  the py style with keys in ascending byte order
//   record_style::sorted     json::write_sorted(to_json(v)): keys in ascending
//                            byte order, the general writer's floats ("1e16",
//                            non-finite ones null)
//   record_style::indented   the backup package's text: declared order, two
//                            spaces a level, one member or element a line,
//                            ": " after keys; floats as the sorted style but
//                            zero as "0.0"; wall times with a non-zero
//                            fraction keep it (".mmm" or ".uuuuuu")
// Wall times are "%Y-%m-%dT%H:%M:%S" (the fraction dropped, except in the
// indented style), dates "%Y-%m-%d". A PyValue member keeps its own member
// order; a boost::json::value member is written with its keys sorted (not
// in the py styles, which have no such value). A member of another type is
// written by its own `write_json_text(const T&, JsonSink&)` (in the indented
// style first `write_indented_text(const T&, int depth, JsonSink&)`), else
// through its `to_json` (sorted style) or `to_py` overload, each found by
// argument-dependent lookup in the type's namespace.
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/mp11/algorithm.hpp>

#include "core/json_string.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/time.hpp"

namespace boost::json {
class value;
class object;
class array;
}

namespace pagelark {

enum class KeyOrder : std::uint8_t { declared, sorted };
enum class FloatForm : std::uint8_t { py, general, package };

template <KeyOrder Order, FloatForm Floats, bool Spaced, bool Lines>
struct RecordStyle {
    static constexpr KeyOrder order = Order;
    static constexpr FloatForm floats = Floats;
    static constexpr bool lines = Lines;
    static constexpr std::string_view comma = Spaced ? ", " : ",";
    static constexpr std::string_view colon = Spaced || Lines ? ": " : ":";
    static constexpr PyJsonStyle py_form = Spaced ? PyJsonStyle::Spaced : PyJsonStyle::Compact;
};

namespace record_style {
using py = RecordStyle<KeyOrder::declared, FloatForm::py, false, false>;
using py_spaced = RecordStyle<KeyOrder::declared, FloatForm::py, true, false>;
using py_sorted = RecordStyle<KeyOrder::sorted, FloatForm::py, false, false>;
using sorted = RecordStyle<KeyOrder::sorted, FloatForm::general, false, false>;
using indented = RecordStyle<KeyOrder::declared, FloatForm::package, false, true>;
}  // namespace record_style

// JSON text already in its answer form, written as it is (compact styles).
struct JsonFragment {
    std::string text;
};

namespace record_writer {

// The pieces that are not templates (core/record_writer.cpp).
void put_float(FloatForm form, double d, JsonSink& out);
void put_time(WallTime t, bool with_fraction, JsonSink& out);
void put_date(std::chrono::year_month_day d, JsonSink& out);
// "\n" and two spaces a level.
void put_break(int depth, JsonSink& out);
void put_sorted_value(const boost::json::value& v, JsonSink& out);
void put_sorted_value(const boost::json::object& v, JsonSink& out);
void put_sorted_value(const boost::json::array& v, JsonSink& out);
void put_indented(const PyValue& v, int depth, JsonSink& out);
void put_indented(const boost::json::value& v, int depth, JsonSink& out);
void put_indented(const boost::json::object& v, int depth, JsonSink& out);
void put_indented(const boost::json::array& v, int depth, JsonSink& out);

template <class T>
inline constexpr bool is_general_json =
    std::is_same_v<T, boost::json::value> || std::is_same_v<T, boost::json::object> || std::is_same_v<T, boost::json::array>;

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T, class A>
inline constexpr bool is_vector<std::vector<T, A>> = true;

template <class T>
concept Text = std::is_convertible_v<const T&, std::string_view>;

// The record's field positions in the order the style writes them.
template <KeyOrder Order, class T>
constexpr std::array<std::size_t, field_count<T>()> field_order() {
    std::array<std::string_view, field_count<T>()> keys{};
    std::size_t n = 0;
    boost::mp11::mp_for_each<RecordFields<T>>([&](auto d) { keys[n++] = member_key<T, decltype(d)>(); });
    std::array<std::size_t, field_count<T>()> at{};
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
    if (Order == KeyOrder::sorted)
        std::sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return at;
}

// Two members may not go by one key (`x` and `x_`).
template <class T>
constexpr bool keys_distinct() {
    constexpr auto at = field_order<KeyOrder::sorted, T>();
    std::array<std::string_view, field_count<T>()> keys{};
    std::size_t n = 0;
    boost::mp11::mp_for_each<RecordFields<T>>([&](auto d) { keys[n++] = member_key<T, decltype(d)>(); });
    for (std::size_t i = 1; i < at.size(); ++i)
        if (keys[at[i]] == keys[at[i - 1]]) return false;
    return true;
}

constexpr bool plain_key(std::string_view k) {
    for (char c : k)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e || c == '"' || c == '\\')
            return false;
    return true;
}

// What goes before a member's value: in the compact styles the separator
// ("{" for the first member), the quoted key and the colon; in the indented
// style the quoted key and ": ", the comma, line break and indent being
// written before it. `Lead::none` leaves the separator to the caller.
enum class Lead { open, comma, none };

template <class Style, class T, class D, Lead L>
struct KeyText {
    static constexpr std::string_view key = member_key<T, D>();
    static_assert(plain_key(key), "record keys are written without escapes");
    static constexpr std::string_view before =
        Style::lines || L == Lead::none ? "" : L == Lead::open ? std::string_view("{") : Style::comma;
    static constexpr std::size_t size = before.size() + key.size() + 2 + Style::colon.size();
    static constexpr std::array<char, size> text = [] {
        std::array<char, size> a{};
        std::size_t n = 0;
        for (char c : before) a[n++] = c;
        a[n++] = '"';
        for (char c : key) a[n++] = c;
        a[n++] = '"';
        for (char c : Style::colon) a[n++] = c;
        return a;
    }();
    static constexpr std::string_view value{text.data(), size};
};

template <class Style>
struct Out {
    JsonSink& sink;
    int depth = 0;
};

template <class Style, class T>
void put(Out<Style>& o, const T& v);

template <class Style, class T, std::size_t... I>
[[gnu::always_inline]] inline void put_members(Out<Style>& o, const T& record, std::index_sequence<I...>) {
    constexpr auto order = field_order<Style::order, T>();
    const auto member = [&]<std::size_t At, bool First>() {
        using D = boost::mp11::mp_at_c<RecordFields<T>, At>;
        if constexpr (Style::lines) {
            if constexpr (!First) o.sink.literal(",");
            put_break(o.depth, o.sink);
            o.sink.raw(KeyText<Style, T, D, Lead::none>::value);
        } else {
            o.sink.raw(KeyText<Style, T, D, First ? Lead::open : Lead::comma>::value);
        }
        put(o, record.*D::pointer);
    };
    (member.template operator()<order[I], I == 0>(), ...);
}

// The same for a record whose empty members PAGELARK_OMIT_EMPTY leaves out:
// which member comes first is known only when written. The braces are the
// caller's; false when every member was left out.
template <class Style, class T, std::size_t... I>
bool put_members_omitting(Out<Style>& o, const T& record, std::index_sequence<I...>) {
    constexpr auto order = field_order<Style::order, T>();
    bool first = true;
    const auto member = [&]<std::size_t At>() {
        using D = boost::mp11::mp_at_c<RecordFields<T>, At>;
        const auto& value = record.*D::pointer;
        if constexpr (field_omitted_when_empty<T>(D::name))
            if (!value) return;
        if (!first) {
            if constexpr (Style::lines) o.sink.literal(",");
            else o.sink.raw(Style::comma);
        }
        first = false;
        if constexpr (Style::lines) put_break(o.depth, o.sink);
        o.sink.raw(KeyText<Style, T, D, Lead::none>::value);
        put(o, value);
    };
    (member.template operator()<order[I]>(), ...);
    return !first;
}

template <class Style, class T>
void put_record(Out<Style>& o, const T& record) {
    static_assert(keys_distinct<T>(), "two members of the record go by one key");
    constexpr std::size_t n = field_count<T>();
    if constexpr (has_omitted_fields<T>()) {
        o.sink.literal("{");
        ++o.depth;
        const bool written = put_members_omitting(o, record, std::make_index_sequence<n>{});
        --o.depth;
        if constexpr (Style::lines)
            if (written) put_break(o.depth, o.sink);
        o.sink.literal("}");
    } else if constexpr (n == 0) {
        o.sink.literal("{}");
    } else if constexpr (Style::lines) {
        o.sink.literal("{");
        ++o.depth;
        put_members(o, record, std::make_index_sequence<n>{});
        --o.depth;
        put_break(o.depth, o.sink);
        o.sink.literal("}");
    } else {
        put_members(o, record, std::make_index_sequence<n>{});
        o.sink.literal("}");
    }
}

template <class Style, class T, class A>
void put_array(Out<Style>& o, const std::vector<T, A>& items) {
    if (items.empty()) {
        o.sink.literal("[]");
        return;
    }
    o.sink.literal("[");
    if constexpr (Style::lines) {
        ++o.depth;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) o.sink.literal(",");
            put_break(o.depth, o.sink);
            put(o, items[i]);
        }
        --o.depth;
        put_break(o.depth, o.sink);
    } else {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) o.sink.raw(Style::comma);
            put(o, items[i]);
        }
    }
    o.sink.literal("]");
}

template <class Style, class T>
void put(Out<Style>& o, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        if (v) o.sink.literal("true");
        else o.sink.literal("false");
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char>) {
        if constexpr (std::is_unsigned_v<T>) {
            o.sink.ensure(24);
            o.sink.advance_to(std::to_chars(o.sink.cursor(), o.sink.cursor() + 24, v).ptr);
        } else {
            o.sink.integer(static_cast<std::int64_t>(v));
        }
    } else if constexpr (std::is_floating_point_v<T>) {
        put_float(Style::floats, static_cast<double>(v), o.sink);
    } else if constexpr (Text<T>) {
        o.sink.string(std::string_view(v));
    } else if constexpr (std::is_same_v<T, WallTime>) {
        put_time(v, Style::lines, o.sink);
    } else if constexpr (std::is_same_v<T, std::chrono::year_month_day>) {
        put_date(v, o.sink);
    } else if constexpr (std::is_same_v<T, PyValue>) {
        if constexpr (Style::lines)
            put_indented(v, o.depth, o.sink);
        else
            write_py_json(v, o.sink, Style::py_form);
    } else if constexpr (is_general_json<T>) {
        static_assert(Style::floats != FloatForm::py, "a general JSON value is written by the sorted or indented style");
        if constexpr (Style::lines)
            put_indented(v, o.depth, o.sink);
        else
            put_sorted_value(v, o.sink);
    } else if constexpr (std::is_same_v<T, JsonFragment>) {
        static_assert(!Style::lines, "a fragment has no indentation of its own");
        o.sink.raw(v.text);
    } else if constexpr (is_optional<T>) {
        if (v) put(o, *v);
        else o.sink.literal("null");
    } else if constexpr (is_vector<T>) {
        put_array(o, v);
    } else if constexpr (Record<T>) {
        put_record(o, v);
    } else if constexpr (Style::lines && requires { write_indented_text(v, o.depth, o.sink); }) {
        write_indented_text(v, o.depth, o.sink);
    } else if constexpr (requires { write_json_text(v, o.sink); }) {
        write_json_text(v, o.sink);
    } else if constexpr (Style::order == KeyOrder::sorted && requires { to_json(v); }) {
        put(o, to_json(v));
    } else if constexpr (requires { to_py(v); }) {
        put(o, to_py(v));
    } else {
        static_assert(sizeof(T) == 0, "no JSON form for this type: give it a to_py overload");
    }
}

}  // namespace record_writer

// The value's JSON text in the given style, appended to the sink.
template <class Style, class T>
void write_record(const T& value, JsonSink& out) {
    record_writer::Out<Style> o{out};
    record_writer::put(o, value);
}

// The same into a string (appended); `room` is the first reservation.
template <class Style, class T>
void write_record(const T& value, std::string& out, std::size_t room = 256) {
    StringJsonSink sink(out, room);
    write_record<Style>(value, sink);
}

template <class Style, class T>
std::string record_text(const T& value, std::size_t room = 256) {
    std::string out;
    write_record<Style>(value, out, room);
    return out;
}

}  // namespace pagelark
