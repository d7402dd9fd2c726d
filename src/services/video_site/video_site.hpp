#pragma once
// The video site: recognising links to its videos, its view API, and the
// card (uploader, date, duration, counters, description) and cover that a
// collected note linking a video gets. Every failure is silent.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "services/fetch/caller.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// The hosts and bases of the site; tests point them at loopback fakes.
struct VideoSite {
    std::string domain;          // as written in its video page links
    std::string api_base;        // "https://" + API host
    std::string home;            // "https://" + main host + "/"
    std::string user_page_base;  // "https://" + user-page host + "/"
    std::vector<std::string> short_hosts;
};
const VideoSite& default_video_site();

inline constexpr std::string_view kVideoCardMarker = "📺 **UP主**";

struct BilibiliVideoRef {
    std::string kind;  // "bvid", "aid" or "short"
    std::string id;
};

std::optional<BilibiliVideoRef> parse_bilibili_video_ref(const std::optional<std::string>& url,
                                                         const VideoSite& site);
inline std::optional<BilibiliVideoRef> parse_bilibili_video_ref(const std::optional<std::string>& url) {
    return parse_bilibili_video_ref(url, default_video_site());
}

// True when the view API gave the video's facts (card and cover are best
// effort after that); `row` follows what was written.
Task<bool> enrich_note_from_bilibili(AppState& state, fetch::FetchCaller caller, db::NoteRow& row);

std::optional<std::int64_t> lenient_json_int(const PyValue& value);
std::string format_video_count(const PyValue& value);
std::string format_video_duration(const PyValue& value);
std::string json_text_field(const PyValue& value, std::size_t limit);
PyValue json_member(const PyValue& object, std::string_view key);

struct VideoInfo {
    std::string owner_name;
    PyValue owner_mid;
    PyValue pubdate;
    PyValue duration;
    std::string desc;
    std::int64_t view = 0, danmaku = 0, reply = 0, favorite = 0, coin = 0, share = 0, like = 0;
    std::string pic;
};
VideoInfo extract_video_info(const PyValue& data);
// The date in the machine's local zone.
std::string render_video_card(const VideoInfo& info, const VideoSite& site);

}  // namespace pagelark::services
