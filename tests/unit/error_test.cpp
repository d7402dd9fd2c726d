/*
 * Checks the path of an AppError from its constructor to the HTTP response, the log and the
 * exception text, and then the JSON writers that produce those bodies. An error carries either a
 * plain text or a JSON detail, and app_error_into_response turns it into status, headers and body.
 * Internal errors split there: the cause goes to the log while the client gets a fixed message.
 * The log tests attach a sink to the shared error logger for their own duration.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/json.hpp>
#include <filesystem>
#include <stdexcept>

#include "core/json.hpp"
#include "core/log.hpp"
#include "error.hpp"
#include "http/response.hpp"

namespace pagelark {
namespace {

// Captures the records of the error target for one test.
class ErrorLog {
public:
    // The pattern gives level, logger name and message without a timestamp, so whole lines can be
    // compared. The ring keeps the latest 64 records.
    ErrorLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), logger_(log::get("pagelark_backend::error")) {
        sink_->set_pattern("%l|%n|%v");
        logger_.sinks().push_back(sink_);
    }
    // The logger outlives the test, so the sink has to come off again; otherwise it would go on
    // collecting records from later tests.
    ~ErrorLog() {
        auto& sinks = logger_.sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // Formatted records end in a line break that differs by platform, hence the stripping of both
    // \n and \r.
    std::vector<std::string> lines() const {
        auto out = sink_->last_formatted();
        for (auto& l : out) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    // A reference to the logger handed out by log::get, not a copy: the sink must sit on the one
    // the error code writes to.
    spdlog::logger& logger_;
};

// The placeholder makes a response without a text body fail the comparison instead of
// dereferencing null.
std::string body_of(const http::Response& r) { return r.body_text() ? *r.body_text() : std::string("<no text>"); }

// One error with all that is expected of it. An empty header means that neither x-admin-locked nor
// retry-after may appear; to_string is the text for the server's side, which can differ from the
// body.
struct VariantCase {
    AppError error;
    int status;
    std::string body;
    std::optional<std::pair<std::string, std::string>> header;
    std::string to_string;
};

TEST(AppError, ResponsesOfEveryVariant) {
    boost::json::object dup;
    dup["message"] = "已存在";
    dup["code"] = "dup";
    // Keys out of order at two depths, plus a control character, a quote and a non-ASCII letter,
    // to show that sorting reaches nested objects and é stays unescaped.
    boost::json::value nested = boost::json::parse(R"({"z":[{"b":1,"a":null}],"a":"\u0001\"é"})");
    boost::json::array issues;
    issues.push_back(boost::json::parse(R"({"type":"missing","loc":["body","x"],"msg":"Field required","input":{}})"));

    std::vector<VariantCase> cases;
    cases.push_back({bad_request("坏请求"), 400, R"({"detail":"坏请求"})", {}, "坏请求"});
    cases.push_back({unauthorized("请先登录"), 401, R"({"detail":"请先登录"})", {}, "请先登录"});
    cases.push_back({forbidden("无权限"), 403, R"({"detail":"无权限"})", {}, "无权限"});
    cases.push_back({admin_locked("后台已锁定"), 403, R"({"detail":"后台已锁定"})", {{"x-admin-locked", "1"}}, "后台已锁定"});
    cases.push_back({not_found(""), 404, R"({"detail":""})", {}, ""});
    cases.push_back({AppError(ErrorKind::NotFoundDetail, nested), 404,
                     R"({"detail":{"a":"\u0001\"é","z":[{"a":null,"b":1}]}})", {}, R"({"a":"\u0001\"é","z":[{"a":null,"b":1}]})"});
    cases.push_back({conflict("冲突\n"), 409, R"({"detail":"冲突\n"})", {}, "冲突\n"});
    cases.push_back({AppError(ErrorKind::ConflictDetail, boost::json::value(dup)), 409,
                     R"({"detail":{"code":"dup","message":"已存在"}})", {}, R"({"code":"dup","message":"已存在"})"});
    cases.push_back({AppError(ErrorKind::PayloadTooLarge, boost::json::value(12.5)), 413, R"({"detail":12.5})", {}, "12.5"});
    // The body gains a code around the message, while the error's own text stays the bare message.
    cases.push_back({locked("该笔记已上锁，仅作者可见"), 423,
                     R"({"detail":{"code":"note_locked","message":"该笔记已上锁，仅作者可见"}})", {}, "该笔记已上锁，仅作者可见"});
    cases.push_back({unprocessable("bad"), 422, R"({"detail":"bad"})", {}, "bad"});
    cases.push_back({AppError(ErrorKind::ValidationDetail, boost::json::value(issues)), 422,
                     R"({"detail":[{"input":{},"loc":["body","x"],"msg":"Field required","type":"missing"}]})", {},
                     R"([{"input":{},"loc":["body","x"],"msg":"Field required","type":"missing"}])"});
    cases.push_back({too_many_requests("操作过于频繁，请 30 秒后重试", 30), 429, R"({"detail":"操作过于频繁，请 30 秒后重试"})",
                     {{"retry-after", "30"}}, "操作过于频繁，请 30 秒后重试"});
    // A wait of zero still sends the header; it is not taken for "no value".
    cases.push_back({too_many_requests("slow", 0), 429, R"({"detail":"slow"})", {{"retry-after", "0"}}, "slow"});
    cases.push_back({service_unavailable("维护中", 5), 503, R"({"detail":"维护中"})", {{"retry-after", "5"}}, "维护中"});
    cases.push_back({bad_gateway("上游错误"), 502, R"({"detail":"上游错误"})", {}, "上游错误"});
    // The only case here whose text and body disagree: the cause stays in the text, the client
    // sees the general message.
    cases.push_back({internal_error("secret db text"), 500, R"({"detail":"服务器内部错误，请稍后重试"})", {}, "secret db text"});

    for (auto& c : cases) {
        SCOPED_TRACE(app_error_debug(c.error));
        EXPECT_EQ(app_error_to_string(c.error), c.to_string);
        auto r = app_error_into_response(c.error);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(body_of(r), c.body);
        EXPECT_EQ(r.headers.get("content-type").value_or(""), "application/json");
        // Checked in both directions, so a header that leaks into another variant fails as well as
        // one that is missing.
        EXPECT_EQ(r.headers.contains("x-admin-locked"), c.header && c.header->first == "x-admin-locked");
        EXPECT_EQ(r.headers.contains("retry-after"), c.header && c.header->first == "retry-after");
        if (c.header) {
            EXPECT_EQ(r.headers.get(c.header->first).value_or(""), c.header->second);
        }
    }
}

TEST(AppError, InternalIsLoggedAndNeverSent) {
    ErrorLog log;
    auto r = app_error_into_response(internal_error("disk on fire"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(body_of(r), R"({"detail":"服务器内部错误，请稍后重试"})");
    auto lines = log.lines();
    // ASSERT rather than EXPECT, since indexing an empty vector below would be undefined.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error|pagelark_backend::error|internal error response: disk on fire");
}

TEST(AppError, DatabaseAndIoErrorsLogTheCauseOnceAsTheyBecomeTheResponse) {
    ErrorLog log;
    auto e = db_error_to_internal(std::runtime_error("Table 'x.notes' doesn't exist"));
    EXPECT_EQ(e.kind(), ErrorKind::Internal);
    EXPECT_EQ(e.text(), kInternalMessage);
    // Converting the exception logs nothing; the cause travels inside the error, whose text is
    // already the general message, and is written when the response is made. That is what keeps it
    // to one record.
    EXPECT_TRUE(log.lines().empty());
    auto r = app_error_into_response(e);
    EXPECT_EQ(body_of(r), R"({"detail":"服务器内部错误，请稍后重试"})");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error|pagelark_backend::error|database error: Table 'x.notes' doesn't exist");

    // The sink accumulates, so these two conversions, one from an error_code and one from an
    // exception, become records 1 and 2 after the database record at 0.
    app_error_into_response(io_error_to_internal(std::make_error_code(std::errc::no_such_file_or_directory)));
    std::filesystem::filesystem_error fe("remove", std::make_error_code(std::errc::permission_denied));
    app_error_into_response(io_error_to_internal(fe));
    lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    // Only the prefix is compared, as the wording after it comes from the system or the standard
    // library.
    EXPECT_EQ(lines[1].rfind("error|pagelark_backend::error|io error: ", 0), 0u);
    EXPECT_NE(lines[2].find("io error: filesystem error: remove"), std::string::npos);
}

// Text details are quoted and escaped, a kind with a retry time names both its fields, and JSON
// details appear unquoted with sorted keys.
TEST(AppError, DebugText) {
    EXPECT_EQ(app_error_debug(not_found("无 \"x\"")), R"(NotFound("无 \"x\""))");
    EXPECT_EQ(app_error_debug(too_many_requests("slow", 3)), R"(TooManyRequests { detail: "slow", retry_after: 3 })");
    EXPECT_EQ(app_error_debug(AppError(ErrorKind::ConflictDetail, boost::json::parse(R"({"b":1,"a":2})"))),
              R"(ConflictDetail({"a":2,"b":1}))");
}

TEST(AppError, ThrownAndCaughtAsException) {
    try {
        throw forbidden("no");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "no");
        // The pointer form yields null on a mismatch and stops the test here; the reference cast
        // after it would throw std::bad_cast instead.
        ASSERT_NE(dynamic_cast<const AppError*>(&e), nullptr);
        EXPECT_EQ(dynamic_cast<const AppError&>(e).status(), 403);
    }
}

TEST(JsonWriter, SortedCompactText) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Keys sort by their bytes, so "A" (0x41) precedes "z" (0x7A) and "é" (first byte 0xC3).
    // Doubles keep a ".0" that tells them from integers, 1e-5 is written out while 1e-6 keeps its
    // exponent, and both ends of the 64-bit integer range survive exactly.
    const Case cases[] = {
        {R"({"b":1,"a":{"d":[],"c":{}}})", R"({"a":{"c":{},"d":[]},"b":1})"},
        {R"(["\b\f\n\r\t\u001f\u007f/"])", "[\"\\b\\f\\n\\r\\t\\u001f\x7f/\"]"},
        {R"([1.0,0.1,1e16,1.5e-7,-0.0,1e-5,1e-6,0.0001,18446744073709551615,-9223372036854775808])",
         "[1.0,0.1,1e16,1.5e-7,-0.0,0.00001,1e-6,0.0001,18446744073709551615,-9223372036854775808]"},
        {R"({"é":1,"z":2,"A":3})", R"({"A":3,"z":2,"é":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::write_sorted(boost::json::parse(c.in)), c.out) << c.in;
    // JSON has no notation for NaN, so it is written as null.
    EXPECT_EQ(json::write_sorted(boost::json::value(std::nan(""))), "null");
    EXPECT_EQ(json::write_sorted(boost::json::value(123456789012345680000.0)), "1.2345678901234568e20");
    EXPECT_EQ(json::write_sorted(boost::json::value(1234567890123456.0)), "1234567890123456.0");
}

// Scalars follow Python's str(): None, True, and an exponent with a plus sign, where write_sorted
// gives 1e16.
TEST(JsonWriter, PythonStrOfJsonValues) {
    EXPECT_EQ(json::json_value_to_py_str(nullptr), "None");
    EXPECT_EQ(json::json_value_to_py_str(true), "True");
    EXPECT_EQ(json::json_value_to_py_str(3), "3");
    EXPECT_EQ(json::json_value_to_py_str(3.0), "3.0");
    EXPECT_EQ(json::json_value_to_py_str(1e16), "1e+16");
    EXPECT_EQ(json::json_value_to_py_str(boost::json::value(UINT64_MAX)), "18446744073709551615");
    EXPECT_EQ(json::json_value_to_py_str("abc"), "abc");
    // Only a top-level string loses its quotes; containers come out as sorted JSON, so the inner
    // true stays lower-case and "x" quoted.
    EXPECT_EQ(json::json_value_to_py_str(boost::json::parse(R"({"b":1,"a":[true,"x"]})")), R"({"a":[true,"x"],"b":1})");
}

}  // namespace
}  // namespace pagelark
