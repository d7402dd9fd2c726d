// The chat stream against the fake provider: frames byte for byte over the
// event-stream lines the provider sends in chosen pieces, failures, a client
// that leaves, time-outs, slots, and the ledger row of each stream.
#include "api/ai_fixture.hpp"

#include <algorithm>
#include <functional>

#include "routers/accounts.hpp"
#include "secret_settings.hpp"
#include "services/accounts/access_session.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/users.hpp"
#include "services/ai/ai_stream.hpp"
#include "state.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

// No content-length is sent, so with "connection: close" the body lasts until the provider closes
// the connection. The cases without a "[DONE]" line end that way.
constexpr const char* kSseHead = "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\nconnection: close\r\n\r\n";

// Takes the content as JSON text with its quotes, so a case can pass escapes such as "a\nb"
// exactly as the provider would send them. No line terminator is added: the caller picks CR, LF,
// CRLF or none.
std::string delta(const std::string& content_json) {
    return R"(data: {"choices":[{"index":0,"delta":{"content":)" + content_json + "}}]}";
}

class AiStreamTest : public AiTest {
protected:
    // Without a database no user is created and `me` stays empty, so each case starts with
    // PAGELARK_REQUIRE_TEST_DB before it touches `me`.
    void SetUp() override {
        AiTest::SetUp();
        if (test_db_unavailable()) return;
        me = user("stream");
    }
    // Stream tasks end (and give their slots back) before the state goes.
    void TearDown() override {
        if (!state) return;
        // Waits 5 s at most (500 rounds of 10 ms), then goes on even if a stream is still running.
        for (int i = 0; i < 500 && state->ai_streams->running() > 0; ++i) std::this_thread::sleep_for(10ms);
    }
    // Sets the provider's next answer: the head, then the parts. A pause is the wait before the
    // part of the same index, so putting the head in front of the parts needs a pause in front
    // too. Pauses {0ms, 20000ms} for two pieces become {0, 0, 20000}: head and first piece at
    // once, the second 20 s later. With no pauses given the list stays empty.
    void sse(std::vector<std::string> parts, std::vector<std::chrono::milliseconds> pauses = {}, bool reset = false) {
        parts.insert(parts.begin(), kSseHead);
        if (!pauses.empty()) pauses.insert(pauses.begin(), 0ms);  // the head at once
        FakeReply r;
        r.parts = std::move(parts);
        r.pauses = std::move(pauses);
        r.reset = reset;
        reply(std::move(r));
    }
    TestResponse chat(const std::string& body) { return send("POST", "/api/ai/chat/stream", me, body); }
    // The user's last ledger row, once the stream's task has written it.
    std::string wait_call(std::int64_t rows, std::chrono::milliseconds within = 5s) {
        // The row can come later than the last frame, so it is polled for. `rows` is the user's
        // total so far, not the number of new rows: a case with three streams waits for 1, 2 and
        // 3. When time runs out, whatever the last row is gets returned, and the caller's
        // comparison fails on it.
        auto until = std::chrono::steady_clock::now() + within;
        while (calls_of(me) < rows && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return last_call(me);
    }
    std::string endpoint() const { return provider->url("/v1/chat/completions"); }
    // The bound of the cases that wait for a stream's end: a stream of two
    // pieces that comes whole at once, from the request to its ledger row,
    // for a user of its own.
    Elapsed stream_alone() {
        // A separate user keeps this row out of the count for `me`, so wait_call(1) in the calling
        // case still means that case's own stream.
        auto alone = user("alone");
        sse({delta(R"("one")") + "\n\n", delta(R"("two")") + "\n\n"});
        return time_of([&] {
            EXPECT_EQ(send("POST", "/api/ai/chat/stream", alone, R"({"prompt":"p"})").status, 200);
            // Waits up to 30 s, so a slow machine gives a larger measure and with it a wider
            // bound, not a failure here.
            for (int i = 0; i < 3000 && calls_of(alone) < 1; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_EQ(calls_of(alone), 1);
        });
    }
    User me;
};

TEST_F(AiStreamTest, FramesFromEveryLineForm) {
    PAGELARK_REQUIRE_TEST_DB();
    // Covers a comment line, a blank line between events, a CRLF split over two pieces (CR ends
    // one, LF starts the next, and both are one terminator), a lone CR, and an "event:" line. The
    // line with "data:" and no space after it yields no frame: substr(6) cuts "data: " off so that
    // the bare "data:" can be put back.
    sse({
        ": a comment\r\n",
        delta(R"("第一")") + "\r\n\r\n" + delta(R"("a\nb")") + "\r",
        "\n" + delta(R"("\"q\"")") + "\r" + "event: x\n",
        "data:" + delta(R"("ignored")").substr(6) + "\n",
        R"(data: {"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":2,"total_tokens":6}})" "\n",
        R"(data: {"choices":[{"delta":{"content":"尾"}}],"usage":{"total_tokens":99}})",
    });
    auto res = chat(R"({"text":"原文","prompt":"改写","request_id":"r-1"})");
    EXPECT_EQ(res.status, 200);
    // The usage arrives before the last piece of text but is sent on only in the closing frame.
    // The total of 99 on the last line does not replace the 6 taken earlier.
    EXPECT_EQ(res.header("content-type"), "text/event-stream");
    // No "[DONE]": the body's end completes the stream; its last line had no terminator.
    EXPECT_EQ(res.body,
              "data: {\"c\": \"第一\"}\n\n"
              "data: {\"c\": \"a\\nb\"}\n\n"
              "data: {\"c\": \"\\\"q\\\"\"}\n\n"
              "data: {\"c\": \"尾\"}\n\n"
              "data: {\"m\": \"deepseek-flash\", \"u\": {\"prompt_tokens\": 4, \"completion_tokens\": 2, "
              "\"total_tokens\": 6}}\n\n"
              "data: [DONE]\n\n");
    // The estimate is made over text, newline and prompt, in that order.
    auto est = services::ai::estimate_prompt_tokens("原文\n改写");
    // Fields in order: status, scene, model, error, estimated prompt tokens, then the provider's
    // prompt, completion and total tokens, and the request id. What was not given reads NULL.
    EXPECT_EQ(wait_call(1), "ok|chat_stream|deepseek-flash|NULL|" + std::to_string(est) + "|4|2|6|r-1");
    auto sent = last_request();
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    // Providers of this protocol report token counts in a stream only when include_usage is set;
    // without it the three counts would stay NULL.
    EXPECT_NE(sent.body.find(R"("stream":true,"stream_options":{"include_usage":true})"), std::string::npos);
}

TEST_F(AiStreamTest, DoneEndsTheStreamAndEmptyModelIsKept) {
    PAGELARK_REQUIRE_TEST_DB();
    // A model set to the empty string is not the same as one not set: the closing frame must carry
    // "" and not the default name.
    set_env({{"AI_API_KEY", kKey}, {"AI_BASE_URL", provider->url("/v1")}, {"AI_MODEL", ""}});
    // "after" comes in the same piece as "[DONE]", so it has already been received when the end is
    // seen and must still be dropped. No usage line was sent, hence "u": null.
    sse({delta(R"("x")") + "\n\ndata: [DONE]\n\n" + delta(R"("after")") + "\n\n"});
    auto res = chat(R"({"prompt":"p"})");
    EXPECT_EQ(res.body, "data: {\"c\": \"x\"}\n\ndata: {\"m\": \"\", \"u\": null}\n\ndata: [DONE]\n\n");
}

TEST_F(AiStreamTest, ProviderFailuresBecomeOneErrorFrame) {
    PAGELARK_REQUIRE_TEST_DB();
    reply(429, R"({"error":"slow down"})");
    auto res = chat(R"({"prompt":"p"})");
    // The answer is 200 although the provider said 429: the failure travels inside the stream as
    // an "e" frame, with no "[DONE]" behind it.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "data: {\"e\": \"429 Client Error: Too Many Requests for url: " + endpoint() + "\"}\n\n");
    // With no text in the request the estimate still includes the joining newline, so it is made
    // over "\np". The NULLs at the end are the three token counts and the request id.
    EXPECT_EQ(wait_call(1), "error|chat_stream|deepseek-flash|429 Client Error: Too Many Requests for url: " +
                                endpoint() + "|" + std::to_string(services::ai::estimate_prompt_tokens("\np")) +
                                "|NULL|NULL|NULL|NULL");

    // A reset after two pieces: both pieces, then the client's error text.
    sse({delta(R"("1")") + "\n\n", delta(R"("2")") + "\n\n", ""}, {0ms, 0ms, 200ms}, true);
    // The empty third part exists for its 200 ms pause: it gives the client time to read both
    // pieces, since a reset may discard data that has arrived but was not yet read.
    res = chat(R"({"prompt":"p"})");
    // Only the start is compared, because the text after "e" is the client's own wording of the
    // reset.
    EXPECT_TRUE(res.body.starts_with("data: {\"c\": \"1\"}\n\ndata: {\"c\": \"2\"}\n\ndata: {\"e\": \"")) << res.body;
    EXPECT_EQ(res.body.find("[DONE]"), std::string::npos);
    EXPECT_TRUE(wait_call(2).starts_with("error|chat_stream|"));

    // A line that never ends, past 1 MiB.
    sse({delta(R"("ok")") + "\n", "data: " + std::string(1100 * 1024, 'x')});
    // 1100 * 1024 is 1,126,400 bytes, past the 1,048,576 of 1 MiB, and no terminator follows. The
    // piece before it must still reach the reader.
    res = chat(R"({"prompt":"p"})");
    EXPECT_EQ(res.body, "data: {\"c\": \"ok\"}\n\ndata: {\"e\": \"AI 返回内容过长\"}\n\n");
    EXPECT_TRUE(wait_call(3).starts_with("error|chat_stream|deepseek-flash|AI 返回内容过长|"));
}

TEST_F(AiStreamTest, RefusalsBeforeTheStreamAreJson) {
    PAGELARK_REQUIRE_TEST_DB();
    // A prompt of blanks alone counts as empty.
    auto res = chat(R"({"prompt":"  "})");
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.body, R"({"detail":"请输入对 AI 的要求"})");
    res = chat(R"({"template_id":999999999})");
    EXPECT_EQ(res.status, 404);
    exec("INSERT INTO user_settings (user_id, settings, updated_at) VALUES (" + std::to_string(me.id) +
         ", '{\"ai_enabled\": false}', NOW())");
    // The body is not JSON, yet the answer is 403: the user's switch is looked at before the body
    // is parsed, so a user with AI turned off gets the same refusal whatever was sent.
    res = send_raw("POST", "/api/ai/chat/stream", me, "not json", "application/json");
    EXPECT_EQ(res.status, 403);
    // A refusal must cost nothing: no request to the provider and no ledger row, for all three
    // cases above.
    EXPECT_TRUE(provider_requests().empty());
    EXPECT_EQ(calls_of(me), 0);
}

TEST_F(AiStreamTest, TemplateScene) {
    PAGELARK_REQUIRE_TEST_DB();
    auto created = send("POST", "/api/ai/templates", me, R"({"name":"润色","content":"润色 {{ style }}"})");
    ASSERT_EQ(created.status, 200) << created.body;
    auto id = parse_py_json(created.body).value.find("id")->as_int();
    sse({delta(R"("好")") + "\n\n"});
    // The template's content takes the place of the prompt, with {{ style }} filled from params.
    // The ledger then names the scene template_stream instead of chat_stream.
    auto res = chat(R"({"template_id":)" + std::to_string(id) + R"(,"params":{"style":"简洁"},"text":"t"})");
    EXPECT_TRUE(res.body.starts_with("data: {\"c\": \"好\"}\n\ndata: {\"m\": ")) << res.body;
    EXPECT_TRUE(wait_call(1).starts_with("ok|template_stream|"));
    EXPECT_NE(last_request().body.find("润色 简洁"), std::string::npos);
}

TEST_F(AiStreamTest, ClientThatLeavesEndsTheProviderAtOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    // Measured before the case sets its own reply, because stream_alone sets and uses one too.
    const auto alone = stream_alone();
    // One piece, then the provider would pause for 20 s.
    sse({delta(R"("one")") + "\n\n", delta(R"("two")") + "\n\n"}, {0ms, 20000ms});
    TestRequest req("POST", "/api/ai/chat/stream");
    req.header("authorization", "Bearer " + me.token);
    req.json(R"({"prompt":"p"})");
    // call_raw hands back the body unread, so the case can pull frames one at a time and act while
    // the provider is still pausing; chat() returns only when the body is complete.
    auto res = call_raw(router, req.build());
    auto body = std::get<std::shared_ptr<http::BodyStream>>(res.body);
    ASSERT_TRUE(body->cancellable());
    EXPECT_EQ(sync_wait(body->next()), "data: {\"c\": \"one\"}\n\n");
    // The time covers the cancel, the end of the body and the ledger row. The bound is 2 s over
    // the undisturbed stream, far below the provider's 20 s pause, so waiting for the provider
    // would fail it.
    const auto left = time_of([&] {
        body->cancel();
        EXPECT_EQ(sync_wait(body->next()), std::nullopt);
        EXPECT_TRUE(wait_call(1, 30s).starts_with("canceled|chat_stream|deepseek-flash|NULL|"));
    });
    EXPECT_TRUE(at_most_alone_plus(left, alone, 2s)) << "from the client leaving to the ledger row";
    // The provider notices the closed connection in its own time, so up to 3 s are allowed.
    for (int i = 0; i < 300 && provider->dropped_replies() == 0; ++i) std::this_thread::sleep_for(10ms);
    // Exactly one: the reply to stream_alone was delivered in full and does not count as dropped.
    EXPECT_EQ(provider->dropped_replies(), 1u);
    EXPECT_EQ(state->ai_streams->running(), 0u);
}

TEST_F(AiStreamTest, AStreamEndsOnceItsSignInStopsHolding) {
    PAGELARK_REQUIRE_TEST_DB();
    // What the routes do when a session is revoked or a password changed.
    struct Case {
        const char* name;
        std::function<void(std::int64_t user_id, const std::string& sid_hash)> revoke;
    } cases[] = {
        {"session revoked",
         [&](std::int64_t, const std::string& hash) {
             exec("UPDATE login_sessions SET revoked_at = NOW() WHERE sid_hash = '" + hash + "'");
             // The row is changed first and the cached copy dropped after it. The other way round,
             // a read in between could cache the old state again.
             services::invalidate_session_cache(*state, hash);
         }},
        {"password changed",
         [&](std::int64_t id, const std::string&) {
             exec("UPDATE users SET token_version = token_version + 1 WHERE id = " + std::to_string(id));
             services::invalidate_user_cache(*state, UserId{id});
         }},
    };
    const auto alone = stream_alone();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new user for each case, so its ledger count starts at 0 and the wait for one row below
        // holds.
        auto u = user("signed");
        auto sid = "sid-" + test_db().unique_name("s");
        // The table stores only the hash, while the token carries the sid itself; both must come
        // from the same value for the sign-in to be found.
        auto hash = services::sha256_hex(sid);
        exec("INSERT INTO login_sessions (user_id, sid_hash, created_at) VALUES (" + std::to_string(u.id) + ", '" +
             hash + "', NOW())");
        u.token = test_token(process().config.secret->secret_key, u.id, {.session_id = sid});
        sse({delta(R"("one")") + "\n\n", delta(R"("two")") + "\n\n"}, {0ms, 20000ms});
        TestRequest req("POST", "/api/ai/chat/stream");
        req.header("authorization", "Bearer " + u.token);
        req.json(R"({"prompt":"p"})");
        auto res = call_raw(router, req.build());
        ASSERT_EQ(res.status, 200);
        auto body = std::get<std::shared_ptr<http::BodyStream>>(res.body);
        EXPECT_EQ(sync_wait(body->next()), "data: {\"c\": \"one\"}\n\n");
        c.revoke(u.id, hash);
        // Found by the check every 2 s, not by the provider's end 20 s on.
        const auto ended = time_of([&] {
            EXPECT_EQ(sync_wait(body->next()), "data: {\"e\": \"登录已失效，请重新登录\"}\n\n");
            EXPECT_EQ(sync_wait(body->next()), std::nullopt);
        });
        // The revocation may fall right after a check, so one whole period of 2 s is allowed on
        // top of the undisturbed time, and 2 s of margin.
        EXPECT_TRUE(at_most_alone_plus(ended, alone + 2s, 2s)) << "from the revocation to the stream's end";
        // wait_call reads the rows of `me`, so the wait is written out here for `u`.
        auto until = std::chrono::steady_clock::now() + 30s;
        while (calls_of(u) < 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        // Recorded as "error" with the text the reader saw, not as "canceled", which is kept for a
        // client that leaves.
        EXPECT_TRUE(last_call(u).starts_with("error|chat_stream|deepseek-flash|登录已失效，请重新登录|")) << last_call(u);
    }
}

// A route that revokes the sign-in ends the stream itself, before the
// periodic check could (which first looks 2 s after the stream began, and
// ends a stream without a line of its own).
TEST_F(AiStreamTest, ARevokingRouteEndsTheStreamAtOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    // The revoking routes must share the router and state of the stream, or they would not find it
    // among the running ones.
    routers::add_accounts_routes(router, state);
    const auto alone = stream_alone();
    // The row's id is needed beside the token: it names the session in the DELETE path and in the
    // log line looked for below.
    struct Session {
        std::string token;
        std::int64_t id = 0;
    };
    struct Case {
        const char* name;
        // Revokes the streaming session through a route, signed in as `other`.
        std::function<TestResponse(const User& other, const Session& streaming)> revoke;
    } cases[] = {
        {"session revoked",
         [&](const User& other, const Session& streaming) {
             return send("DELETE", "/api/auth/sessions/" + std::to_string(streaming.id), other);
         }},
        {"the other sessions revoked",
         [&](const User& other, const Session&) { return send("POST", "/api/auth/sessions/revoke-others", other); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto u = user("revoked");
        auto session = [&] {
            auto sid = "sid-" + test_db().unique_name("s");
            exec("INSERT INTO login_sessions (user_id, sid_hash, created_at) VALUES (" + std::to_string(u.id) +
                 ", '" + services::sha256_hex(sid) + "', NOW())");
            // The highest id is that of the row just inserted, as long as nothing else inserts
            // sessions in between.
            return Session{test_token(process().config.secret->secret_key, u.id, {.session_id = sid}),
                           count("SELECT MAX(id) FROM login_sessions")};
        };
        // Two sessions of one user: `other` does the revoking and has to stay valid, so the stream
        // must run under the first one.
        auto streaming = session();
        auto other = session();
        sse({delta(R"("one")") + "\n\n", delta(R"("two")") + "\n\n"}, {0ms, 20000ms});
        // Started before the request, so no line about this stream can be missed.
        LogCapture log("pagelark_backend::services::sign_in");
        TestRequest req("POST", "/api/ai/chat/stream");
        req.header("authorization", "Bearer " + streaming.token);
        req.json(R"({"prompt":"p"})");
        auto res = call_raw(router, req.build());
        ASSERT_EQ(res.status, 200);
        auto body = std::get<std::shared_ptr<http::BodyStream>>(res.body);
        EXPECT_EQ(sync_wait(body->next()), "data: {\"c\": \"one\"}\n\n");
        auto revoked = c.revoke(User{u.id, other.token}, streaming);
        ASSERT_EQ(revoked.status, 200) << revoked.body;
        const auto ended = time_of([&] {
            EXPECT_EQ(sync_wait(body->next()), "data: {\"e\": \"登录已失效，请重新登录\"}\n\n");
            EXPECT_EQ(sync_wait(body->next()), std::nullopt);
        });
        // The periodic check, 2 s after the stream began, would end it about
        // 2 s after the route's answer: the margin is 1 s here.
        EXPECT_TRUE(at_most_alone_plus(ended, alone, 1s)) << "from the revoking route's answer to the stream's end";
        // Names both user and session, so a line about another stream does not match. The count
        // must be exactly 1: none means something else ended the stream, two that it was closed
        // twice.
        const std::string cut = "closing answer stream of user " + std::to_string(u.id) + " (login session " +
                                std::to_string(streaming.id) + "): ";
        const auto lines = log.lines();
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.find(cut) != std::string::npos; }),
                  1)
            << "the route did not end the stream itself";
    }
}

TEST_F(AiStreamTest, SlotsPerUserAndInAll) {
    PAGELARK_REQUIRE_TEST_DB();
    set_env({{"AI_API_KEY", kKey}, {"AI_BASE_URL", provider->url("/v1")}, {"AI_STREAM_USER_SLOTS", "1"},
             {"AI_STREAM_SLOTS", "2"}});
    // The 3 s pause keeps the accepted streams open while the further requests are made.
    sse({delta(R"("a")") + "\n\n", "data: [DONE]\n\n"}, {0ms, 3000ms});
    auto open_stream = [&](const User& u) {
        TestRequest req("POST", "/api/ai/chat/stream");
        req.header("authorization", "Bearer " + u.token);
        req.json(R"({"prompt":"p"})");
        return call_raw(router, req.build());
    };
    // `first` has to stay alive until the refusals are checked, since its body holds the slot.
    auto first = open_stream(me);
    ASSERT_EQ(first.status, 200);
    auto second = call(router, [&] {
        TestRequest req("POST", "/api/ai/chat/stream");
        req.header("authorization", "Bearer " + me.token);
        req.json(R"({"prompt":"p"})");
        return req.build();
    }());
    // The user's single slot is taken while one of the two in all is still free, so this is the
    // limit per user: 429.
    EXPECT_EQ(second.status, 429);
    EXPECT_EQ(second.body, R"({"detail":"同时进行的 AI 回答过多，请稍后重试"})");
    auto other = user("other");
    auto third = open_stream(other);
    ASSERT_EQ(third.status, 200);
    // This user has no stream yet, but `me` and `other` hold both slots, so the limit in all
    // answers, with 503.
    auto fourth = send("POST", "/api/ai/chat/stream", user("more"), R"({"prompt":"p"})");
    EXPECT_EQ(fourth.status, 503);
    EXPECT_EQ(fourth.body, R"({"detail":"AI 服务繁忙，请稍后重试"})");
    // Dropping the bodies ends both streams and frees their slots.
    first = {};
    third = {};
    for (int i = 0; i < 300 && state->ai_streams->running() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(state->ai_streams->running(), 0u);
}

TEST_F(AiStreamTest, TimeOutsOfTheStreamItself) {
    PAGELARK_REQUIRE_TEST_DB();
    // A provider that answers the head and then goes quiet.
    sse({delta(R"("a")") + "\n\n", delta(R"("b")") + "\n\n"}, {0ms, 20000ms});
    // Called directly rather than through the route, so the last argument can set a read time-out
    // of 1 s.
    auto stream = services::ai::start_ai_stream(shared_process(state), "t", "r", std::nullopt, 1);
    auto first = sync_wait(stream.next());
    ASSERT_TRUE(first && !first->failure);
    EXPECT_EQ(first->text, "a");
    std::optional<services::ai::StreamItem> second;
    // Only the wait for the second piece is timed; the first has already been taken.
    const auto waited = time_of([&] { second = sync_wait(stream.next()); });
    ASSERT_TRUE(second && second->failure);
    // The first letter is left out so that both "Timeout" and "timeout" match.
    EXPECT_NE(second->text.find("imeout"), std::string::npos) << second->text;
    // A failure is the last item: after it the stream is at its end.
    EXPECT_EQ(sync_wait(stream.next()), std::nullopt);
    // The read time-out of 1 s, not the provider's 20 s: bounded by the same
    // piece when it comes at once.
    sse({delta(R"("a")") + "\n\n", delta(R"("b")") + "\n\n"});
    auto whole = services::ai::start_ai_stream(shared_process(state), "t", "r", std::nullopt, 1);
    ASSERT_TRUE(sync_wait(whole.next()));
    const auto alone = time_of([&] {
        // If the stream ended early, value_or supplies "none", so the comparison fails instead of
        // reading an empty optional.
        EXPECT_EQ(sync_wait(whole.next()).value_or(services::ai::StreamItem{true, "none"}).text, "b");
    });
    EXPECT_TRUE(at_most_alone_plus(waited, alone + 1s, 2s));

    // No head at all within the time-out.
    FakeReply silent;
    // Built by hand because sse() sends the head at once; here the 20 s pause stands before the
    // head itself.
    silent.parts = {kSseHead};
    silent.pauses = {20000ms};
    reply(silent);
    auto quiet = services::ai::start_ai_stream(shared_process(state), "t", "r", std::nullopt, 1);
    // The very first item is the failure, so the time-out also covers the wait for the head.
    auto failed = sync_wait(quiet.next());
    ASSERT_TRUE(failed && failed->failure);
    EXPECT_NE(failed->text.find("imeout"), std::string::npos) << failed->text;
}

}  // namespace
}  // namespace pagelark::test
