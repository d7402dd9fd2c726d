/*
 * Follows a site page request through to its answer and then hands one visit row to the detached
 * work. The request's details are copied before the rest of the chain runs, and only a 200 with a
 * known address leads to a row. Requests for other paths go straight on.
 */
#include "middleware/client_address.hpp"

#include <array>

#include "core/detached_work.hpp"
#include "core/utf8.hpp"
#include "services/health/site_events.hpp"
#include "state.hpp"

namespace pagelark::middleware {

namespace {

constexpr std::array<std::string_view, 18> kAssetSuffixes = {
    ".css", ".js",  ".mjs", ".json", ".map",  ".png",   ".jpg", ".jpeg", ".gif",
    ".svg", ".ico", ".webp", ".woff", ".woff2", ".ttf", ".txt", ".xml",  ".webmanifest",
};

// A header value usable as text: present and visible ASCII.
std::string_view header_text(const http::Request& req, std::string_view name) {
    auto v = req.header(name);
    // A value with other bytes counts as absent, so visitor_address moves on to its next source
    // and a user agent or referer is recorded as empty.
    if (!v || !utf8::is_visible_ascii(*v)) return {};
    return *v;
}

std::string cut_chars(std::string_view s, std::size_t n) { return std::string(utf8::take_lead_chars(s, n)); }

}  // namespace

bool is_site_page_path(std::string_view path) {
    if (!path.starts_with("/home")) return false;
    std::string_view rest = path.substr(5);
    if (rest.empty() || rest == "/") return true;
    // Lower-casing first makes "/home/Logo.PNG" an asset as well; "/home/guide" matches no suffix
    // and counts as a page.
    std::string lower = utf8::to_lower_ascii(rest);
    for (std::string_view suffix : kAssetSuffixes) {
        if (std::string_view(lower).ends_with(suffix)) return false;
    }
    return true;
}

std::string visitor_address(const http::Request& req) {
    std::string_view forwarded = header_text(req, "x-forwarded-for");
    // Without a comma, find gives npos and substr takes the whole value. "a, b" gives "a", while
    // ", b" gives an empty entry and falls through to x-real-ip, not to "b".
    std::string_view first = utf8::trim_ascii(forwarded.substr(0, forwarded.find(',')));
    if (!first.empty()) return std::string(first);
    std::string_view real_ip = utf8::trim_ascii(header_text(req, "x-real-ip"));
    if (!real_ip.empty()) return std::string(real_ip);
    if (req.peer) return req.peer->ip;
    return {};
}

http::Middleware client_address_middleware(std::shared_ptr<AppState> state) {
    return [state](http::Request& req, http::Next next) -> Task<http::Response> {
        std::string path = req.path.empty() ? std::string("/") : req.path;
        if (!is_site_page_path(path)) co_return co_await next(req);

        // Owned strings, since header_text only returns views into the request, which the later
        // handlers receive by reference and the insert may outlive.
        std::string ip = cut_chars(visitor_address(req), 64);
        std::string user_agent = cut_chars(header_text(req, "user-agent"), 255);
        std::string referer = cut_chars(header_text(req, "referer"), 255);

        http::Response res = co_await next(req);
        if (res.status == 200 && !ip.empty()) {
            // Bounded with all work nobody awaits: a flood of pages drops visits, never holds them.
            co_await state->detached_work.start(
                SharedBound{"site visit inserts"},
                services::record_website_visit(state->pool, std::move(ip), std::move(user_agent), cut_chars(path, 255),
                                               std::move(referer)));
        }
        co_return res;
    };
}

}  // namespace pagelark::middleware
