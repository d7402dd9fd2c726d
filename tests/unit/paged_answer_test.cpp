#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/event.hpp"
#include "http/io_runtime.hpp"
#include "http/paged_answer.hpp"

namespace pagelark {
namespace {

// Pages whose reads the test ends one at a time: a read of page k begins,
// then waits for release[k]; the script counts the reads begun and ended.
struct Script {
    static constexpr int kPages = 3;
    std::atomic<int> begun{0}, ended{0};
    std::array<Event, kPages + 2> release, read;
    bool fail_third = false;
    std::atomic<bool> destroyed{false};
    std::atomic<bool> saw_gone{false};  // a read found the client gone
};

class Pages final : public http::PagedAnswer {
public:
    Pages(Runtime& rt, Script& script) : http::PagedAnswer(rt, CallerId{7}, "["), rt_(rt), s_(script) {}
    ~Pages() override { s_.destroyed = true; }

protected:
    struct Numbered final : Page {
        int k = 0;
    };
    Task<std::unique_ptr<Page>> read() override {
        const int k = ++s_.begun;
        if (k > Script::kPages) co_return nullptr;
        co_await s_.release[k].wait(rt_);
        if (gone().is_set()) s_.saw_gone = true;
        if (k == 3 && s_.fail_third) throw std::runtime_error("page failed");
        auto page = std::make_unique<Numbered>();
        page->k = k;
        ++s_.ended;
        s_.read[k].set();
        co_return page;
    }
    void write(Page& page, std::string& out) override {
        const int k = static_cast<Numbered&>(page).k;
        out += (k > 1 ? ",p" : "p") + std::to_string(k);
    }
    void tail(std::string& out) override { out += ']'; }

private:
    Runtime& rt_;
    Script& s_;
};

struct PagedAnswerTest : ::testing::Test {
    Script s;
    http::IoRuntime rt{2, 1};
    std::shared_ptr<Pages> pages = std::make_shared<Pages>(rt, s);

    void wait(Event& e) {
        sync_wait([](Event& ev, Runtime& r) -> Task<void> { co_await ev.wait(r); }(e, rt));
    }
};

// The client holds page N (has not asked for more): page N+1 is read
// meanwhile, and no page after it until the client takes page N+1.
TEST_F(PagedAnswerTest, NextPageIsReadWhileTheLastIsSentTwoAtMost) {
    s.release[1].set();
    EXPECT_EQ(sync_wait(pages->next()), "[p1");
    ASSERT_EQ(s.begun, 2) << "page 2 is read while page 1 is with the client";

    s.release[2].set();
    wait(s.read[2]);
    // Page 1 with the client, page 2 read: a third is not read.
    EXPECT_EQ(s.begun, 2);
    EXPECT_EQ(sync_wait(pages->next()), ",p2");
    EXPECT_EQ(s.begun, 3);

    s.release[3].set();
    EXPECT_EQ(sync_wait(pages->next()), ",p3");
    EXPECT_EQ(sync_wait(pages->next()), "]");
    EXPECT_EQ(sync_wait(pages->next()), std::nullopt);
    EXPECT_EQ(s.begun, 4);
    EXPECT_EQ(s.ended, 3);
}

// A connection that drops the answer (its client gone) while a page is read
// leaves the answer to the read, which ends on it and then frees it.
TEST_F(PagedAnswerTest, DroppedAnswerLivesUntilItsPageIsRead) {
    s.release[1].set();
    EXPECT_EQ(sync_wait(pages->next()), "[p1");
    pages.reset();
    EXPECT_FALSE(s.destroyed);
    s.release[2].set();
    wait(s.read[2]);
    for (int i = 0; i < 2000 && !s.destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(s.destroyed);
}

// The answer as its connection holds it: once the connection drops it (its
// client gone), the page read ahead is told, and can stop there.
TEST_F(PagedAnswerTest, DroppedAnswerTellsTheReadAheadItsClientHasGone) {
    auto answer = http::paged_json_answer(pages);
    auto stream = std::get<std::shared_ptr<http::BodyStream>>(answer.body);
    s.release[1].set();
    EXPECT_EQ(sync_wait(stream->next()), "[p1");
    EXPECT_FALSE(s.saw_gone);
    stream.reset();
    answer.body = std::string();
    s.release[2].set();
    wait(s.read[2]);
    EXPECT_TRUE(s.saw_gone);
}

// A page read ahead that fails fails the next call, as a page read then would.
TEST_F(PagedAnswerTest, FailedReadAheadFailsTheNextCall) {
    s.fail_third = true;
    s.release[1].set();
    s.release[2].set();
    s.release[3].set();
    EXPECT_EQ(sync_wait(pages->next()), "[p1");
    EXPECT_EQ(sync_wait(pages->next()), ",p2");
    EXPECT_THROW(sync_wait(pages->next()), std::runtime_error);
}

}  // namespace
}  // namespace pagelark
