#pragma once
// For the HTTP layer's own tests: a bare handler bound with any access, as
// the route kit's wrappers bind theirs, so that a test sees what the router
// itself does for each access (its sign-in check, when it reads the body).
#include <utility>

#include "http/router.hpp"
#include "routers/route_kit.hpp"

namespace pagelark::routers::detail {
struct TestBinding {
    static http::RouteHandler bind(http::Access access, http::Handler handler) {
        return RouteBinder::bind(access, std::move(handler));
    }
};
}  // namespace pagelark::routers::detail

namespace pagelark::test {

inline http::RouteHandler bound_route(http::Access access, http::Handler handler) {
    return routers::detail::TestBinding::bind(access, std::move(handler));
}

}  // namespace pagelark::test
