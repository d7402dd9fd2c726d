#pragma once
// Weekly digests of the plaza: top shares and most-liked resolved feedback
// of one ISO week, one row per week.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/task.hpp"
#include "core/time.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services::community {

struct IsoWeek {
    int year = 0;
    unsigned week = 0;
    std::chrono::sys_days monday;
};
IsoWeek iso_week_of(std::chrono::sys_days day);
// "2026-W05".
std::string week_key(const IsoWeek& w);

// Both answers' JSON texts.
Task<std::string> list_weekly_digests(AppState& state);
Task<std::string> build_weekly_digest(AppState& state, bool publish);

}  // namespace pagelark::services::community
