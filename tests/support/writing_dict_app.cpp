/*
 * Sends requests to the writing-dictionary routes through a router built on the first wd_send()
 * call over the shared notes state. add_term() goes through it as well.
 */
#include "support/writing_dict_app.hpp"

#include <gtest/gtest.h>

#include "routers/writing_dict.hpp"

namespace pagelark::test {

TestResponse wd_send(const std::string& method, const std::string& target, const NotesApp::User& as,
                     std::optional<std::string> json) {
    static http::Router* router = [] {
        auto* r = new http::Router;
        r->merge(routers::writing_dict_router(notes_app().state));
        return r;
    }();
    return send_to(*router, method, target, as, std::move(json));
}

std::string status_body(const TestResponse& r) { return std::to_string(r.status) + " " + r.body; }

std::int64_t add_term(const NotesApp::User& u, const std::string& body) {
    auto r = wd_send("POST", "/api/writing-dict/terms", u, body);
    // A wrong status is recorded with its body but does not stop the helper; if the answer has no
    // term id, the lookup below throws.
    EXPECT_EQ(r.status, 200) << r.body;
    return parse_json(r.body).at("term").at("id").as_int64();
}

}  // namespace pagelark::test
