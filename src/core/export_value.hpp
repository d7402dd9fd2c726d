#pragma once
// ExportValue: the document value of the full-export archive's JSON files.
// Unlike PyValue it has no big-integer variant: integers beyond 64 bits and
// NaN words never reach an export document (the readers turn them into
// floats or refuse them). Objects keep insertion order and may hold a key
// twice, exactly as they were built or read.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace pagelark {

class ExportValue {
public:
    enum class Kind : std::uint8_t { Null, Bool, Int, Float, Str, List, Object };

    using List = std::vector<ExportValue>;
    using Member = std::pair<std::string, ExportValue>;
    using Object = std::vector<Member>;

    ExportValue() noexcept = default;
    ExportValue(std::nullptr_t) noexcept {}
    ExportValue(bool b) noexcept : v_(b) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    ExportValue(T i) noexcept : v_(static_cast<std::int64_t>(i)) {}
    ExportValue(double d) noexcept : v_(d) {}
    ExportValue(std::string s) noexcept : v_(std::move(s)) {}
    ExportValue(std::string_view s) : v_(std::string(s)) {}
    ExportValue(const char* s) : v_(std::string(s)) {}
    // Any other pointer would silently become a bool.
    template <class T>
    ExportValue(T*) = delete;
    ExportValue(List items) noexcept : v_(std::move(items)) {}
    ExportValue(Object members) noexcept : v_(std::move(members)) {}

    static ExportValue list() { return ExportValue(List{}); }
    static ExportValue object() { return ExportValue(Object{}); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_int() const noexcept { return kind() == Kind::Int; }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_str() const noexcept { return kind() == Kind::Str; }
    bool is_list() const noexcept { return kind() == Kind::List; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // Typed access; the wrong kind throws std::bad_variant_access.
    bool as_bool() const { return std::get<bool>(v_); }
    std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    const std::string& as_str() const { return std::get<std::string>(v_); }
    std::string& as_str() { return std::get<std::string>(v_); }
    const List& as_list() const { return std::get<List>(v_); }
    List& as_list() { return std::get<List>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Appends a member (no check for an existing key, as the export writes
    // every member it is given). The value must be an object.
    ExportValue& set(std::string_view key, ExportValue value) & {
        as_object().emplace_back(std::string(key), std::move(value));
        return *this;
    }
    ExportValue&& set(std::string_view key, ExportValue value) && {
        as_object().emplace_back(std::string(key), std::move(value));
        return std::move(*this);
    }
    // Appends an element; the value must be a list.
    ExportValue& push(ExportValue value) & {
        as_list().push_back(std::move(value));
        return *this;
    }
    ExportValue&& push(ExportValue value) && {
        as_list().push_back(std::move(value));
        return std::move(*this);
    }

    // First member with this key, or nullptr (also when not an object).
    const ExportValue* find(std::string_view key) const noexcept;

    friend bool operator==(const ExportValue& a, const ExportValue& b) noexcept;

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Object> v_;
};

// The object variant from (key, value) pairs, order kept, keys copied,
// duplicates kept.
ExportValue make_ordered_object(std::vector<std::pair<std::string, ExportValue>> pairs);
ExportValue make_ordered_object(
    std::initializer_list<std::pair<std::string_view, ExportValue>> pairs);

}  // namespace pagelark
