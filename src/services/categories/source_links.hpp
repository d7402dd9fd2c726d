#pragma once
// Source links of notes: the check that probes a note's source address and
// records a verdict ("ok", "moved", "dead", "restricted", "unreachable"),
// and the apply that copies a moved link's new address into source_url.
#include <cstdint>
#include <string>

#include "core/task.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services {

// The note's JSON after copying source_new_url into source_url and resetting
// the check columns. NotFound "笔记不存在或无权访问" / "没有可应用的新地址".
Task<std::string> apply_source_url(AppState& state, std::int64_t user_id, std::int64_t note_id);

}  // namespace pagelark::services
