#pragma once
// Covers and video cards of collected notes: the background task started
// when such a note is saved, the backfill route's work, and the guarded
// cover download and store that the video-site helpers share. Best effort
// throughout: a failed step leaves the note as it was, silently.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/py_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/fetch/caller.hpp"
#include "services/video_site/video_site.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct CoverImage {
    std::string bytes;
    std::string content_type;  // from the sniffed bytes, never the header
};
// Downloads an image under the fetch guard: at most 4 requests (redirects
// followed by hand), 10 s each and 30 s in all, 10 MiB.
Task<std::optional<CoverImage>> fetch_cover_image(Process& state, fetch::FetchCaller caller, std::string url);
// Stores the image as the note's cover, unless the note got a cover or was
// trashed meanwhile; `row.cover_url` follows. True when the image store
// accepted the image.
Task<bool> update_note_cover(Process& state, db::NoteRow& row, const CoverImage& image);
// The page's preview image as the note's cover.
Task<bool> fetch_note_cover(Process& state, fetch::FetchCaller caller, db::NoteRow& row);

// The backfill body: how many notes, 1..50.
struct BackfillIn {
    std::int64_t limit = 20;
    static BackfillIn read(PyFields& in);
};
// Covers for the user's newest collected notes without one; the JSON array
// of those notes afterwards. Fetching stops after `budget`; the notes left
// are listed unchanged. It stops at once when `gone` (the request's
// client-gone event) is set.
Task<std::vector<db::NoteOut>> backfill_covers(AppState& state, CallerId caller, std::int64_t limit, const Event* gone,
                                               std::chrono::steady_clock::duration budget = std::chrono::seconds(120));

}  // namespace pagelark::services
