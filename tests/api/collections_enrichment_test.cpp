/*
 * Exercises cover images from download to storage, then the backfill route and the background task
 * that use them, against a fake web site. The early tests call the services directly, and later
 * ones go through HTTP or start the background task. The site's request log shows whether a fetch
 * took place, and the notes table shows whether a cover was kept. Background work goes on after
 * its start returns, so the tests poll the database or the task counters before they judge it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/record_writer.hpp"
#include "path_settings.hpp"
#include "services/categories/categories_state.hpp"
#include "services/categories/enrichment.hpp"
#include "services/notes/note_create.hpp"
#include "state.hpp"
#include "support/attachments_app.hpp"
#include "support/collections_app.hpp"
#include "support/timing.hpp"

namespace pagelark::test {
namespace {

using User = CollectionsApp::User;
using namespace std::string_literals;

CollectionsApp& app() { return collections_app(); }
std::string s(std::int64_t v) { return std::to_string(v); }

// The signature alone makes this a GIF to a type sniffer; the filler gives the body 26 bytes that
// can be compared exactly.
const std::string kGif = "GIF89a" + std::string(20, 'g');

// Replaces the first 8 of n filler bytes with the PNG signature, so the result has exactly n
// bytes, which the size limit cases rely on. n must be at least 8, as a smaller value would still
// give 8 bytes.
std::string png_of(std::size_t n) {
    std::string out(n, 'p');
    out.replace(0, 8, "\x89PNG\r\n\x1A\n"s);
    return out;
}

// /r/<n>/<rest> redirects n times; /gif is a GIF sent as HTML; /png/<n> a
// PNG of n bytes.
FakeReply image_site(const FakeRequest& req) {
    const std::string& t = req.target;
    if (t.starts_with("/r/")) {
        auto slash = t.find('/', 3);
        // For "/r/3/gif" the slash is at index 4, n is 3 and rest is "/gif". The redirects lead to
        // /r/2/gif, /r/1/gif and /gif, so the image is the fourth request.
        int n = std::stoi(t.substr(3, slash - 3));
        std::string rest = t.substr(slash);
        return raw_reply(302, {"Location: " + (n > 1 ? "/r/" + std::to_string(n - 1) + rest : rest)});
    }
    if (t == "/gif") return raw_reply(200, {"Content-Type: text/html"}, kGif);
    if (t.starts_with("/png/")) return raw_reply(200, {"Content-Type: image/png"}, png_of(std::stoul(t.substr(5))));
    // The body is a real GIF, so a refusal here comes from the status and not from the content.
    if (t == "/missing") return raw_reply(404, {"Content-Type: image/gif"}, kGif);
    if (t == "/to-ftp") return raw_reply(301, {"Location: ftp://site.test/a.gif"});
    // The prefix match lets /article?v=2 or /article?n=1 serve the same page, which gives tests
    // distinct addresses with one cover. The og:image is relative and has to be resolved against
    // the page's address.
    if (t.starts_with("/article"))
        return raw_reply(200, {"Content-Type: text/html; charset=utf-8"},
                         R"(<html><head><title>文章</title><meta property="og:image" content="/gif"></head></html>)");
    // Other paths, /page among them, get HTML without an image, so notes that point there stay
    // without a cover.
    return FakeHttpServer::reply(200, "<html><body>not an image</body></html>", "text/html");
}

std::optional<services::CoverImage> download(const std::string& url) {
    return test_db().run(services::fetch_cover_image(*app().state, services::fetch::FetchCaller::background(), url));
}

TEST(CoverDownload, OnlyImagesBySniffedType) {
    PAGELARK_REQUIRE_TEST_DB();
    app().serve(image_site);
    auto gif = download("http://site.test/gif");
    ASSERT_TRUE(gif.has_value());
    // The site labels this reply text/html, so image/gif can come only from looking at the bytes.
    EXPECT_EQ(gif->content_type, "image/gif");
    EXPECT_EQ(gif->bytes, kGif);
    auto reqs = app().site_requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.get("accept").value_or(""), "image/*,*/*;q=0.8");
    auto agents = reqs[0].headers.get_all("user-agent");
    // Two User-Agent headers go out, and their order is checked as well: the link card's first,
    // then the cover's.
    ASSERT_EQ(agents.size(), 2u);
    EXPECT_TRUE(agents[0].ends_with("Pagelark-LinkCard/1.0")) << agents[0];
    EXPECT_EQ(agents[1], "Pagelark-CoverBot/1.0");

    // 10485760 is 10 * 1024 * 1024 bytes and is still stored; one byte more is refused. The
    // redirect pair likewise sits on both sides of its limit, three passing and four not.
    struct Case {
        std::string path;
        bool stored;
    } cases[] = {
        {"/page", false},
        {"/missing", false},
        {"/png/10485760", true},
        {"/png/10485761", false},
        {"/r/3/gif", true},  // the fourth request is the image
        {"/r/4/gif", false},
        {"/to-ftp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(download("http://site.test" + c.path).has_value(), c.stored) << c.path;
    // Not http(s), or a loopback address named directly: nothing is fetched.
    app().serve(image_site);
    EXPECT_FALSE(download("ftp://site.test/gif").has_value());
    // The port is the one the fake site really listens on, so a fetch would have been answered.
    // The empty result thus comes from the address and not from a failed connection.
    EXPECT_FALSE(download("http://127.0.0.1:" + std::to_string(app().site->port()) + "/gif").has_value());
    EXPECT_TRUE(app().site_requests().empty());
}

TEST(CoverStore, KeepsACoverSetMeanwhile) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("cover_store");
    // Builds a row with just the two ids and leaves cover_url unset whatever the table holds. This
    // plays a row loaded before the user set a cover or trashed the note.
    auto load = [&](std::int64_t id) {
        db::NoteRow row;
        row.id = id;
        row.user_id = u.id;
        return row;
    };
    services::CoverImage image{kGif, "image/gif"};
    auto fresh = app().note(u, {});
    auto row = load(fresh);
    // On success the caller's row gets the new address too, and it must equal the stored one.
    EXPECT_TRUE(test_db().run(services::update_note_cover(*app().state, row, image)));
    ASSERT_TRUE(row.cover_url.has_value());
    EXPECT_TRUE(row.cover_url->starts_with("/uploads/users/" + s(u.id) + "/covers/img_")) << *row.cover_url;
    EXPECT_TRUE(row.cover_url->ends_with(".gif"));
    EXPECT_EQ(app().text("SELECT cover_url FROM notes WHERE id = " + s(fresh)), *row.cover_url);
    EXPECT_EQ(app().text("SELECT CONCAT(original_name, ' ', purpose, ' ', mime_type) FROM uploaded_images WHERE "
                         "user_id = " +
                         s(u.id)),
              "cover cover image/gif");

    // Set by the user meanwhile, or trashed: left alone (the image is still stored).
    auto covered = app().note(u, {.cover_url = std::string("/uploads/mine.png")});
    auto trashed = app().note(u, {.deleted = true});
    for (auto id : {covered, trashed}) {
        auto r = load(id);
        // The call returns true because the image was stored, yet the row passed in keeps no
        // cover. A true result therefore does not mean that the note now has this cover.
        EXPECT_TRUE(test_db().run(services::update_note_cover(*app().state, r, image)));
        EXPECT_FALSE(r.cover_url.has_value());
        // The 2020 stamp shows that the note's row was not written at all.
        EXPECT_EQ(app().text("SELECT CONCAT(IFNULL(cover_url, 'none'), ' ', updated_at) FROM notes WHERE id = " + s(id)),
                  (id == covered ? "/uploads/mine.png" : "none") + " 2020-01-02 03:04:05"s);
    }
    // An image the store refuses: no cover.
    auto other = app().note(u, {});
    auto r = load(other);
    // GIF bytes declared as PNG are what the store refuses, and then the result is false.
    EXPECT_FALSE(test_db().run(services::update_note_cover(*app().state, r, {kGif, "image/png"})));
    EXPECT_EQ(app().text("SELECT IFNULL(cover_url, 'none') FROM notes WHERE id = " + s(other)), "none");
}

TEST(CoverBackfill, LimitsAndRateLimit) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("backfill_limits");
    // An empty answer means that only the status is compared. There must be exactly six cases:
    // each one counts towards the limit, refused or not, and the request after the loop has to be
    // the seventh.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"{}", 200, "[]"},
        {R"({"limit":50,"other":1})", 200, "[]"},
        {R"({"limit":0})", 422,
         R"({"detail":[{"type":"greater_than_equal","loc":["body","limit"],"msg":"Input should be greater than or equal to 1","input":0,"ctx":{"ge":1}}]})"},
        {R"({"limit":51})", 422,
         R"({"detail":[{"type":"less_than_equal","loc":["body","limit"],"msg":"Input should be less than or equal to 50","input":51,"ctx":{"le":50}}]})"},
        {"", 422, R"({"detail":[{"type":"missing","loc":["body"],"msg":"Field required","input":null}]})"},
        {R"({"limit":"x"})", 422, ""},
    };
    for (const auto& c : cases) {
        auto r = app().send_raw("/api/collections/covers/backfill", u, c.body, "application/json");
        EXPECT_EQ(r.status, c.status) << c.body;
        if (!c.answer.empty()) EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // The seventh within the minute is refused, whatever its body.
    auto r = app().send_raw("/api/collections/covers/backfill", u, "", "application/json");
    EXPECT_EQ(r.status, 429);
}

TEST(CoverBackfill, ListsCandidatesNewestFirstEvenWithoutCover) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("backfill_list");
    app().serve(image_site);
    // The candidates are the first and the last note made. Each of the four between them fails for
    // one reason: no origin, an empty address, a cover already set, or being trashed.
    auto older = app().note(u, {.title = "旧", .source_url = std::string("http://site.test/page")});
    app().note(u, {.origin = "", .source_url = std::string("http://site.test/page")});
    app().note(u, {.source_url = std::string("")});
    app().note(u, {.source_url = std::string("http://site.test/page"), .cover_url = std::string("/uploads/x.png")});
    app().note(u, {.source_url = std::string("http://site.test/page"), .deleted = true});
    auto newer = app().note(u, {.title = "新", .source_url = std::string("http://site.test/page")});
    auto r = app().send("POST", "/api/collections/covers/backfill", u, R"({"limit":5})");
    ASSERT_EQ(r.status, 200) << r.body;
    auto first = r.body.find("\"id\":" + s(newer));
    auto second = r.body.find("\"id\":" + s(older));
    ASSERT_NE(first, std::string::npos) << r.body;
    ASSERT_NE(second, std::string::npos) << r.body;
    EXPECT_LT(first, second);
    EXPECT_TRUE(r.body.starts_with(R"([{"archived_at":null,)")) << r.body;
    // Exactly the two candidates are listed; their covers are still missing.
    std::size_t notes = 0;
    // The key occurs once in each listed note, so counting it counts the notes.
    for (auto at = r.body.find("\"archived_at\""); at != std::string::npos; at = r.body.find("\"archived_at\"", at + 1))
        ++notes;
    EXPECT_EQ(notes, 2u);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM notes WHERE cover_url IS NULL AND id IN (" + s(older) + ", " +
                          s(newer) + ")"),
              2);

    // Neither candidate got a cover from the first run, so both still qualify, and a limit of 1
    // must keep the newer one.
    r = app().send("POST", "/api/collections/covers/backfill", u, R"({"limit":1})");
    EXPECT_EQ(r.body.find("\"id\":" + s(older)), std::string::npos);
}

TEST(CoverBackfill, PageCoversWithinTheBudget) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("backfill_pages");
    app().serve(image_site);
    // This page offers no image, so the note stays without a cover even when there is time to
    // fetch.
    auto plain = app().note(u, {.source_url = std::string("http://site.test/page")});
    auto article = app().note(u, {.source_url = std::string("http://site.test/article")});
    // Without time left nothing is fetched; the notes are listed as they are.
    auto listed = record_text<record_style::sorted>(
        test_db().run(services::backfill_covers(*app().state, CallerId{u.id}, 20, nullptr, std::chrono::seconds(0))));
    EXPECT_NE(listed.find("\"id\":" + s(article)), std::string::npos);
    EXPECT_TRUE(app().site_requests().empty());

    // An empty object leaves the limit to its default, and this run has time to fetch.
    auto r = app().send("POST", "/api/collections/covers/backfill", u, "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    auto cover = app().text("SELECT IFNULL(cover_url, 'none') FROM notes WHERE id = " + s(article));
    EXPECT_TRUE(cover.starts_with("/uploads/users/" + s(u.id) + "/covers/")) << cover;
    // The answer must already carry the cover stored during this same request.
    EXPECT_NE(r.body.find("\"cover_url\":\"" + cover + "\""), std::string::npos) << r.body;
    EXPECT_EQ(app().text("SELECT IFNULL(cover_url, 'none') FROM notes WHERE id = " + s(plain)), "none");
    // The "/uploads/" prefix is 9 characters long, and what follows it is the file's path below
    // the upload directory.
    EXPECT_EQ(read_file(app().state->config.paths->upload_dir / cover.substr(9)), kGif);
}

// Polls for about two seconds, 200 rounds of 10 ms plus the queries, and returns "none" if no
// cover has appeared by then.
std::string cover_after_task(std::int64_t id) {
    std::string cover;
    for (int i = 0; i < 200; ++i) {
        cover = app().text("SELECT IFNULL(cover_url, 'none') FROM notes WHERE id = " + s(id));
        if (cover != "none") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cover;
}

// The start as a request of the note's user makes it.
void enrich(AppState& state, NoteId note, std::int64_t user, const std::string& url) {
    Task<void> t = services::spawn_source_enrichment(state, note, CallerId{user}, url);
    // The owner is set before the task is handed to sync_wait. That wait covers the start alone;
    // the enrichment itself may still be running when this returns.
    t.set_owner(OwnerKey::of_user(user));
    sync_wait(std::move(t));
}

TEST(SourceEnrichment, BackgroundTaskActsOnlyOnTheSameSource) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("enrich_task");
    app().serve(image_site);
    auto& state = *app().state;
    auto saved = app().note(u, {.source_url = std::string("http://site.test/article")});
    enrich(state, NoteId{saved}, u.id, "http://site.test/article");
    EXPECT_NE(cover_after_task(saved), "none");

    // Edited before the task ran, not collected, or an empty address: nothing.
    auto edited = app().note(u, {.source_url = std::string("http://site.test/article?v=2")});
    auto ordinary = app().note(u, {.origin = "", .source_url = std::string("http://site.test/article")});
    // The task carries /article while the row now holds /article?v=2. Both addresses serve a page
    // with an image, so a missing cover shows that the task compared the sources.
    enrich(state, NoteId{edited}, u.id, "http://site.test/article");
    enrich(state, NoteId{ordinary}, u.id, "http://site.test/article");
    enrich(state, NoteId{edited}, u.id, "");
    // A missing cover proves nothing while a task may still be working, so the count of running
    // tasks has to reach zero first.
    for (int i = 0; i < 200 && state.categories->enrichment_tasks.running() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(state.categories->enrichment_tasks.running(), 0u);
    for (auto id : {edited, ordinary})
        EXPECT_EQ(app().text("SELECT IFNULL(cover_url, 'none') FROM notes WHERE id = " + s(id)), "none");
}

// A user's cover beside another user's twelve whose pages never answer:
// the queue's owners take turns and one owner's jobs leave a slot for
// another's, so the cover comes at about its time alone, measured right
// before and right after.
TEST(SourceEnrichment, ACoverBesideAnotherUsersHangingPagesComesAtItsTimeAlone) {
    PAGELARK_REQUIRE_TEST_DB();
    auto v = app().user("cover_v");
    auto x = app().user("cover_x");
    auto& state = *app().state;
    // A gate that holds back the replies for /hang. The flag is set under the mutex, so a waiter
    // that has just found it closed cannot miss the wake-up.
    struct Hang {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        void let_go() {
            {
                std::lock_guard lock(m);
                open = true;
            }
            cv.notify_all();
        }
        // Opens the gate also when a failed ASSERT leaves the test early, so that held replies
        // need not wait out their 40 seconds.
        ~Hang() { let_go(); }
    } hang;
    app().serve([&](const FakeRequest& req) {
        if (!req.target.starts_with("/hang")) return image_site(req);
        auto r = FakeHttpServer::reply(200, "<html></html>", "text/html");
        r.before_part = [&](std::size_t) {
            std::unique_lock lock(hang.m);
            // The predicate lets a reply pass at once if the gate is already open and ignores
            // spurious wake-ups; the 40 seconds bound the wait.
            hang.cv.wait_for(lock, std::chrono::seconds(40), [&] { return hang.open; });
        };
        return r;
    });
    // Waits up to about 40 seconds until nothing is running or waiting. Both counts matter, as
    // jobs may still be queued while none runs.
    auto idle = [&] {
        for (int i = 0; i < 4000; ++i) {
            if (state.categories->enrichment_tasks.running() == 0 && state.categories->enrichment_tasks.waiting() == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    int made = 0;
    auto cover_took = [&] {
        // Each round uses a new address and a new note, so an earlier round's cover cannot end the
        // wait. The note is made before the clock starts.
        const auto url = "http://site.test/article?n=" + s(++made);
        const auto id = app().note(v, {.source_url = url});
        return time_of([&] {
            enrich(state, NoteId{id}, v.id, url);
            for (int i = 0; i < 6000; ++i) {
                if (app().text("SELECT IFNULL(cover_url, 'none') FROM notes WHERE id = " + s(id)) != "none") return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // Reached after 6000 rounds of 5 ms, at least 30 seconds. It records a failure but
            // does not stop the test.
            ADD_FAILURE() << "no cover for " << url;
        });
    };
    // The first round may pay for one-time setup, so its time is thrown away.
    cover_took();  // warm
    const auto before = cover_took();
    for (int k = 0; k < 12; ++k) {
        const auto url = "http://other.test/hang/" + s(k);
        enrich(state, NoteId{app().note(x, {.source_url = url})}, x.id, url);
    }
    auto hanging = [&] {
        const auto seen = app().site_requests();
        return std::count_if(seen.begin(), seen.end(), [](const FakeRequest& r) { return r.target.starts_with("/hang"); });
    };
    // Allows about ten seconds for three hanging requests to reach the site. Measuring earlier
    // could time the cover with nothing beside it.
    for (int i = 0; i < 1000 && hanging() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(hanging(), 3) << "the other user's pages were never asked for";
    const auto beside = cover_took();
    // The gate has to open before the wait for idle, or the held pages would keep the queue busy.
    // The second time alone is then measured on an empty queue.
    hang.let_go();
    ASSERT_TRUE(idle());
    const auto after = cover_took();
    // The slower of the two times alone is the yardstick, so a machine that slows down during the
    // test is not taken for a blocked queue.
    EXPECT_TRUE(at_most_thrice_alone(beside, std::max(before, after)))
        << "alone " << seconds_text(before) << " and " << seconds_text(after);
}

}  // namespace
}  // namespace pagelark::test
