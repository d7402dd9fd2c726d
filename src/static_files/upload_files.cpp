// GET and HEAD "/uploads/{*path}": the download guard, then the file with
// hardened headers, a single byte range and a download name.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/uploads/download_guard.hpp"
#include "state.hpp"
#include "static_files/static_files.hpp"

namespace pagelark::static_files {

namespace fs = std::filesystem;

namespace {

bool name_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "attachment; filename="<ascii stand-in>"; filename*=UTF-8''<percent-encoded>".
std::string attachment_disposition(std::string_view name) {
    std::string fallback;
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (name_char(c) || c == '-' || c == '.' || c == '_') {
            fallback += static_cast<char>(c);
            continue;
        }
        fallback += '_';
        // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
        while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : name) {
        if (name_char(c)) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        }
    }
    return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

Task<std::optional<std::string>> content_disposition(Process& state, const std::string& rel,
                                                     const std::optional<std::string>& ext) {
    if (services::is_attachment_path(rel)) {
        try {
            auto name = co_await state.pool.fetch_optional<std::optional<std::string>>(
                "SELECT original_name FROM note_attachments WHERE rel_path = ? LIMIT 1", rel);
            if (name && *name && !(*name)->empty()) co_return attachment_disposition(**name);
        } catch (const std::exception& e) {
            // Without the recorded name the bare disposition below still applies.
            log::get("pagelark_backend::static_files").warn("attachment name look-up failed: {}", e.what());
        }
    }
    if (!ext || image_mime_for_extension(*ext) || is_inline_media_extension(*ext)) co_return std::nullopt;
    co_return std::string("attachment");
}

http::Response refusal(const services::UploadAccess& access) {
    if (access.status == 404) return not_found_response();
    std::string body = "{\"detail\":\"" + access.message + "\"}";
    http::Response res = http::Response::json(std::move(body), access.status);
    res.headers.add("cache-control", "no-store");
    res.headers.add("x-content-type-options", "nosniff");
    return res;
}

Task<http::Response> serve_upload_file(Process& state, http::Request& req) {
    auto p = req.param("path");
    // Hidden names are refused too: writers never create them, and a data
    // folder such as ".upload_sessions" must not become reachable.
    auto canon = canonical_relative_path(p ? *p : std::string_view());
    if (!canon || canon->empty()) co_return not_found_response();
    std::string rel = std::move(*canon);
    if (req.method != "GET" && req.method != "HEAD") co_return http::Response::empty(405);

    auto via = query_param(std::string_view(req.query), "via");
    auto access = co_await services::authorize_upload_access(
        state, rel, services::DownloadCredentials::from_headers(req.headers), std::move(via));
    if (!access.allowed) co_return refusal(access);

    const bool want_open = req.method == "GET";
    // Below the upload root no link is followed: the decision above was
    // made on the path, so the path must be the file.
    auto job = [root = state.config.paths->upload_dir, rel, want_open] {
        return lookup_below_root(root, rel, true, want_open);
    };
    FileLookup file = co_await state.runtime.blocking(std::move(job));
    if (file.kind != FileLookup::Kind::File) co_return not_found_response();

    std::optional<std::string_view> range_header = req.header("range");
    if (range_header && !utf8::is_visible_ascii(*range_header)) range_header.reset();
    ByteRange range = parse_byte_range(range_header, file.size);
    if (range.kind == ByteRange::Kind::Unsatisfiable) {
        http::Response res = http::Response::empty(416);
        res.headers.add("content-range", "bytes */" + std::to_string(file.size));
        co_return res;
    }

    auto ext = dotted_lower_extension(rel);
    auto disposition = co_await content_disposition(state, rel, ext);

    http::Response res;
    const bool ranged = range.kind == ByteRange::Kind::Range;
    const std::uint64_t length = ranged ? range.last - range.first + 1 : file.size;
    res.status = ranged ? 206 : 200;
    res.headers.add("content-type", std::string(mime_for_extension(ext ? *ext : std::string())));
    res.headers.add("content-length", std::to_string(length));
    res.headers.add("accept-ranges", "bytes");
    res.headers.add("x-content-type-options", "nosniff");
    res.headers.add("content-security-policy", "default-src 'none'; sandbox");
    // A guarded file was opened by somebody's right: no shared cache may keep it.
    res.headers.add("cache-control", access.guarded ? "private" : "public, max-age=31536000, immutable");
    if (ranged) {
        res.headers.add("content-range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                             "/" + std::to_string(file.size));
    }
    if (disposition) res.headers.add("content-disposition", std::move(*disposition));
    res.body = ranged ? limited_file_body_stream(file.path, range.first, length)
                      : file_body_stream(file.path, file.size);
    co_return res;
}

}  // namespace

void add_upload_route(http::Router& router, std::shared_ptr<AppState> state) {
    auto handler = [state](http::Request& req) -> Task<http::Response> {
        co_return co_await serve_upload_file(*state, req);
    };
    // Open: the download guard decides who gets a guarded file. A pass
    // names its user from the first read, as a bearer header does.
    http::RouteOptions by_pass;
    by_pass.token_user = [state](const http::Request& req) -> std::optional<std::int64_t> {
        auto pass = services::DownloadCredentials::from_headers(req.headers).pass;
        if (!pass) return std::nullopt;
        return services::verify_download_pass(state->config.secret->secret_key, *pass, state->clock);
    };
    router.get("/uploads/{*path}", http::open_handler(handler), by_pass);
    router.route("HEAD", "/uploads/{*path}", http::open_handler(handler), by_pass);
}

}  // namespace pagelark::static_files
