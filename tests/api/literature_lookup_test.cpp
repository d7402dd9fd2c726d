/*
 * Posts look-up requests to the literature router in memory and checks status, exact JSON and the
 * requests that reach two fake HTTP servers playing arXiv and Crossref. One application, built at
 * first use, serves every test, so its cache, request counts and base addresses carry over from
 * test to test. Tests therefore look up identifiers of their own and mostly take a new client
 * address per request. Caching is checked by comparing a server's request count before and after a
 * repeated look-up. Two totals are compared with fixed numbers, which makes the order of the tests
 * matter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "core/py_json.hpp"
#include "routers/literature.hpp"
#include "secret_settings.hpp"
#include "services/fetch/fetch_settings.hpp"
#include "services/literature/cache.hpp"
#include "state.hpp"
#include "support/fake_http_server.hpp"
#include "support/http_client.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

// A fake outside service answering with the reply set last.
struct FakeService {
    // Guards next, which the test thread replaces while the server's handler copies it out.
    std::mutex m;
    FakeReply next = FakeHttpServer::reply(500, "unset");
    // Declared last so that it is destroyed first: its handler uses m and next through the
    // captured this pointer. For the same reason the object must stay where it was built.
    std::unique_ptr<FakeHttpServer> server;
    FakeService() {
        server = std::make_unique<FakeHttpServer>([this](const FakeRequest&) {
            std::lock_guard lock(m);
            return next;
        });
    }
    // The reply stays in force until the next call, so a repeated look-up that does reach the
    // service gets the same answer again.
    void reply(FakeReply r) {
        std::lock_guard lock(m);
        next = std::move(r);
    }
    void reply(int status, std::string body, std::string type = "application/json") {
        reply(FakeHttpServer::reply(status, std::move(body), std::move(type)));
    }
    // Counts since the server was built, not since the test began. Tests on the shared application
    // take the number beforehand and compare the difference.
    std::size_t count() const { return server->requests().size(); }
    // Gives method and target of the newest request, such as "GET /works/...", or an empty string
    // when none has arrived.
    std::string last_target() const {
        auto r = server->requests();
        return r.empty() ? "" : r.back().method + " " + r.back().target;
    }
};

// The fake servers and the reserved port come before state because the constructor needs their
// port numbers for the configuration.
struct LiteratureApp {
    FakeService arxiv;
    FakeService crossref;
    FakeService silent;  // accepts and never answers in time
    ReservedPort down;   // refuses every connection
    std::shared_ptr<AppState> state;
    http::Router router;
    std::string token;

    LiteratureApp() {
        // The reply is held back for 2000 ms while the fetch timeout is set to 500 ms further
        // down, so the client gives up first with a wide margin.
        silent.reply(FakeReply{{"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"}, std::chrono::milliseconds(2000)});
        Config config;
        config.secret->secret_key = "literature-test-secret";
        // Maps made-up host names to the local ports of the fakes. The names, not the ports, go
        // into the base addresses, so fetching runs through the same host handling as for a real
        // service.
        config.fetch->fetch_guard_test_hosts = {{"arxiv.test", "127.0.0.1", arxiv.server->port()},
                                         {"crossref.test", "127.0.0.1", crossref.server->port()},
                                         {"silent.test", "127.0.0.1", silent.server->port()},
                                         {"down.test", "127.0.0.1", down.port()}};
        state = build_test_app(std::move(config)).state;
        state->literature->fetch_timeout = std::chrono::milliseconds(500);
        // One base ends in a slash and the other does not. The Crossref test still expects "GET
        // /works/...", with a single slash, so the joining has to cope with both forms.
        use_bases("http://arxiv.test", "http://crossref.test/");
        router.merge(routers::literature_router(state));
        // The token is made with the secret held by the built state, since the router has to
        // accept it at sign-in.
        token = make_test_user(state->config.secret->secret_key, {}, "lit").token;
    }

    // Swaps in a whole new environment holding just these two variables. It works on a running
    // application because the bases are looked up again for later requests; a test that changes
    // them must set them back for the tests that follow.
    void use_bases(const std::string& arxiv_base, const std::string& crossref_base) {
        auto env = std::make_shared<MapEnvironment>();
        env->vars["ARXIV_API_BASE"] = arxiv_base;
        env->vars["CROSSREF_API_BASE"] = crossref_base;
        state->environment = env;
    }
};

// Never deleted, so no destructor runs at exit. Each test checks for the database before its first
// call here, because the constructor already creates a user.
LiteratureApp& app() {
    static auto* a = new LiteratureApp;
    return *a;
}

// Atomic because ConcurrentMissesBothAsk draws addresses from two threads. The number becomes the
// last part of an IPv4 address, which leaves room for 255 draws in one process.
std::atomic<int> next_ip{1};
// A client address of its own, so the limit of one test leaves the others alone.
std::string fresh_ip() { return "198.51.100." + std::to_string(next_ip++); }

// Sends the body exactly as given, so broken JSON can be tested. Without a token the authorization
// header is left out altogether, which is a different case from a wrong token.
TestResponse lookup_raw(const std::string& ip, std::optional<std::string> token, std::string body,
                        std::string content_type = "application/json") {
    TestRequest req("POST", "/api/literature/lookup");
    req.peer(ip);
    if (token) req.header("authorization", "Bearer " + *token);
    req.body(std::move(body), std::move(content_type));
    return call(app().router, req.build());
}

// The default argument is evaluated at each call, so every look-up without an explicit address
// counts as a new client. The query is written as a JSON string, which takes care of quotes and
// control characters.
TestResponse lookup(const std::string& query, const std::string& ip = fresh_ip()) {
    std::string body = "{\"query\":";
    write_json_string(query, body);
    body += "}";
    return lookup_raw(ip, app().token, body);
}

// Inserts the message without escaping, so it must not contain quotes or backslashes.
std::string detail(const std::string& m) { return R"({"detail":")" + m + "\"}"; }

// Wraps the text unescaped in a feed with the Atom namespaces. An empty entry gives a well-formed
// feed without results, the case of an unknown number.
std::string atom(const std::string& entry) {
    return R"(<feed xmlns="http://www.w3.org/2005/Atom" xmlns:arxiv="http://arxiv.org/schemas/atom">)" + entry +
           "</feed>";
}

}  // namespace

TEST(LiteratureLookup, StepOrderAndFields) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& a = app();
    auto ip = fresh_ip();
    // Body syntax comes before everything, sign-in included.
    auto broken = lookup_raw(ip, std::nullopt, "{\"query\":");
    EXPECT_EQ(broken.status, 422);
    EXPECT_NE(broken.body.find("json_invalid"), std::string::npos) << broken.body;

    EXPECT_EQ(lookup_raw(ip, std::nullopt, R"({"query":"10.1000/x"})").body, detail("未登录，请先登录"));
    auto bad_token = lookup_raw(ip, std::string("nonsense"), R"({"query":"10.1000/x"})");
    EXPECT_EQ(bad_token.status, 401);
    EXPECT_EQ(bad_token.body, detail("登录已失效，请重新登录"));

    // Answers are compared as whole bodies, so key order and spacing count. Length is measured in
    // characters before any trimming: "abc" has 3 and fails the minimum of 4, the four Chinese
    // characters pass it and fail later with 400, and 512 spaces still fit the maximum.
    struct Case {
        std::string body;
        std::string content_type;
        int status;
        std::string answer;
    } cases[] = {
        {"", "application/json", 422, R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {"null", "application/json", 422, R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {"abcd", "text/plain", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"abcd"}]})"},
        {"[1]", "application/json", 422,
         R"({"detail":[{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1]}]})"},
        {R"({"q":1})", "application/json", 422,
         R"({"detail":[{"type":"missing","loc":["body","query"],"msg":"Field required","input":{"q":1}}]})"},
        {R"({"query":5,"other":"abcd"})", "application/json", 422,
         R"({"detail":[{"type":"string_type","loc":["body","query"],"msg":"Input should be a valid string","input":5}]})"},
        {R"({"query":"abc"})", "application/json", 422,
         R"({"detail":[{"type":"string_too_short","loc":["body","query"],"msg":"String should have at least 4 characters","input":"abc","ctx":{"min_length":4}}]})"},
        {R"({"query":"文献编号"})", "application/json", 400, detail("未识别出 DOI 或 arXiv 编号，请粘贴文献链接或编号")},
        {R"({"query":"arxiv.org/abs/ab!c"})", "application/json", 400, detail("arXiv 编号格式不合法")},
        {"{\"query\":\"" + std::string(512, ' ') + "\"}", "application/json", 400,
         detail("未识别出 DOI 或 arXiv 编号，请粘贴文献链接或编号")},
    };
    // A new address per case keeps the rate limit out of these results.
    for (const auto& c : cases) {
        auto r = lookup_raw(fresh_ip(), a.token, c.body, c.content_type);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // One character above the longest accepted query of 512.
    auto long_query = lookup(std::string(513, 'x'));
    EXPECT_EQ(long_query.status, 422);
    EXPECT_NE(long_query.body.find(R"("type":"string_too_long")"), std::string::npos);
    // These are totals since the application was built, so no test that reaches either service may
    // run earlier in the same process.
    EXPECT_EQ(a.arxiv.count() + a.crossref.count(), 0u);
}

TEST(LiteratureLookup, RateLimitCountsEveryRequestBeforeSignIn) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& a = app();
    a.crossref.reply(200, R"({"message":{"title":["Cached"]}})");
    auto ip = fresh_ip();
    // The only request that reaches Crossref in this test. It stores the answer that the following
    // look-ups reuse.
    ASSERT_EQ(lookup("10.1000/rate", ip).status, 200);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(lookup("10.1000/rate", ip).status, 200);  // from the cache
    // Refused sign-ins use up the same allowance: 1 + 9 + 10 makes 20 requests from this address,
    // and the next one is over the limit.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(lookup_raw(ip, std::nullopt, R"({"query":"10.1000/rate"})").status, 401);
    auto limited = lookup("10.1000/rate", ip);
    EXPECT_EQ(limited.status, 429);
    EXPECT_TRUE(limited.header("retry-after"));
    EXPECT_EQ(lookup_raw(ip, std::nullopt, "{").status, 422);  // body syntax still first
    // Valid JSON without the query field and without a token: 429 shows that the limit is checked
    // ahead of both the fields and the sign-in.
    EXPECT_EQ(lookup_raw(ip, std::nullopt, "{}").status, 429);
    EXPECT_EQ(lookup("10.1000/rate").status, 200);  // another client
    // A total as well: it covers the cached look-ups of both clients and holds only if no earlier
    // test in the process asked Crossref.
    EXPECT_EQ(a.crossref.count(), 1u);
}

TEST(LiteratureLookup, ArxivRequestsAnswersAndCache) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& a = app();
    a.arxiv.reply(200,
                  atom("<entry><title>Deep  Things</title><author><name>Ada Lovelace</name></author>"
                       "<published>2021-01-02T00:00:00Z</published><summary> An\nabstract </summary></entry>"),
                  "application/atom+xml");
    // The identifier is taken out of running text: the full stop ending the sentence is dropped
    // and the version v2 is kept. In the answer, runs of white space in title and abstract shrink
    // to one blank and the ends are trimmed.
    auto r = lookup("see https://arxiv.org/abs/2101.00001v2.");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body,
              R"({"source":"arxiv","identifier":"2101.00001v2","title":"Deep Things","authors":[{"name":"Ada Lovelace","family":"Lovelace","given":"Ada"}],"year":2021,"venue":"arXiv","entry_type":"preprint","doi":null,"arxiv_id":"2101.00001v2","url":"https://arxiv.org/abs/2101.00001v2","abstract":"An abstract"})");
    EXPECT_EQ(a.arxiv.last_target(), "GET /api/query?id_list=2101.00001v2&max_results=1");
    EXPECT_EQ(a.arxiv.server->requests().back().headers.get("accept"), "*/*");
    auto n = a.arxiv.count();
    EXPECT_EQ(lookup("ARXIV.org/ABS/2101.00001V2").body, r.body);  // one entry for both letter cases
    EXPECT_EQ(a.arxiv.count(), n);

    // With stored set, the second look-up must not reach the service. The redirect must not be
    // followed, or the last target would be /elsewhere. A blank title counts as not found, a
    // ".pdf" ending stays in the identifier, and digits outside ASCII are accepted and sent
    // percent-encoded as UTF-8.
    struct Case {
        std::string query;
        FakeReply reply;
        int status;
        std::string answer;
        std::string target;
        bool stored;
    } cases[] = {
        {"hep-th/9901001", FakeHttpServer::reply(500, "oops"), 502, detail("arXiv 返回 HTTP 500"),
         "GET /api/query?id_list=hep-th/9901001&max_results=1", true},
        {"arxiv.org/pdf/2102.00002.pdf", FakeHttpServer::reply(404, "<feed/>"), 502, detail("arXiv 返回 HTTP 404"),
         "GET /api/query?id_list=2102.00002.pdf&max_results=1", true},
        {"2103.00003", FakeReply{{"HTTP/1.1 302 Found\r\nlocation: /elsewhere\r\ncontent-length: 3\r\n\r\nabc"}}, 502,
         detail("arXiv 返回格式异常"), "GET /api/query?id_list=2103.00003&max_results=1", true},
        {"2104.00004", FakeHttpServer::reply(200, atom("")), 404, detail("arXiv 未收录该编号，请检查"),
         "GET /api/query?id_list=2104.00004&max_results=1", false},
        {"math.AG/0309136", FakeHttpServer::reply(200, atom("<entry><title> </title></entry>")), 404,
         detail("arXiv 未收录该编号，请检查"), "GET /api/query?id_list=math.AG/0309136&max_results=1", false},
        {"\u0662\u0660\u0662\u0661.\u0661\u0662\u0663\u0664", FakeHttpServer::reply(500, ""), 502,
         detail("arXiv 返回 HTTP 500"),
         "GET /api/query?id_list=%D9%A2%D9%A0%D9%A2%D9%A1.%D9%A1%D9%A2%D9%A3%D9%A4&max_results=1", true},
    };
    for (auto& c : cases) {
        a.arxiv.reply(c.reply);
        auto before = a.arxiv.count();
        auto first = lookup(c.query);
        EXPECT_EQ(first.status, c.status) << c.query;
        EXPECT_EQ(first.body, c.answer) << c.query;
        EXPECT_EQ(a.arxiv.last_target(), c.target) << c.query;
        // Asked again: failures of the service come from the cache, answers
        // that say "no such work" ask again.
        auto again = lookup(c.query);
        EXPECT_EQ(again.body, c.answer) << c.query;
        // A stored outcome costs one request for the two look-ups, an unstored one costs two.
        EXPECT_EQ(a.arxiv.count(), before + (c.stored ? 1 : 2)) << c.query;
    }
}

TEST(LiteratureLookup, CrossrefRequestsAnswersAndCache) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& a = app();
    a.crossref.reply(200, R"({"message":{"title":["On Things"],"author":[{"given":"Grace","family":"Hopper"}],
        "issued":{"date-parts":[[1952]]},"container-title":["J. Comp"],"type":"proceedings-article","DOI":"10.5555/ABC.1"}})");
    // The text holds a DOI and an arXiv number, and the DOI wins. It ends before the question
    // mark, and the answer's doi field keeps the letter case sent by the service.
    auto r = lookup("https://doi.org/10.5555/abc.1?x=1 and 2101.00001");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body,
              R"({"source":"crossref","identifier":"10.5555/abc.1","title":"On Things","authors":[{"name":"Grace Hopper","family":"Hopper","given":"Grace"}],"year":1952,"venue":"J. Comp","entry_type":"inproceedings","doi":"10.5555/ABC.1","arxiv_id":null,"url":"https://doi.org/10.5555/abc.1","abstract":null})");
    // The slash inside the DOI travels as %2F, unlike the one in old arXiv numbers, which is sent
    // unchanged.
    EXPECT_EQ(a.crossref.last_target(), "GET /works/10.5555%2Fabc.1");
    // The other letter case is answered from the first look-up.
    auto n = a.crossref.count();
    EXPECT_EQ(lookup("10.5555/ABC.1").body, r.body);
    EXPECT_EQ(a.crossref.count(), n);

    // The abstract alone fills 8 MiB, so the quote and braces that close the document lie beyond
    // the cut.
    std::string big = R"({"message":{"title":["Big"],"abstract":")" + std::string(8 * 1024 * 1024, 'a') + "\"}}";
    // A 404 here means that the work is unknown and is passed on as 404 without being stored,
    // whereas a 404 from arXiv becomes a stored 502.
    struct Case {
        std::string doi;
        FakeReply reply;
        int status;
        std::string answer;
        bool stored;
    } cases[] = {
        {"10.5555/gone", FakeHttpServer::reply(404, "{}"), 404, detail("Crossref 未收录该 DOI，请检查编号"), false},
        {"10.5555/err", FakeHttpServer::reply(500, "{}"), 502, detail("Crossref 返回 HTTP 500"), true},
        {"10.5555/moved", FakeReply{{"HTTP/1.1 301 Moved\r\nlocation: /x\r\ncontent-length: 0\r\n\r\n"}}, 502,
         detail("Crossref 返回格式异常"), true},
        {"10.5555/html", FakeHttpServer::reply(200, "<html></html>", "text/html"), 502, detail("Crossref 返回格式异常"),
         true},
        // Cut at 8 MiB, the JSON no longer closes.
        {"10.5555/big", FakeHttpServer::reply(200, big), 502, detail("Crossref 返回格式异常"), true},
    };
    for (auto& c : cases) {
        a.crossref.reply(c.reply);
        auto before = a.crossref.count();
        auto first = lookup(c.doi);
        EXPECT_EQ(first.status, c.status) << c.doi;
        EXPECT_EQ(first.body, c.answer) << c.doi;
        EXPECT_EQ(lookup(c.doi).body, c.answer) << c.doi;
        EXPECT_EQ(a.crossref.count(), before + (c.stored ? 1 : 2)) << c.doi;
    }
}

TEST(LiteratureLookup, UnreachableAndSilentServices) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& a = app();
    // Sends arXiv look-ups to the server that answers too late and Crossref look-ups to the port
    // that refuses connections.
    a.use_bases("http://silent.test", "http://down.test");
    auto down = lookup("10.7777/down");
    EXPECT_EQ(down.status, 502);
    EXPECT_EQ(down.body, detail("Crossref 请求失败，请稍后再试"));
    auto silent = lookup("2105.00005");
    EXPECT_EQ(silent.status, 502);
    EXPECT_EQ(silent.body, detail("arXiv 请求失败，请稍后再试"));
    // Shows that the request did arrive, so the failure was the timeout and not a failed
    // connection.
    EXPECT_TRUE(a.silent.server->wait_for_requests(1));

    // Both failures are kept: the working services are not asked.
    a.use_bases("http://arxiv.test", "http://crossref.test");
    // The bases point to the working services again, so an unchanged count can only come from the
    // cache. The DOI is asked in capitals, which must find the entry stored under small letters.
    auto arxiv_before = a.arxiv.count(), crossref_before = a.crossref.count();
    EXPECT_EQ(lookup("10.7777/DOWN").body, down.body);
    EXPECT_EQ(lookup("2105.00005").body, silent.body);
    EXPECT_EQ(a.arxiv.count(), arxiv_before);
    EXPECT_EQ(a.crossref.count(), crossref_before);
}

TEST(LiteratureLookup, ConcurrentMissesBothAsk) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& a = app();
    auto reply = FakeHttpServer::reply(200, R"({"message":{"title":["Twice"]}})");
    // Holds the first answer back long enough for the other thread to miss the cache too, yet
    // stays below the 500 ms fetch timeout.
    reply.delay = std::chrono::milliseconds(200);
    a.crossref.reply(reply);
    auto before = a.crossref.count();
    // Each thread writes a result of its own, and both are read only after the joins, so no lock
    // is needed.
    TestResponse r1, r2;
    std::thread t1([&] { r1 = lookup("10.8888/same"); });
    std::thread t2([&] { r2 = lookup("10.8888/same"); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1.status, 200);
    EXPECT_EQ(r1.body, r2.body);
    // Two requests, because look-ups of the same identifier that run at once do not wait for each
    // other.
    EXPECT_EQ(a.crossref.count(), before + 2);
}

}  // namespace pagelark::test
