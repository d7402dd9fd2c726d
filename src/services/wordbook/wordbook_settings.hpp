#pragma once
// The word book's settings.
#include <cstdint>

namespace pagelark {

struct WordbookSettings {
    // Points for the day's review check-in.
    std::int64_t vocab_checkin_points = 10;
};

}  // namespace pagelark
