#pragma once
// The notes route group over the test database: an AppState, signed-in users
// with tokens, and requests run in-process.
#include <cstdint>
#include <memory>
#include <string>

#include "support/test_app.hpp"

namespace pagelark::test {

struct NotesApp : TestApp {
    using User = TestUser;
    std::int64_t count(const std::string& sql);
};

// One per test process (the state and its caches live as long as it).
NotesApp& notes_app();

}  // namespace pagelark::test
