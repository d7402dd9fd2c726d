// The provider exchange: the request bytes, every failure, the ledger rows,
// the switch, the ledger listing and the body limit.
#include <gtest/gtest.h>

#include "ai_fixture.hpp"
#include "services/ai/ai_client.hpp"
#include "support/ports.hpp"

namespace pagelark::test {
namespace {

namespace ai = services::ai;

const std::string kSystem(ai::kDefaultSystemPrompt);

// Both strings are quoted as JSON, so they may hold newlines and quotes.
std::string chat_body(const std::string& text, const std::string& prompt) {
    return R"({"text":)" + json::quote(text) + R"(,"prompt":)" + json::quote(prompt) + "}";
}

// Compares the full request body as text, so key order and spacing count as well as the values. A
// new setting that changes the payload has to be reflected in these strings.
TEST_F(AiTest, RequestBytesFollowTheSettings) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    const std::string base = provider->url("/v1");
    // The note text keeps its outer spaces while the requirement " 改写 " is trimmed. The string
    // also closes the messages array, so the cases go on with the next key.
    const std::string one_shot_user =
        R"({"role":"user","content":"笔记文本：\n\n  原文  \n\n要求：改写"}])";
    // The extra slashes after the base URL must vanish from the target. A missing AI_MODEL gives
    // the default name, but an empty one is sent as it is. Only an empty first key makes room for
    // the second: a single space counts as set. Reasoning is switched on by exactly "1", so " 1"
    // leaves both of its fields out. With no key at all the request is still sent.
    struct Case {
        std::map<std::string, std::string> env;
        std::string authorization;
        std::string body;
    } cases[] = {
        {{{"AI_API_KEY", "k1"}, {"AI_BASE_URL", base + "///"}},
         "Bearer k1",
         R"({"model":"deepseek-flash","messages":[{"role":"system","content":)" + json::quote(kSystem) + "}," +
             one_shot_user + R"(,"stream":false})"},
        // An empty first key falls back to the second; the model may be empty.
        {{{"AI_API_KEY", ""}, {"DEEPSEEK_API_KEY", "k2"}, {"AI_BASE_URL", base}, {"AI_MODEL", ""}},
         "Bearer k2",
         R"({"model":"","messages":[{"role":"system","content":)" + json::quote(kSystem) + "}," + one_shot_user +
             R"(,"stream":false})"},
        {{{"AI_API_KEY", " "}, {"AI_BASE_URL", base}, {"AI_MODEL", "m\"x"}, {"AI_REASONING", "1"}},
         "Bearer",  // the fake server trims header values
         R"({"model":"m\"x","messages":[{"role":"system","content":)" + json::quote(kSystem) + "}," + one_shot_user +
             R"(,"reasoning_effort":"high","thinking":{"type":"enabled"},"stream":false})"},
        {{{"AI_BASE_URL", base}, {"AI_REASONING", " 1"}},
         "Bearer",
         R"({"model":"deepseek-flash","messages":[{"role":"system","content":)" + json::quote(kSystem) + "}," +
             one_shot_user + R"(,"stream":false})"},
    };
    // Each case brings a complete environment, because set_env drops what the previous one had
    // set.
    for (const auto& c : cases) {
        set_env(c.env);
        auto r = send("POST", "/api/ai/chat", u, chat_body("  原文  ", " 改写 "));
        // Stops the test on a failure, as last_request could then be the request of an earlier
        // case.
        ASSERT_EQ(r.status, 200) << r.body;
        auto req = last_request();
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/v1/chat/completions");
        EXPECT_EQ(req.headers.get("authorization").value_or(""), c.authorization);
        EXPECT_EQ(req.headers.get("content-type").value_or(""), "application/json");
        EXPECT_EQ(req.body, c.body);
    }

    // A blank text takes the other user-message form.
    set_env({{"AI_API_KEY", "k"}, {"AI_BASE_URL", base}});
    ASSERT_EQ(send("POST", "/api/ai/chat", u, chat_body(" \n ", "写首诗")).status, 200);
    EXPECT_NE(last_request().body.find(R"({"role":"user","content":"请根据以下要求生成笔记内容：\n\n写首诗"})"),
              std::string::npos)
        << last_request().body;
}

// Whatever goes wrong at the provider, the client gets a 500 with a fixed prefix and the failure
// text, and the ledger gets one row with the same text without the prefix.
TEST_F(AiTest, EveryFailureBecomesOneAnswerAndOneRow) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    const std::string url = provider->url("/v1/chat/completions");
    // 8 MiB plus 16 characters of content, so the reply is past 8 MiB even before its JSON
    // wrapper. It is valid JSON, so its size alone must cause the failure.
    std::string huge = completion_json(json::quote(std::string((8u << 20) + 16, 'x')));
    struct Case {
        FakeReply reply;
        std::string failure;
    } cases[] = {
        {FakeHttpServer::reply(401, R"({"error":"bad key sk-secret-key-123"})", "application/json"),
         "401 Client Error: Unauthorized for url: " + url},
        {FakeHttpServer::reply(429, "slow down"), "429 Client Error: Too Many Requests for url: " + url},
        {FakeHttpServer::reply(503, R"({"error":{"message":"down"}})", "application/json"),
         "503 Server Error: Service Unavailable for url: " + url},
        {FakeHttpServer::reply(599, "?"), "599 Server Error: Unknown for url: " + url},
        // Redirects are not followed: the key goes to the configured endpoint only.
        {FakeReply{{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\nContent-Length: 0\r\nConnection: "
                    "close\r\n\r\n"}},
         "302 Client Error: Found for url: " + url},
        {FakeHttpServer::reply(200, "plain words"), "Expecting value: line 1 column 1 (char 0)"},
        {FakeHttpServer::reply(200, "{\"choices\":\n[1,]}"), "Expecting value: line 2 column 4 (char 15)"},
        {FakeHttpServer::reply(200, "{}"), "'choices'"},
        {FakeHttpServer::reply(200, R"({"choices":null})"), "'NoneType' object is not subscriptable"},
        {FakeHttpServer::reply(200, R"({"choices":{"a":1}})"), "'dict' object is not subscriptable"},
        {FakeHttpServer::reply(200, R"({"choices":[]})"), "list index out of range"},
        {FakeHttpServer::reply(200, R"({"choices":[7]})"), "'message'"},
        {FakeHttpServer::reply(200, R"({"choices":[{"message":[1]}]})"), "'list' object is not subscriptable"},
        {FakeHttpServer::reply(200, R"({"choices":[{"message":{}}]})"), "'content'"},
        {FakeHttpServer::reply(200, huge), "AI 返回内容过长"},
    };
    for (const auto& c : cases) {
        reply(c.reply);
        // One more request per case, not several, shows that a failure is not retried.
        auto before = provider_requests().size();
        auto r = send("POST", "/api/ai/chat", u, chat_body("", "hi"));
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, R"({"detail":)" + json::quote("AI 请求失败：" + c.failure) + "}");
        EXPECT_EQ(provider_requests().size(), before + 1);
        EXPECT_EQ(last_call(u), "error|chat|deepseek-flash|" + c.failure + "|8|NULL|NULL|NULL|NULL");
    }
    // One row for each table entry, so a failure writes neither none nor two.
    EXPECT_EQ(calls_of(u), static_cast<std::int64_t>(std::size(cases)));

    // Nothing listens on the port.
    ReservedPort gone;
    // The reserved port must stay held until the request below is done, or another program could
    // start to listen on it.
    const std::string closed = "http://127.0.0.1:" + std::to_string(gone.port()) + "/v1";
    set_env({{"AI_API_KEY", kKey}, {"AI_BASE_URL", closed}});
    auto r = send("POST", "/api/ai/chat", u, chat_body("", "hi"));
    EXPECT_EQ(r.status, 500);
    // Only the prefix is compared, since the rest is the wording of a connection error.
    EXPECT_TRUE(r.body.starts_with(R"({"detail":"AI 请求失败：)")) << r.body;
    EXPECT_TRUE(last_call(u).starts_with("error|chat|")) << last_call(u);

    // A base URL that is no absolute URL fails the same way.
    set_env({{"AI_API_KEY", kKey}, {"AI_BASE_URL", ""}});
    EXPECT_EQ(send("POST", "/api/ai/chat", u, chat_body("", "hi")).status, 500);
    EXPECT_TRUE(last_call(u).starts_with("error|chat|")) << last_call(u);
}

// Calls the completion function directly instead of a route, because that lets the test choose a
// time-out of one second.
TEST_F(AiTest, AStalledProviderTimesOut) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    // The answer itself is valid and merely late, so nothing but the time-out can make the call
    // fail. About 5 s plus the 1 s time-out is 6 s, which leaves some 2 s before the 8 s delay
    // ends.
    FakeReply stall = FakeHttpServer::reply(200, completion_json("\"late\""));
    // Longer than the client's low-speed window (about 5 s after the upload) plus the time-out.
    stall.delay = std::chrono::milliseconds(8000);
    reply(stall);
    ai::AiCallArgs args;
    args.caller = CallerId{u.id};
    args.scene = "summary";
    args.requirement = "x";
    // The estimate comes from the caller and is stored as given: the row must show this 9.
    args.est_prompt_tokens = 9;
    args.request_id = "r-stall";
    args.timeout_secs = 1;
    auto outcome = test_db().run(ai::call_ai_completion(process(), args));
    auto* failure = std::get_if<ai::AiCallFailure>(&outcome);
    ASSERT_NE(failure, nullptr);
    // Without its first letter the word matches both Timeout and timeout.
    EXPECT_NE(failure->text.find("imeout"), std::string::npos) << failure->text;
    // A time-out has a status of its own in the ledger, not "error", and still keeps the scene,
    // the estimate and the request id.
    EXPECT_TRUE(last_call(u).starts_with("timeout|summary|deepseek-flash|")) << last_call(u);
    EXPECT_TRUE(last_call(u).ends_with("|9|NULL|NULL|NULL|r-stall")) << last_call(u);
}

// Content need not be a string. Other JSON values are turned into text, and usage figures are
// taken only where they are integers.
TEST_F(AiTest, AnswersAndUsageAsTheProviderGaveThem) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    // The list joins up as "a", "b", nothing for the part without text, and "3", giving ab3. An
    // object gives its text, null becomes None and true becomes True.
    struct Case {
        std::string content;
        std::string usage;
        std::string result;
        // What the client sees: a figure that is missing or not an integer, such as "5" or 1.0, is
        // shown as 0, and the total is not worked out from the others. If no figure is an integer,
        // or usage is not an object, the whole usage is null.
        std::string answer_usage;
        // The ledger keeps the difference that the answer hides: the same unusable figures are
        // stored as NULL, not 0.
        std::string row_tokens;
    } cases[] = {
        {"null", "", "None", "null", "NULL|NULL|NULL"},
        {R"([{"text":"a"},"b",{"type":"x"},3])", "", "ab3", "null", "NULL|NULL|NULL"},
        {R"({"text":"t"})", R"({"prompt_tokens":10,"completion_tokens":"5"})", "t",
         R"({"prompt_tokens":10,"completion_tokens":0,"total_tokens":0})", "10|NULL|NULL"},
        {"true", R"({"total_tokens":30,"prompt_tokens":1.0})", "True",
         R"({"prompt_tokens":0,"completion_tokens":0,"total_tokens":30})", "NULL|NULL|30"},
        {R"("ok")", R"({"prompt_tokens":"1"})", "ok", "null", "NULL|NULL|NULL"},
        {R"("ok")", R"([1,2])", "ok", "null", "NULL|NULL|NULL"},
    };
    for (const auto& c : cases) {
        reply(200, completion_json(c.content, c.usage));
        auto r = send("POST", "/api/ai/chat", u, chat_body("", "hi"));
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.body.starts_with(R"({"result":)" + json::quote(c.result) + R"(,"elapsed_ms":)")) << r.body;
        EXPECT_TRUE(r.body.ends_with(R"(,"model":"deepseek-flash","usage":)" + c.answer_usage + "}")) << r.body;
        EXPECT_EQ(last_call(u), "ok|chat|deepseek-flash|NULL|8|" + c.row_tokens + "|NULL");
    }
}

// A request id names one row per user. A repeat with the same id still calls the provider and
// returns its result, but the row first written stays.
TEST_F(AiTest, LedgerRowsPerRequestIdAndUser) {
    PAGELARK_REQUIRE_TEST_DB();
    auto a = user("ai_a");
    auto b = user("ai_b");
    auto body = R"({"prompt":"hi","request_id":"same-id"})";
    EXPECT_EQ(send("POST", "/api/ai/chat", a, body).status, 200);
    reply(503, "down");
    EXPECT_EQ(send("POST", "/api/ai/chat", a, body).status, 500);
    // Another user's identical id is their own call.
    EXPECT_EQ(send("POST", "/api/ai/chat", b, body).status, 500);
    // The second call failed with a 500, and the row still says ok from the first one.
    EXPECT_EQ(calls_of(a), 1);
    EXPECT_EQ(last_call(a), "ok|chat|deepseek-flash|NULL|8|NULL|NULL|NULL|same-id");
    EXPECT_TRUE(last_call(b).starts_with("error|chat|deepseek-flash|503 Server Error")) << last_call(b);
    // An empty id counts as none.
    EXPECT_EQ(send("POST", "/api/ai/chat", a, R"({"prompt":"hi","request_id":""})").status, 500);
    // Two calls with an empty id make two rows. With the one under same-id that is 1 + 2 = 3.
    EXPECT_EQ(send("POST", "/api/ai/chat", a, R"({"prompt":"hi","request_id":""})").status, 500);
    EXPECT_EQ(calls_of(a), 3);
    EXPECT_TRUE(last_call(a).ends_with("|NULL")) << last_call(a);

    // A long failure is cut to 200 characters in the row, given whole to the client.
    set_env({{"AI_API_KEY", kKey}, {"AI_BASE_URL", provider->url("/" + std::string(300, 'p'))}});
    // The 503 reply is still set, so this fails with a text that includes the URL and its 300 p's.
    auto r = send("POST", "/api/ai/chat", a, R"({"prompt":"hi"})");
    EXPECT_NE(r.body.find(std::string(300, 'p')), std::string::npos);
    auto error = test_db().run(test_db().pool().fetch_one<std::string>(
        "SELECT error FROM ai_calls WHERE user_id = ? ORDER BY id DESC LIMIT 1", a.id));
    // size() counts bytes, which equals characters here because this failure text is plain ASCII.
    EXPECT_EQ(error.size(), 200u);
}

// Writing the ledger row is a side task: if it fails, the client still gets the model's answer and
// one warning is logged.
TEST_F(AiTest, ALedgerFailureLeavesTheAnswerAlone) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    // Dropped after the user is made and before the call, so the insert of the row is what fails.
    exec("DROP TABLE ai_calls");
    LogCapture log(ai::kLedgerLogTarget);
    auto r = send("POST", "/api/ai/chat", u, R"({"prompt":"hi","request_id":"x"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body.starts_with(R"({"result":"好的",)")) << r.body;
    auto lines = log.lines();
    // Stops the test if there is no line, as lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("warning|pagelark_backend::services::ai_client|AI 台账写入失败（不影响调用本身）: "))
        << lines[0];
}

// The key is planted in several places, then searched for in the answers, the ledger and two logs.
TEST_F(AiTest, TheKeyStaysInTheAuthorizationHeader) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    // Both captures start before the first request, so they cover all the calls below.
    LogCapture ledger_log(ai::kLedgerLogTarget);
    LogCapture error_log("pagelark_backend::error");
    std::string port = std::to_string(provider->port());
    // The key sits in the user info and the query, and a fragment follows. The URL in the failure
    // text must be cut to scheme, host, port and path, ending at /v1.
    set_env({{"AI_API_KEY", kKey}, {"AI_BASE_URL", "http://user:" + std::string(kKey) + "@127.0.0.1:" + port +
                                                       "/v1?key=" + std::string(kKey) + "#frag"}});
    reply(401, R"({"error":"invalid key sk-secret-key-123"})");
    auto r = send("POST", "/api/ai/summary", u, R"({"content":"c"})");
    EXPECT_EQ(r.body, R"({"detail":"AI 请求失败：401 Client Error: Unauthorized for url: http://127.0.0.1:)" + port +
                          R"(/v1"})");
    // The credentials in the URL must not take the place of the bearer header.
    EXPECT_EQ(last_request().headers.get("authorization").value_or(""), "Bearer " + std::string(kKey));

    // A key that would split the header line is never sent.
    for (std::string bad : {std::string(kKey) + "\r\nX-Evil: 1", std::string(kKey) + "\n", std::string("k\0y", 3)}) {
        // The trailing newline alone is enough for a refusal. The third value is built with its
        // length, 3, because a plain literal would end at the NUL and leave a valid "k".
        set_env({{"AI_API_KEY", bad}, {"AI_BASE_URL", provider->url("/v1")}});
        auto before = provider_requests().size();
        auto rr = send("POST", "/api/ai/summary", u, R"({"content":"c"})");
        EXPECT_EQ(rr.status, 500);
        EXPECT_EQ(rr.body, R"({"detail":"AI 请求失败：API key is not a valid header value"})");
        EXPECT_EQ(provider_requests().size(), before);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_calls WHERE error LIKE '%sk-secret%'"), 0);
    // One row for the 401 and one for each of the three unusable keys: these calls are recorded
    // although nothing was sent.
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_calls WHERE user_id = " + std::to_string(u.id)), 4);
    for (const auto& line : ledger_log.lines()) EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
    for (const auto& line : error_log.lines()) EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
    // The info route names the model only.
    set_env({{"AI_API_KEY", kKey}, {"AI_MODEL", "模型\"1"}});
    EXPECT_EQ(send("GET", "/api/ai/info", u).body, R"({"model":"模型\"1"})");
}

// AI is off for a user only when the top level of their settings holds ai_enabled as the boolean
// false. Any other value in the table leaves it on: the string "false", 0, null, a nested key, a
// list or text that is no JSON. With a repeated key the last one decides.
TEST_F(AiTest, TheSwitchTable) {
    PAGELARK_REQUIRE_TEST_DB();
    struct Case {
        std::optional<std::string> settings;  // none: no row
        int status;
    } cases[] = {
        {std::nullopt, 200},
        {R"({"theme":"x","ai_enabled":false})", 403},
        {R"({"ai_enabled":"false"})", 200},
        {R"({"ai_enabled":0})", 200},
        {R"({"ai_enabled":null})", 200},
        {R"({"nested":{"ai_enabled":false}})", 200},
        {R"({"ai_enabled":false,"ai_enabled":true})", 200},
        {R"({"ai_enabled":true,"ai_enabled":false})", 403},
        {"not json", 200},
        {R"([{"ai_enabled":false}])", 200},
    };
    const std::string off = R"({"detail":"AI 助手已在设置中关闭，可前往 设置 → AI 助手 重新开启"})";
    for (const auto& c : cases) {
        // A new user for each case, so a settings row from an earlier case cannot play a part.
        auto u = user("ai_sw");
        if (c.settings)
            test_db().run(test_db().pool().execute(
                "INSERT INTO user_settings (user_id, settings, updated_at) VALUES (?, ?, NOW())", u.id, *c.settings));
        auto info = send("GET", "/api/ai/info", u);
        EXPECT_EQ(info.status, c.status) << c.settings.value_or("no row");
        EXPECT_EQ(info.body, c.status == 200 ? R"({"model":"deepseek-flash"})" : off);
        if (c.status != 403) continue;
        // Every feature route refuses before reading the body; the ledger still answers.
        for (std::string path : {"/api/ai/summary", "/api/ai/keypoints", "/api/ai/titles", "/api/ai/chat",
                                 "/api/ai/suggest-tags", "/api/ai/query-parse"}) {
            // The body is broken on purpose. A route that parsed it before looking at the switch
            // would answer with something other than this 403.
            auto r = send_raw("POST", path, u, "{not json", "application/json");
            EXPECT_EQ(r.status, 403) << path;
            EXPECT_EQ(r.body, off);
        }
        EXPECT_EQ(send("GET", "/api/ai/calls", u).status, 200);
        EXPECT_EQ(send("GET", "/api/ai/templates", u).status, 200);
    }
    // Covers the whole table: neither the info route nor a refused feature may contact the
    // provider.
    EXPECT_EQ(provider_requests().size(), 0u);
}

// Rows are written straight into the table, so the listing can be checked against known values,
// including ones with NULLs and a negative elapsed time.
TEST_F(AiTest, LedgerListingPagesTheUsersOwnRows) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    auto other = user("ai_other");
    EXPECT_EQ(send("GET", "/api/ai/calls", u).body, R"({"calls":[]})");
    for (int i = 0; i < 25; ++i)
        exec("INSERT INTO ai_calls (user_id, scene, model, status, elapsed_ms, est_prompt_tokens, created_at) VALUES (" +
             std::to_string(u.id) + ", 'chat', 'm', 'ok', " + std::to_string(i) + ", 9, '2024-05-01 10:00:0" +
             std::to_string(i % 10) + ".75')");
    // Leaves out created_at and the estimate, which must both appear as null.
    exec("INSERT INTO ai_calls (user_id, scene, model, status, error, elapsed_ms, prompt_tokens, completion_tokens, "
         "total_tokens) VALUES (" + std::to_string(u.id) + ", 'summary', '模型', 'error', 'bad \"x\"', -3, 1, 2, 3)");
    // Inserted last, so it has the highest id of all and would lead the page if the listing did
    // not filter by user.
    exec("INSERT INTO ai_calls (user_id, scene, model, status) VALUES (" + std::to_string(other.id) + ", 'x', 'm', 'ok')");
    // The page below expects the row before it at last_id - 1, so the user's inserts have to stay
    // back to back, with no other insert in between.
    auto last_id = count("SELECT MAX(id) FROM ai_calls WHERE user_id = " + std::to_string(u.id));

    auto page = send("GET", "/api/ai/calls?limit=2", u);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers.get("content-type").value_or(""), "application/json");
    // Newest first goes by id, not by time: the row without created_at leads. The second row is i
    // = 24, stored with second 24 % 10 = 4 and a fraction of .75, which is cut rather than
    // rounded, so 10:00:04 is shown.
    EXPECT_EQ(page.body, R"({"calls":[{"id":)" + std::to_string(last_id) +
                             R"(,"scene":"summary","model":"模型","status":"error","error":"bad \"x\"","elapsed_ms":-3,)"
                             R"("est_prompt_tokens":null,"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,)"
                             R"("created_at":null},{"id":)" + std::to_string(last_id - 1) +
                             R"(,"scene":"chat","model":"m","status":"ok","error":null,"elapsed_ms":24,)"
                             R"("est_prompt_tokens":9,"prompt_tokens":null,"completion_tokens":null,)"
                             R"("total_tokens":null,"created_at":"2024-05-01T10:00:04"}]})");
    // Returns how many rows a page holds by counting the start of each object in the body. The ++p
    // steps past a match, or find would return it again.
    auto ids = [&](const std::string& query) {
        auto r = send("GET", "/api/ai/calls" + query, u);
        EXPECT_EQ(r.status, 200) << query << r.body;
        std::size_t n = 0;
        for (std::size_t p = 0; (p = r.body.find("{\"id\":", p)) != std::string::npos; ++p) ++n;
        return n;
    };
    // The user has 25 + 1 = 26 rows: 20 by default, and 26 - 20 = 6 after an offset of 20. Numbers
    // may have an underscore between digits and spaces around them, and + decodes to a space. Of a
    // repeated parameter the last counts, -0 is 0, and an offset far past the end gives an empty
    // page instead of an error.
    EXPECT_EQ(ids(""), 20u);
    EXPECT_EQ(ids("?limit=100&offset=20"), 6u);
    EXPECT_EQ(ids("?limit=1_0"), 10u);
    EXPECT_EQ(ids("?limit=%205%20"), 5u);
    EXPECT_EQ(ids("?limit=+5"), 5u);
    EXPECT_EQ(ids("?limit=5&limit=7"), 7u);
    EXPECT_EQ(ids("?offset=-0"), 20u);
    EXPECT_EQ(ids("?offset=" + std::string(30, '9')), 0u);

    // Faults in limit and offset are reported together. The input is echoed after URL decoding, so
    // "+1_0_" shows up with a leading space; it fails for its trailing underscore, as 1__0 does
    // for the double one. Thirty nines are still a valid integer and fail only against the
    // maximum, and a name without a value counts as an empty string.
    struct Bad {
        std::string query;
        std::string detail;
    } bad[] = {
        {"?limit=0",
         R"([{"type":"greater_than_equal","loc":["query","limit"],"msg":"Input should be greater than or equal to 1","input":"0","ctx":{"ge":1}}])"},
        {"?limit=101",
         R"([{"type":"less_than_equal","loc":["query","limit"],"msg":"Input should be less than or equal to 100","input":"101","ctx":{"le":100}}])"},
        {"?limit=abc&offset=-1",
         R"([{"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"},{"type":"greater_than_equal","loc":["query","offset"],"msg":"Input should be greater than or equal to 0","input":"-1","ctx":{"ge":0}}])"},
        {"?limit",
         R"([{"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":""}])"},
        {"?limit=+1_0_&offset=1__0",
         R"([{"type":"int_parsing","loc":["query","limit"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":" 1_0_"},{"type":"int_parsing","loc":["query","offset"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"1__0"}])"},
        {"?limit=" + std::string(30, '9'),
         R"([{"type":"less_than_equal","loc":["query","limit"],"msg":"Input should be less than or equal to 100","input":")" +
             std::string(30, '9') + R"(","ctx":{"le":100}}])"},
    };
    for (const auto& b : bad) {
        auto r = send("GET", "/api/ai/calls" + b.query, u);
        EXPECT_EQ(r.status, 422) << b.query;
        EXPECT_EQ(r.body, R"({"detail":)" + b.detail + "}") << b.query;
    }
}

// Checks both sides of the limit: a very long note that must pass, and bodies just over it on
// three routes.
TEST_F(AiTest, BodiesAreCappedAtFourMebibytes) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = user();
    std::string note;
    // 300,000 characters of 3 bytes in UTF-8 make 900,000 bytes, well below the 4,194,304 of the
    // limit. Chat must therefore accept the note whole.
    for (int i = 0; i < 300000; ++i) note += "字";
    auto fits = send("POST", "/api/ai/chat", u, chat_body(note, "总结"));
    EXPECT_EQ(fits.status, 200) << fits.body.substr(0, 200);
    for (std::string path : {"/api/ai/chat", "/api/ai/summary", "/api/ai/templates"}) {
        // The x's alone are exactly 4 MiB. The JSON around them adds 11 + 2 bytes, so the body is
        // 13 bytes over.
        auto r = send_raw("POST", path, u, R"({"prompt":")" + std::string(4u << 20, 'x') + "\"}", "application/json");
        EXPECT_EQ(r.status, 413) << path;
    }
    // The one request is the long note; the oversized chat and summary bodies are turned away
    // before the provider is called.
    EXPECT_EQ(provider_requests().size(), 1u);
}

}  // namespace
}  // namespace pagelark::test
