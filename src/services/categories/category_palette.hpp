#pragma once
// The colours a new category draws from, shared by every place that creates
// categories.
#include <array>
#include <string>
#include <string_view>

namespace pagelark::services {

inline constexpr std::array<std::string_view, 16> CATEGORY_PALETTE = {
    "#FF6B6B", "#4ECDC4", "#95E1D3", "#F38181", "#AA96DA", "#FCBAD3", "#FFFFD2", "#A8E6CF",
    "#FFD93D", "#6C5CE7", "#00B894", "#E17055", "#74B9FF", "#A29BFE", "#FD79A8", "#FDCB6E"};

// One palette entry, uniformly at random.
std::string random_category_color();

}  // namespace pagelark::services
