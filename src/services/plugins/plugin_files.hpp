#pragma once
// Plug-in files on disk: archives of download plug-ins, the signed 24-hour
// download token, the unpacked copy's manifest, and the safe lookup of one
// file inside it. Everything here is blocking unless it returns a Task.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/time.hpp"

namespace pagelark::services::plugins {

struct PluginArtifact {
    std::filesystem::path path;
    std::string content_type;
};
// The byte-wise smallest zip/rar/7z regular file directly in the plug-in's
// folder. The id must already be a valid plug-in id.
std::optional<PluginArtifact> find_plugin_artifact(const std::filesystem::path& root, std::string_view plugin_id);

inline constexpr std::int64_t kDownloadTokenMinutes = 1440;
std::string issue_plugin_download_token(std::string_view secret, CallerId caller, std::string_view plugin_id,
                                        std::int64_t lifetime_minutes, std::int64_t now_unix);
std::optional<std::int64_t> verify_plugin_download_token(std::string_view secret, std::optional<std::string_view> token,
                                                         std::string_view plugin_id, std::int64_t now_unix);

struct ManifestFile {
    std::string path;  // "/"-joined, relative to the unpacked folder
    std::string sha256;
    std::uint64_t size = 0;
};
PAGELARK_RECORD(ManifestFile, path, sha256, size)
// Every regular file under the folder (links skipped), sorted by path and
// hashed in 1 MiB blocks; none when anything cannot be read.
std::optional<std::vector<ManifestFile>> hash_plugin_files(const std::filesystem::path& unpacked);

// The file a client asks for, when `path` is a plain relative path that
// resolves to a regular file inside the folder.
std::optional<std::filesystem::path> resolve_update_file(const std::filesystem::path& unpacked, std::string_view path);

// SHA-256 (lower-case hex) of a file read in 1 MiB blocks, and its length.
std::optional<std::string> sha256_file(const std::filesystem::path& path, std::uint64_t& size);

// Whole file as text when it is valid UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

struct UpdateFileQuery {
    std::string path;
};
PAGELARK_RECORD(UpdateFileQuery, path)

struct DownloadLinkOut {
    std::int64_t expires_minutes = 0;
    std::string url;
};
PAGELARK_RECORD(DownloadLinkOut, expires_minutes, url)

// The files of an unpacked download, for clients that update in place.
struct UpdateManifestOut {
    std::vector<ManifestFile> files;
    WallTime generated_at;
    std::string plugin_id;
    std::string version;
};
PAGELARK_RECORD(UpdateManifestOut, files, generated_at, plugin_id, version)

}  // namespace pagelark::services::plugins
