#pragma once
// Records kept as JSON text by this server and by earlier ones (journal
// payloads and item values), read back without trusting the text: a text
// that is missing, does not parse or holds no object reads as an empty
// object, and each member is taken only when it is there with its type. A
// member missing or of another type keeps the record's initial value, which
// is its default, and is named in the faults for the caller's log line.
//
// Member types read: bool, integers, text, std::optional of those (null
// reads as empty), lists of texts (the text elements of an array, others
// dropped), PyValue and boost::json::value (any value). An optional list is
// there whenever its key is: a null or a non-array then gives an empty list,
// so that a reader can tell a list stored empty from one never stored. An
// optional of an optional is there whenever its key is, and holds what the
// inner one reads (a null: empty), so that a null kept is told from no key.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"

namespace pagelark {

struct StoredFaults {
    bool no_object = false;  // the text missing, unreadable or not an object
    std::vector<std::string_view> missing;
    std::vector<std::string_view> mistyped;

    bool empty() const noexcept { return !no_object && missing.empty() && mistyped.empty(); }
    // "no JSON object" or "remove missing, in_title of another type".
    std::string said() const;
};

namespace stored_detail {

// Each takes `v` into `out` when it is of the member's type, and otherwise
// leaves `out` as it was (but an optional list).
bool take(const PyValue& v, bool& out);
bool take(const PyValue& v, std::string& out);
bool take(const PyValue& v, std::vector<std::string>& out);
bool take(const PyValue& v, PyValue& out);
bool take(const PyValue& v, boost::json::value& out);
bool take_integer(const PyValue& v, std::int64_t& out);

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
bool take(const PyValue& v, T& out) {
    std::int64_t i = 0;
    if (!take_integer(v, i) || !std::in_range<T>(i)) return false;
    out = static_cast<T>(i);
    return true;
}

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

template <class T>
bool take(const PyValue& v, std::optional<T>& out) {
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
        out.emplace();
        return take(v, *out) || v.is_null();
    } else if constexpr (is_optional<T>) {
        out.emplace();
        return take(v, *out);
    } else {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        T value{};
        if (!take(v, value)) return false;
        out = std::move(value);
        return true;
    }
}

}  // namespace stored_detail

// The record from a value read from stored text (anything but an object
// reads as an empty one).
template <Record T>
T read_stored_record(const PyValue& object, StoredFaults& faults) {
    T out{};
    if (!object.is_obj()) faults.no_object = true;
    for_each_field(out, [&](std::string_view key, auto& member) {
        const PyValue* v = object.find(key);
        if (!v) {
            faults.missing.push_back(key);
            return;
        }
        // A member of another type is left as it was, but for an optional
        // list, which is there (empty) since its key is.
        if (!stored_detail::take(*v, member)) faults.mistyped.push_back(key);
    });
    return out;
}

// The stored text as parsed; null when there is none or it does not parse.
PyValue parse_stored_text(const std::optional<std::string>& text);

// The record from stored text, parsed once.
template <Record T>
T read_stored_record(const std::optional<std::string>& text, StoredFaults& faults) {
    return read_stored_record<T>(parse_stored_text(text), faults);
}

}  // namespace pagelark
