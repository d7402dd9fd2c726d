#include "app.hpp"

#include "state.hpp"

namespace pagelark {

std::shared_ptr<const http::Router> build_router(std::shared_ptr<AppState> state) {
    auto router = std::make_shared<http::Router>();
    // Every /api/ path without a route of its own goes to the Python back end;
    // with none configured it is answered 404.
    router->any("/api/{*path}", [state](http::Request&) -> Task<http::Response> {
        co_return http::Response::json(R"({"detail":"Not Found"})", 404);
    });
    return router;
}

}  // namespace pagelark
