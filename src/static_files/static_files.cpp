/*
 * Registers the public routes for the web site, the front end and the sibling tool's pages, and
 * answers them from directories named in the configuration. A handler passes its root and the
 * request's path to a shared lookup, which makes the path canonical, does the disk work on the
 * blocking pool and returns a StaticPick. send_pick then turns that into a file answer, a 404 or a
 * 405. Front-end assets take a stricter way with no fallback page, and spa_fallback_handler gives
 * remaining paths the front end's index page, except those in the reserved areas.
 */
#include "static_files/static_files.hpp"

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "proxy/brindle_settings.hpp"
#include "state.hpp"
#include "static_files/site_settings.hpp"

namespace pagelark::static_files {

namespace fs = std::filesystem;

namespace {

// Tells this server's status apart from the Python back end's.
constexpr std::string_view kServiceName = "pagelark-native";

// Carries the result from the blocking job back to the coroutine. `long_lived` selects the cache
// headers; `open_failed` is only ever set for GET, as other methods do not try to open the file.
struct StaticPick {
    FileLookup file;  // Kind::File when something is to be sent
    bool long_lived = false;
    bool open_failed = false;
};

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The closing slash is part of the match: "api/x" is reserved, while "apiary" and a bare "api" are
// not.
bool reserved_prefix(std::string_view rel) {
    return starts_with(rel, "api/") || starts_with(rel, "uploads/") || starts_with(rel, "brindle/");
}

bool can_open(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The file answer: the same headers for GET and HEAD (the router drops the
// body of HEAD, so the file is never opened for it).
http::Response static_file_response(const FileLookup& file, bool long_lived) {
    http::Response res;
    res.status = 200;
    // The type follows the resolved name: a link "a.txt" that leads to "b.png" is sent as
    // image/png.
    auto ext = dotted_lower_extension(file.path.filename().string());
    res.headers.add("content-type", std::string(mime_for_extension(ext ? *ext : std::string())));
    res.headers.add("content-length", std::to_string(file.size));
    res.headers.add("accept-ranges", "bytes");
    if (long_lived) {
        // 31536000 seconds are 365 days. A browser will not ask again in that time, so changed
        // content needs a new file name.
        res.headers.add("cache-control", "public, max-age=31536000, immutable");
    } else {
        res.headers.add("cache-control", "no-cache, no-store, must-revalidate");
        res.headers.add("pragma", "no-cache");
        res.headers.add("expires", "0");
    }
    res.body = file_body_stream(file.path, file.size);
    return res;
}

bool get_or_head(std::string_view method) { return method == "GET" || method == "HEAD"; }

// The order decides the status: POST to a missing file gets 404, POST to an existing one 405.
// `method` is only a view, so the caller's string must live until this task ends; both callers
// await it at once.
Task<http::Response> send_pick(StaticPick pick, std::string_view method) {
    if (pick.file.kind != FileLookup::Kind::File) co_return not_found_response();
    if (!get_or_head(method)) co_return http::Response::empty(405);
    if (pick.open_failed) co_return not_found_response();
    co_return static_file_response(pick.file, pick.long_lived);
}

// The shared lookup of the front end, the web site and the sibling tool's pages.
Task<http::Response> serve_static_file(Process& state, fs::path root, std::string rel, std::string method,
                                       bool fallback) {
    auto canon = canonical_relative_path(rel);
    if (!canon) co_return not_found_response();
    const bool want_open = method == "GET";
    // The job owns its root and path, as it runs on another thread; it only reads the disk and
    // returns its findings by value.
    auto job = [root = std::move(root), rel = std::move(*canon), fallback, want_open] {
        StaticPick pick;
        std::error_code ec;
        // A root that is not there ends as 404, even with `fallback`.
        if (!fs::is_directory(root, ec)) return pick;
        if (rel.empty()) {
            pick.file = lookup_below_root(root, "index.html", false, false);
        } else {
            pick.long_lived = starts_with(rel, "assets/") || rel.find("/assets/") != std::string::npos;
            pick.file = lookup_below_root(root, rel, false, false);
            if (pick.file.kind == FileLookup::Kind::Directory) {
                // A directory is answered with its own index page, so "docs" gives
                // "docs/index.html".
                pick.file = lookup_below_root(root, rel + "/index.html", false, false);
            }
        }
        // Lets client-side routes load the front page: an unknown "notes/5" gets index.html, but
        // "api/x" stays a 404.
        if (pick.file.kind != FileLookup::Kind::File && fallback && !reserved_prefix(rel)) {
            // Without this reset, a missing "assets/old.js" would be answered with index.html
            // under a one-year immutable cache entry.
            pick.long_lived = false;
            pick.file = lookup_below_root(root, "index.html", false, false);
        }
        if (pick.file.kind == FileLookup::Kind::File && want_open) pick.open_failed = !can_open(pick.file.path);
        return pick;
    };
    StaticPick pick = co_await state.runtime.blocking(std::move(job));
    co_return co_await send_pick(std::move(pick), method);
}

// A missing asset stays a 404 rather than becoming an HTML page, and a directory is not searched
// for an index. Everything found is long-lived, as the root is the assets directory itself.
Task<http::Response> serve_frontend_asset(Process& state, std::string rel, std::string method) {
    auto canon = canonical_relative_path(rel);
    if (!canon || canon->empty()) co_return not_found_response();
    const bool want_open = method == "GET";
    auto job = [root = state.config.site->frontend_dist_dir / "assets", rel = std::move(*canon), want_open] {
        StaticPick pick;
        pick.long_lived = true;
        pick.file = lookup_below_root(root, rel, false, false);
        if (pick.file.kind == FileLookup::Kind::File && want_open) pick.open_failed = !can_open(pick.file.path);
        return pick;
    };
    StaticPick pick = co_await state.runtime.blocking(std::move(job));
    co_return co_await send_pick(std::move(pick), method);
}

// 307 is temporary and keeps the request's method. The trailing slash in the targets matters for
// relative links: "a.css" on "/home" resolves to "/a.css", on "/home/" to "/home/a.css".
http::Response redirect_to(std::string location) {
    http::Response res = http::Response::empty(307);
    res.headers.set("location", std::move(location));
    return res;
}

// A missing parameter reads as empty text, which serve_static_file takes as the index page and
// serve_frontend_asset as a 404.
std::string path_param(const http::Request& req) {
    auto p = req.param("path");
    return p ? std::string(*p) : std::string();
}

}  // namespace

// Open: public pages and files.
void add_static_routes(http::Router& router, std::shared_ptr<AppState> state) {
    router.get("/brindle", http::open_handler([](http::Request&) -> Task<http::Response> {
        co_return redirect_to("/brindle/");
    }));
    router.get("/brindle/", http::open_handler([state](http::Request& req) -> Task<http::Response> {
        // No fallback here: an unknown page of this tool is a 404, unlike under "/home/" and
        // "/RidiZizo/".
        co_return co_await serve_static_file(*state, state->config.brindle->brindle_static_dir, "", req.method, false);
    }));
    router.get("/brindle/{*path}", http::open_handler([state](http::Request& req) -> Task<http::Response> {
        co_return co_await serve_static_file(*state, state->config.brindle->brindle_static_dir, path_param(req), req.method,
                                             false);
    }));
    router.get("/home", http::open_handler([](http::Request&) -> Task<http::Response> {
        co_return redirect_to("/home/");
    }));
    router.get("/home/", http::open_handler([state](http::Request& req) -> Task<http::Response> {
        co_return co_await serve_static_file(*state, state->config.site->website_dir, "", req.method, true);
    }));
    router.get("/home/{*path}", http::open_handler([state](http::Request& req) -> Task<http::Response> {
        co_return co_await serve_static_file(*state, state->config.site->website_dir, path_param(req), req.method,
                                             true);
    }));
    router.get("/", http::open_handler([state](http::Request&) -> Task<http::Response> {
        // One metadata read: cheap enough on the request's thread.
        std::error_code ec;
        // Without a built front end, "/" answers with a small JSON status instead of redirecting
        // to a page that does not exist.
        if (fs::is_regular_file(state->config.site->frontend_dist_dir / "index.html", ec)) {
            co_return redirect_to("/RidiZizo/");
        }
        co_return http::Response::json("{\"service\":\"" + std::string(kServiceName) + "\",\"status\":\"ok\"}");
    }));
    auto frontend_index = [state](http::Request& req) -> Task<http::Response> {
        co_return co_await serve_static_file(*state, state->config.site->frontend_dist_dir, "", req.method, true);
    };
    router.get("/RidiZizo", http::open_handler(frontend_index));
    router.get("/RidiZizo/", http::open_handler(frontend_index));
    router.get("/RidiZizo/{*path}", http::open_handler([state](http::Request& req) -> Task<http::Response> {
        co_return co_await serve_static_file(*state, state->config.site->frontend_dist_dir, path_param(req), req.method,
                                             true);
    }));
    router.get("/assets/{*path}", http::open_handler([state](http::Request& req) -> Task<http::Response> {
        co_return co_await serve_frontend_asset(*state, path_param(req), req.method);
    }));
}

// Unknown paths get the front page for GET and HEAD; another method gets 405 when that page
// exists.
http::RouteHandler spa_fallback_handler(std::shared_ptr<AppState> state) {
    return http::open_handler([state](http::Request& req) -> Task<http::Response> {
        std::string_view rest = req.path;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        for (std::string_view area : {"api", "uploads", "brindle"}) {
            // Matches whole segments, so "api" and "api/x" are refused but "apiary" is not. The
            // size test guards the index, and the bare name is covered here because
            // reserved_prefix lets it through.
            if (rest == area || (starts_with(rest, area) && rest.size() > area.size() && rest[area.size()] == '/')) {
                co_return not_found_response();
            }
        }
        co_return co_await serve_static_file(*state, state->config.site->frontend_dist_dir, std::string(rest),
                                             req.method, true);
    });
}

}  // namespace pagelark::static_files
