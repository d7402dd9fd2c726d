#pragma once
// The field list of a record (core/record.hpp has the whole picture): the
// PAGELARK_RECORD declaration and the walk over the fields in declared order.
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <cstddef>
#include <string_view>
#include <type_traits>

// After the struct, at namespace scope: PAGELARK_RECORD(Type, member, member, ...)
#define PAGELARK_RECORD(T, ...) BOOST_DESCRIBE_STRUCT(T, (), (__VA_ARGS__))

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

template <Record T>
constexpr std::size_t field_count() {
    return boost::mp11::mp_size<
        boost::describe::describe_members<std::remove_cv_t<T>, boost::describe::mod_public>>::value;
}

}  // namespace pagelark
