#pragma once
// The desktop installers of BuildExe/dist and the Android package of the
// front end's build output: which is newest, and their downloads. All
// functions here block (folder walks, hashing): call them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/record_fields.hpp"
#include "core/time.hpp"

namespace pagelark::services::plugins {

class PluginCaches;

struct InstallerName {
    std::string version_name;
    bool is_beta = false;
    std::uint32_t beta_number = 0;
};
// "Pagelark_Setup_v1.2.3[_beta4]..." (two to four numbers, any decimal digits).
std::optional<InstallerName> parse_installer_name(std::string_view name);

struct InstallerBuild {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
    std::uint64_t size = 0;
    bool is_beta = false;
};
// Newest installer directly in the dist folder ("beta" takes either kind).
std::optional<InstallerBuild> find_latest_installer(const std::filesystem::path& repo_root, std::string_view channel);
// The version answer of a channel (to_json); none when there is no installer.
struct InstallerVersion {
    std::string channel;
    std::uint64_t file_size = 0;
    std::string filename;
    bool is_beta = false;
    std::optional<WallTime> published_at;
    std::optional<std::string> sha256;
    std::string version_name;
};
PAGELARK_RECORD(InstallerVersion, channel, file_size, filename, is_beta, published_at, sha256, version_name)
std::optional<InstallerVersion> installer_version(PluginCaches& caches, const std::filesystem::path& repo_root,
                                                  std::string_view channel);
// "/api/exe/download/" + the name with every byte but letters and digits
// percent-encoded.
std::string installer_download_location(std::string_view file_name);
// The file a download name names, or none (400 for an unsafe name is the
// caller's: see installer_name_is_safe).
bool installer_name_is_safe(std::string_view name);
std::optional<std::filesystem::path> installer_file(const std::filesystem::path& repo_root, std::string_view name);

struct FrontendVersion {
    std::string version_name = "1.0.0";
    std::int64_t version_code = 1'000'000;
};
FrontendVersion read_frontend_version(const std::filesystem::path& repo_root);
std::int64_t version_code_of(std::string_view version_name);
std::optional<std::filesystem::path> locate_apk_file(const std::filesystem::path& repo_root, std::uint64_t* size = nullptr);
// The Android package's version answer (to_json); no size without a package.
struct ApkVersion {
    std::optional<std::uint64_t> file_size;
    std::string filename;
    std::int64_t version_code = 0;
    std::string version_name;
};
PAGELARK_RECORD(ApkVersion, file_size, filename, version_code, version_name)
ApkVersion apk_version(const std::filesystem::path& repo_root);
std::string apk_download_name(const FrontendVersion& v);

struct ChannelQuery {
    std::optional<std::string> channel;
};
PAGELARK_RECORD(ChannelQuery, channel)

}  // namespace pagelark::services::plugins
