#pragma once
// File-serving pieces shared by the static front ends, the upload route and
// the download routes: request paths to files, content types, byte ranges
// and file bodies.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.hpp"

namespace pagelark::static_files {

// The value of the first `name` pair of a raw query whose value is not
// empty, percent-decoded ("+" stays "+"; invalid UTF-8 becomes U+FFFD).
std::optional<std::string> query_param(std::optional<std::string_view> query, std::string_view name);

// ".png" for "a/B.PNG"; none without an extension, for dot-files such as
// ".env", and for extensions that are not UTF-8.
std::optional<std::string> dotted_lower_extension(std::string_view path);
// Content type of a dotted lower-case extension; "application/octet-stream"
// for anything unknown (the empty text included).
std::string_view mime_for_extension(std::string_view dotted_ext) noexcept;
// The type of the image extensions the uploads store (jpg, jpeg, png, gif, webp).
std::optional<std::string_view> image_mime_for_extension(std::string_view dotted_ext) noexcept;
// Media a browser shows in place (audio, video, 3D models).
bool is_inline_media_extension(std::string_view dotted_ext) noexcept;

// The components of a request path below a served root, joined with "/":
// leading "/" removed, "\" read as "/", empty and "." segments skipped. None
// for a path that could leave the root or reach a hidden file: a ".." or any
// other segment starting with "." (a first segment "." as well), a drive
// designator ("C:") first, or a NUL byte. The result may be empty.
std::optional<std::string> canonical_relative_path(std::string_view rel);

// What a blocking look-up found for root/rel.
struct FileLookup {
    enum class Kind { Missing, Directory, File } kind = Kind::Missing;
    std::filesystem::path path;  // the looked-up path (not resolved)
    std::uint64_t size = 0;
};
// Looks up root/rel (rel canonical). Symbolic links may only point to
// places inside the root; with `no_links` no link at all is followed below
// the root. With `check_readable` a file must also open for reading. Blocks:
// call it on the blocking pool.
FileLookup lookup_below_root(const std::filesystem::path& root, std::string_view rel, bool no_links,
                             bool check_readable);

// A single byte range as a Range header asks for it.
struct ByteRange {
    enum class Kind { None, Range, Unsatisfiable } kind = Kind::None;
    std::uint64_t first = 0;  // inclusive
    std::uint64_t last = 0;   // inclusive, below the size
};
// "bytes=a-b", "bytes=a-", "bytes=-n"; several ranges or another unit give
// None (the whole file is sent).
ByteRange parse_byte_range(std::optional<std::string_view> value, std::uint64_t size);

// The whole file as a response body (streamed in 64 KiB reads).
http::FileBody file_body_stream(const std::filesystem::path& path, std::uint64_t size);
// `count` bytes from `offset`.
http::FileBody limited_file_body_stream(const std::filesystem::path& path, std::uint64_t offset,
                                        std::uint64_t count);

// 404 {"detail":"Not Found"}.
http::Response not_found_response();

}  // namespace pagelark::static_files
