/*
 * Writes the JSON text of backup packages and parses it back. Times reach a JsonSink through
 * write_json_text, while IndentedJson appends a whole indented document to out_. Its calls share
 * three pieces of state: stack_ knows whether each open container is still empty, separator_ grows
 * and shrinks with the depth, and after_key_ tells the next value that its separator is already
 * written. Callers must therefore pair each key with one value and each open with a close.
 */
#include "services/backup/package_json.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/json_string.hpp"

namespace pagelark::services::backup {

// Shortest digits that read back as the same double. NaN and infinities become null, and negative
// zero loses its sign. From 1e-5 up to but not including 1e16 the text is fixed and keeps a
// decimal point, so 3 gives "3.0"; outside that range it is scientific, so 1e16 gives "1e16".
void append_package_float(double x, std::string& out) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (x == 0.0) {
        out += "0.0";
        return;
    }
    char buf[64];
    double mag = std::fabs(x);
    if (mag >= 1e-5 && mag < 1e16) {
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
        (void)ec;
        std::string_view text(buf, static_cast<std::size_t>(end - buf));
        out += text;
        if (text.find('.') == std::string_view::npos) out += ".0";
        return;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    (void)ec;
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    auto e = text.find('e');
    out += text.substr(0, e);
    out += 'e';
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // from_chars rejects a leading plus. Reading the exponent as a number also drops its padding
    // zero: "1.5e-07" becomes "1.5e-7".
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    out += std::to_string(exponent);
}

namespace {

// Digits written by hand: the sections write a time in most of their rows.
void put_digits(char* at, int value, int width) {
    // Fills from the last digit backwards and pads with zeros, so 7 in width 2 gives "07". Digits
    // beyond the width are lost and negative values do not work, so put_seconds checks the ranges
    // first.
    for (int k = width - 1; k >= 0; --k, value /= 10) at[k] = static_cast<char>('0' + value % 10);
}

// At most 80 bytes at `at`; the end of what was written.
char* put_seconds(const db::DateTime& t, char* at) {
    auto two = [](int v) { return v >= 0 && v < 100; };
    if (t.year < 0 || t.year > 9999 || !two(t.month) || !two(t.day) || !two(t.hour) || !two(t.minute) ||
        !two(t.second)) {
        // Here the widths are only minimums, so a five-digit year is written whole. Six ints of at
        // most 11 characters, five separators and the closing null take 72 of the 80 bytes.
        int n = std::snprintf(at, 80, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                              t.second);
        return at + n;
    }
    char* buf = at;
    buf[4] = buf[7] = '-';
    buf[10] = 'T';
    buf[13] = buf[16] = ':';
    put_digits(buf, t.year, 4);
    put_digits(buf + 5, t.month, 2);
    put_digits(buf + 8, t.day, 2);
    put_digits(buf + 11, t.hour, 2);
    put_digits(buf + 14, t.minute, 2);
    put_digits(buf + 17, t.second, 2);
    return at + 19;
}

// ".mmm" or ".uuuuuu" for a non-zero fraction; at most 12 bytes.
char* put_fraction(const db::DateTime& t, char* at) {
    if (t.micro == 0) return at;
    const bool millis = t.micro % 1000 == 0;
    // 120000 microseconds give ".120", 1500 give ".001500".
    return at + std::snprintf(at, 12, millis ? ".%03d" : ".%06d", millis ? t.micro / 1000 : t.micro);
}

void append_seconds(const db::DateTime& t, std::string& out) {
    char buf[80];
    out.append(buf, put_seconds(t, buf));
}

void put_time(const std::optional<db::DateTime>& t, bool fraction, JsonSink& out) {
    if (!t) {
        out.literal("null");
        return;
    }
    // The writes below go through the raw cursor without a bounds check. At most 80 bytes of date
    // and time, 12 of fraction and two quotes make 94.
    out.ensure(96);
    char* p = out.cursor();
    *p++ = '"';
    p = put_seconds(*t, p);
    if (fraction) p = put_fraction(*t, p);
    *p++ = '"';
    out.advance_to(p);
}

}  // namespace

void append_package_datetime(const db::DateTime& t, std::string& out) {
    char buf[96];
    char* end = put_fraction(t, put_seconds(t, buf));
    out.append(buf, end);
}

void write_json_text(const PackageStamp& t, JsonSink& out) { put_time(t.at, true, out); }
void write_json_text(const PackageSeconds& t, JsonSink& out) { put_time(t.at, false, out); }

// Malformed text and nesting beyond the limit both give none, while the text "null" gives a value
// holding null.
std::optional<boost::json::value> parse_package_json(std::string_view text) {
    boost::json::parse_options options;
    options.max_depth = kPackageJsonMaxDepth;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text, ec, {}, options);
    if (ec) return std::nullopt;
    return v;
}

std::optional<PyValue> parse_package_value(std::string_view text) {
    auto parsed = parse_package_json(text);
    if (!parsed) return std::nullopt;
    return py_value_of(*parsed, MemberOrder::sorted);
}

// Must run once before each value. After a key the separator is already out, and at the top level
// none is needed; what remains is an array item, which writes its own and marks the array as not
// empty.
void IndentedJson::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    out_ += separator(stack_.back().empty);
    stack_.back().empty = false;
}

void IndentedJson::open(char c) {
    // Has to come before the push, since the separator belongs to the enclosing container.
    before_value();
    out_ += c;
    stack_.push_back({});
    separator_.append(2, ' ');
}

void IndentedJson::close(char c) {
    bool empty = stack_.back().empty;
    stack_.pop_back();
    // Shrinks before the separator is written, so the closing bracket lines up with the level
    // outside. An empty container gets no separator and stays "[]" or "{}". A container must be
    // open, as stack_.back() is read unchecked.
    separator_.resize(separator_.size() - 2);
    if (!empty) out_ += separator(true);
    out_ += c;
}

namespace {

// Printable ASCII without quote or backslash: the keys of the package's own
// records, written without the escape scan.
bool is_plain_key(std::string_view k) {
    // Bytes of non-ASCII characters fail whether char is signed or not: they are either below 0x20
    // or above 0x7e.
    for (char c : k)
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
    return true;
}

}  // namespace

void IndentedJson::key(std::string_view k) {
    Level& top = stack_.back();
    const std::string_view sep = separator(top.empty);
    top.empty = false;
    after_key_ = true;
    // A member of a record is one append: separator, quoted key, ": ".
    char line[160];
    // The 4 counts two quotes, the colon and the space. Keys that are too long or need escaping
    // take the slower path below, which writes the same layout.
    if (sep.size() + k.size() + 4 <= sizeof line && is_plain_key(k)) {
        char* p = line;
        std::memcpy(p, sep.data(), sep.size());
        p += sep.size();
        *p++ = '"';
        std::memcpy(p, k.data(), k.size());
        p += k.size();
        *p++ = '"';
        *p++ = ':';
        *p++ = ' ';
        out_.append(line, static_cast<std::size_t>(p - line));
        return;
    }
    out_ += sep;
    write_json_string(k, out_);
    out_ += ": ";
}

void IndentedJson::null() {
    before_value();
    out_ += "null";
}
void IndentedJson::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
}
void IndentedJson::integer(std::int64_t i) {
    before_value();
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
    (void)ec;
    out_.append(buf, end);
}
void IndentedJson::number(double d) {
    before_value();
    append_package_float(d, out_);
}
void IndentedJson::string(std::string_view s) {
    before_value();
    write_json_string(s, out_);
}
void IndentedJson::datetime(const db::DateTime& t) {
    before_value();
    out_ += '"';
    append_package_datetime(t, out_);
    out_ += '"';
}
void IndentedJson::datetime_seconds(const db::DateTime& t) {
    before_value();
    out_ += '"';
    append_seconds(t, out_);
    out_ += '"';
}
void IndentedJson::date(const db::Date& d) {
    before_value();
    out_ += '"';
    out_ += d.to_string();
    out_ += '"';
}

void IndentedJson::value(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: null(); break;
        case boost::json::kind::bool_: boolean(v.get_bool()); break;
        case boost::json::kind::int64: integer(v.get_int64()); break;
        // Values above the int64 range, such as 9223372036854775808, would not survive integer(),
        // so they are written directly and need their own before_value().
        case boost::json::kind::uint64:
            before_value();
            out_ += std::to_string(v.get_uint64());
            break;
        case boost::json::kind::double_: number(v.get_double()); break;
        case boost::json::kind::string: string(v.get_string()); break;
        case boost::json::kind::array:
            begin_array();
            for (const auto& item : v.get_array()) value(item);
            end_array();
            break;
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            // Sorting pointers leaves the object untouched and copies no values; the output then
            // depends on the keys' byte order, not on the order of insertion.
            std::vector<const boost::json::key_value_pair*> members;
            members.reserve(obj.size());
            for (const auto& m : obj) members.push_back(&m);
            std::sort(members.begin(), members.end(),
                      [](const auto* a, const auto* b) { return a->key() < b->key(); });
            begin_object();
            for (const auto* m : members) {
                key(m->key());
                value(m->value());
            }
            end_object();
            break;
        }
    }
}

// Unlike the overload above, this one writes members in the order the object holds them;
// parse_package_value asks for sorted order when it builds one.
void IndentedJson::value(const PyValue& v) {
    switch (v.kind()) {
        case PyValue::Kind::Null: null(); break;
        case PyValue::Kind::Bool: boolean(v.as_bool()); break;
        case PyValue::Kind::Int: integer(v.as_int()); break;
        case PyValue::Kind::Big: {
            double d = 0;
            const std::string& digits = v.as_big();
            auto r = std::from_chars(digits.data(), digits.data() + digits.size(), d);
            // On overflow from_chars leaves d at 0, which would be written as "0.0"; HUGE_VAL
            // makes number() write null instead. An integer that fits a double loses digits beyond
            // its precision, and 1 followed by 20 zeros comes out as "1e20".
            number(r.ec == std::errc::result_out_of_range ? HUGE_VAL : d);
            break;
        }
        case PyValue::Kind::Float: number(v.as_float()); break;
        case PyValue::Kind::Str: string(v.as_str()); break;
        case PyValue::Kind::Arr:
            begin_array();
            for (const auto& item : v.as_arr()) value(item);
            end_array();
            break;
        case PyValue::Kind::Obj:
            begin_object();
            for (const auto& [k, item] : v.as_obj()) {
                key(k);
                value(item);
            }
            end_object();
            break;
    }
}

}  // namespace pagelark::services::backup
