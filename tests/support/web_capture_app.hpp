#pragma once
// The link-preview, clipper and saver routes over the test database, with
// a fake web site on 127.0.0.1 that the guarded fetch reaches as
// site.test, other.test, svg.test, far.test, big.test, slow.test and quick.test
// (FETCH_GUARD_TEST_HOSTS; plain HTTP only, https to them fails).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"

namespace pagelark::test {

struct WebCaptureApp : TestApp {
    std::unique_ptr<FakeHttpServer> site;

    using User = TestUser;
    User user(std::string_view prefix = "wc") const;

    // What the fake site answers (every host, every path); 404 by default.
    void serve(FakeHttpServer::Handler handler);
    std::size_t site_requests() const { return site->requests().size(); }

    TestResponse send_raw(std::string method, std::string target, const User& as, std::string body,
                          std::string content_type);
    std::int64_t count(const std::string& sql);
    void exec(const std::string& sql);

private:
    mutable std::mutex mu_;
    FakeHttpServer::Handler handler_;
    friend WebCaptureApp& web_capture_app();
};

WebCaptureApp& web_capture_app();

}  // namespace pagelark::test
