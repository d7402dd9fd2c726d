/*
 * Registers small handlers on a Router, sends it requests through the test client and compares
 * status, body, headers, route and log records with tables of expected values. Handlers echo their
 * name, params or body, so the reply itself shows which one ran and what it was given. Tests build
 * their own routers and hand results out through locals captured by reference, so those locals
 * must outlive the calls. The process's loggers are shared between tests: LogCapture hooks into
 * them and unhooks again. The last test needs no router and checks how an Accept-Encoding value is
 * judged.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "db/row.hpp"
#include "error.hpp"
#include "http/gzip.hpp"
#include "support/bound_route.hpp"
#include "support/http_client.hpp"

namespace pagelark::http {
namespace {

using test::bound_route;
using test::call;
using test::TestRequest;

// An open route that answers "<name>" and the params it saw.
RouteHandler named(std::string name) {
    // The name is captured by value because the parameter is gone before a request arrives. The
    // coroutine reads it through the closure, not from its own frame, so the closure has to stay
    // alive until the answer is done.
    return open_handler([name](Request& req) -> Task<Response> {
        // The captured name is const and serves later requests too, so the params are appended to
        // a copy: "note" with note_id 42 becomes "note note_id=42".
        std::string text = name;
        for (const auto& [k, v] : req.params) text += " " + k + "=" + v;
        co_return Response::text(text);
    });
}

// Returns a fresh table on each call, so a test can add routes or middlewares without touching
// another's. The names given here are the bodies the match cases expect; change both together.
Router site_router() {
    Router r;
    // Registered in an order that would mislead a first-match table.
    r.any("/api/{*path}", named("forward"));
    // GET /api/notes/42 fits this pattern and the catch-all registered before it; the parameter
    // has to win although it came second.
    r.get("/api/notes/{note_id}", named("note"));
    r.post("/api/notes/merge", named("merge"));
    // Same path as the POST route above, for the other methods: POST still answers "merge", while
    // GET gets "merge-forward".
    r.any("/api/notes/merge", named("merge-forward"));
    r.get("/api/notes/{note_id}/backlinks", named("backlinks"));
    r.get("/api/notes/tags/{tag}", named("tag"));
    r.get("/api/health", named("health"));
    r.get("/home", named("home-redirect"));
    // Needs a route of its own: /home does not cover the trailing slash, and the catch-all below
    // wants at least one character after it.
    r.get("/home/", named("home-index"));
    r.get("/home/{*path}", named("home-file"));
    r.get("/a/lit/y", named("lit-y"));
    // Pairs with /a/lit/y to force a step back: /a/lit/x first follows the literal "lit", finds no
    // "x" under it, and must return to take p=lit.
    r.get("/a/{p}/x", named("param-x"));
    r.get("/images/cleanup", named("cleanup-get"));
    r.post("/images/cleanup", named("cleanup-post"));
    r.any("/images/cleanup", named("cleanup-forward"));
    // The fallback answers 200 like the other named handlers, so in the match table only the body
    // tells an unmatched path from a matched one.
    r.fallback(named("fallback"));
    return r;
}

// One request line and what it must produce. The route is the registered pattern, not the
// requested path, so 42 in the path still gives /api/notes/{note_id}.
struct MatchCase {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* route;  // Request::route seen by the handler
};

// The body proves which handler ran and how its params were decoded; a middleware records the
// matched pattern on the side. Decoding comes after the path is split: in a%20b%2Fc the encoded
// slash ends up inside note_id instead of starting a new segment.
TEST(Router, MostSpecificPatternWinsAndParamsAreDecoded) {
    Router r = site_router();
    const MatchCase cases[] = {
        {"GET", "/api/health", 200, "health", "/api/health"},
        {"GET", "/api/notes/42", 200, "note note_id=42", "/api/notes/{note_id}"},
        {"GET", "/api/notes/a%20b%2Fc", 200, "note note_id=a b/c", "/api/notes/{note_id}"},
        {"POST", "/api/notes/merge", 200, "merge", "/api/notes/merge"},
        {"GET", "/api/notes/merge", 200, "merge-forward", "/api/notes/merge"},
        {"GET", "/api/notes/7/backlinks", 200, "backlinks note_id=7", "/api/notes/{note_id}/backlinks"},
        {"GET", "/api/notes/tags/x", 200, "tag tag=x", "/api/notes/tags/{tag}"},
        // A literal that leads nowhere gives way to the parameter.
        {"GET", "/api/notes/tags", 200, "note note_id=tags", "/api/notes/{note_id}"},
        {"GET", "/a/lit/x", 200, "param-x p=lit", "/a/{p}/x"},
        {"GET", "/a/lit/y", 200, "lit-y", "/a/lit/y"},
        // Everything else under /api/ reaches the catch-all, slashes included.
        {"DELETE", "/api/notes/7/backlinks/extra", 200, "forward path=notes/7/backlinks/extra", "/api/{*path}"},
        {"GET", "/api/notes//backlinks", 200, "forward path=notes//backlinks", "/api/{*path}"},
        {"GET", "/api/some/unimplemented/42?x=1", 200, "forward path=some/unimplemented/42", "/api/{*path}"},
        // The catch-all never matches an empty rest.
        {"GET", "/api/", 200, "fallback", ""},
        {"GET", "/api", 200, "fallback", ""},
        {"GET", "/home", 200, "home-redirect", "/home"},
        {"GET", "/home/", 200, "home-index", "/home/"},
        {"GET", "/home/css/site.css", 200, "home-file path=css/site.css", "/home/{*path}"},
        // Case-sensitive, no trailing-slash redirect.
        {"GET", "/API/health", 200, "fallback", ""},
        {"GET", "/api/health/", 200, "forward path=health/", "/api/{*path}"},
        {"PUT", "/nowhere", 200, "fallback", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        // A value no case expects, so a middleware that did not run shows as a mismatch.
        std::string seen_route = "unset";
        // Built anew for each case because the middleware keeps a reference to seen_route, which
        // lasts one iteration. On a shared router the middlewares would pile up, the older ones
        // writing to strings that are gone.
        Router probe = site_router();
        probe.use([&seen_route](Request& req, Next next) -> Task<Response> {
            // Read before going inward: the route is already matched when the chain starts.
            seen_route = req.route;
            co_return co_await next(req);
        });
        auto res = call(probe, TestRequest(c.method, c.target));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
        EXPECT_EQ(seen_route, c.route);
    }
    (void)r;
}

// A path known under other methods answers 405 with an Allow list, even though a fallback is
// registered. The list keeps registration order and has no spaces after the commas; a GET route
// adds HEAD to it.
TEST(Router, MethodNotAllowedListsRegisteredMethods) {
    Router r;
    r.get("/api/health", named("health"));
    r.post("/x", named("post"));
    r.del("/x", named("del"));
    r.put("/y", named("put"));
    // A HEAD route does not bring GET with it: GET /y is still refused, and Allow reads
    // "PUT,HEAD".
    r.route("HEAD", "/y", named("head"));
    r.fallback(named("fallback"));

    struct Case {
        const char* method;
        const char* path;
        const char* allow;
    } cases[] = {
        {"POST", "/api/health", "GET,HEAD"},
        {"GET", "/x", "POST,DELETE"},
        {"OPTIONS", "/x", "POST,DELETE"},
        {"GET", "/y", "PUT,HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto res = call(r, TestRequest(c.method, c.path));
        EXPECT_EQ(res.status, 405);
        EXPECT_EQ(res.header("allow").value_or("<none>"), c.allow);
        EXPECT_EQ(res.body, "");
    }
}

// HEAD falls to the GET handler, whose body is measured for content-length and then left out of
// the reply.
TEST(Router, HeadRunsGetAndDropsTheBody) {
    Router r = site_router();
    std::string seen_method;
    r.get("/api/plain", open_handler([&seen_method](Request& req) -> Task<Response> {
        // The handler sees the method as it was sent, HEAD, not rewritten to GET.
        seen_method = req.method;
        co_return Response::json("{\"ok\":true}");
    }));

    auto res = call(r, TestRequest("HEAD", "/api/plain"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(seen_method, "HEAD");
    EXPECT_EQ(res.body, "");
    // The 11 bytes of {"ok":true}, counted before the body was dropped.
    EXPECT_EQ(res.header("content-length").value_or(""), "11");
    EXPECT_EQ(res.header("content-type").value_or(""), "application/json");

    // GET wins over the any-method handler for HEAD.
    auto cleanup = call(r, TestRequest("HEAD", "/images/cleanup"));
    EXPECT_EQ(cleanup.status, 200);
    // With no body to look at, the length tells the handlers apart: "cleanup-get" has 11
    // characters, "cleanup-forward" has 15.
    EXPECT_EQ(cleanup.header("content-length").value_or(""), std::to_string(std::string("cleanup-get").size()));
    EXPECT_EQ(call(r, TestRequest("DELETE", "/images/cleanup")).body, "cleanup-forward");
}

// Code before the co_await on next runs on the way in, code after it on the way out. The log
// therefore reads like nested brackets around a handler, a 405 or the fallback.
TEST(Router, MiddlewaresRunOutermostFirstOnEveryKindOfEnd) {
    std::vector<std::string> log;
    Router r;
    r.get("/api/health", open_handler([&log](Request&) -> Task<Response> {
        log.push_back("handler");
        co_return Response::text("ok");
    }));
    r.fallback(open_handler([&log](Request&) -> Task<Response> {
        log.push_back("fallback");
        co_return Response::empty(404);
    }));
    // The first middleware added is the outermost. Each closure takes its own copy of the name,
    // since the loop variable changes under it.
    for (std::string name : {"outer", "middle", "inner"}) {
        r.use([&log, name](Request& req, Next next) -> Task<Response> {
            log.push_back(name + ">" + req.route);
            Response res = co_await next(req);
            // add keeps the values already there, where set would replace them. The innermost
            // middleware returns first, so its value comes first in the list.
            res.headers.add("x-trace", name);
            log.push_back(name + "<" + std::to_string(res.status));
            co_return res;
        });
    }

    auto ok = call(r, TestRequest("GET", "/api/health"));
    EXPECT_EQ(log, (std::vector<std::string>{"outer>/api/health", "middle>/api/health", "inner>/api/health",
                                             "handler", "inner<200", "middle<200", "outer<200"}));
    auto traces = ok.headers.get_all("x-trace");
    ASSERT_EQ(traces.size(), 3u);
    EXPECT_EQ(traces[0], "inner");
    EXPECT_EQ(traces[2], "outer");

    log.clear();
    // No handler runs, yet the 405 passes through the whole chain, and the middlewares already
    // know the route.
    EXPECT_EQ(call(r, TestRequest("POST", "/api/health")).status, 405);
    EXPECT_EQ(log, (std::vector<std::string>{"outer>/api/health", "middle>/api/health", "inner>/api/health",
                                             "inner<405", "middle<405", "outer<405"}));

    log.clear();
    // Nothing matched, so the route part of each record is blank: "outer>" with nothing behind it.
    EXPECT_EQ(call(r, TestRequest("GET", "/missing")).status, 404);
    EXPECT_EQ(log, (std::vector<std::string>{"outer>", "middle>", "inner>", "fallback", "inner<404", "middle<404",
                                             "outer<404"}));
}

TEST(Router, MiddlewareMayAnswerWithoutCallingInward) {
    Router r;
    bool reached = false;
    r.get("/api/notes", open_handler([&reached](Request&) -> Task<Response> {
        reached = true;
        co_return Response::text("notes");
    }));
    r.use([](Request& req, Next next) -> Task<Response> {
        // Returning without touching next ends the request here: the handler is not started, and
        // reached stays false.
        if (req.path.starts_with("/api/")) co_return Response::json("{\"detail\":\"gate\"}", 503);
        co_return co_await next(req);
    });
    auto res = call(r, TestRequest("GET", "/api/notes"));
    EXPECT_EQ(res.status, 503);
    EXPECT_FALSE(reached);
}

// Exceptions thrown by a handler or a middleware come back to the caller as ordinary responses. An
// AppError carries its own status and message; an unexpected exception gives a fixed 500 text.
TEST(Router, ErrorsBecomeResponses) {
    Router r;
    r.get("/app-error", open_handler([](Request&) -> Task<Response> {
        throw not_found("笔记不存在");
        // Not reached, but the co_return is what makes the lambda a coroutine. Without it the
        // throw would happen in the plain call, before there is a task to await.
        co_return Response::empty(200);
    }));
    r.get("/throttled", open_handler([](Request&) -> Task<Response> {
        // The last argument is the wait in seconds and comes back as Retry-After: 7.
        throw AppError(ErrorKind::TooManyRequests, "操作过于频繁，请 7 秒后重试", 7);
        co_return Response::empty(200);
    }));
    r.get("/past-share", open_handler([](Request&) -> Task<Response> {
        // The text given here stays out of the reply, which has a general busy message; the 5 does
        // go out, as Retry-After.
        throw OwnShareFailure("the caller's share of the database pool is in use", 5);
        co_return Response::empty(200);
    }));
    r.get("/crash", open_handler([](Request&) -> Task<Response> {
        throw std::runtime_error("disk on fire");
        co_return Response::empty(200);
    }));
    r.get("/disk", open_handler([](Request&) -> Task<Response> {
        throw std::filesystem::filesystem_error("cannot create directories", "/data/uploads/.incoming/3a4a.part",
                                                std::make_error_code(std::errc::no_space_on_device));
        co_return Response::empty(200);
    }));
    r.get("/mw-crash", named("never"));
    r.use([](Request& req, Next next) -> Task<Response> {
        // Thrown before next is called, so an exception from the chain itself is covered, not just
        // one from a handler.
        if (req.path == "/mw-crash") throw std::logic_error("middleware bug");
        co_return co_await next(req);
    });

    auto nf = call(r, TestRequest("GET", "/app-error"));
    EXPECT_EQ(nf.status, 404);
    EXPECT_EQ(nf.body, "{\"detail\":\"笔记不存在\"}");

    auto tm = call(r, TestRequest("GET", "/throttled"));
    EXPECT_EQ(tm.status, 429);
    EXPECT_EQ(tm.header("retry-after").value_or(""), "7");

    // A wait past the caller's own share: come back, not a failure.
    auto busy = call(r, TestRequest("GET", "/past-share"));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.header("retry-after").value_or(""), "5");
    EXPECT_EQ(busy.body, "{\"detail\":\"服务器繁忙，请稍后重试\"}");

    // Both crashes give the same body, so neither "disk on fire" nor "middleware bug" reaches the
    // client.
    const std::string internal = "{\"detail\":\"服务器内部错误，请稍后重试\"}";
    for (const char* path : {"/crash", "/mw-crash"}) {
        SCOPED_TRACE(path);
        auto res = call(r, TestRequest("GET", path));
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, internal);
    }
}

// Records of the given targets while alive, as "level|target|message".
class LogCapture {
public:
    // Adds one sink to all the named loggers, so records from different loggers land in a single
    // list in the order they were written. It holds 64 records; beyond that the oldest are
    // overwritten.
    explicit LogCapture(std::initializer_list<std::string_view> targets)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        sink_->set_pattern("%l|%n|%v");
        for (auto t : targets) {
            auto& logger = log::get(t);
            // The logger's sink list has no lock of its own, so no other thread may log through it
            // while it is changed here or in the destructor.
            logger.sinks().push_back(sink_);
            loggers_.push_back(&logger);
        }
    }
    // The loggers outlive the capture, so the sink has to be taken off again, or it would go on
    // collecting. Erasing compares pointers, which leaves the other sinks in place.
    ~LogCapture() {
        for (auto* logger : loggers_) std::erase(logger->sinks(), sink_);
    }
    std::vector<std::string> lines() const {
        // These are copies, each ending in the line break that the formatter appends; the loop
        // strips it so that a test can compare whole strings.
        auto out = sink_->last_formatted();
        for (auto& l : out) {
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        }
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::vector<spdlog::logger*> loggers_;
};

// A failure that answers 500 must leave exactly one record, across both loggers. Database and
// internal errors go to the "::error" logger, other exceptions to the base one.
TEST(Router, InternalFailuresAreLoggedOnceWithTheirCause) {
    Router r;
    r.get("/db", open_handler([](Request&) -> Task<Response> {
        // The log line carries the message but not the code 1146.
        throw db::DbError("Table 'x.notes' doesn't exist", 1146);
        co_return Response::empty(200);
    }));
    r.get("/internal", open_handler([](Request&) -> Task<Response> {
        throw internal_error("创建本地用户失败");
        co_return Response::empty(200);
    }));
    // As the sign-in extractor leaves it on the request.
    r.put("/users/{id}", open_handler([](Request& req) -> Task<Response> {
        // Set before the throw, because the log line is built from the request after the handler
        // has failed: it reads "user 7" instead of "no sign-in".
        req.signed_in = 7;
        throw db::DbError("Lost connection to server during query", 2013);
        co_return Response::empty(200);
    }));
    r.get("/crash/{token}", open_handler([](Request&) -> Task<Response> {
        throw std::runtime_error("disk on fire");
        co_return Response::empty(200);
    }));
    r.get("/disk", open_handler([](Request&) -> Task<Response> {
        // The exception's own what() would normally include the path. The expected line has the
        // message and the system's reason without it.
        throw std::filesystem::filesystem_error("cannot create directories", "/data/uploads/.incoming/3a4a.part",
                                                std::make_error_code(std::errc::no_space_on_device));
        co_return Response::empty(200);
    }));
    // A middleware sees the 500, not the exception.
    int seen = 0;
    r.use([&seen](Request& req, Next next) -> Task<Response> {
        auto res = co_await next(req);
        // Reached only if next returns normally, so the exception has to be turned into a response
        // inside the middlewares.
        seen = res.status;
        co_return res;
    });

    // Each line names the request: its method, its route (not the path: it
    // may carry a share token) and who signed it in; nor a file's path.
    struct Case {
        const char* method;
        const char* path;
        std::string line;
    } cases[] = {
        {"GET", "/db", "error|pagelark_backend::error|database error: Table 'x.notes' doesn't exist (GET /db, no sign-in)"},
        {"PUT", "/users/12",
         "error|pagelark_backend::error|database error: Lost connection to server during query (PUT /users/{id}, user 7)"},
        {"GET", "/internal",
         "error|pagelark_backend::error|internal error response: 创建本地用户失败 (GET /internal, no sign-in)"},
        {"GET", "/crash/s3cret", "error|pagelark_backend|unhandled error in GET /crash/{token}, no sign-in: disk on fire"},
        {"GET", "/disk",
         "error|pagelark_backend|unhandled error in GET /disk, no sign-in: filesystem error: cannot create directories: "
         "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Made inside the loop so each case starts with an empty buffer; watching both loggers
        // lets the one-element comparison catch a failure that is logged twice.
        LogCapture logs({"pagelark_backend", "pagelark_backend::error"});
        // Otherwise the 500 of the previous case would hide a middleware that was skipped.
        seen = 0;
        auto res = call(r, TestRequest(c.method, c.path));
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, "{\"detail\":\"服务器内部错误，请稍后重试\"}");
        EXPECT_EQ(seen, 500);
        EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line});
    }
}

TEST(Router, BodyLimitsAndTheirAnswer) {
    Router r;
    int runs = 0;
    // Shared by two routes. The count shows whether a refused body reached a handler, and the
    // reply gives the size that arrived.
    auto counting = [&runs](Request& req) -> Task<Response> {
        ++runs;
        co_return Response::text(std::to_string(req.body.size()));
    };
    r.post("/api/client-errors", open_handler(counting), RouteOptions{.body_limit = 16384});
    r.post("/api/notes", open_handler(counting));
    // With handler_sees_oversize the router does not answer 413 itself: it runs the handler with
    // body_too_large set. At a limit of 10, eleven bytes give "over" and ten give "fits".
    r.post("/api/multipart", open_handler([](Request& req) -> Task<Response> {
        co_return Response::text(req.body_too_large ? "over" : "fits", req.body_too_large ? 400 : 200);
    }), RouteOptions{.body_limit = 10, .handler_sees_oversize = true});
    r.use([](Request& req, Next next) -> Task<Response> {
        Response res = co_await next(req);
        res.headers.set("x-outer", "seen");  // the 413 passes the outer chain
        co_return res;
    });

    auto big = call(r, TestRequest("POST", "/api/client-errors").body(std::string(16385, 'x')));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(big.header("content-type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(big.header("x-outer").value_or(""), "seen");
    // The limit is inclusive: 16385 bytes are refused before the handler runs, and 16384 below get
    // through.
    EXPECT_EQ(runs, 0);

    auto fits = call(r, TestRequest("POST", "/api/client-errors").body(std::string(16384, 'x')));
    EXPECT_EQ(fits.status, 200);
    EXPECT_EQ(fits.body, "16384");
    // This route has no limit of its own, so the size refused above passes under the default.
    EXPECT_EQ(call(r, TestRequest("POST", "/api/notes").body(std::string(16385, 'x'))).status, 200);

    EXPECT_EQ(call(r, TestRequest("POST", "/api/multipart").body("12345678901")).body, "over");
    EXPECT_EQ(call(r, TestRequest("POST", "/api/multipart").body("1234567890")).body, "fits");

    // The server-wide default is 132 MiB; a smaller default shows it applies.
    r.set_default_body_limit(100);
    // The new default reaches routes registered before it was set. 101 bytes are too many here,
    // while /api/client-errors keeps its own 16384.
    EXPECT_EQ(call(r, TestRequest("POST", "/api/notes").body(std::string(101, 'x'))).status, 413);
    EXPECT_EQ(call(r, TestRequest("POST", "/api/client-errors").body(std::string(101, 'x'))).status, 200);
    // 132 * 1024 * 1024 = 138412032.
    EXPECT_EQ(kDefaultBodyLimit, 138412032u);
}

// Checks when a body is read, under which cap, and to whom it is charged. Routes bound as
// signed_in or admin refuse the caller before any read; the late ones read first, but only up to
// kAnonymousBodyLimit without a sign-in.
TEST(Router, BodyIsReadAfterTheSignInCheckAndOnlyWhenTheHandlerTakesOne) {
    Router r;
    auto echo = [](Request& req) -> Task<Response> { co_return Response::text("body " + req.body); };
    r.post("/signed", bound_route(Access::signed_in, echo));
    r.get("/page", open_handler(echo));
    r.post("/login", bound_route(Access::open, echo), RouteOptions::limit(1024));
    r.post("/decodes-first", bound_route(Access::late_sign_in, echo));
    r.post("/admin-decodes-first", bound_route(Access::late_admin, echo));
    r.post("/admin", bound_route(Access::admin, echo));
    // A missing header throws, which becomes the 401; the 42 returned otherwise is the owner
    // expected for bodies read after a sign-in.
    r.set_sign_in_check([](Request& req) -> Task<std::int64_t> {
        if (!req.header("authorization")) throw unauthorized("no");
        co_return 42;
    });
    // One byte over the cap, the smallest body that a late route must refuse to an anonymous
    // caller.
    std::string big(kAnonymousBodyLimit + 1, 'b');
    struct Case {
        const char* method;
        const char* path;
        bool signed_in;
        std::string body;
        int status;
        // How often the body was read. Zero means the request was settled without it, as with the
        // 401 on /signed or the 405 on /page.
        std::size_t loads;
        std::optional<std::uint64_t> cap;
        std::optional<std::int64_t> owner = std::nullopt;  // the user the body is charged to
    } cases[] = {
        {"POST", "/signed", false, "x", 401, 0, std::nullopt},
        {"POST", "/signed", true, "x", 200, 1, std::nullopt, 42},
        {"GET", "/page", false, "x", 200, 0, std::nullopt},
        {"PUT", "/page", true, "x", 405, 0, std::nullopt},
        // An open route's body is the caller's address's, signed in or not.
        {"POST", "/login", false, "x", 200, 1, std::nullopt},
        {"POST", "/login", true, "x", 200, 1, std::nullopt},
        // A small body is read so that the handler's own order holds; a large
        // one is not worth reading for a caller without a sign-in.
        {"POST", "/decodes-first", false, "x", 200, 1, kAnonymousBodyLimit},
        {"POST", "/decodes-first", false, big, 401, 1, kAnonymousBodyLimit},
        {"POST", "/decodes-first", true, big, 200, 1, std::nullopt, 42},
        {"POST", "/admin-decodes-first", false, "x", 200, 1, kAnonymousBodyLimit},
        {"POST", "/admin-decodes-first", false, big, 401, 1, kAnonymousBodyLimit},
        {"POST", "/admin", false, "x", 401, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + (c.signed_in ? " signed in" : "") + " " +
                     std::to_string(c.body.size()));
        TestRequest req(c.method, c.path);
        req.body(c.body);
        if (c.signed_in) req.header("authorization", "ok");
        auto [res, loads, owners] = test::call_over_wire(r, req);
        EXPECT_EQ(res.status, c.status);
        // Has to stop the test on a mismatch, since the checks below index the first element.
        ASSERT_EQ(loads.size(), c.loads);
        if (c.loads) {
            EXPECT_EQ(loads[0], c.cap);
            EXPECT_EQ(owners[0], c.owner);
        }
        // GET /page is sent a body that is not read, so its echo is just "body ".
        if (c.status == 200) EXPECT_EQ(res.body, "body " + (c.loads ? c.body : std::string()));
    }

    // Bodies held in memory get the memory limit; others keep the default.
    r.set_memory_body_limit(10);
    Request post = TestRequest("POST", "/signed");
    EXPECT_EQ(r.match(post).body.limit, 10u);
    Request get = TestRequest("GET", "/page");
    EXPECT_EQ(r.match(get).body.limit, kDefaultBodyLimit);

    // The diagnostics carry the access each route was bound with, and merge
    // keeps what it moves.
    Router outer;
    // r is moved from and must not be used after this; the routes and their access are read from
    // outer.
    outer.merge(std::move(r));
    std::map<std::string, Access> access;
    // Keyed by method and pattern, so the comparison does not depend on the order in which
    // routes() lists them.
    for (const auto& e : outer.routes()) access[e.method + " " + e.pattern] = e.access;
    const std::map<std::string, Access> expected = {
        {"POST /signed", Access::signed_in},
        {"GET /page", Access::open},
        {"POST /login", Access::open},
        {"POST /decodes-first", Access::late_sign_in},
        {"POST /admin-decodes-first", Access::late_admin},
        {"POST /admin", Access::admin},
    };
    EXPECT_EQ(access, expected);
}

TEST(Router, UnlimitedRoutesGetTheBodyAsATemporaryFile) {
    // The process id keeps test processes running side by side out of each other's directory.
    auto dir = std::filesystem::temp_directory_path() / ("router-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    Router r;
    r.set_temp_dir(dir);
    r.set_default_body_limit(8);
    std::string seen_file;
    // The file is read inside the handler because it lasts only as long as the request; just its
    // path is kept for the checks afterwards.
    r.post("/api/import/preview", open_handler([&seen_file](Request& req) -> Task<Response> {
        EXPECT_TRUE(req.body.empty());
        EXPECT_TRUE(req.body_file.has_value());
        seen_file = req.body_file.value_or("");
        std::ifstream in(seen_file, std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), {});
        co_return Response::text(std::to_string(content.size()) + ":" + content.substr(0, 3));
    }), RouteOptions::unlimited());

    auto res = call(r, TestRequest("POST", "/api/import/preview").body("abcdefghijklmnop"));
    EXPECT_EQ(res.status, 200);
    // 16 bytes arrived although the default limit is 8, so the unlimited option overrides it.
    EXPECT_EQ(res.body, "16:abc");
    ASSERT_FALSE(seen_file.empty());
    EXPECT_EQ(std::filesystem::path(seen_file).parent_path(), dir);
    // The request is gone, so is its file.
    EXPECT_FALSE(std::filesystem::exists(seen_file));
    std::filesystem::remove_all(dir);
}

// A pattern clashes when its method is taken, or when the same position already has a parameter of
// another name. The same names under another method are fine.
TEST(Router, RegistrationRefusesConflictsAndBadPatterns) {
    Router r;
    r.get("/api/notes/{note_id}", named("a"));
    EXPECT_THROW(r.get("/api/notes/{note_id}", named("b")), std::invalid_argument);
    EXPECT_THROW(r.get("/api/notes/{id}", named("b")), std::invalid_argument);
    EXPECT_NO_THROW(r.post("/api/notes/{note_id}", named("c")));
    r.any("/api/x", named("x"));
    EXPECT_THROW(r.any("/api/x", named("y")), std::invalid_argument);
    // A catch-all endpoint keeps its parameter name as a plain one does.
    r.get("/files/{*path}", named("f"));
    EXPECT_NO_THROW(r.put("/files/{*path}", named("g")));
    const std::pair<const char*, const char*> clashes[] = {
        {"/files/{*rest}", "route pattern clashes with /files/{*path}: /files/{*rest}"},
        {"/api/notes/{id}", "route pattern clashes with /api/notes/{note_id}: /api/notes/{id}"},
    };
    for (const auto& [pattern, message] : clashes) {
        try {
            // POST is free under /files, so the refusal comes from the parameter name alone. The
            // message names the pattern already registered first, then the refused one.
            r.post(pattern, named("clash"));
            ADD_FAILURE() << pattern;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // Among these: no leading slash, a catch-all that is not last, a parameter without a name, and
    // text in the same segment as a parameter.
    for (const char* bad : {"api/no-slash", "/a/{*rest}/b", "/a/{}", "/a/b{c}", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(r.get(bad, named("bad")), std::invalid_argument);
    }

    // merge keeps the clash rules and moves every method over.
    Router module;
    module.get("/api/words/{word_id}", named("get-word"));
    module.put("/api/words/{word_id}", named("put-word"));
    r.merge(std::move(module));
    // PUT was the second method on its pattern, so this shows that merge brings over more than the
    // first.
    EXPECT_EQ(call(r, TestRequest("PUT", "/api/words/3")).body, "put-word word_id=3");
    Router dup;
    dup.post("/api/notes/{note_id}", named("again"));
    // POST on this pattern was registered above, and merge refuses it just as a direct
    // registration would.
    EXPECT_THROW(r.merge(std::move(dup)), std::invalid_argument);
}

// Matching ignores case and takes x-gzip as gzip. A quality of zero is a refusal, and an entry for
// gzip outweighs the wildcard: "gzip;q=0, *" is a no, while "br, *;q=0.1" is a yes.
TEST(Gzip, AcceptEncodingQualities) {
    struct Case {
        const char* header;
        bool gzip;
    } cases[] = {
        {"gzip", true},
        {"gzip, deflate, br", true},
        {"GZIP", true},
        {"x-gzip", true},
        {"deflate, br", false},
        {"gzip;q=0", false},
        {"gzip; q=0.000", false},
        {"gzip;q=0.5, br", true},
        {"*", true},
        {"*;q=0", false},
        {"br, *;q=0.1", true},
        {"gzip;q=0, *", false},
        {"identity", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        EXPECT_EQ(accepts_gzip(c.header), c.gzip);
    }
}

}  // namespace
}  // namespace pagelark::http
