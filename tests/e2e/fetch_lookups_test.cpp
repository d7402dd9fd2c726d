// Guarded fetches of names that do not resolve, on the real binary, many at
// once: each look-up fails at once and resumes its request on another
// thread while it is still being handed to the resolver. The server stays
// up and answers every one as it always has.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

// A host with a label longer than DNS allows: the system resolver refuses it
// at once, without asking any name server.
std::string unresolvable(int n) { return "nx" + std::string(64, 'x') + std::to_string(n) + ".example"; }

TEST(FetchLookups, NamesThatDoNotResolveManyAtOnce) {
    PAGELARK_REQUIRE_TEST_DB();
    auto& db = test_db();
    // Link previews spread over two users, below each one's limit a minute.
    std::vector<std::string> auth;
    for (int i = 0; i < 2; ++i)
        auth.push_back("authorization: Bearer " + test_token("k", db.insert_user({.username = db.unique_name("lookups")})));
    TestServer server("lookups");
    ASSERT_TRUE(server.start());
    const std::uint16_t port = server.port();

    struct Case {
        const char* route;
        std::function<std::string(int)> request;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"favicon",
         [](int n) { return raw_request("GET", "/api/tools/favicon?domain=" + unresolvable(n)); },
         404, R"({"detail":"无可用图标"})"},
        {"link preview",
         [&](int n) {
             return raw_request("POST", "/api/tools/link-preview", auth[n / 10 % 2] + "\r\ncontent-type: application/json",
                                R"({"url":"http://)" + unresolvable(n) + R"(/"})");
         },
         400, R"({"detail":"域名无法解析"})"},
        {"book image",
         [](int n) { return raw_request("GET", "/api/bookstore/image?url=http://" + unresolvable(n) + "/i.png"); },
         400, R"({"detail":"域名无法解析"})"},
    };
    // Mostly icons (the open route anyone can call); a book image a few
    // times, below its per-address rate limit.
    auto case_of = [&](int n) -> const Case& { return cases[n % 10 == 1 ? 1 : n % 10 == 2 ? 2 : 0]; };

    constexpr int kRequests = 1000;
    constexpr int kAtOnce = 20;
    std::atomic<int> next{0};
    std::mutex m;
    std::map<std::string, int> wrong;  // "route status body" -> count
    int answered = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < kAtOnce; ++c) {
        clients.emplace_back([&] {
            for (int n = next++; n < kRequests; n = next++) {
                const Case& k = case_of(n);
                std::string seen;
                try {
                    RawClient client(port);
                    client.send(k.request(n));
                    auto res = client.read_response(false, 60s);
                    if (res.status != k.status || res.body != k.body)
                        seen = std::string(k.route) + " " + std::to_string(res.status) + " " + res.body;
                } catch (const std::exception& e) {
                    seen = std::string(k.route) + " no answer: " + e.what();
                }
                std::lock_guard lock(m);
                ++answered;
                if (!seen.empty()) ++wrong[seen];
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(answered, kRequests);
    for (const auto& [what, count] : wrong) ADD_FAILURE() << count << " x " << what;
    EXPECT_FALSE(server.process().wait(0ms)) << "the server ended\n" << server.process().err();
}

}  // namespace
}  // namespace pagelark::test
