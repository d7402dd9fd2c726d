#pragma once
// The link card of a page, fetched under the guard (services/fetch/guard.hpp).
//
//   LinkPreview card = co_await services::fetch::fetch_html_for_preview(*state.fetch_guard, caller, url);
//
// fetch_html_for_preview follows at most five redirects by hand (each hop
// checked), reads at most 2 MiB of HTML within 30 s in all, decodes it by its
// charset and extracts the card. It keeps no cache (the link-preview route
// has one). Refusals are AppErrors: 400 from the host check ("链接无法解析",
// "仅支持 http/https 链接", "域名无法解析", "不允许访问内网地址"), 502
// "目标网页请求失败", "目标网页返回 HTTP <status>", "目标不是网页（非 HTML）",
// "目标网页过大", 500 when the card cannot be built.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "services/fetch/guard.hpp"

namespace pagelark::services::fetch {

class FetchGuard;

struct LinkPreview {
    std::string url;  // the address finally read, WHATWG-serialised
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> icon;  // always set by the extraction
    std::optional<std::string> site_name;
    std::optional<std::string> image;  // absolute address of the preview image
    std::string domain;                // host of `url`, empty when none
};

// A deadline (the caller's own overall limit) shortens the 30 s.
Task<LinkPreview> fetch_html_for_preview(FetchGuard& guard, FetchCaller caller, std::string_view url,
                                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace pagelark::services::fetch
