/*
 * Sends the signed-in user's export as a zip download, turning the service's result into headers
 * and a body.
 */
#include "routers/full_export.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/full_export/full_export.hpp"

namespace pagelark::routers {

namespace {

namespace svc = services::full_export;

Response archive_answer(svc::ExportDownload out) {
    Response res;
    res.headers.set("content-type", "application/zip");
    // The length is the service's own count, so size must equal the bytes that body yields, or the
    // client sees a broken download.
    res.headers.set("content-length", std::to_string(out.size));
    res.headers.set("content-disposition", "attachment; filename=\"" + out.file_name + "\"");
    res.body = std::move(out.body);
    return res;
}

}  // namespace

http::Router full_export_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/export/all",
          signed_in(state, calls(svc::download_all_user_data, user_id, user_row, archive_answer)));
    return r;
}

}  // namespace pagelark::routers
