// Request framing on a direct connection to the real binary: a head whose
// Host or framing is wrong or past the bounds, or a chunked body that does
// not parse, is refused and the connection closed, so that the bytes behind
// it are never read as a request of their own.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"

namespace pagelark::test {
namespace {

using namespace std::chrono_literals;

// Sent behind every request: answered only when the one before it was
// framed soundly.
constexpr std::string_view kBehind = "GET /api/health HTTP/1.1\r\nhost: t\r\n\r\n";

// `n` short header lines.
std::string lines(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "a:1\r\n";
    return out;
}

std::string chunked(std::string_view start, std::string_view body) {
    return std::string(start) + "transfer-encoding: chunked\r\n\r\n" + std::string(body);
}

class RequestFraming : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        auto& db = test_db();
        auth_ = "authorization: Bearer " + test_token("k", db.insert_user({.username = db.unique_name("framing")}));
        ASSERT_TRUE(server_.start());
    }

    std::string auth_;
    TestServer server_{"framing"};
};

TEST_F(RequestFraming, AFaultyRequestIsRefusedAndNothingBehindItIsServed) {
    const std::string post_errors = "POST /api/client-errors HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n";
    const std::string post_book = "POST /api/ebooks HTTP/1.1\r\nhost: t\r\n" + auth_ +
                                  "\r\ncontent-type: multipart/form-data; boundary=b0undary\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"no Host", "GET /api/health HTTP/1.1\r\n\r\n", 400},
        {"two Host lines", "GET /api/health HTTP/1.1\r\nhost: t\r\nhost: u\r\n\r\n", 400},
        {"two Host lines in HTTP/1.0", "GET /api/health HTTP/1.0\r\nhost: t\r\nhost: t\r\n\r\n", 400},
        {"a Host that names no host", "GET /api/health HTTP/1.1\r\nhost: t/u\r\n\r\n", 400},
        {"a coding other than chunked", post_errors + "transfer-encoding: xchunked\r\n\r\n", 501},
        {"a coding other than chunked, with a length",
         post_errors + "transfer-encoding: xchunked\r\ncontent-length: 2\r\n\r\n{}", 400},
        {"a coding before chunked", post_errors + "transfer-encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        {"chunked before another coding", post_errors + "transfer-encoding: chunked, gzip\r\n\r\n0\r\n\r\n", 501},
        {"chunked and a length", post_errors + "transfer-encoding: chunked\r\ncontent-length: 5\r\n\r\n0\r\n\r\n", 400},
        {"chunked in HTTP/1.0",
         chunked("POST /api/client-errors HTTP/1.0\r\nconnection: keep-alive\r\ncontent-type: application/json\r\n",
                 "2\r\n{}\r\n0\r\n\r\n"),
         400},
        {"a chunk size past 64 bits", chunked(post_errors, "10000000000000002\r\n{}\r\n0\r\n\r\n"), 400},
        {"a chunk size that is no number", chunked(post_errors, "2g\r\n{}\r\n0\r\n\r\n"), 400},
        {"chunk data longer than its size", chunked(post_errors, "1\r\n{}\r\n0\r\n\r\n"), 400},
        {"a chunk line that does not end", chunked(post_errors, "2;" + std::string(200 * 1024, 'x')), 400},
        {"a trailer of 101 lines", chunked(post_errors, "2\r\n{}\r\n0\r\n" + lines(101) + "\r\n"), 400},
        {"a bad chunk in a body the route does not read",
         chunked("GET /api/health HTTP/1.1\r\nhost: t\r\n", "2g\r\nab\r\n0\r\n\r\n"), 400},
        {"a bad chunk in a body the handler streams", chunked(post_book, "2g\r\n--\r\n0\r\n\r\n"), 400},
        {"101 header lines", "GET /api/health HTTP/1.1\r\nhost: t\r\n" + lines(100) + "\r\n", 431},
        {"an absolute target that names no host", "GET http:///api/health HTTP/1.1\r\nhost: t\r\n\r\n", 400},
        {"an absolute target with a port past 65535", "GET http://x:99999/api/health HTTP/1.1\r\nhost: t\r\n\r\n", 400},
        {"an absolute target with a port that is no number", "GET http://x:8o/api/health HTTP/1.1\r\nhost: t\r\n\r\n", 400},
        {"a Host with a port past 65535", "GET /api/health HTTP/1.1\r\nhost: t:65536\r\n\r\n", 400},
        {"an IPv6 Host with a port past 65535", "GET /api/health HTTP/1.1\r\nhost: [::1]:4294967297\r\n\r\n", 400},
        {"6,000 header lines", "GET /api/health HTTP/1.1\r\nhost: t\r\n" + lines(5999) + "\r\n", 431},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        RawClient c(server_.port());
        c.send(k.request + std::string(kBehind));
        RawResponse res;
        try {
            res = c.read_response(false, 10s);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "no answer: " << e.what();
            continue;
        }
        EXPECT_EQ(res.status, k.status) << res.body;
        EXPECT_EQ(res.header("connection").value_or(""), "close");
        EXPECT_TRUE(c.wait_closed(5s));
        EXPECT_EQ(c.read_some(0ms), "") << "the request behind it was answered";
    }
}

TEST_F(RequestFraming, SoundRequestsNearTheBoundsAreServed) {
    struct Case {
        const char* what;
        std::string request;
    };
    const Case cases[] = {
        {"100 header lines", "GET /api/health HTTP/1.1\r\nhost: t\r\n" + lines(99) + "\r\n"},
        {"a Host with a port", "GET /api/health HTTP/1.1\r\nhost: 127.0.0.1:8002\r\n\r\n"},
        {"a Host that is an IPv6 address", "GET /api/health HTTP/1.1\r\nhost: [::1]:8002\r\n\r\n"},
        {"a Host with the last port", "GET /api/health HTTP/1.1\r\nhost: t:65535\r\n\r\n"},
        {"an absolute target with the last port", "GET http://x:65535/api/health HTTP/1.1\r\nhost: t\r\n\r\n"},
        {"an absolute target", "GET http://t/api/health HTTP/1.1\r\nhost: t\r\n\r\n"},
        {"an absolute target naming another host than Host", "GET HTTP://a.example/api/health?x=1 HTTP/1.1\r\nhost: t\r\n\r\n"},
        {"HTTP/1.0 without Host", "GET /api/health HTTP/1.0\r\nconnection: keep-alive\r\n\r\n"},
        {"a chunked body with a trailer of 100 lines",
         chunked("POST /api/client-errors HTTP/1.1\r\nhost: t\r\ncontent-type: application/json\r\n",
                 "1\r\n{\r\n1;x=y\r\n}\r\n0\r\n" + lines(100) + "\r\n")},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        RawClient c(server_.port());
        c.send(k.request + std::string(kBehind));
        EXPECT_LT(c.read_response(false, 10s).status, 300);
        EXPECT_EQ(c.read_response(false, 10s).status, 200);
    }
}

}  // namespace
}  // namespace pagelark::test
