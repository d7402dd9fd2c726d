/*
 * Runs the capture routes against a fake web site whose answers a test can change at any time.
 * web_capture_app() starts the site first, maps the test host names to its port, then builds the
 * app once. serve() swaps the handler under a mutex that the site's own callback also takes, since
 * requests arrive while the test thread runs.
 */
#include "support/web_capture_app.hpp"

#include "routers/web_capture_clipper.hpp"
#include "routers/web_capture_link_preview.hpp"
#include "routers/web_capture_saver.hpp"
#include "secret_settings.hpp"
#include "services/fetch/fetch_settings.hpp"

namespace pagelark::test {

WebCaptureApp& web_capture_app() {
    static WebCaptureApp* app = [] {
        auto* a = new WebCaptureApp;
        a->site = std::make_unique<FakeHttpServer>([a](const FakeRequest& req) {
            FakeHttpServer::Handler h;
            {
                // The handler is copied under the lock and called after its release, so a slow
                // answer does not hold up serve() or other requests.
                std::lock_guard lock(a->mu_);
                h = a->handler_;
            }
            return h ? h(req) : FakeHttpServer::reply(404, "none", "text/html");
        });
        Config config;
        config.secret->secret_key = "web-capture-test-secret";
        for (const char* name : {"site.test", "other.test", "svg.test", "far.test", "big.test", "slow.test", "quick.test"}) {
            // The port is known only once the site exists, which is why the server is created
            // before the configuration.
            config.fetch->fetch_guard_test_hosts.push_back({name, "127.0.0.1", a->site->port()});
        }
        static_cast<TestApp&>(*a) = build_test_app(
            std::move(config), {routers::web_capture_link_preview_router, routers::web_capture_saver_router,
                                routers::web_capture_clipper_router});
        return a;
    }();
    return *app;
}

void WebCaptureApp::serve(FakeHttpServer::Handler handler) {
    // A request that has already copied the former handler still finishes with it.
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

WebCaptureApp::User WebCaptureApp::user(std::string_view prefix) const {
    return TestApp::user(prefix);
}

TestResponse WebCaptureApp::send_raw(std::string method, std::string target, const User& as, std::string body,
                                     std::string content_type) {
    TestRequest req(std::move(method), std::move(target));
    req.body(std::move(body), std::move(content_type));
    return send(std::move(req), as);
}

std::int64_t WebCaptureApp::count(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql));
}

void WebCaptureApp::exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

}  // namespace pagelark::test
