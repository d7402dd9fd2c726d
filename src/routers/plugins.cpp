#include "routers/plugins.hpp"

#include <boost/json/object.hpp>

#include "core/file_read.hpp"
#include "core/query.hpp"
#include "core/record_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "extractors/auth.hpp"
#include "extractors/json_body.hpp"
#include "http/file_stream.hpp"
#include "process.hpp"
#include "routers/route_kit.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_token.hpp"
#include "services/plugins/plugin_files.hpp"
#include "services/plugins/plugin_market.hpp"
#include "services/plugins/plugin_registry.hpp"
#include "services/plugins/plugin_settings.hpp"

namespace pagelark::routers {
namespace {

namespace pl = services::plugins;
namespace fs = std::filesystem;

// The entry of a download plug-in, or the route's not-found message.
Task<boost::json::object> download_entry(AppState& s, const std::string& id, std::string_view missing) {
    std::optional<boost::json::object> entry;
    if (pl::valid_plugin_id(id)) entry = co_await pl::find_plugin_entry(s, id);
    if (!entry || !pl::kind_is_download(*entry)) throw not_found(missing);
    co_return std::move(*entry);
}

Task<Response> put_plugin_install_state(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_text(req, "plugin_id");
    auto in = read_json_body<pl::InstallStateIn>(req);
    co_return answer_json(co_await pl::put_install_state(s, auth.caller(), id, in.installed, in.bootstrap));
}

Task<Response> set_plugin_auto_renew(AppState& s, Request& req, const AuthUser& auth) {
    auto id = path_text(req, "plugin_id");
    auto in = read_json_body<pl::AutoRenewIn>(req);
    co_return answer_json(co_await pl::set_auto_renew(s, auth.caller(), id, in.enabled));
}

Task<Response> serve_plugin_asset(AppState& s, Request& req, std::string file, std::string content_type,
                                  const AuthUser& auth) {
    Process& process = process_of(s);
    auto id = path_text(req, "plugin_id");
    std::optional<boost::json::object> entry;
    if (pl::valid_plugin_id(id)) entry = co_await pl::find_plugin_entry(s, id);
    if (!entry) throw not_found("插件资源不存在");
    co_await pl::require_plugin_entitlement(process, auth.caller(), id);
    if (pl::kind_is_download(*entry)) throw not_found("插件资源不存在");
    auto path = process.config.plugins->plugin_dist_dir / id / file;
    auto read = [&path] { return pl::read_utf8_file(path); };
    auto text = co_await process.runtime.blocking(read);
    if (!text) throw not_found("插件资源不存在");
    Response res = Response::text(std::move(*text), 200, content_type);
    res.headers.set("cache-control", "no-store");
    co_return res;
}

Task<Response> get_plugin_bundle(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await serve_plugin_asset(s, req, "index.js", "text/javascript; charset=utf-8", auth);
}

Task<Response> get_plugin_style(AppState& s, Request& req, const AuthUser& auth) {
    co_return co_await serve_plugin_asset(s, req, "style.css", "text/css; charset=utf-8", auth);
}

Task<Response> create_plugin_download_link(AppState& s, Request& req, const AuthUser& auth) {
    Process& process = process_of(s);
    auto id = path_text(req, "plugin_id");
    if (process.config.plugins->external_base_url.empty()) throw bad_request("未配置 EXTERNAL_BASE_URL");
    co_await download_entry(s, id, "插件不存在");
    co_await pl::require_plugin_entitlement(process, auth.caller(), id);
    auto token = pl::issue_plugin_download_token(process.config.secret->secret_key, auth.caller(), id,
                                                 pl::kDownloadTokenMinutes, services::unix_now_seconds());
    auto url = process.config.plugins->external_base_url + "/api/plugins/" + id + "/download?token=" + token;
    co_return answer_json(pl::DownloadLinkOut{pl::kDownloadTokenMinutes, std::move(url)});
}

Task<Response> download_plugin(AppState& s, Request& req) {
    Process& process = process_of(s);
    auto id = path_text(req, "plugin_id");
    co_await download_entry(s, id, "该条目不是可下载制品");
    constexpr std::string_view kSignIn = "请登录后下载，或使用有效的下载链接";
    CallerId caller;
    if (auto bearer = extractors::read_bearer_token(req.headers)) {
        auto user = co_await extractors::user_from_token(process, *bearer);
        if (!user) throw unauthorized(kSignIn);
        caller = user->caller();
    } else {
        std::optional<std::string> token;
        for (auto& [k, v] : query_pairs_in_order(req.query))
            if (k == "token") {
                token = std::move(v);
                break;
            }
        std::optional<std::string_view> view;
        if (token) view = *token;
        auto verified =
            pl::verify_plugin_download_token(process.config.secret->secret_key, view, id, services::unix_now_seconds());
        if (!verified) throw unauthorized(kSignIn);
        caller = CallerId{*verified};
    }
    co_await pl::require_plugin_entitlement(process, caller, id);
    const auto& root = process.config.plugins->plugin_dist_dir;
    auto find = [&root, &id] { return pl::find_plugin_artifact(root, id); };
    auto artifact = co_await process.runtime.blocking(find);
    if (!artifact) throw not_found("制品文件缺失，请先执行 npm run pack:downloads 打包");
    auto name = utf8::lossy(artifact->path.filename().string());
    if (name.empty()) name = id + ".zip";
    auto stream = std::make_shared<http::FileStream>(process.runtime, http::FileBody{artifact->path.string(), 0, 0});
    std::uint64_t size = 0;
    try {
        size = co_await stream->open_whole();
    } catch (const std::exception&) {
        throw not_found("插件不存在");
    }
    Response res;
    res.headers.set("content-type", artifact->content_type);
    res.headers.set("content-length", std::to_string(size));
    res.headers.set("cache-control", "no-store");
    res.headers.set("content-disposition", "attachment; filename=\"" + name + "\"");
    res.body = std::shared_ptr<http::BodyStream>(std::move(stream));
    co_return res;
}

Task<Response> get_plugin_update_manifest(AppState& s, Request& req, const AuthUser& auth) {
    Process& process = process_of(s);
    auto id = path_text(req, "plugin_id");
    auto entry = co_await download_entry(s, id, "插件不存在");
    co_await pl::require_plugin_entitlement(process, auth.caller(), id);
    auto unpacked = process.config.plugins->plugin_dist_dir / id / "unpacked";
    auto job = [&unpacked]() -> std::optional<std::vector<pl::ManifestFile>> {
        std::error_code ec;
        if (!fs::is_directory(unpacked, ec)) return std::nullopt;
        return pl::hash_plugin_files(unpacked);
    };
    auto files = co_await process.runtime.blocking(job);
    if (!files) throw not_found("插件不存在");
    co_return answer_json(pl::UpdateManifestOut{std::move(*files), now_cst(process.clock), id, pl::entry_version(entry)});
}

Task<Response> get_plugin_update_file(AppState& s, Request& req, const AuthUser& auth) {
    Process& process = process_of(s);
    auto id = path_text(req, "plugin_id");
    auto q = read_query<pl::UpdateFileQuery>(req.query);
    co_await download_entry(s, id, "插件不存在");
    co_await pl::require_plugin_entitlement(process, auth.caller(), id);
    auto unpacked = process.config.plugins->plugin_dist_dir / id / "unpacked";
    auto job = [&unpacked, &q]() -> std::optional<std::string> {
        auto target = pl::resolve_update_file(unpacked, q.path);
        if (!target) return std::nullopt;
        return read_whole_file(*target);
    };
    auto bytes = co_await process.runtime.blocking(job);
    if (!bytes) throw not_found("文件不存在");
    Response res = Response::text(std::move(*bytes), 200, "application/octet-stream");
    res.headers.set("cache-control", "no-store");
    co_return res;
}

}  // namespace

http::Router plugins_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/plugins/store", signed_in(state, calls(pl::plugin_store, user_id, answer_json)));
    r.get("/api/plugins/install-state", signed_in(state, calls(pl::list_install_state, user_id, answer_json)));
    r.put("/api/plugins/{plugin_id}/install-state", signed_in(state, put_plugin_install_state));
    r.get("/api/plugins/{plugin_id}/entitlement",
          signed_in(state, calls(pl::plugin_entitlement, user_id, path_str("plugin_id"), answer_json)));
    r.post("/api/plugins/{plugin_id}/subscribe",
           signed_in(state, calls(pl::subscribe_plugin, user_id, path_str("plugin_id"), answer_json)));
    r.post("/api/plugins/{plugin_id}/trial",
           signed_in(state, calls(pl::claim_trial, user_id, path_str("plugin_id"), answer_json)));
    r.get("/api/plugins/{plugin_id}/bundle", signed_in(state, get_plugin_bundle));
    r.get("/api/plugins/{plugin_id}/style", signed_in(state, get_plugin_style));
    r.get("/api/plugins/{plugin_id}/download", open(state, download_plugin));
    r.post("/api/plugins/{plugin_id}/download-link", signed_in(state, create_plugin_download_link));
    r.put("/api/plugins/{plugin_id}/auto-renew", signed_in(state, set_plugin_auto_renew));
    r.get("/api/plugins/{plugin_id}/update/manifest", signed_in(state, get_plugin_update_manifest));
    r.get("/api/plugins/{plugin_id}/update/file", signed_in(state, get_plugin_update_file));
    return r;
}

}  // namespace pagelark::routers
