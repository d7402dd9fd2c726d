/*
 * Lays out floats as Python's repr does and turns JSON into the export's order-keeping value. The
 * float helpers that use a std::string both call write_float_py_repr, so the layout rules live in
 * one place. JSON arrives by two roads: py_value_from_json converts a finished tree and sorts its
 * members by key, while parse_py_value drives a streaming parser whose events ExportBuilder stacks
 * up, keeping text order and repeated keys. Both roads turn an integer above the signed 64-bit
 * range into a float.
 */
#include "core/py_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include "core/py_json.hpp"

namespace pagelark {

// The plain to_chars text is kept when it is positional already; otherwise digits and decimal
// exponent are taken apart and laid out anew. No terminator is written, so the returned end is the
// only mark of the length. A long result such as -1.2345678901234567e-308 takes 24 bytes.
char* write_float_py_repr(double x, char* buf) noexcept {
    char* w = buf;
    if (std::isnan(x)) {
        std::memcpy(w, "nan", 3);
        return w + 3;
    }
    if (std::isinf(x)) {
        if (x < 0) *w++ = '-';
        std::memcpy(w, "inf", 3);
        return w + 3;
    }
    // Between 1e-4 and 1e16 repr is positional, and the shortest text is
    // positional there too unless the exponent form is shorter: then only
    // an integral value needs its ".0".
    const double mag = std::fabs(x);
    // Zero is tested apart because it lies below 1e-4 and is still positional: -0.0 comes out of
    // to_chars as "-0" and leaves as "-0.0".
    if (mag < 1e16 && (mag >= 1e-4 || mag == 0)) {
        char* end = std::to_chars(w, w + kFloatReprMaxLen, x).ptr;
        bool point = false, exponent = false;
        for (const char* p = w; p < end; ++p) {
            point |= *p == '.';
            exponent |= *p == 'e';
        }
        // 42 gains its ".0" here and 2.5 is done as it stands. 100000.0 falls through, because
        // to_chars prefers "1e+05" to the longer "100000".
        if (!exponent) {
            if (!point) {
                std::memcpy(end, ".0", 2);
                end += 2;
            }
            return end;
        }
    }
    // Elsewhere the shortest round-trip digits in scientific form give D and
    // E, laid out as repr does.
    char sci[32];
    // For 1.5e-7 this gives "1.5e-07", from which the loop takes the digits 15 (n = 2) and then
    // exp10 = -7.
    const auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    const char* p = sci;
    const char* end = res.ptr;
    if (*p == '-') ++p;
    char digits[24];
    int n = 0;
    for (; p < end && *p != 'e'; ++p) {
        if (*p != '.') digits[n++] = *p;
    }
    int exp10 = 0;
    if (p < end) {
        // from_chars accepts a minus but no plus, so a plus is stepped over first.
        std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
    }

    if (std::signbit(x)) *w++ = '-';
    if (exp10 < -4 || exp10 >= 16) {
        *w++ = digits[0];
        if (n > 1) {
            *w++ = '.';
            std::memcpy(w, digits + 1, n - 1);
            w += n - 1;
        }
        *w++ = 'e';
        *w++ = exp10 < 0 ? '-' : '+';
        const int mag = exp10 < 0 ? -exp10 : exp10;
        // The exponent has at least two digits: 7 is written "07", 308 stays as it is.
        if (mag < 10) *w++ = '0';
        w = std::to_chars(w, w + 4, mag).ptr;
    } else if (exp10 >= 0) {
        // k is the number of digits before the point. 100000.0 has n = 1 and exp10 = 5, so k = 6:
        // its one digit, five zeros, then ".0".
        const int k = exp10 + 1;
        if (n > k) {
            std::memcpy(w, digits, k);
            w += k;
            *w++ = '.';
            std::memcpy(w, digits + k, n - k);
            w += n - k;
        } else {
            std::memcpy(w, digits, n);
            w += n;
            for (int i = n; i < k; ++i) *w++ = '0';
            *w++ = '.';
            *w++ = '0';
        }
    } else {
        *w++ = '0';
        *w++ = '.';
        // 0.0001 has exp10 = -4 and the single digit 1, so three zeros follow the point.
        for (int i = 0; i < -exp10 - 1; ++i) *w++ = '0';
        std::memcpy(w, digits, n);
        w += n;
    }
    return w;
}

void append_float_py_repr(double x, std::string& out) {
    char buf[kFloatReprMaxLen];
    out.append(buf, write_float_py_repr(x, buf));
}

std::string format_float_py_repr(double x) {
    std::string out;
    append_float_py_repr(x, out);
    return out;
}

std::string write_py_json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    write_json_string(s, out);
    return out;
}

OrderedJsonValue py_value_from_json(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null:
            return {};
        case boost::json::kind::bool_:
            return value.get_bool();
        case boost::json::kind::int64:
            return value.get_int64();
        case boost::json::kind::uint64: {
            const std::uint64_t u = value.get_uint64();
            if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
            // The float rounds: 2^63 and 2^63 + 1 both become 9.223372036854775808e18.
            return static_cast<double>(u);
        }
        case boost::json::kind::double_:
            return value.get_double();
        case boost::json::kind::string:
            return std::string_view(value.get_string());
        case boost::json::kind::array: {
            const auto& arr = value.get_array();
            OrderedJsonValue::List items;
            items.reserve(arr.size());
            for (const auto& item : arr) items.push_back(py_value_from_json(item));
            return items;
        }
        case boost::json::kind::object: {
            const auto& obj = value.get_object();
            // Pointers are sorted instead of pairs, so that no key or value is copied before its
            // final place is known.
            std::vector<const boost::json::key_value_pair*> sorted;
            sorted.reserve(obj.size());
            for (const auto& kv : obj) sorted.push_back(&kv);
            std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
            });
            OrderedJsonValue::Object members;
            members.reserve(sorted.size());
            for (const auto* kv : sorted) {
                members.emplace_back(std::string(kv->key()), py_value_from_json(kv->value()));
            }
            return members;
        }
    }
    return {};
}

namespace {

// Builds an OrderedJsonValue from the events of the general JSON reader,
// which does the syntax, escapes, UTF-8 checks and depth limit; only the
// member order and the number rules are ours.
class ExportBuilder {
public:
    // basic_parser takes these limits from its handler. The largest size_t leaves sizes unbounded;
    // nesting is limited by the parse options instead.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_array_begin(boost::system::error_code&) {
        // frames_ and keys_ grow and shrink together: an open object keeps its pending key in its
        // slot, and a list's slot stays empty.
        frames_.push_back(OrderedJsonValue::list());
        keys_.emplace_back();
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) { return close(); }
    bool on_object_begin(boost::system::error_code&) {
        frames_.push_back(OrderedJsonValue::object());
        keys_.emplace_back();
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) { return close(); }

    // A string can arrive in pieces. text_ gathers them until on_string or on_key brings the last
    // one and empties it for the next text.
    bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        std::string done = std::move(text_);
        text_.clear();
        return add(std::move(done));
    }
    bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
        text_.append(s.data(), s.size());
        keys_.back() = std::move(text_);
        text_.clear();
        return true;
    }
    bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
        // An int64 cannot hold -0, so the sign is read from the text: from number_ when the number
        // came in parts, otherwise from s. "-0" becomes the float -0.0, "0" stays an integer.
        const bool minus_zero = i == 0 && (number_.empty() ? (!s.empty() && s[0] == '-')
                                                           : number_[0] == '-');
        number_.clear();
        if (minus_zero) return add(-0.0);
        return add(i);
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
        number_.clear();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return add(static_cast<std::int64_t>(u));
        return add(static_cast<double>(u));
    }
    bool on_double(double d, boost::json::string_view, boost::system::error_code& ec) {
        number_.clear();
        if (!std::isfinite(d)) {
            // A handler that returns false must also set ec. This is how 1e400 is refused instead
            // of being kept as an infinity.
            ec = boost::json::error::exponent_overflow;
            return false;
        }
        return add(d);
    }
    bool on_bool(bool b, boost::system::error_code&) { return add(b); }
    bool on_null(boost::system::error_code&) { return add(nullptr); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

    // Moves the root out, so it is good for one call after a successful parse.
    OrderedJsonValue take() { return std::move(root_); }

private:
    // A finished value becomes the root when no container is open, else it joins the innermost
    // one. Objects append without looking for the key, which is what keeps repeated members.
    bool add(OrderedJsonValue v) {
        if (frames_.empty()) {
            root_ = std::move(v);
        } else if (frames_.back().is_list()) {
            frames_.back().as_list().push_back(std::move(v));
        } else {
            frames_.back().as_object().emplace_back(std::move(keys_.back()), std::move(v));
        }
        return true;
    }
    bool close() {
        // The frame and its key slot go before add runs, so the container lands under its parent's
        // pending key. In {"a":[1]} the list's empty slot is dropped and "a" is on top again.
        OrderedJsonValue done = std::move(frames_.back());
        frames_.pop_back();
        keys_.pop_back();
        return add(std::move(done));
    }

    std::vector<OrderedJsonValue> frames_;
    std::vector<std::string> keys_;
    std::string text_;
    std::string number_;
    OrderedJsonValue root_;
};

}  // namespace

PyValueParse parse_py_value(std::string_view text) {
    boost::json::parse_options opts;
    opts.max_depth = kPyValueMaxDepth;
    boost::json::basic_parser<ExportBuilder> parser(opts);
    boost::system::error_code ec;
    // The false says that no more text follows, so a text cut short is an error and not a pause.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    PyValueParse result;
    // The parser stops after one value without complaint; in "1 2" the unread 2 becomes an error
    // here.
    if (!ec && used != text.size()) ec = boost::json::error::extra_data;
    if (ec) {
        result.error = PyValueParseError{ec.message(), used};
        return result;
    }
    result.value = parser.handler().take();
    return result;
}

}  // namespace pagelark
