/*
 * Gives AI route tests an app over the test database whose provider is a local fake server. SetUp
 * builds the app, starts the server, points the settings at it and sets a default answer. A test
 * then sets a reply, sends a request as a user, and reads back what the provider received and what
 * the ledger recorded. The reply stays in force until it is replaced, and it is shared with the
 * server's handler under a mutex.
 */
#pragma once
// The AI and template routers over the test database, with a fake provider
// on 127.0.0.1 whose answer each test sets, and the provider settings in a
// MapEnvironment.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "routers/ai.hpp"
#include "routers/ai_templates.hpp"
#include "process.hpp"
#include "secret_settings.hpp"
#include "state_fwd.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {

// The reply of the fake provider for a given answer text (OpenAI-compatible).
inline std::string completion_json(const std::string& content_json, const std::string& usage = "") {
    // The content is spliced in as JSON, not quoted here, so a test can also send null, a list or
    // an object. Callers with plain text go through answer_text, which quotes it. An empty usage
    // leaves the key out.
    std::string out = R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":)" + content_json + "}}]";
    if (!usage.empty()) out += ",\"usage\":" + usage;
    return out + "}";
}

class AiTest : public ::testing::Test {
protected:
    using User = TestUser;

    // Without a test database this returns early and state, router and provider stay empty, so a
    // test must check for the database before it touches them.
    void SetUp() override {
        if (test_db_unavailable()) return;
        Config config;
        config.secret->secret_key = "ai-test-secret";
        auto app = build_test_app(std::move(config), {routers::ai_templates_router, routers::ai_router});
        state = app.state;
        router = std::move(app.router);
        // Runs for each request the server gets and returns a copy of the current reply, so one
        // setting serves several requests.
        provider = std::make_unique<FakeHttpServer>([this](const FakeRequest&) {
            std::lock_guard lock(m);
            return next_reply;
        });
        // Has to follow the creation of the server, whose URL it needs.
        set_env({{"AI_API_KEY", kKey}, {"AI_BASE_URL", provider->url("/v1/")}});
        answer_text("好的");
    }

    static constexpr const char* kKey = "sk-secret-key-123";

    // Replaces the whole environment rather than adding to it. A variable that is not passed is
    // unset afterwards, so a test that changes one setting must give the key and the base URL
    // again if it needs them.
    void set_env(std::map<std::string, std::string> vars) {
        auto env = std::make_shared<MapEnvironment>();
        for (auto& [k, v] : vars) env->vars[k] = v;
        process().environment = env;
    }

    void reply(FakeReply r) {
        std::lock_guard lock(m);
        next_reply = std::move(r);
    }
    // Takes no lock itself; the overload it calls does, and the mutex is not recursive.
    void reply(int status, std::string body, std::string type = "application/json") {
        reply(FakeHttpServer::reply(status, std::move(body), std::move(type)));
    }
    // A 200 whose first choice holds this text, with an optional usage object.
    void answer_text(const std::string& text, const std::string& usage = "") {
        reply(200, completion_json(json::quote(text), usage));
    }

    // Made with the secret key of the app under test, so the two cannot drift apart.
    User user(std::string_view prefix = "ai") {
        return make_test_user(process().config.secret->secret_key, {}, prefix);
    }

    TestResponse send(const std::string& method, const std::string& target, const User& as,
                      std::optional<std::string> json = std::nullopt) {
        return send_as(router, method, target, &as, std::move(json));
    }
    // For bodies that have to arrive just as written, such as broken or oversized JSON, with a
    // content type of the test's choice.
    TestResponse send_raw(const std::string& method, const std::string& target, const User& as, std::string body,
                          std::string content_type) {
        TestRequest req(method, target);
        req.body(std::move(body), std::move(content_type));
        return send_as(router, std::move(req), &as);
    }

    std::vector<FakeRequest> provider_requests() const { return provider->requests(); }
    // With no request yet, the test is marked as failed and an empty request comes back, since
    // back() on an empty vector is undefined.
    FakeRequest last_request() const {
        auto all = provider->requests();
        EXPECT_FALSE(all.empty());
        return all.empty() ? FakeRequest{} : all.back();
    }

    std::int64_t count(const std::string& sql) { return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql)); }
    void exec(const std::string& sql) { test_db().run(test_db().pool().execute(sql)); }
    std::int64_t calls_of(const User& u) {
        return count("SELECT COUNT(*) FROM ai_calls WHERE user_id = " + std::to_string(u.id));
    }
    // "status|scene|model|error|est|prompt|completion|total|request_id" of the user's last ledger row.
    std::string last_call(const User& u) {
        using Row = std::tuple<std::string, std::string, std::string, std::optional<std::string>,
                               std::optional<std::int64_t>, std::optional<std::int64_t>, std::optional<std::int64_t>,
                               std::optional<std::int64_t>, std::optional<std::string>>;
        // The last row is the one with the highest id. The columns must stay in the order of the
        // Row tuple.
        auto row = test_db().run(test_db().pool().fetch_optional<Row>(
            "SELECT status, scene, model, error, est_prompt_tokens, prompt_tokens, completion_tokens, total_tokens, "
            "request_id FROM ai_calls WHERE user_id = ? ORDER BY id DESC LIMIT 1",
            u.id));
        if (!row) return "none";
        // NULL columns are spelled out, so a missing token count reads differently from 0.
        auto n = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("NULL"); };
        auto t = [](const std::optional<std::string>& v) { return v ? *v : std::string("NULL"); };
        const auto& [status, scene, model, error, est, p, c, tot, rid] = *row;
        return status + "|" + scene + "|" + model + "|" + t(error) + "|" + n(est) + "|" + n(p) + "|" + n(c) + "|" +
               n(tot) + "|" + t(rid);
    }

    // The state's Process part; a test of an area's holder includes state.hpp.
    Process& process() const noexcept { return process_of(*state); }
    std::shared_ptr<AppState> state;
    http::Router router;
    std::unique_ptr<FakeHttpServer> provider;
    // Guards next_reply, which the test sets and the server's handler reads.
    std::mutex m;
    FakeReply next_reply;
};

}  // namespace pagelark::test
