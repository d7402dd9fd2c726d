#pragma once
// The reading and e-book routes over the test database, with a data
// directory of their own.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "support/test_app.hpp"

namespace pagelark::test {

struct ReadingApp : TestApp {
    std::filesystem::path data_dir;

    using User = TestUser;
    User user(std::string_view prefix = "reader") const;

    // A request with a raw body and content type.
    TestResponse send_body(const std::string& method, const std::string& target, const User& as, std::string body,
                           std::string content_type);
};

ReadingApp& reading_app();

// A live note of the user (title, properties); gives its id.
std::int64_t reading_note(std::int64_t user_id, std::string title = "书", std::optional<std::string> properties = {});

}  // namespace pagelark::test
