#pragma once
// The sync pull of notes: the notes changed after a cursor (all of them
// without a usable one), every category, and the next cursor, written page
// by page as the notes are read (services/sync/paged_answer.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "http/response.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::sync {

// A page: notes read by one statement and written before the next is read,
// about as many as came to kPullPageBytes of stored text in the page before
// (at least one, at most kPullPageNotes; the first page kPullFirstPageNotes).
inline constexpr std::size_t kPullPageBytes = 1 << 20;
inline constexpr std::size_t kPullPageNotes = 256;
inline constexpr std::size_t kPullFirstPageNotes = 32;
// Places of notes in the pull's order read by one statement.
inline constexpr std::int64_t kPullKeyBatch = 1000;

// {"categories": [...], "notes": [...], "server_time": "..."}: the notes in
// the order of their stamps (none first), then of their ids.
Task<http::Response> pull_sync_changes(Process& state, CallerId caller, const std::optional<std::string>& since);

}  // namespace pagelark::services::sync
