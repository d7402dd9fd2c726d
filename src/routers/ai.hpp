#pragma once
// The AI assistant under /api/ai/: info, the call ledger, tag suggestion,
// search-query parsing, the note tools and chat.
#include <memory>

#include "http/router.hpp"
#include "state_fwd.hpp"

namespace pagelark::routers {

// At most this much body on the AI and template routes (a long note fits).
inline constexpr std::uint64_t kAiBodyLimit = 4ull << 20;

http::Router ai_router(std::shared_ptr<AppState> state);

}  // namespace pagelark::routers
