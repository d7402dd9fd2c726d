#pragma once
// Request checks of the import routes, in the validation format.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/validation.hpp"

namespace pagelark::services::imports {

struct ImportApplyIn {
    std::string token;
    std::string strategy = "skip";
};
struct ImportRetryIn {
    Int128 batch_id = 0;
};

std::variant<ImportApplyIn, std::vector<Issue>> validate_apply_body(const PyValue& body);
std::variant<ImportRetryIn, std::vector<Issue>> validate_retry_body(const PyValue& body);
std::variant<std::int64_t, std::vector<Issue>> parse_report_batch_id(std::string_view text);

struct ContentType {
    std::string media_type;
    std::optional<std::string> boundary;
};
ContentType split_content_type(std::string_view value);

}  // namespace pagelark::services::imports
