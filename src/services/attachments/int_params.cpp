/*
 * Passes text to parse_lax_int for integer reading and builds the matching int_parsing issue,
 * which carries the offending text as its input.
 */
#include "services/attachments/int_params.hpp"

#include "core/py_fields.hpp"

namespace pagelark::services {
std::optional<Int128> text_to_int(std::string_view text) { return parse_lax_int(text); }

Issue int_parsing_issue(std::vector<PyValue> loc, std::string_view input) {
    return Issue{"int_parsing", std::move(loc), "Input should be a valid integer, unable to parse string as an integer",
                 PyValue(input), {}};
}

}  // namespace pagelark::services
