#include "support/web_capture_app.hpp"

#include "routers/web_capture_clipper.hpp"
#include "routers/web_capture_link_preview.hpp"
#include "routers/web_capture_saver.hpp"
#include "services/accounts/access_token.hpp"

namespace pagelark::test {

WebCaptureApp& web_capture_app() {
    static WebCaptureApp* app = [] {
        auto* a = new WebCaptureApp;
        a->site = std::make_unique<FakeHttpServer>([a](const FakeRequest& req) {
            FakeHttpServer::Handler h;
            {
                std::lock_guard lock(a->mu_);
                h = a->handler_;
            }
            return h ? h(req) : FakeHttpServer::reply(404, "none", "text/html");
        });
        Config config;
        config.secret_key = "web-capture-test-secret";
        for (const char* name : {"site.test", "other.test", "svg.test", "far.test", "big.test"}) {
            config.fetch_guard_test_hosts.push_back({name, "127.0.0.1", a->site->port()});
        }
        a->state = build_app_state(test_runtime(), test_db().pool(), std::move(config), nullptr);
        a->router.merge(routers::link_preview_router(a->state));
        a->router.merge(routers::saver_router(a->state));
        a->router.merge(routers::clipper_router(a->state));
        return a;
    }();
    return *app;
}

void WebCaptureApp::serve(FakeHttpServer::Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

WebCaptureApp::User WebCaptureApp::user(std::string_view prefix) {
    auto& db = test_db();
    User u;
    u.id = db.insert_user({.username = db.unique_name(prefix)});
    u.token = services::issue_access_token(state->config.secret_key, u.id, std::nullopt, "access", std::nullopt, 30, 0,
                                           services::unix_now_seconds());
    return u;
}

TestResponse WebCaptureApp::send(std::string method, std::string target, const User& as,
                                 std::optional<std::string> json) {
    TestRequest req(std::move(method), std::move(target));
    req.header("authorization", "Bearer " + as.token);
    if (json) req.json(*json);
    return call(router, req.build());
}

TestResponse WebCaptureApp::send_anonymous(std::string method, std::string target, std::optional<std::string> json) {
    TestRequest req(std::move(method), std::move(target));
    if (json) req.json(*json);
    return call(router, req.build());
}

TestResponse WebCaptureApp::send_raw(std::string method, std::string target, const User& as, std::string body,
                                     std::string content_type) {
    TestRequest req(std::move(method), std::move(target));
    req.header("authorization", "Bearer " + as.token);
    req.body(std::move(body), std::move(content_type));
    return call(router, req.build());
}

std::int64_t WebCaptureApp::count(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql));
}

void WebCaptureApp::exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }

}  // namespace pagelark::test
