#pragma once
// The question and quote-topic routes over the notes test state.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/notes_app.hpp"
#include "support/notes_batch_app.hpp"

namespace pagelark::test {

const http::Router& questions_routes();

TestResponse q_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                    std::optional<std::string> json = std::nullopt);

// Runs every call at once on its own thread and gives the answers in order.
std::vector<TestResponse> q_send_together(const std::vector<std::function<TestResponse()>>& calls);

// The number after "\"<key>\":" in a JSON text (the first one).
std::int64_t json_int(const std::string& body, const std::string& key);

}  // namespace pagelark::test
