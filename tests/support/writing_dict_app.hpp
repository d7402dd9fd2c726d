#pragma once
// The writing-dictionary routes over the notes test state.
#include <cstdint>
#include <optional>
#include <string>

#include "support/wordbook_app.hpp"

namespace pagelark::test {

TestResponse wd_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                     std::optional<std::string> json = std::nullopt);
// "<status> <body>".
std::string status_body(const TestResponse& r);
// Creates a term through the route and gives its id.
std::int64_t add_term(const NotesApp::User& u, const std::string& body);

}  // namespace pagelark::test
