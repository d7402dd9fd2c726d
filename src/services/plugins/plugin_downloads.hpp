#pragma once
// What the plug-in and client-download routes answer from files: a
// plug-in's script and style sheet, its archive and its download link, the
// files of its unpacked copy, and the desktop installers and the Android
// package. The walks and reads run on the blocking pool; files are
// answered as they are read, with their own headers.
#include <optional>
#include <string>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "http/response.hpp"
#include "services/plugins/client_downloads.hpp"
#include "services/plugins/plugin_files.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::plugins {

// A plug-in's front-end files, for a caller it is entitled to (404
// "插件资源不存在" for a download plug-in).
Task<http::Response> plugin_bundle(AppState& state, CallerId caller, std::string plugin_id);
Task<http::Response> plugin_style(AppState& state, CallerId caller, std::string plugin_id);

// A link that downloads the archive without a sign-in for a day.
Task<DownloadLinkOut> create_plugin_download_link(AppState& state, CallerId caller, std::string plugin_id);

// Who asks for an archive: a sign-in's bearer token, else the token of a
// download link (the first "token" of the query).
struct DownloadPass {
    std::optional<std::string> bearer;
    std::optional<std::string> link_token;
};
Task<http::Response> download_plugin(AppState& state, std::string plugin_id, DownloadPass pass);

Task<UpdateManifestOut> plugin_update_manifest(AppState& state, CallerId caller, std::string plugin_id);
Task<http::Response> plugin_update_file(AppState& state, CallerId caller, std::string plugin_id, UpdateFileQuery q);

// The installers: a channel other than "stable" and "beta" is 422.
Task<InstallerVersion> installer_version_of(AppState& state, ChannelQuery q);
// 307 to the newest installer's download.
Task<http::Response> redirect_latest_installer(Process& state, ChannelQuery q);
Task<http::Response> download_installer(Process& state, std::string file_name);

Task<ApkVersion> apk_version_of(Process& state);
Task<http::Response> download_latest_apk(Process& state);

}  // namespace pagelark::services::plugins
