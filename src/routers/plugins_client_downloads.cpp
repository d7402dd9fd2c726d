#include "routers/plugins_client_downloads.hpp"

#include "core/query.hpp"
#include "core/record_json.hpp"
#include "error.hpp"
#include "http/file_stream.hpp"
#include "path_settings.hpp"
#include "routers/route_kit.hpp"
#include "services/plugins/client_downloads.hpp"
#include "services/plugins/plugin_registry.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

namespace pl = services::plugins;

std::string channel_of(const Request& req) {
    auto q = read_query<pl::ChannelQuery>(req.query);
    auto channel = q.channel.value_or("stable");
    if (channel != "stable" && channel != "beta") throw unprocessable("channel 只能是 stable 或 beta");
    return channel;
}

constexpr std::string_view kNoInstaller = "EXE 文件不存在，请先构建（BuildExe/build.bat）";

bool header_safe(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// The opened file streamed whole, with the length of what was opened.
Task<Response> attachment(Process& s, const std::filesystem::path& path, std::string content_type,
                          const std::string& name, std::string_view missing) {
    if (!header_safe(name)) co_return Response::empty(500);
    auto stream = std::make_shared<http::FileStream>(s.runtime, http::FileBody{path.string(), 0, 0});
    std::uint64_t size = 0;
    try {
        size = co_await stream->open_whole();
    } catch (const std::exception&) {
        throw not_found(missing);
    }
    Response res;
    res.headers.set("content-type", std::move(content_type));
    res.headers.set("content-length", std::to_string(size));
    res.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
    res.body = std::shared_ptr<http::BodyStream>(std::move(stream));
    co_return res;
}

Task<Response> get_exe_version(AppState& s, Request& req) {
    auto channel = channel_of(req);
    auto* caches = s.plugin_caches.get();
    const auto& root = s.config.paths->repo_root;
    auto job = [caches, &root, &channel] { return pl::installer_version(*caches, root, channel); };
    auto version = co_await s.runtime.blocking(job);
    if (!version) throw not_found(kNoInstaller);
    co_return answer_json(*version);
}

Task<Response> get_exe_latest(Process& s, Request& req) {
    auto channel = channel_of(req);
    const auto& root = s.config.paths->repo_root;
    auto job = [&root, &channel] { return pl::find_latest_installer(root, channel); };
    auto build = co_await s.runtime.blocking(job);
    if (!build) throw not_found(kNoInstaller);
    Response res = Response::empty(307);
    res.headers.set("location", pl::installer_download_location(build->path.filename().string()));
    co_return res;
}

Task<Response> download_exe(Process& s, Request& req) {
    std::string name = path_text(req, "filename");
    if (!pl::installer_name_is_safe(name)) throw bad_request("非法文件名");
    if (!pl::parse_installer_name(name)) throw not_found("EXE 文件不存在");
    const auto& root = s.config.paths->repo_root;
    auto job = [&root, &name] { return pl::installer_file(root, name); };
    auto path = co_await s.runtime.blocking(job);
    if (!path) throw not_found("EXE 文件不存在");
    co_return co_await attachment(s, *path, "application/octet-stream", name, "EXE 文件不存在");
}

Task<Response> get_apk_version(Process& s, Request&) {
    const auto& root = s.config.paths->repo_root;
    auto job = [&root] { return pl::apk_version(root); };
    co_return answer_json(co_await s.runtime.blocking(job));
}

Task<Response> get_apk_latest(Process& s, Request&) {
    const auto& root = s.config.paths->repo_root;
    auto job = [&root] { return std::make_pair(pl::read_frontend_version(root), pl::locate_apk_file(root)); };
    auto [version, apk] = co_await s.runtime.blocking(job);
    constexpr std::string_view kNoApk = "APK 文件不存在，请先构建";
    if (!apk) throw not_found(kNoApk);
    co_return co_await attachment(s, *apk, "application/vnd.android.package-archive", pl::apk_download_name(version),
                                  kNoApk);
}

}  // namespace

http::Router plugins_client_downloads_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/apk/version", open(state, get_apk_version));
    r.get("/api/apk/latest", open(state, get_apk_latest));
    r.get("/api/exe/version", open(state, get_exe_version));
    r.get("/api/exe/latest", open(state, get_exe_latest));
    r.get("/api/exe/download/{filename}", open(state, download_exe));
    return r;
}

}  // namespace pagelark::routers
