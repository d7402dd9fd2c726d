#pragma once
// The JSON values of splitting and merging: objects keep their members in
// order, a stored `properties` text is read leniently (anything that is not
// an object reads as {}), and the records a split or merge keeps there are
// written back with ", " and ": ", members that were there before kept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"

namespace pagelark::services::split_merge {

// Integer of a value: booleans 0/1, integers, finite floats in range
// truncated, texts of an optional sign and ASCII digits (trimmed).
std::optional<std::int64_t> json_as_i64(const PyValue& value);
// The elements of a list that convert as above; anything else gives [].
std::vector<std::int64_t> json_note_id_list(const PyValue* value);

// The members of a properties text that holds a JSON object, else none.
PyValue::Object properties_members(const std::optional<std::string>& text);
// Replaces the member's value in place, or appends it.
void members_set(PyValue::Object& members, std::string_view key, PyValue value);
void members_remove(PyValue::Object& members, std::string_view key);
const PyValue* members_get(const PyValue::Object& members, std::string_view key);
// A member that is there and truthy, else none.
const PyValue* truthy_member(const PyValue* object, std::string_view key);

// The stored text: ", " and ": ", members in order.
std::string properties_text(const PyValue& value);
// An answer body: compact, members in order, non-finite floats as null.
std::string answer_text(const PyValue& value);

// 409 when the note is an e-book note (truthy "ebook" member) and the new
// content is not empty.
void ebook_content_guard(const std::optional<std::string>& properties, std::string_view new_content);

}  // namespace pagelark::services::split_merge
