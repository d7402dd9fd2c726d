#pragma once
// The page saver plug-in: pages stored as notes (origin "saver"), and the
// figures of its statistics panel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "db/models.hpp"
#include "core/py_fields.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::web_capture {

struct SaverNoteIn {
    std::string title;
    std::optional<std::string> content;
    std::optional<std::string> category;
    std::optional<std::vector<std::string>> categories;
    std::optional<std::string> tags;
    std::optional<bool> is_pinned;
    std::int32_t importance = 0;
    std::optional<std::string> icon;
    std::optional<std::string> properties;  // the accepted entries as JSON text
    std::optional<std::string> source_url;
    std::optional<std::string> read_status;
    std::optional<std::string> origin;  // checked only: the stored origin is "saver"
    std::optional<std::string> client_ref;
    static constexpr PyRules kRules = kValidatorRules;
    // Every member checked, all refusals answered at once (422).
    static SaverNoteIn read(PyFields& in);
};
// The address of a first line "> 来源：http(s)://...", if any.
std::optional<std::string> source_url_from_content(std::string_view content);

Task<db::NoteOut> save_from_saver(AppState& state, CallerId caller, SaverNoteIn in);

// "%Y-%m-%d %H:%M:%S.ffffff"
std::string format_micro_datetime(WallTime t);
// The host of an address without a leading "www.", lower case; empty for none.
std::string url_host_key(std::string_view url);
// The same calendar day a year earlier (28 February for 29 February).
std::chrono::year_month_day same_day_last_year(std::chrono::year_month_day day);
struct HostCount {
    std::string host;
    std::int64_t count = 0;
};
PAGELARK_RECORD(HostCount, host, count)

struct SampleRow {
    std::int64_t id = 0;
    std::string title;
    std::optional<std::string> source_url;
    std::optional<WallTime> created_at;
};
PAGELARK_RECORD(SampleRow, id, title, source_url, created_at)

struct OnThisDay {
    std::int64_t count = 0;
    std::optional<SampleRow> sample;
};
PAGELARK_RECORD(OnThisDay, count, sample)

struct SaverStats {
    std::int64_t total = 0;
    std::int64_t last7 = 0;
    std::int64_t later = 0;
    std::int64_t done = 0;
    std::optional<std::int64_t> done_rate;
    std::vector<HostCount> top_hosts;
    OnThisDay on_this_day;
};
PAGELARK_RECORD(SaverStats, total, last7, later, done, done_rate, top_hosts, on_this_day)
Task<SaverStats> get_saver_stats(Process& state, CallerId caller);

}  // namespace pagelark::services::web_capture
