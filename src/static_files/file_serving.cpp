/*
 * Turns untrusted request text into files, content types, byte ranges and bodies for the routes
 * that send files. A request path goes through canonical_relative_path first, which works on text
 * alone, and its result then goes to lookup_below_root, which asks the file system and checks
 * where links lead. The path and size found there feed the body builders, and the size also bounds
 * parse_byte_range. The functions share no mutable state, and failures come back as empty
 * optionals or as result kinds.
 */
#include "static_files/file_serving.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/decimal.hpp"
#include "core/query.hpp"
#include "core/utf8.hpp"

namespace pagelark::static_files {

namespace fs = std::filesystem;

namespace {


// Keys are lower-case with their dot and are compared exactly. The array size must equal the
// number of rows: a size too large leaves empty pairs at the end, and an empty extension would
// then match one and get an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kMimeTable{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".webmanifest", "application/manifest+json"},
    {".wasm", "application/wasm"},
    {".xml", "application/xml; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".csv", "text/plain; charset=utf-8"},
    {".md", "text/plain; charset=utf-8"},
    {".obj", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".avif", "image/avif"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".webm", "audio/webm"},
    {".mp4", "video/mp4"},
    {".m4v", "video/mp4"},
    {".mov", "video/quicktime"},
    {".glb", "model/gltf-binary"},
    {".gltf", "model/gltf+json"},
    {".stl", "model/stl"},
    {".pdf", "application/pdf"},
    {".epub", "application/epub+zip"},
    {".zip", "application/zip"},
    {".apk", "application/vnd.android.package-archive"},
}};

// Kept apart from kMimeTable, so a change to one does not reach the other: ".fbx" is listed here
// but gets "application/octet-stream" there, while ".mov" has a type there and is not listed here.
constexpr std::array<std::string_view, 13> kInlineMedia{".mp3", ".wav", ".ogg", ".m4a", ".aac", ".mp4", ".webm",
                                                        ".avif", ".glb", ".gltf", ".obj", ".stl", ".fbx"};

// Whether `inner` is `root` or lies below it (both absolute and resolved).
bool within(const fs::path& root, const fs::path& inner) {
    // Compares whole path components, not characters: with root "/srv/up", "/srv/up/a" is within,
    // but "/srv/upload/a" is not, as "up" and "upload" differ.
    auto [r, i] = std::mismatch(root.begin(), root.end(), inner.begin(), inner.end());
    return r == root.end();
}

}  // namespace

std::optional<std::string> query_param(std::optional<std::string_view> query, std::string_view name) {
    if (!query) return std::nullopt;
    std::string_view rest = *query;
    for (;;) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        // The name is compared as sent, without decoding. A pair with no "=" or an empty value is
        // passed over, so "a=&a=x" gives "x" for "a".
        if (eq != std::string_view::npos && pair.substr(0, eq) == name && eq + 1 < pair.size()) {
            return utf8::lossy(percent_decode(pair.substr(eq + 1)));
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> dotted_lower_extension(std::string_view path) {
    auto slash = path.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Without this test the last dot of ".." would count as the start of an empty extension, and
    // the result would be ".".
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string_view ext = name.substr(dot + 1);
    if (!utf8::is_valid(ext)) return std::nullopt;
    std::string out(1, '.');
    out += utf8::to_lower_ascii(ext);
    return out;
}

// Expects the form dotted_lower_extension returns; "PNG" or ".PNG" would fall through to the
// default.
std::string_view mime_for_extension(std::string_view dotted_ext) noexcept {
    for (const auto& [ext, type] : kMimeTable) {
        if (ext == dotted_ext) return type;
    }
    return "application/octet-stream";
}

// Narrower than mime_for_extension on purpose of its callers' choice: ".svg" and ".avif" give none
// here.
std::optional<std::string_view> image_mime_for_extension(std::string_view dotted_ext) noexcept {
    if (dotted_ext == ".jpg" || dotted_ext == ".jpeg") return "image/jpeg";
    if (dotted_ext == ".png") return "image/png";
    if (dotted_ext == ".gif") return "image/gif";
    if (dotted_ext == ".webp") return "image/webp";
    return std::nullopt;
}

bool is_inline_media_extension(std::string_view dotted_ext) noexcept {
    for (auto e : kInlineMedia) {
        if (e == dotted_ext) return true;
    }
    return false;
}

std::optional<std::string> canonical_relative_path(std::string_view rel) {
    std::string norm(rel);
    for (char& c : norm) {
        // Done before splitting, so that "a\..\b" falls into segments and its ".." is seen below.
        if (c == '\\') c = '/';
    }
    if (norm.find('\0') != std::string::npos) return std::nullopt;
    std::string_view rest = norm;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    std::string out;
    bool first = true;
    while (!rest.empty()) {
        std::string_view seg = utf8::cut_piece(rest, '/');
        if (seg.empty()) continue;
        if (first) {
            // Only the first segment is tested: "C:/x" and "c:x" are refused, "a/C:/x" is kept.
            if (seg.size() >= 2 && seg[1] == ':' &&
                ((seg[0] >= 'a' && seg[0] <= 'z') || (seg[0] >= 'A' && seg[0] <= 'Z'))) {
                return std::nullopt;
            }
            if (seg == ".") return std::nullopt;
        }
        first = false;
        // Must come before the hidden-name test, which would refuse a "." segment too. So
        // "/a/./b//c.txt" becomes "a/b/c.txt".
        if (seg == ".") continue;
        // ".." and every hidden name (".env", ".git", ...).
        if (seg.front() == '.') return std::nullopt;
        if (!out.empty()) out += '/';
        out += seg;
    }
    return out;
}

// Starts as Missing and returns that on each failure, with the unresolved path for reference. Once
// a directory or file is found, `path` is the resolved one, so later opens do not go through the
// links again.
FileLookup lookup_below_root(const fs::path& root, std::string_view rel, bool no_links, bool check_readable) {
    FileLookup result;
    std::error_code ec;
    // The root is resolved as well, so a root that is itself a link still compares equal to the
    // resolved candidate's beginning.
    fs::path real_root = fs::canonical(root, ec);
    if (ec) return result;
    fs::path candidate = rel.empty() ? root : root / fs::path(std::string(rel));
    result.path = candidate;
    fs::path real = fs::canonical(candidate, ec);
    if (ec) return result;
    if (no_links) {
        fs::path expected = rel.empty() ? real_root : real_root / fs::path(std::string(rel));
        // With no link on the way, the resolved path equals the resolved root plus rel; a
        // difference means that a link was followed.
        if (real != expected.lexically_normal()) return result;
    } else {
        if (!within(real_root, real)) return result;
        // A link may not lead to a hidden name inside the root either.
        for (const auto& part : real.lexically_relative(real_root)) {
            // The relative path of the root itself is ".", which must not count as a hidden name.
            auto s = part.native();
            if (!s.empty() && s.front() == '.' && s != ".") return result;
        }
    }
    auto st = fs::status(real, ec);
    if (ec) return result;
    if (fs::is_directory(st)) {
        result.kind = FileLookup::Kind::Directory;
        result.path = real;
        return result;
    }
    // Sockets, pipes and devices stay Missing; opening a pipe for reading could block.
    if (!fs::is_regular_file(st)) return result;
    auto size = fs::file_size(real, ec);
    if (ec) return result;
    if (check_readable) {
        // Only tests that the file opens now; the descriptor is not kept, and the body carries
        // just the path.
        int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return result;
        ::close(fd);
    }
    result.kind = FileLookup::Kind::File;
    result.path = real;
    result.size = size;
    return result;
}

// For a size of 1000, "bytes=0-499" gives 0 to 499, "bytes=900-2000" gives 900 to 999 and
// "bytes=-200" gives 800 to 999.
ByteRange parse_byte_range(std::optional<std::string_view> value, std::uint64_t size) {
    ByteRange r;
    if (!value) return r;
    std::string_view v = utf8::trim_ascii(*value);
    constexpr std::string_view prefix = "bytes=";
    if (v.substr(0, prefix.size()) != prefix) return r;
    std::string_view set = v.substr(prefix.size());
    if (set.find(',') != std::string_view::npos) return r;
    // Set ahead of the parsing, so each early return below means Unsatisfiable, while the returns
    // above leave None.
    r.kind = ByteRange::Kind::Unsatisfiable;
    // Must precede the `size - 1` below, which would wrap around for an empty file.
    if (size == 0) return r;
    auto dash = set.find('-');
    if (dash == std::string_view::npos) return r;
    std::string_view first_text = utf8::trim_ascii(set.substr(0, dash));
    std::string_view last_text = utf8::trim_ascii(set.substr(dash + 1));
    if (!first_text.empty()) {
        auto first = parse_decimal_u64(first_text);
        if (!first || *first >= size) return r;
        std::uint64_t last = size - 1;
        if (!last_text.empty()) {
            auto l = parse_decimal_u64(last_text);
            if (!l || *l < *first) return r;
            last = std::min(*l, size - 1);
        }
        r = {ByteRange::Kind::Range, *first, last};
        return r;
    }
    if (last_text.empty()) return r;
    auto n = parse_decimal_u64(last_text);
    if (!n || *n == 0) return r;
    // A suffix longer than the file means all of it; the comparison also keeps the unsigned
    // subtraction from wrapping.
    r = {ByteRange::Kind::Range, *n >= size ? 0 : size - *n, size - 1};
    return r;
}

http::FileBody file_body_stream(const fs::path& path, std::uint64_t size) {
    return http::FileBody{path.string(), 0, size};
}

// Neither body builder checks the bounds. For a parsed range the count is last - first + 1, as
// both ends are inclusive.
http::FileBody limited_file_body_stream(const fs::path& path, std::uint64_t offset, std::uint64_t count) {
    return http::FileBody{path.string(), offset, count};
}

http::Response not_found_response() { return http::Response::json(R"({"detail":"Not Found"})", 404); }

}  // namespace pagelark::static_files
