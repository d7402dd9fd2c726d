#include "routers/admin_perf.hpp"

#include "extractors/auth.hpp"
#include "routers/route_kit.hpp"
#include "services/admin/admin_perf.hpp"

namespace pagelark::routers {

void add_admin_perf_routes(http::Router& router, std::shared_ptr<AppState> state) {
    namespace svc = services::admin;
    router.get("/api/admin/performance",
               admin(state, calls(svc::admin_performance, query<svc::PerfQuery>, answer_py)));
    router.get("/api/admin/storage", admin(state, calls(svc::admin_storage, answer_py)));
}

}  // namespace pagelark::routers
