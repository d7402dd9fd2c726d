/*
 * Moves Python-like JSON values between text and tree, and gives them lookups, Python's str and
 * truth value. Text goes through Reader: a first pass counts the elements of each container, then
 * a recursive descent builds the values in place, and a repeated key keeps its first position with
 * its last value. Writing walks the tree into a JsonSink, with the separators fixed at compile
 * time by the style. Integers beyond 64 bits pass through both directions as their digits. A
 * failed read returns a null value with the first error's code and byte offset.
 */
#include "core/py_json.hpp"

#include <algorithm>
#include <boost/json/value.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "core/json_string.hpp"
#include "core/py_format.hpp"

namespace pagelark {

// ---------------------------------------------------------------- PyValue

const PyValue* PyValue::find(std::string_view key) const noexcept {
    // A linear search, so its cost grows with the object. Anything but an object gives nullptr,
    // the same answer as an absent key.
    const Object* obj = if_obj();
    if (obj == nullptr) return nullptr;
    for (const auto& [k, v] : *obj) {
        if (k == key) return &v;
    }
    return nullptr;
}

PyValue* PyValue::find(std::string_view key) noexcept {
    // Casting const away is sound because this overload runs on a non-const object, and it keeps
    // the search in one place.
    return const_cast<PyValue*>(std::as_const(*this).find(key));
}

// An absent key is appended with a null value, so a mere read through this operator can change the
// object; find does not. The reference lasts until the object next grows.
PyValue& PyValue::operator[](std::string_view key) {
    Object& obj = as_obj();
    for (auto& [k, v] : obj) {
        if (k == key) return v;
    }
    return obj.emplace_back(std::string(key), PyValue()).second;
}

// A string counts as 0 like the other scalars: this is a number of elements, not a text length.
std::size_t PyValue::size() const noexcept {
    if (const Array* a = if_arr()) return a->size();
    if (const Object* o = if_obj()) return o->size();
    return 0;
}

// A key already there keeps its position and takes the new value, so replacing a member does not
// change the order in which it is written.
void PyValue::set_member(std::string_view key, PyValue value) {
    Object& obj = as_obj();
    for (auto& [k, v] : obj) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    obj.emplace_back(std::string(key), std::move(value));
}

// Rests wholly on the held values' own comparison; nothing here evens out number kinds or member
// order.
bool operator==(const PyValue& a, const PyValue& b) noexcept {
    return a.v_ == b.v_;
}

PyValue make_py_object(std::vector<std::pair<std::string, PyValue>> pairs) {
    return PyValue(std::move(pairs));
}

// ----------------------------------------------------------------- reader

namespace detail {
// Lets the reader construct a kind directly inside an existing PyValue and get a reference to
// fill, instead of building a value elsewhere and moving it in.
struct PyValueAccess {
    template <class T, class... Args>
    static T& emplace(PyValue& v, Args&&... args) {
        return v.v_.emplace<T>(std::forward<Args>(args)...);
    }
};
}  // namespace detail

namespace {

using detail::PyValueAccess;

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hexadecimal digits at p (the caller checked that they are there).
int read_hex4(const char* p) noexcept {
    // Each digit shifts the sum by four bits: "00e9" gives 0xE9. The -1 for a bad digit cannot
    // clash with a result, which lies in 0 to 0xFFFF.
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(p[i]);
        if (h < 0) return -1;
        v = (v << 4) | h;
    }
    return v;
}

// Expects a code point up to 0x10FFFF that is no surrogate; parse_string sees to both. U+00E9
// takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        buf[0] = static_cast<char>(0xF0 | (cp >> 18));
        buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(buf, n);
}

// Bytes a string body can hold without any work: not '"', '\' or a control.
struct PlainTable {
    // Bytes from 0x80 up count as plain, so multi-byte characters are copied through unchanged.
    bool plain[256];
    constexpr PlainTable() : plain() {
        for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

// First byte at or after p that is not plain string content. Eight bytes at
// a time while none of them can be '"', '\' or a control (a false alarm
// only drops to the byte loop).
inline const char* skip_plain(const char* p, const char* end) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    while (end - p >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p, 8);
        // The xor turns a searched byte into 0. Subtracting 1 from a zero byte sets its high bit,
        // and the mask with the inverse drops bytes whose high bit was set before. The first term
        // finds bytes below 0x20 in the same way, by subtracting 0x20.
        const std::uint64_t quote = v ^ (kOnes * '"');
        const std::uint64_t slash = v ^ (kOnes * '\\');
        const std::uint64_t hits = ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) |
                                   ((slash - kOnes) & ~slash);
        // Only whether some byte hit matters, not which one, so the machine's byte order plays no
        // part; the byte loop then finds the place.
        if (hits & kHigh) break;
        p += 8;
    }
    while (p < end && kPlain.plain[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// Objects longer than this find repeated keys through a hash index instead
// of comparing with every earlier key, so that a large object cannot make
// reading quadratic.
constexpr std::size_t kLinearKeyScan = 32;

// Elements of each container in the order the brackets open, for a first
// pass over the text: each container then gets its storage when it opens,
// so the tree lies in memory in the order that writing and lookups walk it,
// and elements are parsed in place instead of moved there. Only a guess for
// a broken text: the reader reports the fault where it meets it.
std::vector<std::uint32_t> container_sizes(std::string_view text) {
    // An entry is the commas at that level plus one: [1,{"a":2},[]] gives 3, 1, 1. An empty
    // container counts as 1 too, which costs the reader a little of its room and nothing else.
    std::vector<std::uint32_t> sizes;
    std::uint32_t open[kPyJsonMaxDepth];  // indices into sizes
    std::size_t depth = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        switch (*p++) {
            case '"':
                // To the quote that no odd run of backslashes escapes.
                for (;;) {
                    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<std::size_t>(end - p)));
                    if (q == nullptr) return sizes;
                    // The run of backslashes before the quote is counted back, no further than p.
                    // In "a\"b" one backslash is odd, so the search goes on after that quote; in
                    // "a\\" two are even and the string ends.
                    const char* b = q;
                    while (b > p && b[-1] == '\\') --b;
                    p = q + 1;
                    if ((q - b) % 2 == 0) break;
                }
                break;
            case '[':
            case '{':
                // The reader goes no deeper.
                if (depth == kPyJsonMaxDepth) return sizes;
                // The stack holds indices, not pointers, because sizes may reallocate as it grows.
                // The depth test above keeps the write inside open.
                open[depth++] = static_cast<std::uint32_t>(sizes.size());
                sizes.push_back(1);
                break;
            case ',':
                if (depth != 0) ++sizes[open[depth - 1]];
                break;
            case ']':
            case '}':
                // Bracket kinds are not matched here, and a stray closer at depth 0 is passed
                // over; the reader judges both.
                if (depth != 0) --depth;
                break;
            default:
                break;
        }
    }
    return sizes;
}

// Recursive descent over one text, for a single run. A parse function starts with p_ on the first
// byte of its value and, on true, leaves p_ just past it. It returns false only once fail has
// recorded an error, so callers pass false up without adding their own. The text must outlive the
// reader, which holds pointers into it.
class Reader {
public:
    explicit Reader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    PyJsonParse run() {
        PyJsonParse result;
        skip_ws();
        if (parse_value(result.value)) {
            skip_ws();
            // One value is the whole document: "1 2" fails here at offset 2, and "01" at offset 1,
            // since a number ends after a leading 0.
            if (p_ != end_) fail(PyJsonErrorCode::ExtraData, p_);
        }
        if (error_) {
            // What was built before the fault is dropped, so a caller cannot mistake half a tree
            // for a result.
            result.value = PyValue();
            result.error = error_;
        }
        return result;
    }

private:
    bool fail(PyJsonErrorCode code, const char* at) {
        // The first error stays; a later call cannot overwrite its code or offset.
        if (!error_) error_ = PyJsonError{code, static_cast<std::size_t>(at - begin_)};
        return false;
    }

    void skip_ws() noexcept {
        while (p_ < end_) {
            const char c = *p_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++p_;
        }
    }

    bool word(std::string_view w) const noexcept {
        // The length is compared first, so memcmp does not run past the end. What follows the word
        // is not looked at: in "nullx" the x is left for the caller to refuse.
        return static_cast<std::size_t>(end_ - p_) >= w.size() &&
               std::memcmp(p_, w.data(), w.size()) == 0;
    }

    // out is null on entry; the value is built in place.
    bool parse_value(PyValue& out) {
        if (p_ == end_) return fail(PyJsonErrorCode::ExpectingValue, p_);
        switch (*p_) {
            case '"':
                return parse_string(PyValueAccess::emplace<std::string>(out));
            case '{':
                return parse_object(out);
            case '[':
                return parse_array(out);
            case 'n':
                if (!word("null")) return fail(PyJsonErrorCode::ExpectingValue, p_);
                p_ += 4;
                // Nothing to store, since out is null on entry.
                return true;
            case 't':
                if (!word("true")) return fail(PyJsonErrorCode::ExpectingValue, p_);
                p_ += 4;
                PyValueAccess::emplace<bool>(out, true);
                return true;
            case 'f':
                if (!word("false")) return fail(PyJsonErrorCode::ExpectingValue, p_);
                p_ += 5;
                PyValueAccess::emplace<bool>(out, false);
                return true;
            case 'N':
                if (!word("NaN")) return fail(PyJsonErrorCode::ExpectingValue, p_);
                p_ += 3;
                out = PyValue(std::numeric_limits<double>::quiet_NaN());
                return true;
            case 'I':
                if (!word("Infinity")) return fail(PyJsonErrorCode::ExpectingValue, p_);
                p_ += 8;
                out = PyValue(std::numeric_limits<double>::infinity());
                return true;
            case '-':
                // The words with a minus must be tried before parse_number, which refuses a minus
                // without a digit after it.
                if (word("-Infinity")) {
                    p_ += 9;
                    out = PyValue(-std::numeric_limits<double>::infinity());
                    return true;
                }
                if (word("-NaN")) {
                    p_ += 4;
                    // The sign is dropped: "-NaN" and "NaN" give the same value.
                    out = PyValue(std::numeric_limits<double>::quiet_NaN());
                    return true;
                }
                return parse_number(out);
            default:
                if (is_digit(*p_)) return parse_number(out);
                return fail(PyJsonErrorCode::ExpectingValue, p_);
        }
    }

    bool parse_number(PyValue& out) {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative) ++p_;
        if (p_ == end_ || !is_digit(*p_)) return fail(PyJsonErrorCode::ExpectingValue, start);
        const char* int_begin = p_;
        // A leading 0 is the whole integer part, so "012" reads as 0 and leaves "12" behind, which
        // the caller then refuses.
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        const char* int_end = p_;
        bool is_float = false;
        // The point is taken only with a digit after it. "1." therefore reads as the integer 1 and
        // leaves the point as the place of the error.
        if (p_ + 1 < end_ && *p_ == '.' && is_digit(p_[1])) {
            p_ += 2;
            while (p_ < end_ && is_digit(*p_)) ++p_;
            is_float = true;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            // q looks ahead while p_ stays put, so an "e" without digits is not consumed: "1e+"
            // reads as 1 with "e+" left over.
            const char* q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q < end_ && is_digit(*q)) {
                p_ = q + 1;
                while (p_ < end_ && is_digit(*p_)) ++p_;
                is_float = true;
            }
        }
        if (is_float) {
            PyValueAccess::emplace<double>(out, read_double(start, int_begin, int_end, p_, negative));
            return true;
        }

        // At most 19 digits can fit; 2^63 itself fits only with a minus.
        const std::size_t ndigits = static_cast<std::size_t>(int_end - int_begin);
        // Nineteen nines are less than 2^64, so the sum below cannot wrap in unsigned arithmetic.
        if (ndigits <= 19) {
            std::uint64_t u = 0;
            for (const char* d = int_begin; d < int_end; ++d) u = u * 10 + (*d - '0');
            const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : INT64_MAX;
            if (u <= limit) {
                // The negation is done unsigned: for 2^63 it gives the lowest int64, which could
                // not be reached by negating a signed value. "-0" ends as the integer 0, unlike in
                // parse_py_value, which makes it a float.
                PyValueAccess::emplace<std::int64_t>(
                    out, negative ? static_cast<std::int64_t>(~u + 1) : static_cast<std::int64_t>(u));
                return true;
            }
        }
        // The digits are kept with their minus. 9223372036854775808 lands here, while the same
        // digits with a minus still fit above.
        out = PyValue::big(std::string(start, int_end));
        return true;
    }

    // The grammar was checked; the conversion is correctly rounded. Only a
    // value beyond the double range needs help: it becomes an infinity (or
    // a zero when it is too small), as Python's float() gives.
    static double read_double(const char* start, const char* int_begin, const char* int_end,
                              const char* end, bool negative) {
        double d = 0;
        const auto res = std::from_chars(start, end, d);
        // On this error from_chars does not say whether the value was too large or too small,
        // which the rest of the function works out.
        if (res.ec != std::errc::result_out_of_range) return d;

        // Decimal exponent of the first significant digit decides which way.
        long long lead = 0;
        if (*int_begin != '0') {
            // 123e400 has lead = 2. A number that starts with 0 counts the zeros after its point
            // instead: 0.001 has two of them, so lead = -3.
            lead = (int_end - int_begin) - 1;
        } else {
            const char* q = int_end;
            if (q < end && *q == '.') {
                ++q;
                long long zeros = 0;
                while (q < end && *q == '0') {
                    ++zeros;
                    ++q;
                }
                lead = -(zeros + 1);
            }
        }
        long long exp = 0;
        const char* e = int_end;
        while (e < end && *e != 'e' && *e != 'E') ++e;
        if (e < end) {
            ++e;
            bool exp_negative = false;
            if (*e == '+' || *e == '-') exp_negative = *e++ == '-';
            for (; e < end; ++e) {
                // Digits stop adding up once exp reaches a billion, so an exponent of any length
                // stays within long long and still has the right sign.
                if (exp < 1'000'000'000) exp = exp * 10 + (*e - '0');
            }
            if (exp_negative) exp = -exp;
        }
        // An unrepresentable value lies far from 1, so the sign of the sum is enough: 1e400 gives
        // 400 and an infinity, 0.001e-400 gives -403 and a zero. The zero keeps a minus as -0.0.
        const bool overflow = lead + exp > 0;
        const double mag = overflow ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -mag : mag;
    }

    // p_ is at the opening quote.
    bool parse_string(std::string& out) {
        // Kept because an unterminated string is reported at its opening quote, not at the end of
        // the text.
        const char* quote = p_;
        ++p_;
        const char* run = p_;
        p_ = skip_plain(p_, end_);
        if (p_ == end_) return fail(PyJsonErrorCode::UnterminatedString, quote);
        // A string without escapes is copied once, straight from the text.
        if (*p_ == '"') {
            out.assign(run, p_);
            ++p_;
            return true;
        }

        // The scratch buffer is shared by the strings of one read, so its capacity is reused. That
        // works because one string is always finished before the next begins.
        std::string& buf = scratch_;
        buf.assign(run, p_);
        for (;;) {
            run = p_;
            p_ = skip_plain(p_, end_);
            buf.append(run, p_);
            if (p_ == end_) return fail(PyJsonErrorCode::UnterminatedString, quote);
            const char c = *p_;
            if (c == '"') {
                ++p_;
                out.assign(buf);
                return true;
            }
            // skip_plain stops at a quote, a backslash or a control character; with the first two
            // ruled out, a raw control such as a newline is what remains.
            if (c != '\\') return fail(PyJsonErrorCode::InvalidControlCharacter, p_);
            if (p_ + 1 == end_) return fail(PyJsonErrorCode::UnterminatedString, quote);
            switch (p_[1]) {
                case '"': buf.push_back('"'); break;
                case '\\': buf.push_back('\\'); break;
                case '/': buf.push_back('/'); break;
                case 'b': buf.push_back('\b'); break;
                case 'f': buf.push_back('\f'); break;
                case 'n': buf.push_back('\n'); break;
                case 'r': buf.push_back('\r'); break;
                case 't': buf.push_back('\t'); break;
                case 'u': {
                    // The whole escape takes six bytes, and fewer left counts as invalid. The
                    // error points at the "u", whereas an unknown escape is reported at its
                    // backslash.
                    const int cp = end_ - p_ >= 6 ? read_hex4(p_ + 2) : -1;
                    if (cp < 0) return fail(PyJsonErrorCode::InvalidUnicodeEscape, p_ + 1);
                    p_ += 6;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        // A pair only when a low-surrogate escape follows at
                        // once; otherwise this escape alone is replaced.
                        if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            const int low = read_hex4(p_ + 2);
                            // A second escape that is no low surrogate, or has bad digits (-1), is
                            // not consumed here; the next round reads it on its own and reports it
                            // if need be.
                            if (low >= 0xDC00 && low <= 0xDFFF) {
                                p_ += 6;
                                append_utf8(buf, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                                continue;
                            }
                        }
                        append_utf8(buf, 0xFFFD);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        // A low surrogate with no high one before it becomes U+FFFD too, so that
                        // no surrogate is written as UTF-8.
                        append_utf8(buf, 0xFFFD);
                    } else {
                        append_utf8(buf, static_cast<std::uint32_t>(cp));
                    }
                    // p_ is already past the escape; going on to the shared step below would skip
                    // two more bytes.
                    continue;
                }
                default:
                    return fail(PyJsonErrorCode::InvalidEscape, p_);
            }
            p_ += 2;
        }
    }

    bool enter(const char* bracket) {
        // Bounds the recursion of parse_value. After a success, depth_ is lowered once, where the
        // container closes: in closes_empty or after_element.
        if (++depth_ > kPyJsonMaxDepth) return fail(PyJsonErrorCode::ExpectingValue, bracket);
        return true;
    }

    // Room for the elements of the container that opens now: the count the
    // first pass found. A broken text can have separators by the thousand
    // in every level it opens, so all the room handed out in one read is
    // capped at one element for every two bytes of text, which is what a
    // valid text of scalars needs; past it, containers grow as they fill.
    std::size_t next_size_hint() noexcept {
        // Called once for each container as it opens, even an empty one, so that next_hint_ keeps
        // step with the order in which container_sizes counted.
        if (next_hint_ >= hints_.size()) return 0;
        // [1,2,3] is 7 bytes, so the room starts at 7 / 2 + 1 = 4; the array takes 3 and leaves 1.
        const std::size_t hint = std::min<std::size_t>(hints_[next_hint_++], room_left_);
        room_left_ -= hint;
        return hint;
    }

    // What follows an element of a container that `close` ends.
    enum class After : std::uint8_t { Next, Closed, Failed };
    After after_element(char close) {
        skip_ws();
        if (p_ == end_ || (*p_ != ',' && *p_ != close)) {
            fail(PyJsonErrorCode::ExpectingComma, p_);
            return After::Failed;
        }
        if (*p_++ == ',') {
            // A comma does not check that an element follows. In [1,] the next parse_value refuses
            // the bracket, and in {"a":1,} the test for a property name refuses the brace.
            skip_ws();
            return After::Next;
        }
        --depth_;
        return After::Closed;
    }

    // Past the bracket of a container: whether it closes at once (`close`
    // right after it).
    bool closes_empty(char close) {
        ++p_;
        skip_ws();
        if (p_ < end_ && *p_ == close) {
            ++p_;
            --depth_;
            return true;
        }
        return false;
    }

    bool parse_array(PyValue& out) {
        if (!enter(p_)) return false;
        const std::size_t hint = next_size_hint();
        if (closes_empty(']')) {
            // The empty case is settled before any storage is set up, and it lets the loop below
            // assume at least one element.
            out = PyValue::array();
            return true;
        }
        auto& items = PyValueAccess::emplace<PyValue::Array>(out);
        items.reserve(hint);
        for (;;) {
            // Parsed in place: items does not grow while its last element is read.
            if (!parse_value(items.emplace_back())) return false;
            const After next = after_element(']');
            if (next != After::Next) return next == After::Closed;
        }
    }

    // Hash and equality over member indices, so the index survives the
    // members growing (keys move when they reallocate).
    struct KeyHash {
        // Points at the vector, not at its elements. The vector stays where it is during the read,
        // because the container around it does not grow meanwhile.
        const PyValue::Object* members;
        std::size_t operator()(std::size_t i) const noexcept {
            return std::hash<std::string_view>{}((*members)[i].first);
        }
    };
    struct KeyEq {
        const PyValue::Object* members;
        bool operator()(std::size_t a, std::size_t b) const noexcept {
            return (*members)[a].first == (*members)[b].first;
        }
    };
    using KeyIndex = std::unordered_set<std::size_t, KeyHash, KeyEq>;

    bool parse_object(PyValue& out) {
        if (!enter(p_)) return false;
        const std::size_t hint = next_size_hint();
        if (closes_empty('}')) {
            out = PyValue::object();
            return true;
        }
        auto& members = PyValueAccess::emplace<PyValue::Object>(out);
        members.reserve(hint);
        // Built only when the object outgrows the linear scan, so small objects pay for no
        // hashing.
        std::optional<KeyIndex> index;
        for (;;) {
            if (p_ == end_ || *p_ != '"') return fail(PyJsonErrorCode::ExpectingPropertyName, p_);
            // The reference holds across parse_value: members gains nothing until the value is
            // complete, and the merge comes after the last use.
            auto& member = members.emplace_back();
            if (!parse_string(member.first)) return false;
            skip_ws();
            if (p_ == end_ || *p_ != ':') return fail(PyJsonErrorCode::ExpectingColon, p_);
            ++p_;
            skip_ws();
            if (!parse_value(member.second)) return false;
            // Must run after the value is read, since it may move that value and remove the
            // member. {"a":1,"b":2,"a":3} ends as {"a":3,"b":2}.
            merge_repeated_key(members, index);

            const After next = after_element('}');
            if (next != After::Next) return next == After::Closed;
        }
    }

    // The member just added: when an earlier one has its key, that one
    // takes the new value in its place and the new one goes.
    static void merge_repeated_key(PyValue::Object& members, std::optional<KeyIndex>& index) {
        const std::size_t last = members.size() - 1;
        if (!index) {
            const std::string& key = members[last].first;
            for (std::size_t i = 0; i < last; ++i) {
                if (members[i].first == key) {
                    members[i].second = std::move(members[last].second);
                    members.pop_back();
                    return;
                }
            }
            // With 32 earlier members and no match, the index takes over. The keys it receives are
            // distinct, as repeats were merged one by one on the way.
            if (last < kLinearKeyScan) return;
            index.emplace(0, KeyHash{&members}, KeyEq{&members});
            for (std::size_t i = 0; i <= last; ++i) index->insert(i);
            return;
        }
        // The new index is hashed by the key it refers to. When an equal key is there already, the
        // set keeps the old index and does not store the new one, so the pop leaves no stale entry
        // behind.
        auto [it, inserted] = index->insert(last);
        if (!inserted) {
            members[*it].second = std::move(members[last].second);
            members.pop_back();
        }
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::size_t depth_ = 0;
    std::optional<PyJsonError> error_;
    std::string scratch_;
    // Initialised from begin_ and end_, so it has to stay declared after them; members are
    // initialised in order of declaration. The same holds for room_left_.
    std::vector<std::uint32_t> hints_ = container_sizes(std::string_view(begin_, end_ - begin_));
    std::size_t next_hint_ = 0;
    std::size_t room_left_ = static_cast<std::size_t>(end_ - begin_) / 2 + 1;
};

}  // namespace

PyJsonParse parse_py_json(std::string_view text) {
    return Reader(text).run();
}

// ----------------------------------------------------------------- writer

namespace {

// Every kind but arrays and objects, inlined into the container loops so
// that a scalar member costs no call.
[[gnu::always_inline]] inline void write_scalar(const PyValue& v, JsonSink& out) {
    switch (v.kind()) {
        case PyValue::Kind::Null:
            out.literal("null");
            return;
        case PyValue::Kind::Bool:
            if (*v.if_bool()) out.literal("true");
            else out.literal("false");
            return;
        case PyValue::Kind::Int: {
            // Flags, counts and ratings are mostly one digit: no call for them.
            const std::int64_t i = *v.if_int();
            out.ensure(24);
            char* const at = out.cursor();
            // The cast makes a negative number huge, so one comparison covers 0 to 9. For the
            // rest, 24 bytes suffice: the longest int64 text has 20.
            if (static_cast<std::uint64_t>(i) < 10) {
                *at = static_cast<char>('0' + i);
                out.advance_to(at + 1);
            } else {
                out.advance_to(std::to_chars(at, at + 24, i).ptr);
            }
            return;
        }
        case PyValue::Kind::Big:
            // Written bare, as a number: quotes would make it come back as a string.
            out.raw(*v.if_big());
            return;
        case PyValue::Kind::Float: {
            const double d = *v.if_float();
            // Python's JSON words differ from its repr ("nan", "inf"), so these values must be
            // caught before write_float_py_repr. The reader accepts all three words.
            if (std::isnan(d)) {
                out.raw("NaN");
            } else if (std::isinf(d)) {
                out.raw(d < 0 ? "-Infinity" : "Infinity");
            } else {
                out.ensure(kFloatReprMaxLen);
                out.advance_to(write_float_py_repr(d, out.cursor()));
            }
            return;
        }
        case PyValue::Kind::Str:
            out.string(*v.if_str());
            return;
        case PyValue::Kind::Arr:
        case PyValue::Kind::Obj:
            // Not reached through write_value, which sends arrays and objects to write_container;
            // the cases keep the switch complete.
            return;
    }
}

// Declared ahead because write_value and write_container call each other.
template <bool Compact>
void write_container(const PyValue& v, JsonSink& out);

template <bool Compact>
[[gnu::always_inline]] inline void write_value(const PyValue& v, JsonSink& out) {
    if (v.is_arr() || v.is_obj()) write_container<Compact>(v, out);
    else write_scalar(v, out);
}

// A tree is usually bigger than the cache, and each container's elements
// are an allocation of their own, reached only through the level above:
// walked cold, every level waits for its miss before the next one can
// start. Asking for the elements of the containers a few places ahead
// lets those misses overlap with the writing.
constexpr std::size_t kPrefetchAhead = 8;
constexpr std::size_t kPrefetchBytes = 512;

[[gnu::always_inline]] inline void prefetch_bytes(const void* p, std::size_t n) noexcept {
    const char* c = static_cast<const char*>(p);
    // One request for each 64 bytes, at most eight for a container, so a very long one does not
    // flood the cache before its turn.
    for (std::size_t off = 0; off < std::min(n, kPrefetchBytes); off += 64) __builtin_prefetch(c + off);
}

[[gnu::always_inline]] inline void prefetch_elements(const PyValue& v) noexcept {
    if (const auto* o = v.if_obj()) prefetch_bytes(o->data(), o->size() * sizeof(PyValue::Member));
    else if (const auto* a = v.if_arr()) prefetch_bytes(a->data(), a->size() * sizeof(PyValue));
}

template <bool Compact>
void write_container(const PyValue& v, JsonSink& out) {
    // The separators are constants here, so each is a store or two.
    constexpr std::string_view comma = Compact ? "," : ", ";
    constexpr std::string_view colon = Compact ? ":" : ": ";
    if (const auto* items = v.if_arr()) {
        const std::size_t n = items->size();
        const PyValue* const item = items->data();
        // The first eight are asked for up front and the loop asks for one more at each step. With
        // ten items, 0 to 7 come here, 8 at i = 0 and 9 at i = 1.
        for (std::size_t i = 0; i < std::min(n, kPrefetchAhead); ++i) prefetch_elements(item[i]);
        out.ensure(2);
        out.put('[');
        for (std::size_t i = 0; i < n; ++i) {
            if (i + kPrefetchAhead < n) prefetch_elements(item[i + kPrefetchAhead]);
            if (i != 0) {
                out.ensure(comma.size());
                std::memcpy(out.cursor(), comma.data(), comma.size());
                out.advance_to(out.cursor() + comma.size());
            }
            write_value<Compact>(item[i], out);
        }
        out.ensure(1);
        out.put(']');
        return;
    }
    const auto& members = v.as_obj();
    const std::size_t n = members.size();
    const PyValue::Member* const member = members.data();
    for (std::size_t i = 0; i < std::min(n, kPrefetchAhead); ++i) prefetch_elements(member[i].second);
    // Answered before the first member is touched, as member[0] does not exist here.
    if (n == 0) {
        out.literal("{}");
        return;
    }
    out.ensure(1);
    out.put('{');
    // The first key stands outside the loop because it has no comma before it; in the loop each
    // key is handed over together with both its separators.
    write_json_string_to(member[0].first, out, {}, colon);
    write_value<Compact>(member[0].second, out);
    for (std::size_t i = 1; i < n; ++i) {
        if (i + kPrefetchAhead < n) prefetch_elements(member[i + kPrefetchAhead].second);
        write_json_string_to(member[i].first, out, comma, colon);
        write_value<Compact>(member[i].second, out);
    }
    out.ensure(1);
    out.put('}');
}

}  // namespace

void write_py_json(const PyValue& value, std::string& out, PyJsonStyle style) {
    StringJsonSink sink(out);
    write_py_json(value, sink, style);
}

void write_py_json(const PyValue& value, JsonSink& out, PyJsonStyle style) {
    // The style is tested once here, and the choice is carried down the whole tree as a template
    // argument.
    if (style == PyJsonStyle::Compact) write_value<true>(value, out);
    else write_value<false>(value, out);
}

std::string py_json_text(const PyValue& value, PyJsonStyle style) {
    std::string out;
    out.reserve(64);
    write_py_json(value, out, style);
    return out;
}

std::string py_json_dumps(const PyValue& value) {
    return py_json_text(value, PyJsonStyle::Spaced);
}

// A string comes back without quotes, but inside a container JSON rules apply: true alone gives
// "True", while [true, null] gives "[true, null]".
std::string py_value_to_str(const PyValue& value) {
    switch (value.kind()) {
        case PyValue::Kind::Null:
            return "None";
        case PyValue::Kind::Bool:
            return value.as_bool() ? "True" : "False";
        case PyValue::Kind::Int:
            return std::to_string(value.as_int());
        case PyValue::Kind::Big:
            return value.as_big();
        case PyValue::Kind::Float:
            return format_float_py_repr(value.as_float());
        case PyValue::Kind::Str:
            return value.as_str();
        case PyValue::Kind::Arr:
        case PyValue::Kind::Obj:
            return py_json_dumps(value);
    }
    return {};
}

bool py_value_truthy(const PyValue& value) noexcept {
    switch (value.kind()) {
        case PyValue::Kind::Null:
            return false;
        case PyValue::Kind::Bool:
            return *value.if_bool();
        case PyValue::Kind::Int:
            return *value.if_int() != 0;
        case PyValue::Kind::Big: {
            const std::string& d = value.as_big();
            // Looks for a character other than 0, so a text of zeros alone is false, and so is an
            // empty one.
            return d.find_first_not_of('0') != std::string::npos;
        }
        case PyValue::Kind::Float:
            // -0.0 equals 0.0 and is false; NaN differs from 0.0 and is true, as in Python.
            return *value.if_float() != 0.0;
        case PyValue::Kind::Str:
            return !value.if_str()->empty();
        case PyValue::Kind::Arr:
            return !value.if_arr()->empty();
        case PyValue::Kind::Obj:
            return !value.if_obj()->empty();
    }
    return false;
}

PyValue py_value_of(const boost::json::value& v, MemberOrder order) {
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
            // The order is passed down, so sorting applies at every level and not just to the
            // outermost object.
            for (const auto& e : v.get_array()) items.push_back(py_value_of(e, order));
            return PyValue(std::move(items));
        }
        case boost::json::kind::object: {
            PyValue::Object members;
            members.reserve(v.get_object().size());
            for (const auto& kv : v.get_object()) members.emplace_back(std::string(kv.key()), py_value_of(kv.value(), order));
            // Without sorting, members stay in the order the source object yields them. Sorted
            // keys compare by byte, which puts "Z" before "a".
            if (order == MemberOrder::sorted)
                std::stable_sort(members.begin(), members.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
            return PyValue(std::move(members));
        }
    }
    return PyValue();
}

}  // namespace pagelark
