#pragma once
// The sharing and plaza routes over the notes test state.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/notes_app.hpp"
#include "support/notes_batch_app.hpp"
#include "support/questions_app.hpp"

namespace pagelark::test {

const http::Router& sharing_routes();

TestResponse s_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                    std::optional<std::string> json = std::nullopt);
TestResponse s_anon(const std::string& method, const std::string& target, const std::string& peer_ip = "10.0.0.1");

// A note of the user and its share; returns (note id, token).
std::int64_t s_note(const NotesApp::User& u, const std::string& title, const std::string& content = "正文",
                    const std::string& tags = "");
std::string s_share(const NotesApp::User& u, std::int64_t note_id);
// A share made public at once.
std::string s_public(const NotesApp::User& u, std::int64_t note_id);

// The text of "\"<key>\":\"...\"" (the first one), unescaped only for plain text.
std::string json_str(const std::string& body, const std::string& key);

std::vector<TestResponse> s_together(const std::vector<std::function<TestResponse()>>& calls);

}  // namespace pagelark::test
