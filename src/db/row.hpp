#pragma once
// Result rows and typed decoding. A Row holds the values of one result row
// as the binary protocol delivered them; get<T>() decodes one column by name
// or position and throws DbError when the column is missing or its value
// does not fit T. Records decode themselves with `static T from_row(const Row&)`.
#include <chrono>
#include <compare>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/failure.hpp"
#include "core/record_fields.hpp"

namespace pagelark {
class JsonSink;
}

namespace pagelark::db {

// Every failure of the database layer: connection, statement, decoding.
// what() is the client's (or the decoder's) error text.
class DbError : public DatabaseFailure {
public:
    explicit DbError(const std::string& message, unsigned code = 0)
        : DatabaseFailure(message), code_(code) {}
    // The client's error number (e.g. 1062 for a duplicate key); 0 when the
    // failure did not come from the server or client library.
    unsigned code() const noexcept { return code_; }
    bool is_duplicate_key() const noexcept { return code_ == 1062; }
    // A refusal of new connections waited out to its end (unavailable_for()).
    static DbError unavailable(const std::string& message, unsigned code, std::uint64_t retry_after) {
        DbError e(message, code);
        e.unavailable_for_ = retry_after == 0 ? 1 : retry_after;
        return e;
    }

private:
    unsigned code_;
};

struct Date {
    int year = 1970;
    int month = 1;
    int day = 1;
    auto operator<=>(const Date&) const = default;
    // "%Y-%m-%d"
    std::string to_string() const;
};

// A wall time as stored (DATETIME columns hold +08:00 wall times).
struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int micro = 0;
    auto operator<=>(const DateTime&) const = default;
    Date date() const { return {year, month, day}; }
    std::chrono::local_time<std::chrono::microseconds> to_local() const;
    static DateTime from_local(std::chrono::local_time<std::chrono::microseconds> t);
    // "%Y-%m-%dT%H:%M:%S"; the fraction is dropped, not rounded.
    std::string to_string() const;
};

// Dates and times as answers write them: their to_string() text, quoted
// (core/record_writer.hpp finds these by argument-dependent lookup).
void write_json_text(const Date& d, JsonSink& out);
void write_json_text(const DateTime& t, JsonSink& out);

enum class ColumnKind : std::uint8_t {
    Int,       // signed integer types
    UInt,      // UNSIGNED integer types
    Float,     // FLOAT, DOUBLE
    Decimal,   // DECIMAL (kept as its text)
    Text,      // character data
    Bytes,     // binary strings and blobs
    Date,
    DateTime,  // DATETIME and TIMESTAMP
    Time,      // TIME (kept as its text)
    Other,
};

struct Column {
    std::string name;
    ColumnKind kind = ColumnKind::Other;
    std::string type_name;  // for error messages, e.g. "BIGINT"
};

struct Columns {
    std::vector<Column> list;
    std::optional<std::size_t> index_of(std::string_view name) const;
};

using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string, Date,
                           DateTime>;

// Decoding of one value into T. Specialise for own column types:
//   template <> struct Decode<MyType> { static MyType decode(const Column&, const Value&); };
template <class T, class = void>
struct Decode;

namespace detail {
[[noreturn]] void throw_decode_error(const Column& col, std::string_view what);
[[noreturn]] void throw_type_error(const Column& col, std::string_view wanted);
[[noreturn]] void throw_missing_column(std::string_view name);
[[noreturn]] void throw_missing_index(std::size_t index, std::size_t size);
std::int64_t as_i64(const Column& col, const Value& v);
std::uint64_t as_u64(const Column& col, const Value& v);
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
}  // namespace detail

class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const Columns> columns, std::vector<Value> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    std::size_t size() const noexcept { return values_.size(); }
    const Column& column(std::size_t i) const { return columns_->list.at(i); }
    std::optional<std::size_t> index_of(std::string_view name) const {
        return columns_ ? columns_->index_of(name) : std::nullopt;
    }
    bool has(std::string_view name) const { return index_of(name).has_value(); }
    const Value& value(std::size_t i) const { return values_.at(i); }
    bool is_null(std::size_t i) const { return std::holds_alternative<std::monostate>(value(i)); }

    template <class T>
    T get(std::size_t index) const {
        if (index >= values_.size()) detail::throw_missing_index(index, values_.size());
        return Decode<T>::decode(columns_->list[index], values_[index]);
    }
    template <class T>
    T get(std::string_view name) const {
        auto i = index_of(name);
        if (!i) detail::throw_missing_column(name);
        return Decode<T>::decode(columns_->list[*i], values_[*i]);
    }
    template <class T>
    T get(const char* name) const {
        return get<T>(std::string_view(name));
    }
    // Like get<T>, but a text is moved out of the row rather than copied:
    // for callers that own the row and read each column once.
    template <class T>
    T take(std::size_t index) {
        if (index >= values_.size()) detail::throw_missing_index(index, values_.size());
        return take_value<T>(index);
    }
    template <class T>
    T take(std::string_view name) {
        auto i = index_of(name);
        if (!i) detail::throw_missing_column(name);
        return take_value<T>(*i);
    }
    // Like get<T>(name), but an absent column reads as `fallback` (for
    // queries shared by callers that select slightly different lists).
    template <class T>
    T get_or(std::string_view name, T fallback) const {
        auto i = index_of(name);
        if (!i) return fallback;
        return Decode<T>::decode(columns_->list[*i], values_[*i]);
    }

private:
    template <class T>
    T take_value(std::size_t i) {
        if constexpr (requires(const Column& c, Value& v) { Decode<T>::take(c, v); })
            return Decode<T>::take(columns_->list[i], values_[i]);
        else
            return Decode<T>::decode(columns_->list[i], values_[i]);
    }

    std::shared_ptr<const Columns> columns_;
    std::vector<Value> values_;
};

// ---- decoders of the built-in types ----

template <class T>
struct Decode<std::optional<T>> {
    static std::optional<T> decode(const Column& col, const Value& v) {
        if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
        return Decode<T>::decode(col, v);
    }
    static std::optional<T> take(const Column& col, Value& v)
        requires requires { Decode<T>::take(col, v); }
    {
        if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
        return Decode<T>::take(col, v);
    }
};

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T decode(const Column& col, const Value& v) {
        if constexpr (std::is_signed_v<T>) {
            std::int64_t x = detail::as_i64(col, v);
            if (x < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                x > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                detail::throw_decode_error(col, "value out of range");
            return static_cast<T>(x);
        } else {
            std::uint64_t x = detail::as_u64(col, v);
            if (x > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                detail::throw_decode_error(col, "value out of range");
            return static_cast<T>(x);
        }
    }
};

// Booleans are TINYINT columns: 0 is false, any other value true.
template <>
struct Decode<bool> {
    static bool decode(const Column& col, const Value& v);
};
template <>
struct Decode<double> {
    static double decode(const Column& col, const Value& v);
};
template <>
struct Decode<float> {
    static float decode(const Column& col, const Value& v);
};
// NULL reads as the empty text; DATE and DATETIME read as their text forms.
template <>
struct Decode<std::string> {
    static std::string decode(const Column& col, const Value& v);
    // The same checks; the text is moved out of `v`.
    static std::string take(const Column& col, Value& v);
};
template <>
struct Decode<Date> {
    static Date decode(const Column& col, const Value& v);
};
template <>
struct Decode<DateTime> {
    static DateTime decode(const Column& col, const Value& v);
};
// The wall-time types of core/time.hpp.
template <>
struct Decode<std::chrono::local_time<std::chrono::microseconds>> {
    static std::chrono::local_time<std::chrono::microseconds> decode(const Column& col,
                                                                     const Value& v);
};
template <>
struct Decode<std::chrono::year_month_day> {
    static std::chrono::year_month_day decode(const Column& col, const Value& v);
};
// Binary data as raw bytes.
template <>
struct Decode<std::vector<std::uint8_t>> {
    static std::vector<std::uint8_t> decode(const Column& col, const Value& v);
};

// ---- whole rows into records ----

template <class T>
concept HasFromRow = requires(const Row& r) {
    { T::from_row(r) } -> std::convertible_to<T>;
};

template <class T>
concept ColumnDecodable = requires(const Column& c, const Value& v) {
    { Decode<T>::decode(c, v) } -> std::convertible_to<T>;
};

namespace detail {
template <Record T, class R>
T decode_fields(R& row) {
    T out{};
    std::size_t position = 0;
    for_each_field(out, [&](std::string_view key, auto& field) {
        using Field = std::remove_cvref_t<decltype(field)>;
        const bool in_place = position < row.size() && row.column(position).name == key;
        if constexpr (std::is_const_v<R>)
            field = in_place ? row.template get<Field>(position) : row.template get<Field>(key);
        else
            field = in_place ? row.template take<Field>(position) : row.template take<Field>(key);
        ++position;
    });
    return out;
}
}  // namespace detail

// A record's fields by column name. A field whose column stands at the
// field's own position is found without a search.
template <Record T>
T decode_record(const Row& row) {
    return detail::decode_fields<T>(row);
}
// The same from a row that is not needed afterwards: its texts are moved.
template <Record T>
T decode_record(Row&& row) {
    return detail::decode_fields<T>(row);
}

// How fetch_* turns a Row into T: Row itself; a type with from_row; a
// record (core/record_fields.hpp) by column name; a tuple decoded by
// position; or a single value from column 0.
template <class T>
struct FromRow {
    static T convert(const Row& row) {
        if constexpr (HasFromRow<T>) {
            return T::from_row(row);
        } else if constexpr (Record<T>) {
            return decode_record<T>(row);
        } else {
            static_assert(ColumnDecodable<T>,
                          "fetch type needs from_row(), a Decode<> specialisation or std::tuple");
            return row.get<T>(std::size_t{0});
        }
    }
    // From a row the caller owns and drops afterwards.
    static T take(Row& row) {
        if constexpr (!HasFromRow<T> && Record<T>)
            return decode_record<T>(std::move(row));
        else
            return convert(row);
    }
};
template <>
struct FromRow<Row> {
    static Row convert(const Row& row) { return row; }
    static Row take(Row& row) { return std::move(row); }
};
template <class... Ts>
struct FromRow<std::tuple<Ts...>> {
    static std::tuple<Ts...> convert(const Row& row) {
        return convert_impl(row, std::index_sequence_for<Ts...>{});
    }
    static std::tuple<Ts...> take(Row& row) { return convert(row); }
    template <std::size_t... I>
    static std::tuple<Ts...> convert_impl(const Row& row, std::index_sequence<I...>) {
        return std::tuple<Ts...>{row.get<Ts>(I)...};
    }
};

}  // namespace pagelark::db
