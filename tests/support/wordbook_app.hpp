#pragma once
// The word-book routes over the notes test state.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "support/notes_app.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {

const http::Router& word_routes();

TestResponse w_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                    std::optional<std::string> json = std::nullopt);

// Runs every call at once on its own thread and gives the answers in order.
std::vector<TestResponse> w_together(const std::vector<std::function<TestResponse()>>& calls);

// Adds a card through the route and gives its id.
std::int64_t add_word(const NotesApp::User& u, const std::string& body);

boost::json::value parse_json(const std::string& text);

// Pins the state's clock for a scope.
struct PinnedClock {
    explicit PinnedClock(std::chrono::sys_seconds t);
    ~PinnedClock();
};

}  // namespace pagelark::test
