/*
 * Writes the non-template pieces of record output straight into a JsonSink: floats, times, dates,
 * line breaks and whole JSON values. Code that fills the buffer by hand first calls ensure with an
 * upper bound, then writes from cursor and hands the new end to advance_to. The indented writers
 * recurse through arrays and objects, passing the nesting level down as depth. The sink is the
 * only state they share, so the order of calls is the order of the text.
 */
#include "core/record_writer.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/json.hpp"
#include "core/py_format.hpp"

namespace pagelark::record_writer {

// The py form spells out non-finite values and uses Python's repr. The other two share
// json::write_double and differ only at zero, where -0.0 compares equal to 0.0 and so loses its
// sign in the package form.
void put_float(FloatForm form, double d, JsonSink& out) {
    if (form == FloatForm::py) {
        if (std::isnan(d)) {
            out.literal("NaN");
        } else if (std::isinf(d)) {
            if (d < 0) out.literal("-Infinity");
            else out.literal("Infinity");
        } else {
            out.ensure(kFloatReprMaxLen);
            out.advance_to(write_float_py_repr(d, out.cursor()));
        }
        return;
    }
    // The package writes every zero, negative or not, as "0.0".
    if (form == FloatForm::package && d == 0.0) {
        out.literal("0.0");
        return;
    }
    out.ensure(json::kDoubleMaxLen);
    out.advance_to(json::write_double(d, out.cursor()));
}

void put_time(WallTime t, bool with_fraction, JsonSink& out) {
    // The 10 extra bytes cover two quotes, a dot and up to six digits, 9 in all.
    out.ensure(kTimeTextMaxLen + 10);
    char* p = out.cursor();
    *p++ = '"';
    p = write_datetime(t, p);
    if (with_fraction) {
        // Flooring rounds towards the past, so the remainder is not negative even before 1970;
        // truncation could give a negative count, which the unsigned cast would turn into a huge
        // number.
        const auto micro = static_cast<unsigned>((t - std::chrono::floor<std::chrono::seconds>(t)).count());
        if (micro != 0) {
            // Whole milliseconds take three digits and anything finer takes six: 120000 gives
            // ".120", and 1500 gives ".001500".
            const bool millis = micro % 1000 == 0;
            unsigned v = millis ? micro / 1000 : micro;
            const int width = millis ? 3 : 6;
            *p++ = '.';
            // Digits are filled from the right, so a small value keeps its leading zeros.
            for (int i = width; i-- > 0; v /= 10) p[i] = static_cast<char>('0' + v % 10);
            p += width;
        }
    }
    *p++ = '"';
    out.advance_to(p);
}

void put_date(std::chrono::year_month_day d, JsonSink& out) {
    out.ensure(kTimeTextMaxLen + 2);
    char* p = out.cursor();
    *p++ = '"';
    p = write_date(d, p);
    *p++ = '"';
    out.advance_to(p);
}

// Depth must not be negative, as it is cast to an unsigned size. Depth 2 gives a newline and four
// spaces, 5 bytes.
void put_break(int depth, JsonSink& out) {
    const std::size_t n = static_cast<std::size_t>(depth) * 2;
    out.ensure(n + 1);
    char* p = out.cursor();
    *p++ = '\n';
    std::memset(p, ' ', n);
    out.advance_to(p + n);
}

// The sorted writer works on a std::string, so the text is built there and then copied to the
// sink.
void put_sorted_value(const boost::json::value& v, JsonSink& out) {
    std::string text;
    json::write_sorted(v, text);
    out.raw(text);
}

// Wrapping the object in a value makes a deep copy of it, a cost that grows with its size.
void put_sorted_value(const boost::json::object& v, JsonSink& out) {
    put_sorted_value(boost::json::value(v), out);
}

void put_sorted_value(const boost::json::array& v, JsonSink& out) {
    put_sorted_value(boost::json::value(v), out);
}

namespace {

// The comma belongs to the member before, so it is written ahead of the line break and ends that
// member's line.
void put_key(std::string_view key, bool first, int depth, JsonSink& out) {
    if (!first) out.literal(",");
    put_break(depth, out);
    write_json_string_to(key, out, {}, ": ");
}

// Elements go one level deeper than the closing bracket, which lines up with the line the array
// began on. At depth 1 elements are indented four spaces and the bracket two. An empty array stays
// on one line.
template <class Items, class Put>
void put_indented_array(const Items& items, int depth, JsonSink& out, Put&& put_item) {
    if (items.empty()) {
        out.literal("[]");
        return;
    }
    out.literal("[");
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.literal(",");
        first = false;
        put_break(depth + 1, out);
        put_item(item);
    }
    put_break(depth, out);
    out.literal("]");
}

}  // namespace

// The caller has already written whatever precedes the value, so nothing is indented before the
// first character; depth is the level of the line the value starts on. Recursion goes as deep as
// the value is nested.
void put_indented(const PyValue& v, int depth, JsonSink& out) {
    switch (v.kind()) {
        case PyValue::Kind::Null: out.literal("null"); return;
        case PyValue::Kind::Bool:
            if (v.as_bool()) out.literal("true");
            else out.literal("false");
            return;
        case PyValue::Kind::Int: out.integer(v.as_int()); return;
        case PyValue::Kind::Big: {
            // Past 64 bits the package keeps the number as the float it reads as.
            double d = 0;
            const std::string& digits = v.as_big();
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
            // On overflow from_chars leaves d untouched, so a number of 400 digits would come out
            // as 0 without this check; infinity is passed on instead.
            put_float(FloatForm::package, r.ec == std::errc::result_out_of_range ? HUGE_VAL : d, out);
            return;
        }
        case PyValue::Kind::Float: put_float(FloatForm::package, v.as_float(), out); return;
        case PyValue::Kind::Str: out.string(v.as_str()); return;
        case PyValue::Kind::Arr:
            put_indented_array(v.as_arr(), depth, out, [&](const PyValue& item) { put_indented(item, depth + 1, out); });
            return;
        case PyValue::Kind::Obj: {
            // Members are walked by index in their stored order, unlike the boost::json overload,
            // which sorts them.
            const auto& members = v.as_obj();
            if (members.empty()) {
                out.literal("{}");
                return;
            }
            out.literal("{");
            for (std::size_t i = 0; i < members.size(); ++i) {
                put_key(members[i].first, i == 0, depth + 1, out);
                put_indented(members[i].second, depth + 1, out);
            }
            put_break(depth, out);
            out.literal("}");
            return;
        }
    }
}

void put_indented(const boost::json::value& v, int depth, JsonSink& out) {
    switch (v.kind()) {
        case boost::json::kind::null: out.literal("null"); return;
        case boost::json::kind::bool_:
            if (v.get_bool()) out.literal("true");
            else out.literal("false");
            return;
        case boost::json::kind::int64: out.integer(v.get_int64()); return;
        case boost::json::kind::uint64: {
            // The largest 64-bit unsigned value has 20 digits, so 24 bytes always suffice and the
            // to_chars error code need not be read.
            out.ensure(24);
            out.advance_to(std::to_chars(out.cursor(), out.cursor() + 24, v.get_uint64()).ptr);
            return;
        }
        case boost::json::kind::double_: put_float(FloatForm::package, v.get_double(), out); return;
        case boost::json::kind::string: out.string(std::string_view(v.get_string())); return;
        case boost::json::kind::array:
            put_indented_array(v.get_array(), depth, out,
                               [&](const boost::json::value& item) { put_indented(item, depth + 1, out); });
            return;
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            if (obj.empty()) {
                out.literal("{}");
                return;
            }
            // Pointers are sorted instead of the members, so the const object is neither copied
            // nor changed. They stay valid because nothing modifies the object while it is
            // written.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& m : obj) members.push_back(&m);
            std::stable_sort(members.begin(), members.end(),
                             [](const auto* a, const auto* b) { return a->key() < b->key(); });
            out.literal("{");
            for (std::size_t i = 0; i < members.size(); ++i) {
                put_key(std::string_view(members[i]->key()), i == 0, depth + 1, out);
                put_indented(members[i]->value(), depth + 1, out);
            }
            put_break(depth, out);
            out.literal("}");
            return;
        }
    }
}

// Goes through a temporary value, which deep-copies the object, to reach the overload that
// switches on kind.
void put_indented(const boost::json::object& v, int depth, JsonSink& out) {
    put_indented(boost::json::value(v), depth, out);
}

void put_indented(const boost::json::array& v, int depth, JsonSink& out) {
    put_indented(boost::json::value(v), depth, out);
}

}  // namespace pagelark::record_writer
