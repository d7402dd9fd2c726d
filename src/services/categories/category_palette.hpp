#pragma once
// The colours a new category draws from, shared by every place that creates
// categories, and the small pair lookup the batch recounts use.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pagelark::services {

inline constexpr std::array<std::string_view, 16> CATEGORY_PALETTE = {
    "#FF6B6B", "#4ECDC4", "#95E1D3", "#F38181", "#AA96DA", "#FCBAD3", "#FFFFD2", "#A8E6CF",
    "#FFD93D", "#6C5CE7", "#00B894", "#E17055", "#74B9FF", "#A29BFE", "#FD79A8", "#FDCB6E"};

// One palette entry, uniformly at random.
std::string random_category_color();

// The number of the first pair whose text equals `name` byte for byte; 0 when none.
std::int64_t lookup_id_by_name(const std::vector<std::pair<std::string, std::int64_t>>& pairs, std::string_view name);

}  // namespace pagelark::services
