/*
 * Turns database column values into C++ types and throws DbError, naming the column, when a value
 * does not fit. Row's templates in the header pick a Decode specialisation, which tests the
 * variant's alternatives in turn and falls through to a type error. Integer and boolean reads pass
 * through as_i64 or as_u64, which also accept whole-number DECIMAL text, and the calendar types
 * build on the Date and DateTime decoders. Nothing here keeps state between calls, but taking a
 * string empties the caller's value, so each such column should be read once.
 */
#include "db/row.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "core/json_string.hpp"

namespace pagelark::db {

// Fields are zero-padded to a fixed width, so 2024, 3, 5 gives "2024-03-05". No range check is
// made.
std::string Date::to_string() const { return fmt::format("{:04}-{:02}-{:02}", year, month, day); }

std::string DateTime::to_string() const {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute,
                       second);
}

void write_json_text(const Date& d, JsonSink& out) { out.string(d.to_string()); }
void write_json_text(const DateTime& t, JsonSink& out) { out.string(t.to_string()); }

std::chrono::local_time<std::chrono::microseconds> DateTime::to_local() const {
    using namespace std::chrono;
    // No validity check happens here; callers holding unchecked fields must test them first, as
    // the local_time decoder does for month and day.
    auto days = local_days{year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                          std::chrono::day{static_cast<unsigned>(day)}}};
    return local_time<microseconds>{days} + hours{hour} + minutes{minute} + seconds{second} +
           microseconds{micro};
}

DateTime DateTime::from_local(std::chrono::local_time<std::chrono::microseconds> t) {
    using namespace std::chrono;
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one
    // microsecond before the epoch gives day -1 and 23:59:59.999999, that is 1969-12-31.
    auto days = floor<std::chrono::days>(t);
    year_month_day ymd{days};
    hh_mm_ss<microseconds> tod{t - days};
    return DateTime{static_cast<int>(ymd.year()),
                    static_cast<int>(static_cast<unsigned>(ymd.month())),
                    static_cast<int>(static_cast<unsigned>(ymd.day())),
                    static_cast<int>(tod.hours().count()),
                    static_cast<int>(tod.minutes().count()),
                    static_cast<int>(tod.seconds().count()),
                    static_cast<int>(tod.subseconds().count())};
}

// Linear, case-sensitive search. When two columns share a name the first one wins, so later ones
// can be reached only by position.
std::optional<std::size_t> Columns::index_of(std::string_view name) const {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].name == name) return i;
    }
    return std::nullopt;
}

namespace detail {

// Declared [[noreturn]] in the header, as are the other throw helpers; this lets value-returning
// decoders end in such a call without a return statement.
void throw_decode_error(const Column& col, std::string_view what) {
    throw DbError(fmt::format("error decoding column \"{}\" ({}): {}", col.name, col.type_name, what));
}

void throw_type_error(const Column& col, std::string_view wanted) {
    throw DbError(fmt::format("error decoding column \"{}\": a {} value cannot be read as {}",
                              col.name, col.type_name, wanted));
}

void throw_missing_column(std::string_view name) {
    throw DbError(fmt::format("no column named \"{}\" in the result", name));
}

void throw_missing_index(std::size_t index, std::size_t size) {
    throw DbError(fmt::format("column index {} out of range (the row has {} columns)", index, size));
}

namespace {

[[noreturn]] void throw_null(const Column& col) { throw_decode_error(col, "unexpected NULL"); }

// DECIMAL results (SUM over integers, for example) read as integers when
// their value is integral.
bool parse_integral_decimal(std::string_view s, bool& negative, std::string_view& digits) {
    negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    auto dot = s.find('.');
    if (dot != std::string_view::npos) {
        for (char c : s.substr(dot + 1)) {
            if (c != '0') return false;
        }
        s = s.substr(0, dot);
    }
    // Rejects empty text, a lone sign and forms such as ".00" that have no digit before the point.
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    digits = s;
    return true;
}

// Decodes each sequence to its code point, because correct bit patterns alone are not enough. For
// example, E2 82 AC yields 0x20AC and passes.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            // A stray continuation byte (80 to BF) or a lead byte of F8 and above cannot start a
            // sequence.
            return false;
        }
        // Must come before the inner loop, which would otherwise read past the end on a truncated
        // sequence.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms (C0 80 would decode to 0), values beyond the Unicode range, and
        // surrogates.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

}  // namespace

std::int64_t as_i64(const Column& col, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) throw_null(col);
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (auto* u = std::get_if<std::uint64_t>(&v)) {
        // Compared while still unsigned, since the cast would turn larger values negative.
        if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw_decode_error(col, "value out of range");
        return static_cast<std::int64_t>(*u);
    }
    if (col.kind == ColumnKind::Decimal) {
        // Relies on Decimal columns holding their value as a string; another alternative would
        // make std::get throw std::bad_variant_access instead of DbError.
        const auto& s = std::get<std::string>(v);
        bool neg;
        std::string_view digits;
        if (!parse_integral_decimal(s, neg, digits)) throw_type_error(col, "an integer");
        std::string text;
        // The sign goes back on before parsing so that the minimum, -9223372036854775808, is
        // accepted; its digits alone would overflow. A leading plus stays off because from_chars
        // does not take one.
        if (neg) text += '-';
        text += digits;
        std::int64_t out;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        if (ec != std::errc() || p != text.data() + text.size())
            throw_decode_error(col, "value out of range");
        return out;
    }
    throw_type_error(col, "an integer");
}

std::uint64_t as_u64(const Column& col, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) throw_null(col);
    if (auto* u = std::get_if<std::uint64_t>(&v)) return *u;
    if (auto* i = std::get_if<std::int64_t>(&v)) {
        if (*i < 0) throw_decode_error(col, "value out of range");
        return static_cast<std::uint64_t>(*i);
    }
    if (col.kind == ColumnKind::Decimal) {
        bool neg;
        std::string_view digits;
        if (!parse_integral_decimal(std::get<std::string>(v), neg, digits))
            throw_type_error(col, "an integer");
        std::uint64_t out;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
        // The sign was stripped earlier, so it is judged here: "-0.00" reads as 0, but "-1" is out
        // of range. `ec` is tested first, as `out` is not set when parsing fails.
        if (ec != std::errc() || p != digits.data() + digits.size() || (neg && out != 0))
            throw_decode_error(col, "value out of range");
        return out;
    }
    throw_type_error(col, "an unsigned integer");
}

}  // namespace detail

bool Decode<bool>::decode(const Column& col, const Value& v) {
    std::int64_t x = detail::as_i64(col, v);
    // Limits the value to the signed one-byte range: 2 and -1 read as true, 200 throws. NULL has
    // already thrown in as_i64.
    if (x < -128 || x > 127) detail::throw_decode_error(col, "value out of range for a boolean");
    return x != 0;
}

double Decode<double>::decode(const Column& col, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) detail::throw_null(col);
    if (auto* d = std::get_if<double>(&v)) return *d;
    // Integers beyond 2^53 in magnitude may be rounded to the nearest double.
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto* u = std::get_if<std::uint64_t>(&v)) return static_cast<double>(*u);
    if (col.kind == ColumnKind::Decimal) {
        const auto& s = std::get<std::string>(v);
        double out;
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // The whole text must be consumed, so trailing characters are an error rather than
        // ignored.
        if (ec != std::errc() || p != s.data() + s.size()) detail::throw_type_error(col, "a number");
        return out;
    }
    detail::throw_type_error(col, "a number");
}

float Decode<float>::decode(const Column& col, const Value& v) {
    return static_cast<float>(Decode<double>::decode(col, v));
}

namespace {
// The text of a character or binary column, checked; nullptr for other values.
const std::string* checked_text(const Column& col, const Value& v) {
    auto* s = std::get_if<std::string>(&v);
    // Text, Decimal and Time columns skip the UTF-8 check; strings of other kinds, Bytes included,
    // must pass it before being handed out as text.
    if (s && col.kind != ColumnKind::Text && col.kind != ColumnKind::Decimal && col.kind != ColumnKind::Time &&
        !detail::valid_utf8(*s))
        detail::throw_decode_error(col, "invalid UTF-8 in text");
    return s;
}

// Handles what checked_text returned nullptr for. Numbers throw rather than being formatted. To
// tell NULL from an empty string, read as std::optional<std::string>, which tests for NULL first.
std::string text_of_other(const Column& col, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) return {};
    if (auto* dt = std::get_if<DateTime>(&v)) return dt->to_string();
    if (auto* d = std::get_if<Date>(&v)) return d->to_string();
    detail::throw_type_error(col, "text");
}
}  // namespace

std::string Decode<std::string>::decode(const Column& col, const Value& v) {
    if (auto* s = checked_text(col, v)) return *s;
    return text_of_other(col, v);
}

std::string Decode<std::string>::take(const Column& col, Value& v) {
    // The check runs before the move, so a failed one leaves the value intact. Afterwards the
    // variant still holds a string, with unspecified content, so is_null() stays false.
    if (checked_text(col, v)) return std::move(std::get<std::string>(v));
    return text_of_other(col, v);
}

Date Decode<Date>::decode(const Column& col, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) detail::throw_null(col);
    if (auto* d = std::get_if<Date>(&v)) return *d;
    detail::throw_type_error(col, "a date");
}

DateTime Decode<DateTime>::decode(const Column& col, const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) detail::throw_null(col);
    if (auto* dt = std::get_if<DateTime>(&v)) return *dt;
    detail::throw_type_error(col, "a date-time");
}

std::chrono::local_time<std::chrono::microseconds>
Decode<std::chrono::local_time<std::chrono::microseconds>>::decode(const Column& col, const Value& v) {
    DateTime dt = Decode<DateTime>::decode(col, v);
    // Tested before to_local(), which does not check its fields; a stored month or day of 0 throws
    // here.
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31)
        detail::throw_decode_error(col, "not a valid date-time");
    return dt.to_local();
}

std::chrono::year_month_day Decode<std::chrono::year_month_day>::decode(const Column& col,
                                                                       const Value& v) {
    Date d = Decode<Date>::decode(col, v);
    std::chrono::year_month_day ymd{std::chrono::year{d.year},
                                    std::chrono::month{static_cast<unsigned>(d.month)},
                                    std::chrono::day{static_cast<unsigned>(d.day)}};
    // ok() knows month lengths and leap years, so 2023-02-29 throws while 2024-02-29 passes.
    if (!ymd.ok()) detail::throw_decode_error(col, "not a valid date");
    return ymd;
}

std::vector<std::uint8_t> Decode<std::vector<std::uint8_t>>::decode(const Column& col,
                                                                    const Value& v) {
    if (std::holds_alternative<std::monostate>(v)) detail::throw_null(col);
    // Accepts any value held as a string, whatever the column kind, and copies its bytes with no
    // UTF-8 check. Unlike the text decoder, NULL throws here.
    if (auto* s = std::get_if<std::string>(&v)) return {s->begin(), s->end()};
    detail::throw_type_error(col, "bytes");
}

}  // namespace pagelark::db
