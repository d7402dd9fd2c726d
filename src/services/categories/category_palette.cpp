#include "services/categories/category_palette.hpp"

#include <random>

namespace pagelark::services {

std::string random_category_color() {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, CATEGORY_PALETTE.size() - 1);
    return std::string(CATEGORY_PALETTE[pick(rng)]);
}

std::int64_t lookup_id_by_name(const std::vector<std::pair<std::string, std::int64_t>>& pairs, std::string_view name) {
    for (const auto& [text, value] : pairs)
        if (text == name) return value;
    return 0;
}

}  // namespace pagelark::services
