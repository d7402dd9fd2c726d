#pragma once
// The snapshot, note-lock, version-backup, skin, template and snippet route
// groups over the test database, with signed-in users and an administrator.
#include <cstdint>
#include <functional>
#include <vector>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

struct ToolsApp {
    std::shared_ptr<AppState> state;
    http::Router router;

    struct User {
        std::int64_t id = 0;
        std::string token;
    };
    User user(std::string_view prefix = "u", std::optional<std::string> nickname = std::nullopt,
              std::optional<std::string> username = std::nullopt);
    // The administrator account (no console lock configured).
    const User& admin();

    TestResponse send(std::string method, std::string target, const User& as,
                      std::optional<std::string> json = std::nullopt);
    // The same from a given peer address.
    TestResponse send_from(std::string ip, std::string method, std::string target, const User& as,
                           std::optional<std::string> json = std::nullopt);
    // A body sent as it is, with an optional content type.
    TestResponse send_raw(std::string method, std::string target, const User& as, std::string body,
                          std::string content_type);
    std::int64_t count(const std::string& sql);
    void exec(const std::string& sql);
};

ToolsApp& tools_app();

// Runs the calls at the same time, one thread each; answers in call order.
std::vector<TestResponse> concurrently(std::size_t n, const std::function<TestResponse(std::size_t)>& call);

// A JSON string literal of the text.
std::string json_quote(std::string_view text);

}  // namespace pagelark::test
