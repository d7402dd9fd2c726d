#pragma once
// The calendar routes over the test database, with one fake outside service
// on 127.0.0.1: the weather service (both of its hosts) and a feed host that
// the guarded fetch reaches as feed.test. Holiday files live in a
// temporary repository root.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "http/router.hpp"
#include "state.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

struct CalendarApp {
    std::shared_ptr<AppState> state;
    http::Router router;
    std::unique_ptr<FakeHttpServer> site;
    std::filesystem::path repo_root;

    struct User {
        std::int64_t id = 0;
        std::string token;
    };
    User user(std::string_view prefix = "cal");

    // What the fake answers (every host, every path); 404 by default.
    void serve(FakeHttpServer::Handler handler);
    std::size_t site_requests() const { return site->requests().size(); }

    TestResponse send(std::string method, std::string target, const User& as,
                      std::optional<std::string> body = std::nullopt);
    TestResponse send_anonymous(std::string method, std::string target);
    std::optional<std::string> stored_document(std::int64_t user_id);
    void exec(const std::string& sql);

    // The holiday file of a year (none removes it).
    void write_holidays(int year, std::optional<std::string> text);

private:
    mutable std::mutex mu_;
    FakeHttpServer::Handler handler_;
    friend CalendarApp& calendar_app();
};

CalendarApp& calendar_app();

}  // namespace pagelark::test
