#pragma once
// The reading and e-book routes over the test database, with a data
// directory of their own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "http/router.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

struct ReadingApp {
    std::shared_ptr<AppState> state;
    http::Router router;
    std::filesystem::path data_dir;

    struct User {
        std::int64_t id = 0;
        std::string token;
    };
    User user(std::string_view prefix = "reader");

    TestResponse send(const std::string& method, const std::string& target, const User& as,
                      std::optional<std::string> json = std::nullopt);
    // A request with a raw body and content type.
    TestResponse send_body(const std::string& method, const std::string& target, const User& as, std::string body,
                           std::string content_type);
};

ReadingApp& reading_app();

// A live note of the user (title, properties); gives its id.
std::int64_t reading_note(std::int64_t user_id, std::string title = "书", std::optional<std::string> properties = {});

}  // namespace pagelark::test
