/*
 * Sends requests to one process-wide router built over the notes test state, either as a user or
 * without a token from a chosen peer address. The share helpers build on these: a note goes in
 * through the database, its share and publication through the routes, and the token is cut out of
 * the response text.
 */
#include "support/sharing_app.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "routers/sharing.hpp"

namespace pagelark::test {

const http::Router& sharing_routes() {
    // Built on first use and never deleted, so the router stays valid until the process ends.
    static http::Router* router = [] {
        auto* r = new http::Router;
        r->merge(routers::sharing_router(notes_app().state));
        return r;
    }();
    return *router;
}

TestResponse s_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                    std::optional<std::string> json) {
    return send_as(sharing_routes(), method, target, &as, std::move(json));
}

TestResponse s_anon(const std::string& method, const std::string& target, const std::string& peer_ip) {
    TestRequest req(method, target);
    req.peer(peer_ip);
    return call(sharing_routes(), req.build());
}

std::int64_t s_note(const NotesApp::User& u, const std::string& title, const std::string& content,
                    const std::string& tags) {
    return test_db().insert_note({.user_id = u.id, .title = title, .content = content, .tags = tags});
}

std::string s_share(const NotesApp::User& u, std::int64_t note_id) {
    auto res = s_send("POST", "/api/notes/" + id_text(note_id) + "/share", u);
    // A wrong status is recorded but does not stop the test, so the token may then come back
    // empty.
    EXPECT_EQ(res.status, 201) << res.body;
    return json_str(res.body, "token");
}

std::string s_public(const NotesApp::User& u, std::int64_t note_id) {
    auto token = s_share(u, note_id);
    auto res = s_send("PATCH", "/api/notes/" + id_text(note_id) + "/share", u, R"({"is_public":true})");
    EXPECT_EQ(res.status, 200) << res.body;
    return token;
}

std::string json_str(const std::string& body, const std::string& key) {
    auto at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    // The 4 covers the quotes around the key, the colon and the opening quote. In {"token":"ab"}
    // the match is at 1, so the value starts at 1 + 5 + 4 = 10 and ends before the quote at 12.
    auto start = at + key.size() + 4;
    return body.substr(start, body.find('"', start) - start);
}

std::vector<TestResponse> s_together(const std::vector<std::function<TestResponse()>>& calls) {
    sharing_routes();
    std::vector<TestResponse> out(calls.size());
    std::vector<std::thread> threads;
    // The vector already has its full size, so each thread writes only its own element and needs
    // no lock; i is copied because the loop goes on changing it.
    for (std::size_t i = 0; i < calls.size(); ++i) threads.emplace_back([&, i] { out[i] = calls[i](); });
    for (auto& t : threads) t.join();
    return out;
}

}  // namespace pagelark::test
