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

#include "support/fake_http_server.hpp"
#include "support/test_app.hpp"

namespace pagelark::test {

struct CalendarApp : TestApp {
    std::unique_ptr<FakeHttpServer> site;
    std::filesystem::path repo_root;

    using User = TestUser;
    User user(std::string_view prefix = "cal") const;

    // What the fake answers (every host, every path); 404 by default.
    void serve(FakeHttpServer::Handler handler);
    std::size_t site_requests() const { return site->requests().size(); }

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
