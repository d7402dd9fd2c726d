#pragma once
// What imports keep across requests.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/gates.hpp"

namespace pagelark::services::imports {

// How long a request waits for its turn: a parse of the largest upload, or
// an apply of the largest batch, takes well under a minute.
inline constexpr std::chrono::seconds kImportTurnWait{120};
inline constexpr std::string_view kImportsBusy = "导入服务繁忙，请稍后重试";
inline constexpr std::uint64_t kImportsRetrySeconds = 10;

struct ImportsState {
    // Uploads parsed at once, one of them per user (the others wait with
    // their bodies on disk), and the staging tokens being applied.
    KeyedSlotGate parses{2, 1};
    KeyedGate tokens;
    // The wait for either; tests shorten it.
    std::chrono::milliseconds turn_wait = kImportTurnWait;
};

}  // namespace pagelark::services::imports
