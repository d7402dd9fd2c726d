#pragma once
// The collection inbox routes over the test database, with a temporary
// upload root, signed-in users, a compact way to lay out notes, and a fake
// web site on 127.0.0.1 that guarded fetches reach as site.test and
// other.test.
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

struct CollectionsApp : TestApp {
    std::filesystem::path root;  // removed at exit
    std::unique_ptr<FakeHttpServer> site;

    // What the fake site answers (replaced per test).
    void serve(FakeHttpServer::Handler handler);
    // Requests the site received since the last serve().
    std::vector<FakeRequest> site_requests();

    using User = TestUser;
    User user(std::string_view prefix = "col") const;

    TestResponse send_raw(std::string target, const User& as, std::string body, std::string content_type = {});

    struct Note {
        std::string title = "收集";
        std::string origin = "share";
        std::string process_status{};
        std::string read_status{};
        std::optional<std::string> category{};
        std::optional<std::string> collect_folder{};
        std::optional<std::string> source_url{};
        std::optional<std::string> cover_url{};
        std::optional<std::string> content = std::string("正文");
        bool deleted = false;
    };
    std::int64_t note(const User& owner, const Note& n);

    std::int64_t count(const std::string& sql);
    // The first column of the first row as text ("NULL" for NULL).
    std::string text(const std::string& sql);
    void exec(const std::string& sql);

    // The site's current handler and where serve() started counting.
    std::mutex mu_;
    FakeHttpServer::Handler handler_;
    std::size_t seen_ = 0;
};

CollectionsApp& collections_app();

// A raw reply: status line, the given header lines, an empty body.
FakeReply raw_reply(int status, const std::vector<std::string>& header_lines, std::string body = {});

}  // namespace pagelark::test
