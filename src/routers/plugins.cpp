/*
 * Builds the router of the plug-in market. Nearly every route signs the user in and hands the user
 * id, and usually the plug-in id from the path, to one service call. The archive download differs:
 * it is registered as open and carries a pass made of a bearer token, a link token or both. That
 * same pass is also read by the route's token_user option, which names the user behind the
 * request.
 */
#include "routers/plugins.hpp"

#include "core/query.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_token.hpp"
#include "services/plugins/plugin_downloads.hpp"
#include "services/plugins/plugin_market.hpp"
#include "state.hpp"

namespace pagelark::routers {
namespace {

namespace pl = services::plugins;

// An archive's download is signed in by a bearer token or by a download
// link's token, the first "token" of the query.
pl::DownloadPass download_pass(const Request& req) {
    // Both tokens are collected without being checked; the checks belong to whoever receives the
    // pass.
    pl::DownloadPass pass{extractors::read_bearer_token(req.headers), std::nullopt};
    for (auto& [k, v] : query_pairs_in_order(req.query))
        if (k == "token") {
            // The first one wins: "token=a&token=b" yields a. The pairs are temporaries of this
            // loop, so the value can be moved out.
            pass.link_token = std::move(v);
            break;
        }
    return pass;
}

}  // namespace

http::Router plugins_router(std::shared_ptr<AppState> state) {
    const auto plugin = path_str("plugin_id");
    http::Router r;
    r.get("/api/plugins/store", signed_in(state, calls(pl::plugin_store, user_id, answer_json)));
    r.get("/api/plugins/install-state", signed_in(state, calls(pl::list_install_state, user_id, answer_json)));
    r.put("/api/plugins/{plugin_id}/install-state",
          signed_in(state, calls(pl::put_install_state, user_id, plugin, body<pl::InstallStateIn>, answer_json)));
    r.get("/api/plugins/{plugin_id}/entitlement",
          signed_in(state, calls(pl::plugin_entitlement, user_id, plugin, answer_json)));
    r.post("/api/plugins/{plugin_id}/subscribe",
           signed_in(state, calls(pl::subscribe_plugin, user_id, plugin, answer_json)));
    r.post("/api/plugins/{plugin_id}/trial", signed_in(state, calls(pl::claim_trial, user_id, plugin, answer_json)));
    r.get("/api/plugins/{plugin_id}/bundle", signed_in(state, calls(pl::plugin_bundle, user_id, plugin, answer_given)));
    r.get("/api/plugins/{plugin_id}/style", signed_in(state, calls(pl::plugin_style, user_id, plugin, answer_given)));
    // Signed in late, or by the link: its user owns the reads from the first.
    http::RouteOptions by_pass;
    // Returns the user id the request's token stands for, or nullopt. The lambda holds its own
    // shared_ptr, so the state lives as long as the route option.
    by_pass.token_user = [state](const Request& req) -> std::optional<std::int64_t> {
        auto pass = download_pass(req);
        // A bearer token decides alone: if it names no user, the link token is not tried instead.
        if (pass.bearer) return extractors::bearer_token_user(*state, req);
        auto id = req.param("plugin_id");
        if (!pass.link_token || !id) return std::nullopt;
        // A view into pass, which must therefore stay alive until the verification below returns.
        std::optional<std::string_view> link = *pass.link_token;
        const auto now = services::unix_now_seconds();
        // The plug-in id from the path goes into the check, along with the current time.
        return pl::verify_plugin_download_token(state->config.secret->secret_key, link, *id, now);
    };
    // No user_id reader here, as a caller with a link has no session to read it from; the service
    // gets the pass and decides.
    r.get("/api/plugins/{plugin_id}/download",
          open(state, calls(pl::download_plugin, plugin, download_pass, answer_given)), by_pass);
    r.post("/api/plugins/{plugin_id}/download-link",
           signed_in(state, calls(pl::create_plugin_download_link, user_id, plugin, answer_json)));
    r.put("/api/plugins/{plugin_id}/auto-renew",
          signed_in(state, calls(pl::set_auto_renew, user_id, plugin, body<pl::AutoRenewIn>, answer_json)));
    r.get("/api/plugins/{plugin_id}/update/manifest",
          signed_in(state, calls(pl::plugin_update_manifest, user_id, plugin, answer_json)));
    r.get("/api/plugins/{plugin_id}/update/file",
          signed_in(state, calls(pl::plugin_update_file, user_id, plugin, query<pl::UpdateFileQuery>, answer_given)));
    return r;
}

}  // namespace pagelark::routers
