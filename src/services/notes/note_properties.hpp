#pragma once
// The rules of a note's `properties` object and the guard of e-book notes.
#include <optional>
#include <string>

#include "core/py_json.hpp"
#include "db/models.hpp"

namespace pagelark::services {

// The text to store (compact, keys sorted), none for NULL, or 422.
std::optional<std::string> validate_note_properties(const PyValue& value);

// 409 when the edit would change an e-book note's text or its "ebook" member.
void check_ebook_content_edit(const db::NoteRow& row, const std::optional<std::string>& new_content,
                              const PyValue* new_properties);

// Structural JSON equality; an integer never equals a float.
bool json_equal(const PyValue& a, const PyValue& b);

}  // namespace pagelark::services
