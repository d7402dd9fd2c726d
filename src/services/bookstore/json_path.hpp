#pragma once
// The small JSONPath dialect of book-source rules ("$.data.list[*].name",
// "$..bookName", "[0]", "['a.b']"). Results point into the input value, so
// a recursive descent over nested members costs no copies.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/py_json.hpp"
#include "services/bookstore/rule_text.hpp"

namespace pagelark::services::bookstore {

// The values selected (pointers into `value`), or a failure text.
std::variant<std::vector<const PyValue*>, std::string> eval_json_path(const PyValue& value, std::string_view path,
                                                                      RuleBudget& budget);

// Every value under `key` in `value` and below it, a value before the ones
// inside it; iterative.
void collect_key_recursive(const PyValue& value, std::string_view key, std::vector<const PyValue*>& out,
                           RuleBudget& budget);

}  // namespace pagelark::services::bookstore
