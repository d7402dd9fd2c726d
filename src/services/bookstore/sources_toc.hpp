#pragma once
// The table of contents of one book through one source.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "services/bookstore/source_bodies.hpp"
#include "state_fwd.hpp"

namespace pagelark {
class Event;
}

namespace pagelark::services::bookstore {

// The wait before every table-of-contents page: the source's pacing, with
// the default rate "3" when the source names none; it ends once `stop` is set.
Task<void> wait_source_turn(AppState& state, CallerId caller, const std::optional<std::string>& key,
                            std::string_view rate, const Event* stop);

struct TocChapterOut {
    std::string title, url;
    bool is_volume = false;
};
PAGELARK_RECORD(TocChapterOut, title, url, is_volume)
struct TocOut {
    std::vector<TocChapterOut> chapters;
    std::int64_t total = 0;
    bool truncated = false;
};
PAGELARK_RECORD(TocOut, chapters, total, truncated)

// `gone`: the request's client-gone event (the work and its waits end then).
Task<TocOut> fetch_book_toc(AppState& state, CallerId caller, TocIn in, const Event* gone);

}  // namespace pagelark::services::bookstore
