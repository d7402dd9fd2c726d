#pragma once
// Copying one record into another by their field lists (core/record_fields.hpp),
// for the answers made from rows:
//
//   WordCard card;
//   copy_fields<"due, senses">(row, card);   // every other member from row
//   card.due = row.due.empty() ? today : row.due;
//   card.senses = std::move(senses);
//
// Each member of the target takes the source's member of the same name,
// except those the list names: the caller fills them. A target member that
// the source lacks, or whose type does not take the source's, and that the
// list does not name is a compile error, as is a listed name the target does
// not have; so a member added to an answer is copied or filled on purpose.
// Members that only the source has (an owner, a hash) are not looked at. A
// source given as an rvalue has its copied members moved.
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/mp11/algorithm.hpp>

#include "core/record_fields.hpp"

namespace pagelark {

// A list of member names, "a, b, c", as a template argument.
template <std::size_t N>
struct FieldNames {
    char text[N]{};
    constexpr FieldNames() noexcept = default;
    constexpr FieldNames(const char (&s)[N]) noexcept {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const noexcept { return {text, N - 1}; }
};

namespace record_detail {

inline constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

// The name of member D as a template argument.
template <class D>
constexpr auto name_of() noexcept {
    constexpr std::string_view name = D::name;
    FieldNames<name.size() + 1> out;
    for (std::size_t i = 0; i < name.size(); ++i) out.text[i] = name[i];
    return out;
}

// Left undefined: a refused copy names the member in this type.
template <FieldNames Name>
struct unfilled_target_member;

// The position of T's member named `name`, kNoField if it has none.
template <class T>
constexpr std::size_t field_index(std::string_view name) noexcept {
    std::size_t at = kNoField, i = 0;
    boost::mp11::mp_for_each<RecordFields<T>>([&](auto d) {
        if (at == kNoField && name == d.name) at = i;
        ++i;
    });
    return at;
}

// Whether target member D can be taken from the source's member of its
// name; `From` is the source as given (an lvalue reference or not).
template <class From, class To, class D>
constexpr bool field_takes() noexcept {
    using F = std::remove_cvref_t<From>;
    constexpr std::size_t at = field_index<F>(D::name);
    if constexpr (at == kNoField) {
        return false;
    } else {
        using S = boost::mp11::mp_at_c<RecordFields<F>, at>;
        return std::is_assignable_v<decltype(std::declval<To&>().*D::pointer),
                                    decltype(std::declval<From>().*S::pointer)>;
    }
}

template <class From, class To, FieldNames ByHand>
constexpr bool fields_copyable() noexcept {
    if (!names_are_fields<To>(ByHand.view())) return false;
    bool ok = true;
    boost::mp11::mp_for_each<RecordFields<To>>([&](auto d) {
        using D = decltype(d);
        if constexpr (!name_listed(ByHand.view(), D::name)) ok = ok && field_takes<From, To, D>();
    });
    return ok;
}

}  // namespace record_detail

// Every member of To is either named in ByHand or taken from the member of
// the same name of From (a source as given: a reference or an rvalue), and
// every name in ByHand is a member of To.
template <class From, class To, FieldNames ByHand>
concept FieldsCopyable =
    Record<std::remove_cvref_t<From>> && Record<To> && record_detail::fields_copyable<From, To, ByHand>();

// The body checks what FieldsCopyable states member by member, so that a
// refusal names the member: unfilled_target_member<"name">.
template <FieldNames ByHand = "", class From, class To>
    requires Record<std::remove_cvref_t<From>> && Record<To>
void copy_fields(From&& from, To& to) {
    using F = std::remove_cvref_t<From>;
    static_assert(record_detail::names_are_fields<To>(ByHand.view()), "copy_fields lists a member the target lacks");
    boost::mp11::mp_for_each<RecordFields<To>>([&](auto d) {
        using D = decltype(d);
        if constexpr (!record_detail::name_listed(ByHand.view(), D::name)) {
            constexpr bool takes = record_detail::field_takes<From, To, D>();
            static_assert(takes, "a member of the target that the source lacks (or has in another type) must be "
                                 "listed among those the caller fills");
            if constexpr (!takes) {
                [[maybe_unused]] record_detail::unfilled_target_member<record_detail::name_of<D>()> named;
            } else {
                using S = boost::mp11::mp_at_c<RecordFields<F>, record_detail::field_index<F>(D::name)>;
                if constexpr (std::is_lvalue_reference_v<From>)
                    to.*D::pointer = from.*S::pointer;
                else
                    to.*D::pointer = std::move(from.*S::pointer);
            }
        }
    });
}

}  // namespace pagelark
