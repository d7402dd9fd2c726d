/*
 * Sends requests to the question and quote-topic routes, merged into one router on first use, and
 * reads integers out of the answers.
 */
#include "support/questions_app.hpp"

#include <thread>

#include "routers/questions.hpp"
#include "routers/quote_topics.hpp"

namespace pagelark::test {

const http::Router& questions_routes() {
    static http::Router* router = [] {
        auto* r = new http::Router;
        r->merge(routers::quote_topics_router(notes_app().state));
        r->merge(routers::questions_router(notes_app().state));
        return r;
    }();
    return *router;
}

TestResponse q_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                    std::optional<std::string> json) {
    return send_as(questions_routes(), method, target, &as, std::move(json));
}

std::vector<TestResponse> q_send_together(const std::vector<std::function<TestResponse()>>& calls) {
    questions_routes();
    std::vector<TestResponse> out(calls.size());
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of the presized vector, so no lock is needed and the
    // answers keep the order of the calls.
    for (std::size_t i = 0; i < calls.size(); ++i) threads.emplace_back([&, i] { out[i] = calls[i](); });
    for (auto& t : threads) t.join();
    return out;
}

std::int64_t json_int(const std::string& body, const std::string& key) {
    auto at = body.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    // The 3 covers two quotes and the colon: in {"id":42} the match is at 1, so parsing starts at
    // 6 and gives 42.
    return std::stoll(body.substr(at + key.size() + 3));
}

}  // namespace pagelark::test
