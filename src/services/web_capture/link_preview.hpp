#pragma once
// The link card route and the site icons route (no sign-in for icons).
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "core/py_fields.hpp"
#include "services/fetch/preview.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::web_capture {

// The "url" member (8..2048 characters).
struct LinkPreviewIn {
    std::string url;
    static LinkPreviewIn read(PyFields& in) { return {in.text("url", {8, 2048}).value_or("")}; }
};
// The card of the trimmed address, from the cache or a guarded fetch; a
// failure is cached for five minutes and answered 502 from the cache. A user
// has LINK_PREVIEWS_PER_MINUTE previews a minute (429 beyond). The fetch
// ends once `gone` (the request's client-gone event) is set, and then
// nothing is cached.
struct LinkCard {
    std::string url;
    std::optional<std::string> title, description, icon, site_name, image;
    std::string domain;
};
PAGELARK_RECORD(LinkCard, url, title, description, icon, site_name, image, domain)

Task<LinkCard> preview_link(AppState& state, CallerId caller, LinkPreviewIn in, const Event* gone);
LinkCard link_card(const fetch::LinkPreview& card);

// The "domain" (the last one counts), 1..255 characters.
struct FaviconQuery {
    std::string domain;
    static FaviconQuery read(PyQuery& q) { return {q.text("domain", {1, 255}).value_or("")}; }
};
// Lower case, trailing dots gone; none for anything but a bare host name.
std::optional<std::string> normalize_icon_host(std::string_view domain);
// "ico", "jpg", "png", "gif" or "webp" by the leading bytes.
std::optional<std::string_view> sniff_image_ext(std::string_view bytes);
// A site's icon and its type by its leading bytes (answered to be kept a day).
struct SiteIcon {
    std::string bytes;
    std::string_view content_type;
};
SiteIcon site_icon(std::string bytes);
// Icon searches are shared by client address; the wait for one, and the
// search, end once `gone` is set (nothing is cached then).
Task<SiteIcon> get_favicon(AppState& state, FaviconQuery query, std::string client_address, const Event* gone);

}  // namespace pagelark::services::web_capture
