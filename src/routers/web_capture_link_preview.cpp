/*
 * Binds the link preview, behind a sign-in, and the site icon, open to anyone, to
 * services::web_capture. The icon goes out as raw bytes through answer_icon.
 */
#include "routers/web_capture_link_preview.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/web_capture/link_preview.hpp"

namespace pagelark::routers {
namespace {

namespace wc = services::web_capture;

// An icon is public and the same for a day.
struct IconAnswer {
    Response operator()(wc::SiteIcon icon) const {
        Response res;
        res.status = 200;
        res.headers.set("content-type", std::string(icon.content_type));
        res.headers.set("cache-control", "public, max-age=86400");
        // The icon was taken by value, so its bytes can be moved out, not copied.
        res.body = std::move(icon.bytes);
        return res;
    }
};
inline constexpr IconAnswer answer_icon{};

}  // namespace

http::Router web_capture_link_preview_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.post("/api/tools/link-preview",
           signed_in(state, calls(wc::preview_link, user_id, py_body<wc::LinkPreviewIn>, client_gone, answer_py)));
    // With no user to go by, the service gets the client's address instead.
    r.get("/api/tools/favicon",
          open(state, calls(wc::get_favicon, py_query<wc::FaviconQuery>, client_ip(state), client_gone, answer_icon)));
    return r;
}

}  // namespace pagelark::routers
