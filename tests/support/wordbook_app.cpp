/*
 * Serves the word-book routes from a router of their own over the state of notes_app(), so users
 * made there can sign these requests. w_send() is the single way in, add_word() builds on it, and
 * w_together() runs prepared calls in parallel.
 */
#include "support/wordbook_app.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "routers/wordbook.hpp"

namespace pagelark::test {

const http::Router& word_routes() {
    static http::Router* router = [] {
        auto* r = new http::Router;
        r->merge(routers::wordbook_router(notes_app().state));
        return r;
    }();
    return *router;
}

TestResponse w_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                    std::optional<std::string> json) {
    return send_as(word_routes(), method, target, &as, std::move(json));
}

std::vector<TestResponse> w_together(const std::vector<std::function<TestResponse()>>& calls) {
    // Builds the router before the threads start, so its setup does not delay the calls meant to
    // overlap.
    word_routes();
    std::vector<TestResponse> out(calls.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < calls.size(); ++i) threads.emplace_back([&, i] { out[i] = calls[i](); });
    for (auto& t : threads) t.join();
    return out;
}

std::int64_t add_word(const NotesApp::User& u, const std::string& body) {
    auto res = w_send("POST", "/api/words", u, body);
    EXPECT_EQ(res.status, 201) << res.body;
    // EXPECT_EQ records the failure but does not stop, so -1 is returned instead of parsing an
    // error body.
    if (res.status != 201) return -1;
    return parse_json(res.body).at("id").as_int64();
}

boost::json::value parse_json(const std::string& text) { return boost::json::parse(text); }

// The pin acts on the shared notes state, so it affects everything using that clock. The
// destructor resets the clock without restoring an earlier pin, so scopes should not be nested.
PinnedClock::PinnedClock(std::chrono::sys_seconds t) { notes_app().process().clock.pin(t); }
PinnedClock::~PinnedClock() { notes_app().process().clock.reset(); }

}  // namespace pagelark::test
