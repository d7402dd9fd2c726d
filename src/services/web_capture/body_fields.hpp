#pragma once
// Member checks the clipper and the saver bodies share; each refusal is an
// Issue at ("body", name), gathered so that all are answered at once.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/validation.hpp"

namespace pagelark::services::web_capture {

Issue at_body(std::string_view field, std::string kind, std::string msg, PyValue input,
              std::optional<PyValue> ctx = std::nullopt);
// A validator's refusal: "Value error, <message>", its context the error as an empty object.
Issue value_error_at(std::string_view field, std::string_view message, PyValue input);

// A string of min..max characters: the text; else none, with the issue added.
std::optional<std::string> checked_text(std::string_view name, const PyValue& value, std::size_t min,
                                        std::optional<std::size_t> max, std::vector<Issue>& issues);
// As checked_text, and a missing member is refused too.
std::optional<std::string> required_text(const PyValue& body, std::string_view name, std::size_t min, std::size_t max,
                                         std::vector<Issue>& issues);
// Missing or null: out untouched; a string within `max`: the text; else an issue.
void read_optional_text_field(const PyValue& body, std::string_view name, std::optional<std::size_t> max,
                              std::optional<std::string>& out, std::vector<Issue>& issues);

}  // namespace pagelark::services::web_capture
