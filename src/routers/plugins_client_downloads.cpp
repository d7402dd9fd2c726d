/*
 * Binds the Android package and desktop installer downloads to the plug-in service; the routes are
 * open, so no handler receives a user id.
 */
#include "routers/plugins_client_downloads.hpp"

#include "routers/route_kit.hpp"
#include "services/plugins/plugin_downloads.hpp"

namespace pagelark::routers {

namespace pl = services::plugins;

http::Router plugins_client_downloads_router(std::shared_ptr<AppState> state) {
    // One reader shared by the version and latest routes, so both take the installer channel from
    // the same query type.
    const auto channel = query<pl::ChannelQuery>;
    http::Router r;
    r.get("/api/apk/version", open(state, calls(pl::apk_version_of, answer_json)));
    r.get("/api/apk/latest", open(state, calls(pl::download_latest_apk, answer_given)));
    r.get("/api/exe/version", open(state, calls(pl::installer_version_of, channel, answer_json)));
    r.get("/api/exe/latest", open(state, calls(pl::redirect_latest_installer, channel, answer_given)));
    r.get("/api/exe/download/{filename}",
          open(state, calls(pl::download_installer, path_str("filename"), answer_given)));
    return r;
}

}  // namespace pagelark::routers
