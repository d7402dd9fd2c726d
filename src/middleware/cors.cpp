/*
 * Filters the configured origins once into a policy that all requests then share read-only. Each
 * request ends in the same header step, applied either to an empty 200 made here for OPTIONS,
 * which never reaches the later handlers, or to the finished answer that comes back from them.
 */
#include "middleware/cors.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "core/utf8.hpp"

namespace pagelark::middleware {

namespace {

constexpr const char* kAllowMethods = "GET,POST,PUT,PATCH,DELETE,HEAD,OPTIONS";
constexpr const char* kAllowHeaders =
    "authorization,content-type,accept,origin,x-requested-with,x-admin-access,x-token";
constexpr const char* kExposeHeaders = "x-total-count,x-admin-locked,retry-after";
constexpr const char* kVary = "origin, access-control-request-method, access-control-request-headers";

void apply(const CorsPolicy& policy, const http::Request& req, http::Response& res, bool preflight) {
    if (auto origin = req.header("origin")) {
        // An origin outside the list gets no allow-origin header, and the browser then withholds
        // the answer from the calling script; the request itself is not refused here.
        if (std::find(policy.origins.begin(), policy.origins.end(), *origin) != policy.origins.end()) {
            res.headers.set("access-control-allow-origin", std::string(*origin));
        }
    }
    res.headers.set("access-control-allow-credentials", "true");
    // Answers differ by origin, so caches must be told. A value set by a handler is kept:
    // "accept-encoding" becomes "accept-encoding, origin, ...".
    if (auto vary = res.headers.get("vary"); vary && !vary->empty()) {
        res.headers.set("vary", std::string(*vary) + ", " + kVary);
    } else {
        res.headers.set("vary", kVary);
    }
    // Browsers read the allowed methods and headers from the preflight answer, but the exposed
    // headers from the actual one.
    if (preflight) {
        res.headers.set("access-control-allow-methods", kAllowMethods);
        res.headers.set("access-control-allow-headers", kAllowHeaders);
    } else {
        res.headers.set("access-control-expose-headers", kExposeHeaders);
    }
}

}  // namespace

CorsPolicy make_cors_policy(const std::vector<std::string>& configured) {
    CorsPolicy policy;
    for (const auto& origin : configured) {
        // Such an entry is dropped silently; if none is left, the policy matches no origin.
        if (!utf8::is_visible_ascii(origin)) continue;
        if (origin == "*") throw std::invalid_argument("wildcard origin \"*\" cannot be used in CORS_ORIGINS");
        policy.origins.push_back(origin);
    }
    return policy;
}

http::Middleware cors_middleware(CorsPolicy policy) {
    auto shared = std::make_shared<const CorsPolicy>(std::move(policy));
    return [shared](http::Request& req, http::Next next) -> Task<http::Response> {
        if (req.method == "OPTIONS") {
            auto res = http::Response::empty(200);
            apply(*shared, req, res, true);
            co_return res;
        }
        auto res = co_await next(req);
        apply(*shared, req, res, false);
        co_return res;
    };
}

}  // namespace pagelark::middleware
