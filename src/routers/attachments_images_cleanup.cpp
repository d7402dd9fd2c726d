#include "routers/attachments_images_cleanup.hpp"

#include <string>
#include <vector>

#include "error.hpp"
#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/attachments/int_params.hpp"
#include "services/attachments/library.hpp"

namespace pagelark::routers {
namespace {

namespace svc = services;

Task<Response> cleanup_unused_images(Process& s, Request& req, const AuthUser& auth) {
    std::optional<std::string_view> query;
    if (!req.query.empty()) query = req.query;
    auto days = svc::query_int_or_default(svc::parse_query_list(query), "days", 7);
    if (auto* raw = std::get_if<std::string>(&days)) {
        throw AppError(ErrorKind::ValidationDetail, to_json(std::vector<svc::DaysIssue>{{*raw}}));
    }
    std::int64_t d = std::get<std::int64_t>(days);
    if (d < 0) throw bad_request("days 不能为负数");
    co_return answer_py(co_await svc::cleanup_unused_images(s, auth.caller(), d));
}

}  // namespace

http::Router attachments_images_cleanup_router(std::shared_ptr<AppState> state) {
    http::Router r;
    r.get("/api/images/cleanup", signed_in(state, cleanup_unused_images));
    r.post("/api/images/cleanup", signed_in(state, cleanup_unused_images));
    return r;
}

}  // namespace pagelark::routers
