#pragma once
// The version history writer: keeps a note's state before an overwrite,
// at most one version per 300 s unless forced, and prunes old versions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

inline constexpr std::int64_t kVersionIntervalSeconds = 300;
inline constexpr std::size_t kVersionsKept = 30;
inline constexpr int kVersionDailyDays = 120;

// `row` is the note as stored; new_title / new_content what is about to
// replace it (absent: unchanged). Times come from state.clock. Never fails.
Task<void> save_note_version(Process& state, const db::NoteRow& row, const std::optional<std::string>& new_title,
                             const std::optional<std::string>& new_content, std::string_view reason, bool force);
// The same on `ex` (for a caller's transaction). Database errors are not
// dropped here: a failed statement may have rolled the transaction back.
Task<void> save_note_version(Process& state, db::Executor& ex, const db::NoteRow& row,
                             const std::optional<std::string>& new_title, const std::optional<std::string>& new_content,
                             std::string_view reason, bool force);

}  // namespace pagelark::services
