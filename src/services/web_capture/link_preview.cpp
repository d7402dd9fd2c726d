/*
 * Answers two requests, the card of a link and the icon of a site, from a cache where it can and
 * from guarded fetches otherwise. Both caches remember failures as well as results, so a page that
 * just failed is not fetched again for each request; a failure met after the client has left is
 * not remembered. Cards are limited by a count per user and minute, icon searches by slots shared
 * out by client address. Icon bytes are accepted by their leading bytes, not by what the server
 * calls them.
 */
#include "services/web_capture/link_preview.hpp"

#include "core/address_key.hpp"
#include "core/log.hpp"
#include "core/py_json.hpp"
#include "core/query.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "extractors/json_body.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/fetch/guard.hpp"
#include "services/fetch/url.hpp"
#include "services/notes/note_search.hpp"
#include "services/web_capture/caches.hpp"
#include "services/request_waits.hpp"
#include "services/web_capture/web_capture_settings.hpp"
#include "state.hpp"

namespace pagelark::services::web_capture {

namespace {

using Steady = std::chrono::steady_clock;

// 256 KiB; an icon of exactly this size is still accepted.
constexpr std::size_t kMaxIconBytes = 262144;
spdlog::logger& capture_log() { return log::get("pagelark_backend::services::web_capture"); }

// A refusal is logged once a minute per caller: a flood of them is one line.
bool first_refusal_this_minute(Process& state, const std::string& key) {
    try {
        // The rate limiter serves as a once-a-minute flag: the first call under this key passes,
        // and later ones in the window throw. The key must differ from the one that counts the
        // previews themselves.
        check_rate_limit(*state.rate_limiter, key, 1, 60);
        return true;
    } catch (const AppError&) {
        return false;
    }
}

// One icon address, up to three redirects, under the guard; any failure is
// simply no icon.
Task<std::optional<std::string>> fetch_icon_bytes(fetch::FetchGuard& guard, fetch::FetchCaller caller, std::string url,
                                                  Steady::time_point deadline) {
    try {
        auto client = fetch::build_fetch_client(guard, std::move(caller), std::chrono::seconds(6));
        // The deadline belongs to the whole search, so each candidate gets only the time the
        // earlier ones left.
        client->limit_total(deadline - Steady::now());
        // Hop 1 is the address given and hops 2 to 4 are redirects; a redirect answered on hop 4
        // ends the attempt.
        for (int hop = 1; hop <= 4; ++hop) {
            // Checked again on every hop, since a redirect may lead to another host.
            co_await fetch::check_public_host(*client, url);
            // One byte beyond the limit is asked for, so that an oversized body can be told from
            // one that just fits.
            auto res = co_await fetch::fetch_url_capped(*client, url, "image/*,*/*;q=0.8", kMaxIconBytes + 1);
            if (fetch::is_redirect_status(res.status)) {
                auto location = fetch::redirect_location(res);
                if (!location || hop == 4) co_return std::nullopt;
                // Joined to the address that answered, so a relative location works too. The
                // result is validated before the next hop, and a refusal there ends in the catch
                // below as no icon.
                auto next = fetch::join_url_whatwg(res.url, *location);
                if (!next) co_return std::nullopt;
                fetch::validate_http_url(*next);
                url = std::move(*next);
                continue;
            }
            if (res.status >= 400 || res.truncated || res.body.size() > kMaxIconBytes) co_return std::nullopt;
            co_return std::move(res.body);
        }
    } catch (const AppError&) {
    }
    co_return std::nullopt;
}

std::string_view icon_content_type(std::string_view bytes) {
    auto ext = sniff_image_ext(bytes);
    if (ext == "webp") return "image/webp";
    if (ext == "jpg") return "image/jpeg";
    if (ext == "png") return "image/png";
    if (ext == "gif") return "image/gif";
    // Covers "ico" as well as bytes of no known type.
    return "image/x-icon";
}

// The candidates in order, stopping at the first image; 30 s in all.
Task<std::optional<std::string>> search_icon(Process& state, const fetch::FetchCaller& caller, const std::string& host) {
    auto deadline = Steady::now() + std::chrono::seconds(30);
    for (const char* scheme : {"https://", "http://"}) {
        auto bytes = co_await fetch_icon_bytes(*state.fetch_guard, caller, scheme + host + "/favicon.ico", deadline);
        // A server may answer this path with a page and status 200, so bytes that are no known
        // image are passed over and the search goes on.
        if (bytes && sniff_image_ext(*bytes)) co_return bytes;
    }
    std::optional<fetch::LinkPreview> page;
    try {
        // Read only when neither scheme gave an image, to find the icon the page itself names. A
        // failure here counts as a page without one.
        page = co_await fetch::fetch_html_for_preview(*state.fetch_guard, caller, "https://" + host, deadline);
    } catch (const AppError&) {
    }
    if (page && page->icon) {
        auto bytes = co_await fetch_icon_bytes(*state.fetch_guard, caller, *page->icon, deadline);
        if (bytes && sniff_image_ext(*bytes)) co_return bytes;
    }
    co_return std::nullopt;
}

}  // namespace

LinkCard link_card(const fetch::LinkPreview& card) {
    return {card.url, card.title, card.description, card.icon, card.site_name, card.image, card.domain};
}

Task<LinkCard> preview_link(AppState& state, CallerId caller, LinkPreviewIn in, const Event* gone) {
    const std::string& url = in.url;
    // The trimmed address is both the cache key and the address fetched, so surrounding blanks do
    // not make a second entry.
    std::string key(utf8::trim(url));
    fetch::validate_http_url(key);
    // Far more than anyone pastes links; a script's crowd meets its end here.
    const std::uint64_t per_minute = state.config.web_capture->link_previews_per_minute;
    try {
        // Counted before the cache is asked, so answers from the cache use up the allowance as
        // well. A malformed address has already been refused and costs nothing.
        check_rate_limit(*state.rate_limiter, "link_preview:u:" + std::to_string(caller.value), per_minute, 60);
    } catch (const AppError&) {
        if (first_refusal_this_minute(state, "link_preview_refused:u:" + std::to_string(caller.value))) {
            capture_log().warn("link preview of user {} (host {}) refused: more than {} a minute", caller.value,
                               fetch::url_hostname(key).value_or(""), per_minute);
        }
        // Rethrown whether or not a line was logged, so the caller gets the limiter's own error
        // each time.
        throw;
    }
    auto& cache = state.web_capture->previews;
    if (auto hit = cache.lookup(key)) {
        // An entry is either a card or the message of an earlier failure.
        if (auto* card = std::get_if<fetch::LinkPreview>(&*hit)) co_return link_card(*card);
        throw bad_gateway(std::get<std::string>(*hit));
    }
    std::optional<fetch::LinkPreview> card;
    try {
        card = co_await fetch::fetch_html_for_preview(*state.fetch_guard,
                                                      fetch::FetchCaller::user(caller).watching(gone), key);
    } catch (const AppError& e) {
        // A fetch cut for a client that left says nothing of the page.
        if (client_has_gone(gone)) throw client_gone_error();
        // Internal errors are thrown on but not remembered, so the next request fetches again. The
        // first failure keeps its own kind; repeats from the cache are answered as a bad gateway.
        if (e.kind() != ErrorKind::Internal) cache.store(key, app_error_to_string(e));
        throw;
    }
    cache.store(key, *card);
    co_return link_card(*card);
}

std::optional<std::string> normalize_icon_host(std::string_view domain) {
    // For example " Site.Test.. " becomes "site.test". The length is measured after the dots are
    // gone.
    std::string host = unicode_lower(utf8::trim(domain));
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || utf8::char_count(host) >= 256) return std::nullopt;
    if (host.find_first_of("/?#:@ ") != std::string::npos) return std::nullopt;
    // The parser must give back exactly the same name; text it reads as a different host, or as
    // none, is refused.
    auto parsed = fetch::url_hostname("http://" + host);
    if (!parsed || *parsed != host) return std::nullopt;
    return host;
}

std::optional<std::string_view> sniff_image_ext(std::string_view b) {
    // The length is given because the literal starts with a zero byte; without it the view would
    // be empty and never match.
    if (b.size() >= 4 && b.substr(0, 4) == std::string_view("\x00\x00\x01\x00", 4)) return "ico";
    if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "jpg";
    if (b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1A\n") return "png";
    if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return "gif";
    // Bytes 4 to 7 hold the container's size, which varies, so they are not compared.
    if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
    return std::nullopt;
}

SiteIcon site_icon(std::string bytes) {
    // Worked out before the bytes are moved away. The view points to a literal, not into the
    // bytes, so it stays valid after the move.
    std::string_view type = icon_content_type(bytes);
    return {std::move(bytes), type};
}

Task<SiteIcon> get_favicon(AppState& state, FaviconQuery query, std::string client_address, const Event* gone) {
    const std::string& domain = query.domain;
    auto host = normalize_icon_host(domain);
    if (!host) throw bad_request("域名不合法");
    auto& cache = state.web_capture->favicons;
    auto start = cache.now();
    // A cache hit is an optional inside an optional: no outer value means nothing is known, while
    // an empty inner one is a remembered miss and becomes this 404.
    auto answer = [](std::optional<std::string> bytes) {
        if (!bytes) throw not_found("无可用图标");
        return site_icon(std::move(*bytes));
    };
    if (auto hit = cache.lookup(*host, start)) co_return answer(std::move(*hit));
    // A public route: a queue too long or too slow is a miss, not cached.
    auto slot = co_await state.web_capture->favicon_slots.acquire(state.runtime, client_address, gone);
    // Tested before the lease, so that a client that left while waiting is not logged or answered
    // as turned away.
    if (client_has_gone(gone)) throw client_gone_error();
    if (!slot.lease) {
        // The admit call decides only whether a line is logged; the 404 follows either way.
        if (state.web_capture->icon_refusal_lines.admit("site icon turned away", address_share_key(client_address)))
            capture_log().warn("site icon of {} for address {} turned away: {}", *host, client_address, slot.refusal);
        throw not_found("无可用图标");
    }
    // Another request may have finished the search for this host while this one waited for its
    // slot.
    if (auto hit = cache.lookup(*host, start)) co_return answer(std::move(*hit));
    // The slot stays in scope until the answer, so the lease is held for the whole search. The
    // address is moved here, after its last use in the log line.
    auto bytes =
        co_await search_icon(state, fetch::FetchCaller::anonymous(std::move(client_address)).watching(gone), *host);
    if (client_has_gone(gone)) throw client_gone_error();
    // Stored before the bytes are moved into the answer. An empty result is stored too, which
    // remembers the miss.
    cache.store(*host, bytes, start);
    co_return answer(std::move(bytes));
}

}  // namespace pagelark::services::web_capture
