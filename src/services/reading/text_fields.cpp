#include "services/reading/text_fields.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services {

std::optional<std::string> clean_optional_text(const std::optional<std::string>& value, std::size_t max_chars,
                                               std::string_view field) {
    if (!value) return std::nullopt;
    if (utf8::char_count(*value) > max_chars) throw unprocessable(fmt::format("{} 不能超过 {} 字符", field, max_chars));
    auto trimmed = utf8::trim(*value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace pagelark::services
