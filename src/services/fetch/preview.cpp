#include "services/fetch/preview.hpp"

#include "error.hpp"
#include "services/fetch/guard.hpp"
#include "services/fetch/html.hpp"
#include "services/fetch/url.hpp"

namespace pagelark::services::fetch {

namespace {

constexpr std::size_t kMaxPageBytes = 2 * 1024 * 1024;
constexpr int kMaxHops = 6;  // the first request and five redirects

}  // namespace

Task<LinkPreview> fetch_html_for_preview(FetchGuard& guard, FetchCaller caller, std::string_view url,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    auto client = build_fetch_client(guard, std::move(caller), std::chrono::seconds(8));
    std::chrono::steady_clock::duration total = std::chrono::seconds(30);
    if (deadline) total = std::min(total, *deadline - std::chrono::steady_clock::now());
    client->limit_total(total);
    std::string current(url);
    CappedResponse last;
    for (int hop = 1; hop <= kMaxHops; ++hop) {
        co_await check_public_host(*client, current);
        // A user name and password in the address are neither sent nor shown on the card.
        last = co_await fetch_url_capped(*client, without_userinfo(current), "text/html,application/xhtml+xml,*/*;q=0.8",
                                         kMaxPageBytes + 1);
        auto location = redirect_location(last);
        // The sixth answer is the page even when it redirects again.
        if (!location || hop == kMaxHops) break;
        auto next = join_url_whatwg(last.url, *location);
        if (!next) throw bad_gateway("目标网页请求失败");
        validate_http_url(*next);
        current = std::move(*next);
    }
    if (last.status >= 400) throw bad_gateway("目标网页返回 HTTP " + std::to_string(last.status));
    auto content_type = decode_latin1_opt(last.headers.get("content-type")).value_or("");
    if (!content_type.empty()) {
        std::string lower = content_type;
        for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        if (lower.find("html") == std::string::npos) throw bad_gateway("目标不是网页（非 HTML）");
    }
    if (last.truncated || last.body.size() > kMaxPageBytes) throw bad_gateway("目标网页过大");
    auto text = decode_html_bytes(content_type, last.body);
    auto card = extract_page_meta(text, last.url);
    auto* preview = std::get_if<LinkPreview>(&card);
    if (!preview) throw internal_error(kInternalMessage);
    co_return std::move(*preview);
}

}  // namespace pagelark::services::fetch
