#pragma once
// The notes route group over the test database: an AppState, signed-in users
// with tokens, and requests run in-process.
#include <cstdint>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

struct NotesApp {
    std::shared_ptr<AppState> state;
    http::Router router;

    // A new user and a bearer token for it.
    struct User {
        std::int64_t id = 0;
        std::string token;
    };
    User user(std::string_view prefix = "u", std::optional<std::string> nickname = std::nullopt);

    TestResponse send(std::string method, std::string target, const User& as, std::optional<std::string> json = {});
    std::int64_t count(const std::string& sql);
};

// One per test process (the state and its caches live as long as it).
NotesApp& notes_app();

}  // namespace pagelark::test
