#pragma once
// The sync pull of notes: the notes changed after a cursor (all of them
// without a usable one), every category, and the next cursor, written page
// by page as the notes are read (http/paged_answer.hpp).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "http/response.hpp"
#include "services/sync/sync_records.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::services::sync {

// Places of notes in the pull's order read by one statement (the notes are
// then read a page at a time, sized by http::next_page_rows).
inline constexpr std::int64_t kPullKeyBatch = 1000;
// A page of the pull holds about this much stored text, in at most this many
// notes: a library is read in a few hundred statements, and two pages of it
// (the one sent and the one read ahead) stay a few MiB.
inline constexpr std::size_t kPullPageBytes = std::size_t{2} << 20;
inline constexpr std::size_t kPullPageRows = 1024;

// {"categories": [...], "notes": [...], "server_time": "..."}: the notes in
// the order of their stamps (none first), then of their ids. The answer's
// body holds the state until it is sent.
// `gone`: the request's client-gone event; the answer's own pages stop once
// the connection drops it.
Task<http::Response> pull_sync_changes(std::shared_ptr<Process> state, CallerId caller, const SyncPullIn& in,
                                       const Event* gone = nullptr);

}  // namespace pagelark::services::sync
