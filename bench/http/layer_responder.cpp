// The same answer through the HTTP layer: Router, a middleware stack of the
// server's depth (gate, metrics, client address, CORS-like header work,
// gzip) and Server. Until the full binary exists this stands in for
// /api/health of the real server.
//   layer_responder <port> [threads]
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <thread>

#include "http/gzip.hpp"
#include "http/io_runtime.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

using namespace pagelark;
using namespace pagelark::http;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port> [threads]\n", argv[0]);
        return 2;
    }
    unsigned threads = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : std::thread::hardware_concurrency();
    IoRuntime rt(threads, 2);
    Router r;
    r.get("/api/health",
          open_handler([](Request&) -> Task<Response> { co_return Response::json(R"({"status":"ok"})"); }));
    // Pass-through middlewares that look at the request like the real ones.
    r.use([](Request& req, Next next) -> Task<Response> {
        if (req.path.starts_with("/api/") && req.path == "/api/maintenance-probe") co_return Response::empty(503);
        co_return co_await next(req);
    });
    r.use([](Request& req, Next next) -> Task<Response> {
        auto start = std::chrono::steady_clock::now();
        Response res = co_await next(req);
        volatile auto took = std::chrono::steady_clock::now() - start;
        (void)took;
        co_return res;
    });
    r.use([](Request& req, Next next) -> Task<Response> {
        if (req.path.starts_with("/home")) req.headers.get("user-agent");
        co_return co_await next(req);
    });
    r.use([](Request& req, Next next) -> Task<Response> {
        auto origin = req.header("origin");
        Response res = co_await next(req);
        if (origin) res.headers.set("access-control-allow-origin", std::string(*origin));
        res.headers.set("access-control-allow-credentials", "true");
        res.headers.add("vary", "origin, access-control-request-method, access-control-request-headers");
        res.headers.set("access-control-expose-headers", "x-total-count,x-admin-locked,retry-after");
        co_return res;
    });
    r.use(gzip_middleware(rt));
    Server server(rt, std::make_shared<const Router>(std::move(r)));
    server.listen_blocking("127.0.0.1:" + std::string(argv[1]));
    server.start();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    server.shutdown_blocking(std::chrono::seconds(5));
}
