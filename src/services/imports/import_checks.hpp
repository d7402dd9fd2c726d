#pragma once
// Request checks of the import routes, in the validation format.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/py_fields.hpp"
#include "core/validation.hpp"

namespace pagelark::services::imports {

// A batch id of the path: digits with "_" between them, a fraction of
// zeros allowed; one past 64 bits names no batch.
inline constexpr PyRules kBatchPathRules{.int_text = IntText::lax_grouped};

struct ImportApplyIn {
    std::string token;
    std::string strategy = "skip";
    static ImportApplyIn read(PyFields& in);
};

// The retry's batch: read by its own rules (a float that is not finite does
// not parse, a whole one past 64 bits is "int_parsing_size"), above 0.
struct ImportRetryIn {
    ImportBatchId batch;
    static ImportRetryIn read(PyFields& in);
};

struct ContentType {
    std::string media_type;
    std::optional<std::string> boundary;
};
ContentType split_content_type(std::string_view value);

}  // namespace pagelark::services::imports
