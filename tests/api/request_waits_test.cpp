// Waits of request paths for their gates: a request whose client has gone
// gets no work done (nothing parsed, staged, stored or rehearsed), and one
// that waits past its bound gets its area's busy answer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <any>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "core/event.hpp"
#include "path_settings.hpp"
#include "routers/bookstore.hpp"
#include "routers/imports.hpp"
#include "routers/reading_ebooks.hpp"
#include "routers/user_backup.hpp"
#include "secret_settings.hpp"
#include "services/backup/backup_state.hpp"
#include "services/backup/package_jobs.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/imports/imports_state.hpp"
#include "services/reading/ebook_store.hpp"
#include "state.hpp"
#include "support/http_client.hpp"
#include "support/restore_fixtures.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/timing.hpp"

namespace pagelark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::test_db;
using test::TestRequest;
using test::TestResponse;

// Busy answers also have status 503, so only this body tells a client that has gone from a gate
// that is full.
constexpr std::string_view kGoneAnswer = R"({"detail":"客户端已断开"})";

// Builds a multipart body with the fixed boundary XB, which the callers must repeat in their
// content type. The extra text goes between the file part and the closing delimiter, so it must
// consist of complete parts that end in a line break, as text_field makes them. The bytes must not
// contain the delimiter.
std::string form(const std::string& field, const std::string& filename, const std::string& bytes,
                 const std::string& extra = {}) {
    std::string out = "--XB\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
                      "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
    return out + extra + "--XB--\r\n";
}

// One part without the closing delimiter, which form() adds at the end.
std::string text_field(const std::string& name, const std::string& value) {
    return "--XB\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

// raw holds the source list as a JSON text inside a JSON string, hence the escaped inner quotes.
// The C++ raw literal passes the backslashes on unchanged.
constexpr std::string_view kSources =
    R"({"raw":"[{\"bookSourceUrl\":\"https://books.test\",\"bookSourceName\":\"A\",\"searchUrl\":\"/s?q={{key}}\"}]"})";

// Gives each test its own directory, app and gates, so a shortened wait or a held slot does not
// reach the next test. The request builders only describe a request; send() signs it and runs it.
class RequestWaitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        // mkdtemp replaces the six X in place, so it needs a writable buffer and not a literal.
        // The directories go into the config before it is moved into the app.
        std::string tmpl = (fs::temp_directory_path() / "pagelark-waits-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        Config config;
        config.secret->secret_key = "request-waits-test";
        config.paths->data_dir = root_ / "data";
        config.paths->upload_dir = root_ / "uploads";
        app_ = test::build_test_app(std::move(config), {routers::imports_router, routers::reading_ebooks_router,
                                                        routers::bookstore_router, routers::user_backup_router});
        user_ = app_.user("waits");
        // The smallest package the tests need: one note and the manifest.
        package_ = test::zip_bytes(
            {{"notes/900101-a.md", test::note_file(900101, "a")}, {"manifest.json", test::manifest_json()}});
    }
    void TearDown() override {
        // With an error code the removal does not throw, and an empty root_ from a SetUp that
        // ended early removes nothing.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    AppState& state() { return *app_.state; }

    // The requests of the waits, signed in as the user.
    TestRequest preview() const {
        TestRequest req("POST", "/api/import/preview");
        req.body(form("file", "a.txt", "hello there"), "multipart/form-data; boundary=XB");
        return req;
    }
    TestRequest apply(const std::string& token) const {
        // The result is moved out of the temporary before that ends at the semicolon, so the
        // caller gets a request of its own.
        return std::move(TestRequest("POST", "/api/import/apply")
                             .json(R"({"token":")" + token + R"(","strategy":"skip"})"));
    }
    TestRequest ebook() const {
        TestRequest req("POST", "/api/ebooks");
        req.body(form("file", "b.txt", "a book", text_field("title", "书")), "multipart/form-data; boundary=XB");
        return req;
    }
    TestRequest sources() const {
        return std::move(TestRequest("POST", "/api/bookstore/sources/import").json(std::string(kSources)));
    }
    TestRequest rehearsal() const {
        TestRequest req("POST", "/api/user-backup/rehearsal-upload");
        req.body(form("file", "p.zip", package_), "multipart/form-data; boundary=XB");
        return req;
    }

    // Calls the router directly, without a connection. The event stands in for the client leaving:
    // already set, it has left before the request starts; set later, it leaves midway; null means
    // that no departure is signalled.
    TestResponse send(TestRequest req, std::shared_ptr<Event> gone = nullptr) {
        req.header("authorization", "Bearer " + user_.token);
        http::Request built = req.build();
        built.client_gone = std::move(gone);
        return test::call(app_.router, std::move(built));
    }
    static std::shared_ptr<Event> gone_already() {
        auto gone = std::make_shared<Event>();
        gone->set();
        return gone;
    }

    // The statement must have exactly one placeholder, which takes the user's id.
    std::int64_t count(const std::string& sql) {
        return test_db().run(test_db().pool().fetch_one<std::int64_t>(sql, user_.id));
    }
    std::size_t staged_imports() const {
        std::error_code ec;
        std::size_t n = 0;
        // Before anything is staged the directory may not exist. The error code is then set, the
        // loop does not run and the count is 0.
        for (fs::directory_iterator it(root_ / "data" / "imports", ec), end; !ec && it != end; it.increment(ec))
            n += it->path().extension() == ".json";
        return n;
    }
    std::string staged_token() {
        auto res = send(preview());
        EXPECT_EQ(res.status, 200) << res.body;
        // The searched text is 9 characters long, so the token starts at at + 9 and runs to the
        // next quote. If it starts at 10 and the quote is at 12, the length is 2. Without a token
        // the result is empty, which the caller has to check.
        auto at = res.body.find(R"("token":")");
        return at == std::string::npos ? std::string() : res.body.substr(at + 9, res.body.find('"', at + 9) - at - 9);
    }

    fs::path root_;
    test::TestApp app_;
    test::TestUser user_;
    std::string package_;
};

// A read whose client has gone before its turn: the answer reaches no one,
// and what the work would leave is not there. A write's request arrived
// whole, so it is carried out all the same.
TEST_F(RequestWaitsTest, AClientThatHasGoneEndsItsReadsNotItsWrites) {
    // Staged while the client is still there, because the apply case needs a valid token. It also
    // sets the count of 1 that the abandoned preview must leave unchanged.
    const std::string token = staged_token();
    ASSERT_FALSE(token.empty());
    ASSERT_EQ(staged_imports(), 1u);
    // request is a function, so each request is built when its case runs; then looks at what the
    // request left behind.
    struct Case {
        const char* name;
        std::function<TestRequest()> request;
        int status;  // 503 for a read that ends, the write's own answer else
        std::function<void()> then;
    };
    // The reads come first, so the preview's count is checked before the apply case uses the
    // staged import.
    const Case cases[] = {
        {"import preview", [&] { return preview(); }, 503, [&] { EXPECT_EQ(staged_imports(), 1u); }},
        {"backup rehearsal", [&] { return rehearsal(); }, 503,
         [&] { EXPECT_EQ(send(TestRequest("GET", "/api/user-backup/rehearsal/reports")).body, R"({"reports":[]})"); }},
        {"import apply", [&] { return apply(token); }, 200,
         [&] { EXPECT_GT(count("SELECT COUNT(*) FROM notes WHERE user_id = ?"), 0); }},
        {"e-book upload", [&] { return ebook(); }, 201,
         [&] { EXPECT_TRUE(fs::exists(root_ / "data" / "ebooks" / std::to_string(user_.id))); }},
        {"book source import", [&] { return sources(); }, 200,
         [&] { EXPECT_GT(count("SELECT COUNT(*) FROM book_sources WHERE user_id = ?"), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = send(c.request(), gone_already());
        EXPECT_EQ(res.status, c.status) << res.body;
        // Only the reads share a fixed body. A write answers with its own result, so there the
        // status and the stored data are checked.
        if (c.status == 503) EXPECT_EQ(res.body, kGoneAnswer);
        c.then();
    }
    // Each gate is free again: the read with its client there does its work.
    EXPECT_EQ(send(rehearsal()).status, 200);
}

// The gate held by someone else past the wait's bound: the area's busy answer.
TEST_F(RequestWaitsTest, BusyPastTheBound) {
    // Short bounds let each refusal come after a fraction of a second. They belong to this test's
    // app alone.
    state().imports->turn_wait = 200ms;
    state().ebook_gates->wait = 200ms;
    state().bookstore->import_parse_wait = 200ms;
    state().backup->package_job_wait = 200ms;
    auto& rt = state().runtime;
    // The gates hand out different lease types, so hold returns std::any. That accepts only
    // copyable types, and the shared_ptr makes any lease fit. The gate stays taken as long as the
    // value lives.
    struct Case {
        const char* name;
        std::function<std::any()> hold;
        std::function<TestRequest()> request;
        std::string_view answer;
        std::string_view retry_after;
    };
    // Each case fills its gate in its own way. The import gate is keyed by user, so one lease
    // under the same id is enough; the others need both of their slots taken. A refused rehearsal
    // is told to retry after 30 seconds, the others after 10.
    const Case cases[] = {
        {"import preview", [&] { return std::any(std::make_shared<KeyedSlotGate::Lease>(test_db().run(
                                        state().imports->parses.acquire(rt, user_.id)))); },
         [&] { return preview(); }, R"({"detail":"导入服务繁忙，请稍后重试"})", "10"},
        {"e-book upload",
         [&] {
             // Two uploads are inside at once, and the request itself would be the third.
             auto a = std::make_shared<SemaphoreLease>(test_db().run(state().ebook_gates->enter_upload(rt, nullptr)));
             auto b = std::make_shared<SemaphoreLease>(test_db().run(state().ebook_gates->enter_upload(rt, nullptr)));
             return std::any(std::make_pair(a, b));
         },
         [&] { return ebook(); }, R"({"detail":"电子书服务繁忙，请稍后重试"})", "10"},
        {"book source import",
         [&] { return std::any(std::make_shared<SemaphoreLease>(state().bookstore->import_parses.try_acquire(2))); },
         [&] { return sources(); }, R"({"detail":"书源导入繁忙，请稍后重试"})", "10"},
        {"backup rehearsal",
         [&] { return std::any(std::make_shared<SemaphoreLease>(state().backup->package_jobs.try_acquire(2))); },
         [&] { return rehearsal(); }, R"({"detail":"备份任务繁忙，请稍后重试"})", "30"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop, so the lease outlives the request and is released before the
        // next case.
        std::any held = c.hold();
        auto res = send(c.request());
        EXPECT_EQ(res.status, 503);
        EXPECT_EQ(res.body, c.answer);
        EXPECT_EQ(res.header("retry-after").value_or(""), c.retry_after);
    }
    // A refused request leaves nothing behind, neither a staged import nor a note.
    EXPECT_EQ(staged_imports(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM notes WHERE user_id = ?"), 0);
}

// A client that leaves while its request is queued: the wait ends then, not
// at its bound, and the work does not start once the gate is free.
TEST_F(RequestWaitsTest, LeavingWhileQueuedEndsTheWait) {
    // The bound is far longer than the 10 s allowed below, so an early end can only come from the
    // client leaving.
    state().imports->turn_wait = 60s;
    // Held under the same user's key, so the preview has to queue. The optional lets the test
    // release it midway.
    std::optional<KeyedSlotGate::Lease> first = test_db().run(state().imports->parses.acquire(state().runtime, user_.id));
    auto gone = std::make_shared<Event>();
    // Declared after gone, so it is destroyed first. The future of std::async waits for its task,
    // which keeps the captured event valid even when an assertion ends the test early.
    auto queued = std::async(std::launch::async, [&] { return send(preview(), gone); });
    // Still running after 300 ms, with the lease held: the request has not been answered before
    // the client leaves.
    ASSERT_EQ(queued.wait_for(300ms), std::future_status::timeout);
    gone->set();
    ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
    auto res = queued.get();
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, kGoneAnswer);
    // Released only after the queued request has ended. No key may remain then, neither for the
    // old holder nor for the one that gave up, and the freed gate must not start the abandoned
    // work.
    first.reset();
    EXPECT_EQ(state().imports->parses.keys(), 0u);
    EXPECT_EQ(staged_imports(), 0u);
    // It left the line: the user's next upload goes through at once.
    EXPECT_EQ(send(preview()).status, 200);
    EXPECT_EQ(staged_imports(), 1u);
}

// The package slot takes no slot for a stop already set, and gives up at its bound.
TEST_F(RequestWaitsTest, PackageSlotBoundAndStop) {
    // The slot is tested directly on the gate, where the numbers in use and waiting can be read.
    auto& gate = state().backup->package_jobs;
    auto& rt = state().runtime;
    ASSERT_EQ(gate.in_use(), 0);
    {
        services::backup::PackageJobSlot slot(gate);
        // The gate is free, so only the stop can explain the refusal. It must leave neither a
        // taken slot nor an entry in the queue.
        EXPECT_FALSE(test_db().run(slot.enter(rt, 60s, gone_already().get())));
        EXPECT_EQ(gate.in_use(), 0);
        EXPECT_EQ(gate.waiting(), 0u);
    }
    // Both slots are taken in one lease, so the next enter can only wait.
    auto all = gate.try_acquire(2);
    ASSERT_TRUE(all);
    services::backup::PackageJobSlot slot(gate);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(test_db().run(slot.enter(rt, 150ms)));
    // Only the lower limit is checked: giving up before the bound would be wrong, while a slow
    // machine may take longer.
    EXPECT_TRUE(test::at_least(std::chrono::steady_clock::now() - start, 150ms));
    EXPECT_EQ(gate.waiting(), 0u);
    // Assigning an empty lease gives both slots back.
    all = SemaphoreLease();
    // The same slot object can enter after a failed try, and it takes one of the two slots.
    EXPECT_TRUE(test_db().run(slot.enter(rt, 150ms)));
    EXPECT_EQ(gate.in_use(), 1);
}

}  // namespace
}  // namespace pagelark
