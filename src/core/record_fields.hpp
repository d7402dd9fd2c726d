#pragma once
// The field list of a record (core/record.hpp has the whole picture): the
// PAGELARK_RECORD declaration and the walk over the fields in declared order.
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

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

namespace pagelark {

template <class T>
concept Record = boost::describe::has_describe_members<std::remove_cv_t<T>>::value;

constexpr std::string_view field_key(std::string_view name) noexcept {
    if (name.size() > 1 && name.back() == '_') name.remove_suffix(1);
    return name;
}

// Calls f(key, member) for each field in declared order; the member is const
// when the record is.
template <class T, class F>
    requires Record<T>
constexpr void for_each_field(T& record, F&& f) {
    using Members = boost::describe::describe_members<std::remove_cv_t<T>, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto d) { f(field_key(d.name), record.*d.pointer); });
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

template <Record T>
constexpr std::size_t field_count() {
    return boost::mp11::mp_size<
        boost::describe::describe_members<std::remove_cv_t<T>, boost::describe::mod_public>>::value;
}

}  // namespace pagelark
