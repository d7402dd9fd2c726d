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
#include <array>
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

inline constexpr std::size_t kListedField = kNoField - 1;

// The member names of T, in declared order.
template <class T>
constexpr auto field_names() noexcept {
    std::array<std::string_view, field_count<T>()> names{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<RecordFields<T>>([&](auto d) { names[i++] = d.name; });
    return names;
}

// For each member of To, the position of the source's member of its name:
// kListedField for a listed one, kNoField when the source has none. One
// evaluation per copy, which reads the list and the names once.
template <class F, class To, FieldNames ByHand>
constexpr auto source_positions() noexcept {
    constexpr auto from = field_names<F>();
    constexpr auto to = field_names<To>();
    std::array<std::size_t, to.size()> at{};
    for (std::size_t i = 0; i < to.size(); ++i) {
        at[i] = kNoField;
        for (std::size_t j = 0; j < from.size(); ++j)
            if (from[j] == to[i]) at[i] = j;
    }
    all_listed(ByHand.view(), [&](std::string_view name) {
        for (std::size_t i = 0; i < to.size(); ++i)
            if (to[i] == name) at[i] = kListedField;
        return true;
    });
    return at;
}

// Whether target member I is listed or can take the source's member At;
// `From` is the source as given (an lvalue reference or not).
template <class From, class To, std::size_t I, std::size_t At>
constexpr bool member_filled() noexcept {
    if constexpr (At == kListedField) {
        return true;
    } else if constexpr (At == kNoField) {
        return false;
    } else {
        using D = boost::mp11::mp_at_c<RecordFields<To>, I>;
        using S = boost::mp11::mp_at_c<RecordFields<std::remove_cvref_t<From>>, At>;
        return std::is_assignable_v<decltype(std::declval<To&>().*D::pointer),
                                    decltype(std::declval<From>().*S::pointer)>;
    }
}

template <class From, class To, FieldNames ByHand, std::size_t... I>
constexpr bool members_filled(std::index_sequence<I...>) noexcept {
    constexpr auto at = source_positions<std::remove_cvref_t<From>, To, ByHand>();
    return (member_filled<From, To, I, at[I]>() && ...);
}

template <class From, class To, FieldNames ByHand>
constexpr bool fields_copyable() noexcept {
    return names_are_fields<To>(ByHand.view()) &&
           members_filled<From, To, ByHand>(std::make_index_sequence<field_count<To>()>{});
}

// Assigns target member I from the source's member At.
template <std::size_t I, std::size_t At, class From, class To>
[[gnu::always_inline]] inline void copy_member(From&& from, To& to) {
    using D = boost::mp11::mp_at_c<RecordFields<To>, I>;
    constexpr bool filled = member_filled<From, To, I, At>();
    static_assert(filled, "a member of the target that the source lacks (or has in another type) must be listed "
                          "among those the caller fills");
    if constexpr (!filled) {
        [[maybe_unused]] unfilled_target_member<name_of<D>()> named;
    } else if constexpr (At != kListedField) {
        using S = boost::mp11::mp_at_c<RecordFields<std::remove_cvref_t<From>>, At>;
        if constexpr (std::is_lvalue_reference_v<From>)
            to.*D::pointer = from.*S::pointer;
        else
            to.*D::pointer = std::move(from.*S::pointer);
    }
}

template <FieldNames ByHand, class From, class To, std::size_t... I>
[[gnu::always_inline]] inline void copy_members(From&& from, To& to, std::index_sequence<I...>) {
    constexpr auto at = source_positions<std::remove_cvref_t<From>, To, ByHand>();
    (copy_member<I, at[I]>(std::forward<From>(from), to), ...);
}

}  // namespace record_detail

// Every member of To is either named in ByHand or taken from the member of
// the same name of From (a source as given: a reference or an rvalue), and
// every name in ByHand is a member of To.
template <class From, class To, FieldNames ByHand>
concept FieldsCopyable =
    Record<std::remove_cvref_t<From>> && Record<To> && record_detail::fields_copyable<From, To, ByHand>();

// A refused copy names the member: unfilled_target_member<"name">.
template <FieldNames ByHand = "", class From, class To>
    requires Record<std::remove_cvref_t<From>> && Record<To>
void copy_fields(From&& from, To& to) {
    static_assert(record_detail::names_are_fields<To>(ByHand.view()), "copy_fields lists a member the target lacks");
    record_detail::copy_members<ByHand>(std::forward<From>(from), to, std::make_index_sequence<field_count<To>()>{});
}

}  // namespace pagelark
