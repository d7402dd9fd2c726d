/*
 * Draws a palette colour from a generator kept per thread, so concurrent callers share no random
 * state.
 */
#include "services/categories/category_palette.hpp"

#include <random>

namespace pagelark::services {

std::string random_category_color() {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, CATEGORY_PALETTE.size() - 1);
    return std::string(CATEGORY_PALETTE[pick(rng)]);
}

}  // namespace pagelark::services
