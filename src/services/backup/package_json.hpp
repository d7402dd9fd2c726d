#pragma once
// The indented JSON text form of the backup package's JSON members: two
// spaces per level, one element or member per line, ": " after keys, "[]"
// and "{}" for empty containers, LF breaks and no final line break. Floats
// in the shortest round-trip digits, positional from 1e-5 up to 1e16 (always
// with a fractional digit), else "1e16" / "1.5e-7"; non-finite floats null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "db/row.hpp"

namespace pagelark {
class JsonSink;
}

namespace boost::json {
class value;
}

namespace pagelark::services::backup {

// Deep plug-in values and configurations must keep their content.
inline constexpr std::size_t kPackageJsonMaxDepth = 10'000;

// The package's float text (see above).
void append_package_float(double x, std::string& out);
// "%Y-%m-%dT%H:%M:%S", then ".mmm" or ".uuuuuu" only for a non-zero fraction.
void append_package_datetime(const db::DateTime& t, std::string& out);

// Strict JSON (no NaN words) with the package's depth limit; none on failure.
std::optional<boost::json::value> parse_package_json(std::string_view text);
// The generic value of a package member's text: parsed as above, every
// object's members in ascending byte order of their keys.
std::optional<PyValue> parse_package_value(std::string_view text);

// A DATETIME cell of a package member: NULL and the zero date read as none
// (null). With `Fraction` a non-zero fraction is kept, as
// append_package_datetime writes it; without, the seconds are the last digits.
template <bool Fraction>
struct PackageTime {
    std::optional<db::DateTime> at;
};
using PackageStamp = PackageTime<true>;
using PackageSeconds = PackageTime<false>;
void write_json_text(const PackageStamp& t, JsonSink& out);
void write_json_text(const PackageSeconds& t, JsonSink& out);

class IndentedJson {
public:
    explicit IndentedJson(std::string& out) : out_(out) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view k);

    void null();
    void boolean(bool b);
    void integer(std::int64_t i);
    void number(double d);
    void string(std::string_view s);
    void datetime(const db::DateTime& t);
    // "%Y-%m-%dT%H:%M:%S" without the fraction, as a string.
    void datetime_seconds(const db::DateTime& t);
    void date(const db::Date& d);

    void opt_string(const std::optional<std::string>& s) {
        if (s)
            string(*s);
        else
            null();
    }
    void opt_integer(const std::optional<std::int64_t>& i) {
        if (i)
            integer(*i);
        else
            null();
    }
    void opt_datetime(const std::optional<db::DateTime>& t) {
        if (t)
            datetime(*t);
        else
            null();
    }

    // Objects with their members in ascending byte order of the keys;
    // integers of the signed or unsigned 64-bit range as integers.
    void value(const boost::json::value& v);
    // Members in their own order; big integers as the float they read as.
    void value(const PyValue& v);

private:
    struct Level {
        bool empty = true;
    };
    void before_value();
    void open(char c);
    void close(char c);
    // What goes before an element or member: a comma unless it is the
    // first, then the line break and the indent.
    std::string_view separator(bool first) const {
        return std::string_view(separator_).substr(first ? 1 : 0);
    }

    std::string& out_;
    std::vector<Level> stack_;
    // ",\n" and two spaces per open level.
    std::string separator_ = ",\n";
    bool after_key_ = false;
};

}  // namespace pagelark::services::backup

namespace pagelark::db {
template <bool Fraction>
struct Decode<services::backup::PackageTime<Fraction>> {
    static services::backup::PackageTime<Fraction> decode(const Column& col, const Value& v) {
        if (std::holds_alternative<std::monostate>(v)) return {};
        DateTime t = Decode<DateTime>::decode(col, v);
        if (t.year == 0 && t.month == 0 && t.day == 0) return {};
        return {t};
    }
};
}  // namespace pagelark::db
