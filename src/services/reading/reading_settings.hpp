#pragma once
// The reading area's settings.
#include <cstdint>

namespace pagelark {

struct ReadingSettings {
    // Points for finishing a book (none below 1).
    std::int64_t book_done_points = 20;
};

}  // namespace pagelark
