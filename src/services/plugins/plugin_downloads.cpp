/*
 * Answers the plug-in, installer and Android download routes. The plug-in routes look up the
 * registry entry, check the caller's entitlement, and only then touch the disk; the installer and
 * Android routes take no caller and work from the repository folder. Disk searches, reads and
 * hashing run as jobs on the blocking pool, and large downloads are streamed through
 * http::FileStream. The jobs capture locals by reference, which works because each one is awaited
 * before the coroutine frame holding those locals goes away. Refusals are thrown as errors
 * carrying the message for the client.
 */
#include "services/plugins/plugin_downloads.hpp"

#include <boost/json/object.hpp>

#include "core/file_read.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "http/file_stream.hpp"
#include "path_settings.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_session.hpp"
#include "services/accounts/access_token.hpp"
#include "services/plugins/plugin_market.hpp"
#include "services/plugins/plugin_registry.hpp"
#include "services/plugins/plugin_settings.hpp"
#include "state.hpp"

namespace pagelark::services::plugins {
namespace {

namespace fs = std::filesystem;

// The entry of a download plug-in, or the route's not-found message.
Task<boost::json::object> download_entry(AppState& s, const std::string& id, std::string_view missing) {
    // The id is checked before the lookup and before callers build a path from it. A malformed id,
    // an unknown one and an entry of the wrong kind all give the same message.
    std::optional<boost::json::object> entry;
    if (valid_plugin_id(id)) entry = co_await find_plugin_entry(s, id);
    if (!entry || !kind_is_download(*entry)) throw not_found(missing);
    co_return std::move(*entry);
}

// Serves one file of a plug-in that isn't a download, the opposite of what download_entry accepts.
// The file name comes from plugin_bundle or plugin_style, not from the request.
Task<http::Response> plugin_asset(AppState& s, CallerId caller, std::string id, std::string file,
                                  std::string content_type) {
    Process& process = s;
    std::optional<boost::json::object> entry;
    if (valid_plugin_id(id)) entry = co_await find_plugin_entry(s, id);
    if (!entry) throw not_found("插件资源不存在");
    co_await require_plugin_entitlement(process, caller, id);
    // Tested after the entitlement, so a caller who fails that check gets its error rather than
    // this one.
    if (kind_is_download(*entry)) throw not_found("插件资源不存在");
    auto path = process.config.plugins->plugin_dist_dir / id / file;
    auto read = [&path] { return read_utf8_file(path); };
    auto text = co_await process.runtime.blocking(read);
    if (!text) throw not_found("插件资源不存在");
    http::Response res = http::Response::text(std::move(*text), 200, content_type);
    res.headers.set("cache-control", "no-store");
    co_return res;
}

// Line breaks and other control characters would break the header apart, so they fail, as does
// DEL; tab passes. Reading as unsigned char lets UTF-8 bytes above 0x7f through instead of seeing
// them as negative.
bool header_safe(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The opened file streamed whole, with the length of what was opened.
Task<http::Response> attachment(Process& s, const fs::path& path, std::string content_type, const std::string& name,
                                std::string_view missing) {
    // Checked before anything is opened; the answer is then a bare 500.
    if (!header_safe(name)) co_return http::Response::empty(500);
    auto stream = std::make_shared<http::FileStream>(s.runtime, http::FileBody{path.string(), 0, 0});
    std::uint64_t size = 0;
    try {
        // The file can vanish between the caller's lookup and this point, so a failed open becomes
        // the caller's not-found message. Taking the size from the open keeps content-length tied
        // to the file being sent.
        size = co_await stream->open_whole();
    } catch (const std::exception&) {
        throw not_found(missing);
    }
    http::Response res;
    res.headers.set("content-type", std::move(content_type));
    res.headers.set("content-length", std::to_string(size));
    res.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
    // The response takes over the stream, which therefore outlives this coroutine while the body
    // is sent.
    res.body = std::shared_ptr<http::BodyStream>(std::move(stream));
    co_return res;
}

// Only an absent channel means "stable"; an empty one is an error. find_latest_installer treats
// unknown names like "stable", so this check is what turns them away.
std::string checked_channel(const ChannelQuery& q) {
    auto channel = q.channel.value_or("stable");
    if (channel != "stable" && channel != "beta") throw unprocessable("channel 只能是 stable 或 beta");
    return channel;
}

constexpr std::string_view kNoInstaller = "EXE 文件不存在，请先构建（BuildExe/build.bat）";

}  // namespace

Task<http::Response> plugin_bundle(AppState& state, CallerId caller, std::string plugin_id) {
    co_return co_await plugin_asset(state, caller, std::move(plugin_id), "index.js", "text/javascript; charset=utf-8");
}

Task<http::Response> plugin_style(AppState& state, CallerId caller, std::string plugin_id) {
    co_return co_await plugin_asset(state, caller, std::move(plugin_id), "style.css", "text/css; charset=utf-8");
}

// The link carries its own token, so it works without a bearer header; download_plugin verifies it
// with the same secret key.
Task<DownloadLinkOut> create_plugin_download_link(AppState& state, CallerId caller, std::string id) {
    Process& process = state;
    if (process.config.plugins->external_base_url.empty()) throw bad_request("未配置 EXTERNAL_BASE_URL");
    co_await download_entry(state, id, "插件不存在");
    co_await require_plugin_entitlement(process, caller, id);
    // The token is bound to this caller and plug-in id. Its lifetime is the same constant returned
    // in the answer, so the client is told the lifetime that was signed.
    auto token = issue_plugin_download_token(process.config.secret->secret_key, caller, id, kDownloadTokenMinutes,
                                             unix_now_seconds());
    // The base is joined as it stands: one configured with a trailing slash would give a double
    // slash before "api".
    auto url = process.config.plugins->external_base_url + "/api/plugins/" + id + "/download?token=" + token;
    co_return DownloadLinkOut{kDownloadTokenMinutes, std::move(url)};
}

// Accepts either a bearer token or a link token, and both paths end in a caller id for the
// entitlement check. The entry is looked up first, so an unknown id is reported as not found even
// to someone not signed in.
Task<http::Response> download_plugin(AppState& state, std::string id, DownloadPass pass) {
    Process& process = state;
    co_await download_entry(state, id, "该条目不是可下载制品");
    constexpr std::string_view kSignIn = "请登录后下载，或使用有效的下载链接";
    CallerId caller;
    // A bearer token takes precedence: if it is refused, a link token sent along with it isn't
    // tried.
    if (pass.bearer) {
        auto user = co_await user_from_token(process, *pass.bearer);
        if (!user) throw unauthorized(kSignIn);
        caller = user->caller();
    } else {
        std::optional<std::string_view> view;
        if (pass.link_token) view = *pass.link_token;
        // The id from the route goes into the check, since a token is issued for one plug-in.
        auto verified = verify_plugin_download_token(process.config.secret->secret_key, view, id, unix_now_seconds());
        if (!verified) throw unauthorized(kSignIn);
        caller = CallerId{*verified};
    }
    // Runs for link tokens as well, so the entitlement is judged at download time and not just
    // when the link was made.
    co_await require_plugin_entitlement(process, caller, id);
    const auto& root = process.config.plugins->plugin_dist_dir;
    auto find = [&root, &id] { return find_plugin_artifact(root, id); };
    auto artifact = co_await process.runtime.blocking(find);
    if (!artifact) throw not_found("制品文件缺失，请先执行 npm run pack:downloads 打包");
    // File names on disk need not be valid UTF-8, hence the lossy conversion before the name goes
    // into a header.
    auto name = utf8::lossy(artifact->path.filename().string());
    if (name.empty()) name = id + ".zip";
    auto stream = std::make_shared<http::FileStream>(process.runtime, http::FileBody{artifact->path.string(), 0, 0});
    std::uint64_t size = 0;
    try {
        size = co_await stream->open_whole();
    } catch (const std::exception&) {
        throw not_found("插件不存在");
    }
    http::Response res;
    res.headers.set("content-type", artifact->content_type);
    res.headers.set("content-length", std::to_string(size));
    res.headers.set("cache-control", "no-store");
    res.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
    res.body = std::shared_ptr<http::BodyStream>(std::move(stream));
    co_return res;
}

// Lists the hashed files of the plug-in's "unpacked" folder with the entry's version;
// plugin_update_file serves single files from that same folder.
Task<UpdateManifestOut> plugin_update_manifest(AppState& state, CallerId caller, std::string id) {
    Process& process = state;
    auto entry = co_await download_entry(state, id, "插件不存在");
    co_await require_plugin_entitlement(process, caller, id);
    auto unpacked = process.config.plugins->plugin_dist_dir / id / "unpacked";
    // The empty optional means the folder doesn't exist, which becomes not found; a folder without
    // files still gets a manifest. The directory test touches the disk, so it belongs inside the
    // job.
    auto job = [&unpacked]() -> std::optional<std::vector<ManifestFile>> {
        std::error_code ec;
        if (!fs::is_directory(unpacked, ec)) return std::nullopt;
        return hash_plugin_files(unpacked);
    };
    auto files = co_await process.runtime.blocking(job);
    if (!files) throw not_found("插件不存在");
    co_return UpdateManifestOut{std::move(*files), now_cst(process.clock), id, entry_version(entry)};
}

Task<http::Response> plugin_update_file(AppState& state, CallerId caller, std::string id, UpdateFileQuery q) {
    Process& process = state;
    co_await download_entry(state, id, "插件不存在");
    co_await require_plugin_entitlement(process, caller, id);
    auto unpacked = process.config.plugins->plugin_dist_dir / id / "unpacked";
    // The path comes from the query, so resolve_update_file must turn it into a target before
    // anything is read. A path it refuses and a file that can't be read look the same to the
    // client.
    auto job = [&unpacked, &q]() -> std::optional<std::string> {
        auto target = resolve_update_file(unpacked, q.path);
        if (!target) return std::nullopt;
        return read_whole_file(*target);
    };
    auto bytes = co_await process.runtime.blocking(job);
    if (!bytes) throw not_found("文件不存在");
    // The bytes are held in memory whole, unlike the streamed archive in download_plugin, and the
    // content type marks them as raw data.
    http::Response res = http::Response::text(std::move(*bytes), 200, "application/octet-stream");
    res.headers.set("cache-control", "no-store");
    co_return res;
}

// Takes the AppState because the digest cache lives there. The first call for a new build hashes
// the whole installer; later ones can use the stored digest.
Task<InstallerVersion> installer_version_of(AppState& state, ChannelQuery q) {
    auto channel = checked_channel(q);
    auto* caches = state.plugin_caches.get();
    const auto& root = state.config.paths->repo_root;
    auto job = [caches, &root, &channel] { return installer_version(*caches, root, channel); };
    auto version = co_await state.runtime.blocking(job);
    if (!version) throw not_found(kNoInstaller);
    co_return std::move(*version);
}

// Gives clients a fixed address while the file name changes with each build. It needs only the
// name, so nothing is hashed.
Task<http::Response> redirect_latest_installer(Process& state, ChannelQuery q) {
    auto channel = checked_channel(q);
    const auto& root = state.config.paths->repo_root;
    auto job = [&root, &channel] { return find_latest_installer(root, channel); };
    auto build = co_await state.runtime.blocking(job);
    if (!build) throw not_found(kNoInstaller);
    http::Response res = http::Response::empty(307);
    // The name is percent-encoded for the header; download_installer receives it as its name and
    // checks it again.
    res.headers.set("location", installer_download_location(build->path.filename().string()));
    co_return res;
}

// Order decides the answer: a name with path parts is a bad request, one that doesn't parse as an
// installer is not found, and only then is the disk consulted. Other files in the folder are thus
// not offered.
Task<http::Response> download_installer(Process& state, std::string name) {
    if (!installer_name_is_safe(name)) throw bad_request("非法文件名");
    if (!parse_installer_name(name)) throw not_found("EXE 文件不存在");
    const auto& root = state.config.paths->repo_root;
    auto job = [&root, &name] { return installer_file(root, name); };
    auto path = co_await state.runtime.blocking(job);
    if (!path) throw not_found("EXE 文件不存在");
    co_return co_await attachment(state, *path, "application/octet-stream", name, "EXE 文件不存在");
}

// Has no not-found case: without a package the answer simply lacks a size.
Task<ApkVersion> apk_version_of(Process& state) {
    const auto& root = state.config.paths->repo_root;
    auto job = [&root] { return apk_version(root); };
    co_return co_await state.runtime.blocking(job);
}

Task<http::Response> download_latest_apk(Process& state) {
    const auto& root = state.config.paths->repo_root;
    // Both reads share one job, saving a second trip to the pool. The version only names the
    // download, so an unreadable package.json yields "Pagelark_v1.0.0.apk" instead of an error.
    auto job = [&root] { return std::make_pair(read_frontend_version(root), locate_apk_file(root)); };
    auto [version, apk] = co_await state.runtime.blocking(job);
    constexpr std::string_view kNoApk = "APK 文件不存在，请先构建";
    if (!apk) throw not_found(kNoApk);
    co_return co_await attachment(state, *apk, "application/vnd.android.package-archive", apk_download_name(version),
                                  kNoApk);
}

}  // namespace pagelark::services::plugins
