#pragma once
// The field list of a record (core/record.hpp has the whole picture): the
// PAGELARK_RECORD declaration, the walk over the fields in declared order
// and the keys they go by.
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <type_traits>

// After the struct, at namespace scope: PAGELARK_RECORD(Type, member, member, ...)
// The record's type name, which a body's refusals quote, is "Type" unless the
// struct declares a `kTypeName` of its own (record_type_name below).
#define PAGELARK_RECORD(T, ...)                 \
    BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__)) \
    [[maybe_unused]] constexpr std::string_view pagelark_record_type_name(const T*) noexcept { return #T; }

// A record that extends another: the base's fields first, then its own
// (none is fine): PAGELARK_DERIVED_RECORD(Type, Base, member, ...)
#define PAGELARK_DERIVED_RECORD(T, Base, ...)       \
    BOOST_DESCRIBE_STRUCT(T, (Base), (__VA_ARGS__)) \
    [[maybe_unused]] constexpr std::string_view pagelark_record_type_name(const T*) noexcept { return #T; }

// Fields of a body record that may be absent and then keep their initial
// value (other fields are required unless they are std::optional):
// PAGELARK_DEFAULTED(Type, member, ...). A derived record's list names its
// base's defaulted members too.
#define PAGELARK_DEFAULTED(T, ...) \
    [[maybe_unused]] constexpr std::string_view pagelark_record_defaulted(const T*) noexcept { return #__VA_ARGS__; }

// std::optional members of an answer left out, key and all, when empty:
// PAGELARK_OMIT_EMPTY(Type, member, ...).
#define PAGELARK_OMIT_EMPTY(T, ...) \
    [[maybe_unused]] constexpr std::string_view pagelark_record_omit_empty(const T*) noexcept { return #__VA_ARGS__; }

// Keys in camelCase: the member `show_in_todo` goes by "showInTodo".
#define PAGELARK_CAMEL_KEYS(T) \
    [[maybe_unused]] constexpr bool pagelark_record_camel_keys(const T*) noexcept { return true; }

namespace pagelark {

template <class T>
concept Record = boost::describe::has_describe_members<std::remove_cv_t<T>>::value;

// The record's fields (inherited ones first), as Boost.Describe descriptors.
template <class T>
using RecordFields = boost::describe::describe_members<std::remove_cv_t<T>,
                                                       boost::describe::mod_public | boost::describe::mod_inherited>;

template <Record T>
constexpr std::size_t field_count() {
    return boost::mp11::mp_size<RecordFields<T>>::value;
}

// A member name as a key: one trailing '_' is dropped so that a C++ keyword
// can be a key (`default_` is "default").
constexpr std::string_view field_key(std::string_view name) noexcept {
    if (name.size() > 1 && name.back() == '_') name.remove_suffix(1);
    return name;
}

template <class T>
constexpr bool camel_keys() noexcept {
    if constexpr (requires(const T* t) { pagelark_record_camel_keys(t); })
        return pagelark_record_camel_keys(static_cast<const T*>(nullptr));
    else
        return false;
}

namespace record_detail {

constexpr std::size_t camel_size(std::string_view key) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < key.size(); ++i)
        if (key[i] != '_' || i == 0) ++n;
    return n;
}

// The key of member D of T, kept in static storage.
template <class T, class D>
struct MemberKey {
    static constexpr std::string_view name = field_key(D::name);
    static constexpr bool camel = camel_keys<T>();
    static constexpr std::size_t size = camel ? camel_size(name) : name.size();
    static constexpr std::array<char, size> text = [] {
        std::array<char, size> out{};
        std::size_t n = 0;
        bool upper = false;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = name[i];
            if (camel && c == '_' && i > 0) {
                upper = true;
                continue;
            }
            out[n++] = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
            upper = false;
        }
        return out;
    }();
    static constexpr std::string_view value{text.data(), size};
};

}  // namespace record_detail

// The key of the field that descriptor D names.
template <class T, class D>
constexpr std::string_view member_key() noexcept {
    return record_detail::MemberKey<std::remove_cv_t<T>, D>::value;
}

// Calls f(key, member) for each field in declared order; the member is const
// when the record is.
template <class T, class F>
    requires Record<T>
constexpr void for_each_field(T& record, F&& f) {
    boost::mp11::mp_for_each<RecordFields<T>>(
        [&](auto d) { f(member_key<T, decltype(d)>(), record.*d.pointer); });
}

namespace record_detail {

// Whether pred holds for every name of a macro's list ("a, b, c").
template <class Pred>
constexpr bool all_listed(std::string_view list, Pred pred) noexcept {
    while (!list.empty()) {
        // By hand: g++ 12 with the sanitizers cannot evaluate find() at
        // compile time on a list held in a template argument.
        std::size_t comma = 0;
        while (comma < list.size() && list[comma] != ',') ++comma;
        if (comma == list.size()) comma = std::string_view::npos;
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!pred(item)) return false;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return true;
}

// Whether `name` is one of the names of the list.
constexpr bool name_listed(std::string_view list, std::string_view name) noexcept {
    return !all_listed(list, [&](std::string_view item) { return item != name; });
}

// Every name of the list is a field of T.
template <class T>
constexpr bool names_are_fields(std::string_view list) noexcept {
    return all_listed(list, [](std::string_view item) {
        bool found = false;
        boost::mp11::mp_for_each<RecordFields<T>>([&](auto d) { found = found || item == d.name; });
        return found;
    });
}

// The names PAGELARK_DEFAULTED and PAGELARK_OMIT_EMPTY list for T (none
// without the macro).
template <class T>
constexpr std::string_view defaulted_list() noexcept {
    if constexpr (requires(const T* t) { pagelark_record_defaulted(t); })
        return pagelark_record_defaulted(static_cast<const T*>(nullptr));
    else
        return {};
}
template <class T>
constexpr std::string_view omit_empty_list() noexcept {
    if constexpr (requires(const T* t) { pagelark_record_omit_empty(t); })
        return pagelark_record_omit_empty(static_cast<const T*>(nullptr));
    else
        return {};
}

}  // namespace record_detail

// Whether the member named `name` is listed by PAGELARK_DEFAULTED.
template <class T>
constexpr bool field_defaulted(std::string_view name) noexcept {
    return record_detail::name_listed(record_detail::defaulted_list<T>(), name);
}

// Every name PAGELARK_DEFAULTED lists is a field of T.
template <Record T>
constexpr bool defaulted_fields_exist() noexcept {
    return record_detail::names_are_fields<T>(record_detail::defaulted_list<T>());
}

// Whether the member named `name` is listed by PAGELARK_OMIT_EMPTY.
template <class T>
constexpr bool field_omitted_when_empty(std::string_view name) noexcept {
    return record_detail::name_listed(record_detail::omit_empty_list<T>(), name);
}

template <Record T>
constexpr bool has_omitted_fields() noexcept {
    static_assert(record_detail::names_are_fields<T>(record_detail::omit_empty_list<T>()),
                  "PAGELARK_OMIT_EMPTY names a member the record lacks");
    return !record_detail::omit_empty_list<T>().empty();
}

// Calls f(key, member) for each field that is written: in declared order,
// without the empty ones PAGELARK_OMIT_EMPTY leaves out.
template <class T, class F>
    requires Record<T>
constexpr void for_each_written_field(T& record, F&& f) {
    boost::mp11::mp_for_each<RecordFields<T>>([&](auto d) {
        const auto& value = record.*d.pointer;
        if constexpr (field_omitted_when_empty<std::remove_cv_t<T>>(decltype(d)::name))
            if (!value) return;
        f(member_key<T, decltype(d)>(), value);
    });
}

// Calls f(key, member, defaulted) for each field in declared order.
template <class T, class F>
    requires Record<T>
constexpr void for_each_field_defaulted(T& record, F&& f) {
    static_assert(defaulted_fields_exist<std::remove_cv_t<T>>(), "PAGELARK_DEFAULTED names a member the record lacks");
    boost::mp11::mp_for_each<RecordFields<T>>([&](auto d) {
        constexpr bool defaulted = field_defaulted<std::remove_cv_t<T>>(decltype(d)::name);
        f(member_key<T, decltype(d)>(), record.*d.pointer, std::bool_constant<defaulted>{});
    });
}

// The name a record goes by: its own `kTypeName`, else the one
// PAGELARK_RECORD gives it.
template <class T>
concept OwnTypeName = requires {
    { T::kTypeName } -> std::convertible_to<std::string_view>;
};
template <class T>
concept MacroTypeName = requires(const T* t) {
    { pagelark_record_type_name(t) } -> std::convertible_to<std::string_view>;
};
template <class T>
concept NamedRecord = OwnTypeName<T> || MacroTypeName<T>;

template <NamedRecord T>
constexpr std::string_view record_type_name() noexcept {
    if constexpr (OwnTypeName<T>)
        return T::kTypeName;
    else
        return pagelark_record_type_name(static_cast<const T*>(nullptr));
}

}  // namespace pagelark
