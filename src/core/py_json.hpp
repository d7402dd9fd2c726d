#pragma once
// PyValue: the JSON document value whose text matches the Python back end's
// json module (ensure_ascii=False). Objects keep insertion order, integers
// beyond 64 bits keep their digits, NaN and the infinities are bare words,
// floats are written as Python's repr, and the caller picks the compact
// (",", ":") or the spaced (", ", ": ") separators.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/parse_result.hpp"

namespace boost::json {
class value;
}  // namespace boost::json

namespace pagelark {

class JsonSink;

namespace detail {
struct PyValueAccess;  // lets the reader build values in place
}

class PyValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, Big, Float, Str, Arr, Obj };

    using Array = std::vector<PyValue>;
    using Member = std::pair<std::string, PyValue>;
    using Object = std::vector<Member>;
    // Digits of an integer outside the signed 64-bit range, optional "-".
    struct BigInt {
        std::string digits;
        friend bool operator==(const BigInt&, const BigInt&) = default;
    };

    PyValue() noexcept = default;
    PyValue(std::nullptr_t) noexcept {}
    PyValue(bool b) noexcept : v_(b) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    PyValue(T i) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
            if (i > static_cast<T>(INT64_MAX)) {
                v_ = BigInt{std::to_string(i)};
                return;
            }
        }
        v_ = static_cast<std::int64_t>(i);
    }
    PyValue(double d) noexcept : v_(d) {}
    PyValue(std::string s) noexcept : v_(std::move(s)) {}
    PyValue(std::string_view s) : v_(std::string(s)) {}
    PyValue(const char* s) : v_(std::string(s)) {}
    // Any other pointer would silently become a bool.
    template <class T>
    PyValue(T*) = delete;
    PyValue(BigInt b) noexcept : v_(std::move(b)) {}
    PyValue(Array items) noexcept : v_(std::move(items)) {}
    PyValue(Object members) noexcept : v_(std::move(members)) {}

    static PyValue null() noexcept { return PyValue(); }
    static PyValue big(std::string digits) { return PyValue(BigInt{std::move(digits)}); }
    static PyValue array() { return PyValue(Array{}); }
    static PyValue array(std::initializer_list<PyValue> items) { return PyValue(Array(items)); }
    static PyValue object() { return PyValue(Object{}); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_int() const noexcept { return kind() == Kind::Int; }
    bool is_big() const noexcept { return kind() == Kind::Big; }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_str() const noexcept { return kind() == Kind::Str; }
    bool is_arr() const noexcept { return kind() == Kind::Arr; }
    bool is_obj() const noexcept { return kind() == Kind::Obj; }

    // Typed access; the wrong kind throws std::bad_variant_access.
    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    const std::string& as_big() const { return std::get<BigInt>(v_).digits; }
    const std::string& as_str() const { return std::get<std::string>(v_); }
    std::string& as_str() { return std::get<std::string>(v_); }
    const Array& as_arr() const { return std::get<Array>(v_); }
    Array& as_arr() { return std::get<Array>(v_); }
    const Object& as_obj() const { return std::get<Object>(v_); }
    Object& as_obj() { return std::get<Object>(v_); }

    // Checked access: nullptr when the kind differs.
    const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
    const std::int64_t* if_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
    const double* if_float() const noexcept { return std::get_if<double>(&v_); }
    const std::string* if_big() const noexcept {
        const BigInt* b = std::get_if<BigInt>(&v_);
        return b ? &b->digits : nullptr;
    }
    const std::string* if_str() const noexcept { return std::get_if<std::string>(&v_); }
    const Array* if_arr() const noexcept { return std::get_if<Array>(&v_); }
    Array* if_arr() noexcept { return std::get_if<Array>(&v_); }
    const Object* if_obj() const noexcept { return std::get_if<Object>(&v_); }
    Object* if_obj() noexcept { return std::get_if<Object>(&v_); }

    // Python dict assignment: an existing key keeps its place and takes the
    // new value, a new key is appended. The value must be an object.
    PyValue& set(std::string_view key, PyValue value) & {
        set_member(key, std::move(value));
        return *this;
    }
    PyValue&& set(std::string_view key, PyValue value) && {
        set_member(key, std::move(value));
        return std::move(*this);
    }
    // Appends a member without looking for the key (for builders that know
    // their keys are distinct). The value must be an object.
    PyValue& append(std::string key, PyValue value) & {
        as_obj().emplace_back(std::move(key), std::move(value));
        return *this;
    }
    PyValue&& append(std::string key, PyValue value) && {
        as_obj().emplace_back(std::move(key), std::move(value));
        return std::move(*this);
    }
    // Appends an array element. The value must be an array.
    PyValue& push(PyValue value) & {
        as_arr().push_back(std::move(value));
        return *this;
    }
    PyValue&& push(PyValue value) && {
        as_arr().push_back(std::move(value));
        return std::move(*this);
    }

    // Member lookup: nullptr when absent or when this is not an object.
    const PyValue* find(std::string_view key) const noexcept;
    PyValue* find(std::string_view key) noexcept;
    // Member by key, appended as null when absent (dict-style). Must be an object.
    PyValue& operator[](std::string_view key);
    // Array element; throws std::out_of_range.
    const PyValue& at(std::size_t index) const { return as_arr().at(index); }
    // Elements of an array or members of an object, else 0.
    std::size_t size() const noexcept;

    // Structural equality; floats compare as doubles (NaN is unequal).
    friend bool operator==(const PyValue& a, const PyValue& b) noexcept;

private:
    friend struct detail::PyValueAccess;
    void set_member(std::string_view key, PyValue value);

    std::variant<std::monostate, bool, std::int64_t, BigInt, double, std::string, Array, Object> v_;
};

enum class PyJsonStyle : std::uint8_t {
    Compact,  // "," and ":"
    Spaced,   // ", " and ": " (Python's default separators)
};

enum class PyJsonErrorCode : std::uint8_t {
    ExpectingValue = 0,
    ExpectingPropertyName = 1,
    ExpectingColon = 2,
    ExpectingComma = 3,
    UnterminatedString = 4,
    InvalidControlCharacter = 5,
    InvalidEscape = 6,
    InvalidUnicodeEscape = 7,
    ExtraData = 8,
};

// The Python json module's messages, indexed by the error code.
inline constexpr std::array<std::string_view, 9> kPyJsonErrorMessages = {
    "Expecting value",
    "Expecting property name enclosed in double quotes",
    "Expecting ':' delimiter",
    "Expecting ',' delimiter",
    "Unterminated string starting at",
    "Invalid control character at",
    "Invalid \\escape",
    "Invalid \\uXXXX escape",
    "Extra data",
};

struct PyJsonError {
    PyJsonErrorCode code;
    std::size_t pos;  // byte offset into the text

    std::string_view message() const noexcept {
        return kPyJsonErrorMessages[static_cast<std::size_t>(code)];
    }
    friend bool operator==(const PyJsonError&, const PyJsonError&) = default;
};

using PyJsonParse = ParseResult<PyValue, PyJsonError>;

// Arrays and objects nested deeper than this fail with ExpectingValue at
// the bracket that opens the excess level.
inline constexpr std::size_t kPyJsonMaxDepth = 512;

PyJsonParse parse_py_json(std::string_view text);

// Appends the JSON text of the value to out.
void write_py_json(const PyValue& value, std::string& out, PyJsonStyle style);
inline void write_py_json(const PyValue& value, std::string& out, bool compact) {
    write_py_json(value, out, compact ? PyJsonStyle::Compact : PyJsonStyle::Spaced);
}
// The same into a sink that other text shares (core/json_string.hpp).
void write_py_json(const PyValue& value, JsonSink& out, PyJsonStyle style);
// New text in the given style.
std::string py_json_text(const PyValue& value, PyJsonStyle style);
// Python's json.dumps(value, ensure_ascii=False): the spaced style.
std::string py_json_dumps(const PyValue& value);

// Appends s as a quoted JSON string: only '"', '\' and controls below
// U+0020 are escaped; everything else keeps its UTF-8 bytes.
void write_json_string(std::string_view s, std::string& out);

// Python's str() of the value.
std::string py_value_to_str(const PyValue& value);
// Python's truth test of the value.
bool py_value_truthy(const PyValue& value) noexcept;

// The object variant with exactly these members, order kept.
PyValue make_py_object(std::vector<std::pair<std::string, PyValue>> pairs);

// A parsed JSON value as a PyValue: members in their order, or sorted by key
// (byte order, stable) where the value is written as a stored document is.
enum class MemberOrder { kept, sorted };
PyValue py_value_of(const boost::json::value& v, MemberOrder order = MemberOrder::kept);

}  // namespace pagelark
