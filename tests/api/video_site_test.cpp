// The video card of a collected note against a fake site on 127.0.0.1 (the
// site's hosts pointed at it): short-link chains, refused hops, the view
// API's answers, the card marker, covers and an edit made meanwhile.
#include <gtest/gtest.h>

#include <ctime>

#include "db/models.hpp"
#include "services/video_site/video_site.hpp"
#include "state.hpp"
#include "support/collections_app.hpp"

namespace pagelark::test {
namespace {

CollectionsApp& app() { return collections_app(); }

// The values are chosen for their printed forms: 61 seconds become 1:01 and 10000 views 1万. The
// counters left out of "stat" are printed as 0.
const std::string kView = R"({"code":0,"data":{"owner":{"name":"阿婆主","mid":7},"pubdate":0,"duration":61,"desc":"简介","stat":{"view":10000},"pic":"http://site.test/cover.png"}})";

// Points the shared app's site settings at test hosts and gives each test a fake site and an
// owner. A test stores a note, runs enrich on the row it got back, then compares the row, the
// database and the requests made.
class VideoSiteTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs before the test body makes its own database check, so it has to stop here by
        // itself.
        if (test_db_unavailable()) return;
        *app().state->video_site = services::VideoSite{"site.test", "http://site.test", "https://www.site.test/",
                                                      "https://space.site.test/", {"other.test"}};
        internal = "http://127.0.0.1:" + std::to_string(app().site->port()) + "/inside";
        // Targets are matched whole, query included, so an API address built in any other way
        // falls through to the 404 at the end.
        app().serve([this](const FakeRequest& req) {
            const std::string& t = req.target;
            if (t == "/x/web-interface/view?bvid=BV1xx411c7mD" || t == "/x/web-interface/view?aid=170001")
                return FakeHttpServer::reply(200, kView, "application/json");
            if (t == "/x/web-interface/view?bvid=BV1cod411c7m") return FakeHttpServer::reply(200, R"({"code":-404})");
            if (t == "/s1") return raw_reply(302, {"Location: /s2"});
            if (t == "/s2") return raw_reply(301, {"Location: http://site.test/video/av170001"});
            if (t == "/loop") return raw_reply(302, {"Location: /loop"});
            if (t == "/plain") return FakeHttpServer::reply(200, "no redirect");
            if (t == "/to-inside") return raw_reply(302, {"Location: " + internal});
            return FakeHttpServer::reply(404, "none");
        });
        owner = app().user("video");
    }

    // The default text ends in spaces and a line break, which shows whether it was trimmed before
    // the card or left alone. The row returned is a copy read at this moment; later SQL changes do
    // not reach it.
    db::NoteRow note(std::string url, std::optional<std::string> content = std::string("正文  \n"),
                     std::optional<std::string> cover = std::nullopt) {
        auto id = app().note(owner, {.source_url = std::move(url), .cover_url = std::move(cover),
                                     .content = std::move(content)});
        return test_db().run(app().state->pool.fetch_one<db::NoteRow>(
            "SELECT " + std::string(db::kNoteColumns) + " FROM notes WHERE id = ?", id));
    }
    // Reads the stored text, which can differ from the text in the row held by the test.
    std::string content_of(const db::NoteRow& row) {
        return app().text("SELECT content FROM notes WHERE id = " + std::to_string(row.id));
    }
    // Paths in the order they were requested, for comparing a whole chain of hops.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto& r : app().site_requests()) out.push_back(r.target);
        return out;
    }
    // The row is passed on by reference and its content may be updated. The result tells whether a
    // video was found, not whether anything was written.
    bool enrich(db::NoteRow& row) { return test_db().run(services::enrich_note_from_bilibili(*app().state, services::fetch::FetchCaller::background(), row)); }

    CollectionsApp::User owner;
    std::string internal;
};

// The card of kView; its date is the epoch in this machine's zone.
std::string card() {
    std::time_t zero = 0;
    std::tm tm{};
    char date[32];
    ::localtime_r(&zero, &tm);
    // West of Greenwich the epoch falls on 1969-12-31, so the date cannot be a fixed text.
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    return "> 📺 **UP主**：[阿婆主](https://space.site.test/7)\n> 发布 " + std::string(date) +
           " · 时长 1:01 · 播放 1万 · 弹幕 0 · 点赞 0 · 投币 0 · 收藏 0 · 转发 0 · 评论 0\n> 简介";
}

TEST_F(VideoSiteTest, CardFromTheViewApi) {
    PAGELARK_REQUIRE_TEST_DB();
    const std::string kCard = card();
    // The page number in the query is not passed on; the request below carries the bvid alone.
    auto row = note("https://www.site.test/video/BV1xx411c7mD?p=1");
    EXPECT_TRUE(enrich(row));
    // The spaces and line break at the end of the text are gone, and one blank line stands before
    // the card.
    EXPECT_EQ(content_of(row), "正文\n\n" + kCard);
    EXPECT_EQ(row.content, "正文\n\n" + kCard);
    auto reqs = app().site_requests();
    // Stops the test here if nothing was requested, since front() on an empty list is undefined.
    ASSERT_FALSE(reqs.empty());
    const auto& api = reqs.front();
    EXPECT_EQ(api.target, "/x/web-interface/view?bvid=BV1xx411c7mD");
    EXPECT_EQ(api.headers.get("accept"), "application/json,*/*");
    EXPECT_EQ(api.headers.get("referer"), "https://www.site.test/");
    EXPECT_EQ(api.headers.get_all("user-agent").size(), 2u);

    // A second run finds the marker: no second card.
    EXPECT_TRUE(enrich(row));
    EXPECT_EQ(content_of(row), "正文\n\n" + kCard);
    // An empty note gets the card after a blank line.
    auto empty = note("https://site.test/video/BV1xx411c7mD", std::nullopt);
    EXPECT_TRUE(enrich(empty));
    EXPECT_EQ(content_of(empty), "\n\n" + kCard);
}

TEST_F(VideoSiteTest, ShortLinksAndTheirHops) {
    PAGELARK_REQUIRE_TEST_DB();
    // A chain counts as found once a hop names a video. For /s1 the address with av170001 is not
    // requested itself: its number goes straight into the API call as aid=170001. The loop ends
    // after three requests.
    struct Case {
        std::string url;
        bool found;
        std::vector<std::string> targets;
    } cases[] = {
        {"http://other.test/s1", true, {"/s1", "/s2", "/x/web-interface/view?aid=170001"}},
        {"http://other.test/loop", false, {"/loop", "/loop", "/loop"}},
        {"http://other.test/plain", false, {"/plain"}},
        // The internal hop is refused before it is requested.
        {"http://other.test/to-inside", false, {"/to-inside"}},
        {"http://other.test/unknown", false, {"/unknown"}},
    };
    for (const auto& c : cases) {
        // Installs the same handler again, so that the requests compared below are those of this
        // case alone. The old handler is copied into the lambda before serve replaces it.
        app().serve([h = app().handler_](const FakeRequest& r) { return h(r); });
        auto row = note(c.url);
        EXPECT_EQ(enrich(row), c.found) << c.url;
        EXPECT_EQ(targets(), c.targets) << c.url;
        // Even the trailing spaces remain, so the note was not rewritten.
        if (!c.found) EXPECT_EQ(content_of(row), "正文  \n") << c.url;
    }
}

TEST_F(VideoSiteTest, ViewApiRefusalsChangeNothing) {
    PAGELARK_REQUIRE_TEST_DB();
    // Here the HTTP status is 200 and the refusal is in the "code" field of the JSON, so both have
    // to be checked.
    auto coded = note("https://site.test/video/BV1cod411c7m");
    EXPECT_FALSE(enrich(coded));
    EXPECT_EQ(content_of(coded), "正文  \n");
    auto missing = note("https://site.test/video/BV1zzz411c7m");  // 404
    EXPECT_FALSE(enrich(missing));
    auto none = note("https://example.test/page");
    EXPECT_FALSE(enrich(none));
    // One request for each of the first two notes; the address on another host causes none.
    EXPECT_TRUE(app().site_requests().size() == 2u);
}

TEST_F(VideoSiteTest, AnEditMadeMeanwhileIsKept) {
    PAGELARK_REQUIRE_TEST_DB();
    auto row = note("https://site.test/video/BV1xx411c7mD");
    // Changes the stored text behind the row already read, as a user would while the video is
    // being looked up.
    app().exec("UPDATE notes SET content = '用户刚改的' WHERE id = " + std::to_string(row.id));
    // The video is found, so the result is true although the card is not written.
    EXPECT_TRUE(enrich(row));
    EXPECT_EQ(content_of(row), "用户刚改的");
    // The row keeps the text it was read with: it gets neither the card nor the user's edit.
    EXPECT_EQ(row.content, "正文  \n");
    // A note with a cover keeps it, and no cover is fetched.
    auto covered = note("https://site.test/video/BV1xx411c7mD", std::string("c"), std::string("/uploads/own.png"));
    EXPECT_TRUE(enrich(covered));
    EXPECT_EQ(app().text("SELECT cover_url FROM notes WHERE id = " + std::to_string(covered.id)), "/uploads/own.png");
    for (const auto& t : targets()) EXPECT_EQ(t.find("cover"), std::string::npos);
}

}  // namespace
}  // namespace pagelark::test
