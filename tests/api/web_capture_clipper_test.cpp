#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "services/web_capture/clipper.hpp"
#include "support/web_capture_app.hpp"

namespace pagelark::test {
namespace {

namespace json = boost::json;

WebCaptureApp& app() { return web_capture_app(); }

TestResponse clip(const WebCaptureApp::User& u, const std::string& body) {
    return app().send("POST", "/api/clipper/clip", u, body);
}

json::object note_of(const TestResponse& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    return json::parse(r.body).as_object();
}

std::string text(const json::object& o, std::string_view key) {
    const auto& v = o.at(key);
    return v.is_null() ? "<null>" : std::string(v.as_string());
}

std::string snapshot_meta(std::int64_t note_id) {
    auto meta = test_db().run(test_db().pool().fetch_optional<std::optional<std::string>>(
        "SELECT meta FROM note_source_snapshots WHERE note_id = ? AND is_current = 1", note_id));
    if (!meta) return "<no snapshot>";
    return meta->value_or("<null>");
}

// Pins the server clock to a +08:00 wall time for one test.
struct PinnedClock {
    explicit PinnedClock(WallTime t) { app().process().clock.pin(cst_to_utc(t)); }
    ~PinnedClock() { app().process().clock.reset(); }
};

}  // namespace

TEST(Clipper, BodyRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("clip");
    EXPECT_EQ(app().send_anonymous("POST", "/api/clipper/clip", R"({"url":"https://h/"})").status, 401);
    struct Case {
        std::string body;
        std::string detail;
    } cases[] = {
        {R"({"title":"t"})",
         R"({"detail":[{"type":"missing","loc":["body","url"],"msg":"Field required","input":{"title":"t"}}]})"},
        {R"({"url":"ftp://h/x"})",
         R"({"detail":[{"type":"value_error","loc":["body","url"],"msg":"Value error, url 只支持 http/https 协议","input":"ftp://h/x","ctx":{"error":{}}}]})"},
        {R"({"url":"","mode":"Page","content":null,"tags":7})",
         R"({"detail":[{"type":"string_too_short","loc":["body","url"],"msg":"String should have at least 1 character","input":"","ctx":{"min_length":1}},)"
         R"({"type":"string_type","loc":["body","content"],"msg":"Input should be a valid string","input":null},)"
         R"({"type":"literal_error","loc":["body","mode"],"msg":"Input should be 'page', 'selection', 'later' or 'video'","input":"Page","ctx":{"expected":"'page', 'selection', 'later' or 'video'"}},)"
         R"({"type":"string_type","loc":["body","tags"],"msg":"Input should be a valid string","input":7}]})"},
        {R"({"url":"https://h/","mode":null,"category":")" + std::string(65, 'c') + "\"}",
         R"({"detail":[{"type":"literal_error","loc":["body","mode"],"msg":"Input should be 'page', 'selection', 'later' or 'video'","input":null,"ctx":{"expected":"'page', 'selection', 'later' or 'video'"}},)"
         R"({"type":"string_too_long","loc":["body","category"],"msg":"String should have at most 64 characters","input":")" +
             std::string(65, 'c') + R"(","ctx":{"max_length":64}}]})"},
    };
    for (const auto& c : cases) {
        auto r = clip(u, c.body);
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_EQ(r.body, c.detail) << c.body;
    }
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 0);
}

TEST(Clipper, PageClipNoteTagsAndSnapshot) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("clip");
    PinnedClock pin(make_wall_time(2024, 5, 1, 10, 7, 30));
    auto r = clip(u, R"({"url":"HTTPS://Www.Example.com/a","title":" 标题 ","content":"  正文\n第二行  ",)"
                     R"("tags":"a, A ,剪藏,,b,来源/www.example.com","site_name":" 站点 ","author":"作者","selection_context":""})");
    auto note = note_of(r);
    auto id = note.at("id").as_int64();
    EXPECT_EQ(text(note, "title"), "标题");
    EXPECT_EQ(text(note, "content"), "> 📎 剪藏自 [站点](HTTPS://Www.Example.com/a) · 2024-05-01 10:07\n\n正文\n第二行");
    EXPECT_EQ(text(note, "category"), "剪藏");
    EXPECT_EQ(text(note, "tags"), "剪藏,来源/www.example.com,a,b,来源/www.example.com");
    EXPECT_EQ(text(note, "icon"), "📎");
    EXPECT_EQ(text(note, "source_url"), "HTTPS://Www.Example.com/a");
    EXPECT_EQ(text(note, "origin"), "clip");
    EXPECT_EQ(text(note, "read_status"), "");
    EXPECT_EQ(note.at("categories").as_array().size(), 1u);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_categories nc JOIN categories c ON c.id = nc.category_id "
                          "WHERE nc.note_id = " + std::to_string(id) + " AND c.name = '剪藏'"),
              1);
    EXPECT_EQ(snapshot_meta(id),
              R"({"author":"作者","mode":"page","site_name":"站点","title":"标题","word_count":6})");
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_source_snapshots WHERE note_id = " + std::to_string(id) +
                          " AND version = 1 AND content = '正文\n第二行'"),
              1);
}

TEST(Clipper, ModesFallbacksAndLimits) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("clip");
    PinnedClock pin(make_wall_time(2024, 5, 1, 23, 59, 59));

    // Blank title: the site and " · 剪藏"; the snapshot meta keeps what was sent.
    auto blank = note_of(clip(u, R"({"url":"https://h.example/p","title":"   ","content":"c"})"));
    EXPECT_EQ(text(blank, "title"), "h.example · 剪藏");
    EXPECT_EQ(text(blank, "tags"), "剪藏,来源/h.example");

    // Video: its own icon, no snapshot; the header keeps the clip emoji.
    auto video = note_of(clip(u, R"({"url":"https://v.example/1","mode":"video","content":"text"})"));
    EXPECT_EQ(text(video, "icon"), "📺");
    EXPECT_TRUE(text(video, "content").starts_with("> 📎 剪藏自 [v.example]"));
    EXPECT_EQ(snapshot_meta(video.at("id").as_int64()), "<no snapshot>");

    // Later: read status, and no content means the header line alone and no snapshot.
    auto later = note_of(clip(u, R"({"url":"https://l.example/","mode":"later","category":" 读 "})"));
    EXPECT_EQ(text(later, "read_status"), "later");
    EXPECT_EQ(text(later, "category"), "读");
    EXPECT_EQ(text(later, "content"), "> 📎 剪藏自 [l.example](https://l.example/) · 2024-05-01 23:59");
    EXPECT_EQ(snapshot_meta(later.at("id").as_int64()), "<no snapshot>");

    // No host: the whole address is the site, and there is no source tag.
    auto hostless = note_of(clip(u, R"({"url":"http:///x"})"));
    EXPECT_EQ(text(hostless, "title"), "http:///x · 剪藏");
    EXPECT_EQ(text(hostless, "tags"), "剪藏");

    // An address the split refuses after the scheme test.
    EXPECT_EQ(clip(u, R"({"url":"http://[::1/x"})").status, 500);

    using services::web_capture::build_clip_tags;
    EXPECT_EQ(build_clip_tags("", std::string(80, 'h')), "剪藏,来源/" + std::string(60, 'h'));
    std::string many;
    for (int i = 0; i < 200; ++i) many += "t" + std::to_string(i) + ",";
    EXPECT_EQ(utf8::char_count(build_clip_tags(many, "")), 500u);
}

TEST(Clipper, SnapshotLookup) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("clip");
    auto other = app().user("clip");
    auto lookup = [&](const WebCaptureApp::User& who, const std::string& query) {
        return app().send("GET", "/api/clipper/snapshot-lookup" + query, who);
    };
    const std::string not_found =
        R"({"found":false,"note_id":null,"note_title":null,"url":null,"version":null,"saved_at":null,"mode":null,"meta":null})";
    EXPECT_EQ(lookup(u, "").status, 422);
    EXPECT_EQ(lookup(u, "").body,
              R"({"detail":[{"type":"missing","loc":["query","url"],"msg":"Field required","input":null}]})");

    PinnedClock pin(make_wall_time(2024, 6, 2, 8, 0, 0));
    auto a = note_of(clip(u, R"({"url":"https://look.example/a","title":"A","content":"one"})"));
    auto id = a.at("id").as_int64();
    auto hit = lookup(u, "?url=x&url=https%3A%2F%2Flook.example%2Fa%2F%2F");
    EXPECT_EQ(hit.status, 200);
    EXPECT_EQ(hit.body, R"({"found":true,"note_id":)" + std::to_string(id) +
                            R"(,"note_title":"A","url":"https://look.example/a","version":1,"saved_at":"2024-06-02T08:00:00",)"
                            R"("mode":"page","meta":{"mode":"page","title":"A","word_count":3}})");
    EXPECT_EQ(lookup(other, "?url=https://look.example/a").body, not_found);
    EXPECT_EQ(lookup(u, "?url=https://LOOK.example/a").body, not_found);
    EXPECT_EQ(lookup(u, "?url=https://look.example/a%23f").body, not_found);

    // Stored with a slash, found without; empty meta answers null.
    auto b = note_of(clip(u, R"({"url":"https://look.example/b/","content":"two"})"));
    auto b_id = std::to_string(b.at("id").as_int64());
    app().exec("UPDATE note_source_snapshots SET meta = '{}' WHERE note_id = " + b_id);
    EXPECT_EQ(lookup(u, "?url=https://look.example/b").body,
              R"({"found":true,"note_id":)" + b_id +
                  R"(,"note_title":"","url":"https://look.example/b/","version":1,"saved_at":"2024-06-02T08:00:00","mode":null,"meta":null})");
    // The newest current snapshot wins; trashed notes are not looked at.
    app().process().clock.pin(cst_to_utc(make_wall_time(2024, 6, 3, 8, 0, 0)));
    auto c = note_of(clip(u, R"({"url":"https://look.example/b","title":"C","content":"three"})"));
    EXPECT_NE(lookup(u, "?url=https://look.example/b").body.find(R"("note_title":"C")"), std::string::npos);
    app().exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + std::to_string(c.at("id").as_int64()));
    EXPECT_NE(lookup(u, "?url=https://look.example/b").body.find(R"("note_id":)" + b_id), std::string::npos);
}

}  // namespace pagelark::test
