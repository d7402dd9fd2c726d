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

#include "support/test_app.hpp"

namespace pagelark::test {

struct ToolsApp : TestApp {
    using User = TestUser;
    // The administrator account (no console lock configured).
    const User& admin();

    // A request from a given peer address.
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
