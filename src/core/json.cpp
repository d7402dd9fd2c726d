/*
 * Writes parsed JSON values as compact text with sorted keys, and recognises text already in that
 * form so that it can be copied instead of rebuilt. For the recognition, Boost.JSON's event reader
 * goes through the text while its handler keeps a cursor in the same bytes: events move the cursor
 * over what the writer would produce, and a mismatch ends the run. Both sides share the number and
 * escape routines, but separators and key order are coded once in write_sorted and again in the
 * handler, so a change to either must be made in both.
 */
#include "core/json.hpp"

#include "core/json_string.hpp"
#include "core/py_format.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

namespace pagelark::json {

char* write_double(double d, char* buf) noexcept {
    if (!std::isfinite(d)) {
        std::memcpy(buf, "null", 4);
        return buf + 4;
    }
    // Works in two steps: to_chars gives the shortest round-trip digits in scientific form, then
    // digits and exponent are laid out anew. 1500 comes as "1.5e+03", so digits "15", exp10 3, kk
    // 4 and k 2, which gives "15", two zeros and ".0".
    char sci[32];
    const auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    const char* p = sci;
    const char* const end = res.ptr;
    const bool neg = *p == '-';
    if (neg) ++p;
    char digits[24];
    int length = 0;
    for (; p < end && *p != 'e'; ++p)
        if (*p != '.') digits[length++] = *p;
    int exp10 = 0;
    // from_chars takes a minus sign but refuses a plus, so a plus is stepped over.
    if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp10);
    while (length > 1 && digits[length - 1] == '0') --length;
    const int kk = exp10 + 1;  // position of the decimal point
    // k is how many zeros the digits lack before the point; when negative, -k digits stand after
    // it. 12.5 has digits "125", kk 2 and k -1, so the point goes after "12".
    const int k = kk - length;

    char* w = buf;
    const auto put = [&w](const char* from, int n) {
        std::memcpy(w, from, static_cast<std::size_t>(n));
        w += n;
    };
    if (neg) *w++ = '-';
    if (length == 1 && digits[0] == '0') {
        put("0.0", 3);
    } else if (k >= 0 && kk <= 16) {
        put(digits, length);
        for (int i = 0; i < k; ++i) *w++ = '0';
        put(".0", 2);
    } else if (kk > 0 && kk <= 16) {
        put(digits, kk);
        *w++ = '.';
        // Small fractions follow: 0.00012 has digits "12" and kk -3, so three zeros go between
        // "0." and the digits. At kk -5 and below the exponent form takes over, as in "1.5e-7" for
        // kk -6.
        put(digits + kk, length - kk);
    } else if (kk > -5 && kk <= 0) {
        put("0.", 2);
        for (int i = 0; i < -kk; ++i) *w++ = '0';
        put(digits, length);
    } else {
        *w++ = digits[0];
        if (length > 1) {
            *w++ = '.';
            put(digits + 1, length - 1);
        }
        *w++ = 'e';
        // The exponent is written without a plus sign or padding zeros: kk 17 gives "1e16", not
        // "1e+16".
        w = std::to_chars(w, buf + kDoubleMaxLen, kk - 1).ptr;
    }
    return w;
}

namespace {

void write_double(double d, std::string& out) {
    char buf[kDoubleMaxLen];
    // The json:: prefix is needed: inside this unnamed namespace the plain name finds the string
    // overload and hides the buffer one.
    out.append(buf, json::write_double(d, buf));
}

template <class T>
void write_integer(T v, std::string& out) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room here.
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}


// Reads a text with Boost.JSON's own reader (so numbers, UTF-8 and every
// refusal are exactly what boost::json::parse makes of them) and matches each
// piece against what write_sorted writes for it, stopping at the first byte
// that differs.
class SortedFormCheck {
public:
    // basic_parser asks its handler for these limits; taking them from the Boost.JSON containers
    // keeps size refusals in line with building the value.
    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    explicit SortedFormCheck(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
        levels_.reserve(8);
    }

    // Matching must have used up the text, and the root must have been an object: a root array or
    // scalar can match byte for byte and still gives false.
    bool at_end() const noexcept { return p_ == end_ && root_object_; }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }

    bool on_object_begin(boost::system::error_code&) {
        if (levels_.empty()) root_object_ = true;
        return open_level(true, '{');
    }
    bool on_object_end(std::size_t, boost::system::error_code&) { return close_level('}'); }
    bool on_array_begin(boost::system::error_code&) { return open_level(false, '['); }
    bool on_array_end(std::size_t, boost::system::error_code&) { return close_level(']'); }

    bool on_key_part(boost::json::string_view s, std::size_t total, boost::system::error_code&) {
        if (total == s.size()) {
            if (!before_member()) return false;
            key_.clear();
        }
        key_.append(s.data(), s.size());
        return expect_text(s);
    }
    bool on_key(boost::json::string_view s, std::size_t total, boost::system::error_code&) {
        std::string_view key(s.data(), s.size());
        // total counts the key's bytes so far, so it equals s.size() on the first piece, where the
        // separator and opening quote are due. Otherwise on_key_part has matched those, and s is
        // just the tail of the key.
        if (total == s.size()) {
            if (!before_member()) return false;
        } else {
            key_.append(s.data(), s.size());
            key = key_;
        }
        if (!expect_text(s) || !expect('"') || !expect(':')) return false;
        // Strictly ascending: sorted, and no key given twice.
        Level& level = levels_.back();
        if (!level.first_key && !(std::string_view(level.last_key) < key)) return false;
        level.first_key = false;
        // Copied, because the view points into the reader's piece or into key_, and the next key
        // in pieces overwrites key_.
        level.last_key.assign(key);
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t total, boost::system::error_code&) {
        if (total == s.size() && !(before_value() && expect('"'))) return false;
        return expect_text(s);
    }
    bool on_string(boost::json::string_view s, std::size_t total, boost::system::error_code&) {
        if (total == s.size() && !(before_value() && expect('"'))) return false;
        return expect_text(s) && expect('"');
    }

    // Digits are not compared as they arrive; the number event compares the whole value in its
    // written form. In {"a":1.50} the written "1.5" matches, and the closing brace then meets the
    // "0" and fails.
    bool on_number_part(boost::json::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t v, boost::json::string_view, boost::system::error_code&) { return number(v); }
    bool on_uint64(std::uint64_t v, boost::json::string_view, boost::system::error_code&) { return number(v); }
    bool on_double(double v, boost::json::string_view, boost::system::error_code&) {
        if (!before_value()) return false;
        char buf[kDoubleMaxLen];
        return expect_raw(std::string_view(buf, static_cast<std::size_t>(json::write_double(v, buf) - buf)));
    }
    bool on_bool(bool v, boost::system::error_code&) { return before_value() && expect_raw(v ? "true" : "false"); }
    bool on_null(boost::system::error_code&) { return before_value() && expect_raw("null"); }
    bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return false; }
    bool on_comment(boost::json::string_view, boost::system::error_code&) { return false; }

private:
    struct Level {
        bool object;
        bool first_key;  // objects: no key read yet; arrays: no item yet
        std::string last_key;
    };

    bool expect(char c) noexcept {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool expect_raw(std::string_view text) noexcept {
        if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }
    // A piece of string content as read (escapes undone) against its
    // written form at the cursor.
    bool expect_text(boost::json::string_view s) noexcept {
        // A piece the reader hands out of the text itself held no escape.
        if (s.data() == p_) {
            // The piece is the very text under the cursor, so there is nothing to compare.
            p_ += s.size();
            return true;
        }
        const char* run = s.data();
        const char* const end = run + s.size();
        for (const char* e = find_json_escape(run, end); e != end; e = find_json_escape(run, end)) {
            if (!expect_raw(std::string_view(run, static_cast<std::size_t>(e - run)))) return false;
            char esc[kJsonEscapeMaxLen];
            if (!expect_raw(std::string_view(esc, static_cast<std::size_t>(
                                                      write_json_escape(static_cast<unsigned char>(*e), esc) - esc))))
                return false;
            run = e + 1;
        }
        return expect_raw(std::string_view(run, static_cast<std::size_t>(end - run)));
    }
    // The separator before an array item (object members take theirs
    // before the key).
    bool before_value() {
        // A root value has no separator, and a value in an object follows its colon, so only array
        // items go on to the comma test.
        if (levels_.empty() || levels_.back().object) return true;
        Level& level = levels_.back();
        if (level.first_key) {
            level.first_key = false;
            return true;
        }
        return expect(',');
    }
    bool before_member() { return (levels_.back().first_key || expect(',')) && expect('"'); }
    bool open_level(bool object, char bracket) {
        // The bracket is itself a value of the enclosing level, so its separator is settled before
        // the new level is pushed.
        if (!before_value() || !expect(bracket)) return false;
        levels_.push_back({object, true, {}});
        return true;
    }
    bool close_level(char bracket) {
        // After the pop, back() is the enclosing level again, and its next item or member finds
        // first_key already cleared.
        levels_.pop_back();
        return expect(bracket);
    }
    template <class T>
    bool number(T v) {
        if (!before_value()) return false;
        char buf[24];
        return expect_raw(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
    }

    // Next byte not yet matched. Only pointers are kept, so the text must outlive the handler.
    const char* p_;
    const char* const end_;
    bool root_object_ = false;
    std::vector<Level> levels_;
    // Gathers a key that comes in pieces, since the order test needs it whole.
    std::string key_;
};

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    write_string(text, out);
    return out;
}

// Calls itself for each nested value, so stack use grows with depth, including the inline member
// array of each object.
void write_sorted(const boost::json::value& v, std::string& out) {
    switch (v.kind()) {
        case boost::json::kind::null: out += "null"; break;
        case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case boost::json::kind::int64: write_integer(v.get_int64(), out); break;
        case boost::json::kind::uint64: write_integer(v.get_uint64(), out); break;
        case boost::json::kind::double_: write_double(v.get_double(), out); break;
        case boost::json::kind::string: {
            const auto& s = v.get_string();
            write_json_string(std::string_view(s.data(), s.size()), out);
            break;
        }
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                write_sorted(e, out);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            // Most objects are small: their members are ordered on the stack
            // (a stable insertion sort), larger ones by std::stable_sort.
            constexpr std::size_t kInline = 16;
            const boost::json::key_value_pair* inline_members[kInline];
            std::vector<const boost::json::key_value_pair*> heap_members;
            const boost::json::key_value_pair** members = inline_members;
            if (obj.size() > kInline) {
                heap_members.resize(obj.size());
                members = heap_members.data();
            }
            std::size_t n = 0;
            // Pointers are sorted rather than members, so the object stays as it was and no key or
            // value is copied.
            for (const auto& kv : obj) members[n++] = &kv;
            // string_view compares chars as unsigned bytes, so a key starting with a UTF-8 lead
            // byte sorts after every ASCII key.
            const auto by_key = [](const boost::json::key_value_pair* a, const boost::json::key_value_pair* b) {
                return std::string_view(a->key()) < std::string_view(b->key());
            };
            if (n > kInline) {
                std::stable_sort(members, members + n, by_key);
            } else {
                // Keys c, a, b become a, c, b at i = 1 and a, b, c at i = 2, where the inner loop
                // stops because b is not below a.
                for (std::size_t i = 1; i < n; ++i)
                    for (std::size_t j = i; j > 0 && by_key(members[j], members[j - 1]); --j)
                        std::swap(members[j], members[j - 1]);
            }
            out.push_back('{');
            for (std::size_t i = 0; i < n; ++i) {
                if (i) out.push_back(',');
                write_json_string(std::string_view(members[i]->key()), out);
                out.push_back(':');
                write_sorted(members[i]->value(), out);
            }
            out.push_back('}');
            break;
        }
    }
}

std::string write_sorted(const boost::json::value& v) {
    std::string out;
    write_sorted(v, out);
    return out;
}

bool is_sorted_object_text(std::string_view text) {
    boost::json::basic_parser<SortedFormCheck> reader(boost::json::parse_options{}, text);
    boost::system::error_code ec;
    // The false says that no more input follows, so a text that breaks off is refused rather than
    // left waiting for the rest.
    const std::size_t used = reader.write_some(false, text.data(), text.size(), ec);
    // The reader skips whitespace between tokens, which the writer never puts out; the cursor does
    // not skip it, so spaced text fails even though it is valid JSON.
    return !ec && used == text.size() && reader.handler().at_end();
}

bool write_sorted_object_text(std::string_view text, std::string& out) {
    // Text in the written form is appended without building a value. Any other text is read a
    // second time below: { "b":1, "a":2 } comes out as {"a":2,"b":1}.
    if (is_sorted_object_text(text)) {
        out += text;
        return true;
    }
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(text, ec);
    // Leaves before the first append, which is what keeps out unchanged on failure.
    if (ec || !v.is_object()) return false;
    write_sorted(v, out);
    return true;
}

std::string json_value_to_py_str(const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null: return "None";
        case boost::json::kind::bool_: return v.get_bool() ? "True" : "False";
        case boost::json::kind::int64: return std::to_string(v.get_int64());
        case boost::json::kind::uint64: return std::to_string(v.get_uint64());
        case boost::json::kind::double_: return format_float_py_repr(v.get_double());
        case boost::json::kind::string: return std::string(v.get_string());
        // Python forms apply to the outermost value only: inside an array or object, true stays
        // "true", null stays "null" and strings keep their quotes.
        default: return write_sorted(v);
    }
}

}  // namespace pagelark::json
