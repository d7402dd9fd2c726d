/*
 * Tests the stored source snapshots of a note: saving, reading one version, listing versions and
 * comparing a text with the saved one. The fixture gives each test a newly inserted note, so its
 * version chain starts empty. A save whose text matches the current version, apart from white
 * space and a leading quote block, only merges metadata; other text adds a version and moves the
 * current mark to it. The tests check this through the answers and by counting rows, and use the
 * service's own hash and count functions for expected values.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "services/snapshots/snapshot_text.hpp"
#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

// Runs before each test on a fresh fixture object. The note belongs to owner, and base is the
// address that the requests of the tests build on.
struct Snap : ::testing::Test {
    void SetUp() override {
        PAGELARK_REQUIRE_TEST_DB();
        owner = app().user("snap");
        note = test_db().insert_note({.user_id = owner.id});
        base = "/api/notes/" + std::to_string(note) + "/snapshot";
    }
    static ToolsApp& app() { return tools_app(); }
    TestResponse put(std::string body) { return app().send("PUT", base, owner, std::move(body)); }
    // The condition is appended to an existing WHERE clause, so it has to begin with " AND ".
    std::int64_t rows(const std::string& where = "") {
        return app().count("SELECT COUNT(*) FROM note_source_snapshots WHERE note_id = " + std::to_string(note) + where);
    }
    ToolsApp::User owner;
    std::int64_t note = 0;
    std::string base;
};

TEST_F(Snap, ChecksBeforeAndAfterOwnership) {
    auto other = app().user("snap_other");
    auto trashed = test_db().insert_note({.user_id = owner.id, .deleted_at = std::string("2024-05-01 10:00:00")});
    // The version check comes before the owner check.
    for (auto v : {"0", "-3"}) {
        // The note id does not exist and the caller owns nothing here, yet the answer is 422 and
        // not 404: a bad version is refused before the note is looked up.
        auto r = app().send("GET", "/api/notes/999999999/snapshot?version=" + std::string(v), other);
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.body, R"({"detail":"version 需不小于 1"})");
    }
    // A note of another user is reported as not existing, so the answer does not reveal that it
    // does. The trashed note below gets 404 even for its owner.
    EXPECT_EQ(app().send("GET", base, other).body, R"({"detail":"笔记不存在"})");
    EXPECT_EQ(app().send("GET", "/api/notes/" + std::to_string(trashed) + "/snapshot", owner).status, 404);
    // For the owner, a note without snapshots is also a 404, but with its own message. The version
    // list of the same note is an empty array instead.
    auto none = app().send("GET", base, owner);
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(none.body, R"({"detail":"该笔记还没有来源快照"})");
    EXPECT_EQ(app().send("GET", base + "/versions", owner).body, "[]");
    EXPECT_EQ(app().send("GET", base + "/versions", other).status, 404);
    // Text that is not a number fails while the request is being parsed and gives 400, unlike the
    // 422 for a number out of range.
    EXPECT_EQ(app().send("GET", base + "?version=x", owner).status, 400);
    EXPECT_EQ(app().send("GET", "/api/notes/abc/snapshot", owner).status, 400);
}

TEST_F(Snap, SaveValidation) {
    struct Case {
        std::string body;
        int status;
        std::string detail;
    } cases[] = {
        {R"({"url":""})", 422, R"({"detail":"url 长度需在 1~2000 之间"})"},
        {R"({"url":"ftp://x"})", 422, R"({"detail":"url 只支持 http/https 协议"})"},
        {R"({"url":" http://x"})", 422, R"({"detail":"url 只支持 http/https 协议"})"},
        {R"({"url":"http://)" + std::string(1994, 'a') + "\"}", 422, R"({"detail":"url 长度需在 1~2000 之间"})"},
        {R"({"url":"http://x","meta":[1]})", 422, R"({"detail":"meta 必须是对象"})"},
        {R"({"url":"http://x","meta":"t"})", 422, R"({"detail":"meta 必须是对象"})"},
        {R"({"url":"http://x","content":")" + std::string(300001, 'c') + "\"}", 422,
         R"({"detail":"content 不能超过 300000 字符"})"},
    };
    for (const auto& c : cases) {
        auto r = put(c.body);
        // Cut to 40 characters because one of the bodies holds over 300000.
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(r.body, c.detail) << c.body.substr(0, 40);
    }
    EXPECT_EQ(put(R"({"content":"x"})").status, 422);  // url missing: the extractor's refusal
    EXPECT_EQ(rows(), 0);
    // Exactly at the limits, and a capitalised scheme kept as sent.
    std::string url = "HTTPS://" + std::string(1992, 'a');
    auto ok = put(R"({"url":")" + url + R"(","content":")" + std::string(300000, 'c') + "\"}");
    EXPECT_EQ(ok.status, 200) << ok.body.substr(0, 200);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_source_snapshots WHERE url LIKE 'HTTPS://%' AND note_id = " +
                          std::to_string(note)),
              1);
}

TEST_F(Snap, VersionChainAndMetaMerge) {
    // The content is stored trimmed, and the unknown meta key x is dropped. The two word counts
    // are independent: 5 is what the client sent in meta, and 10 is counted from the text, the
    // letters of Hello and world without the space.
    auto first = put(R"({"url":"https://e.x/a","content":"  Hello world  ","meta":{"title":"Old","word_count":5,"x":1}})");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_NE(first.body.find(R"("content":"Hello world","content_hash":")"), std::string::npos) << first.body;
    EXPECT_NE(first.body.find(R"("is_current":true,"meta":{"title":"Old","word_count":5},"note_id":)"), std::string::npos)
        << first.body;
    EXPECT_NE(first.body.find(R"("url":"https://e.x/a","version":1,"word_count":10})"), std::string::npos) << first.body;

    // Same text up to white space and a leading quote: meta merged, no version.
    auto same = put(R"({"url":"https://other/","content":"> 来源：x\nHello\n  world","meta":{"title":"","word_count":0,"author":"A"}})");
    ASSERT_EQ(same.status, 200);
    EXPECT_EQ(rows(), 1);
    EXPECT_NE(same.body.find(R"("meta":{"author":"A","last_checked_at":")"), std::string::npos) << same.body;
    EXPECT_NE(same.body.find(R"(,"title":"Old","word_count":5},)"), std::string::npos) << same.body;
    EXPECT_NE(same.body.find(R"("url":"https://e.x/a","version":1)"), std::string::npos) << same.body;
    // A title that is not empty does replace the saved one, still without a new version.
    auto newer = put(R"({"url":"https://e.x/a","content":"Hello world","meta":{"title":"New"}})");
    EXPECT_NE(newer.body.find(R"("title":"New")"), std::string::npos) << newer.body;

    // A, B, A: three versions, only the last current; meta {} stores NULL.
    EXPECT_EQ(put(R"({"url":"https://e.x/a","content":"B text","meta":{}})").status, 200);
    // This text equals version 1, but the comparison is with the current version only, so going
    // back to it adds a third row. The one meta key sent is unknown, and what is left is stored as
    // NULL.
    EXPECT_EQ(put(R"({"url":"https://e.x/a","content":"Hello world","meta":{"zzz":1}})").status, 200);
    EXPECT_EQ(rows(), 3);
    EXPECT_EQ(rows(" AND is_current = 1"), 1);
    EXPECT_EQ(rows(" AND is_current = 1 AND version = 3 AND meta IS NULL"), 1);
    auto list = app().send("GET", base + "/versions", owner);
    ASSERT_EQ(list.status, 200);
    auto v3 = list.body.find(R"("version":3)"), v2 = list.body.find(R"("version":2)"), v1 = list.body.find(R"("version":1)");
    EXPECT_TRUE(v3 < v2 && v2 < v1) << list.body;
    // "B text" counts as 5 because the space is skipped.
    EXPECT_NE(list.body.find(R"("is_current":false,"version":2,"word_count":5})"), std::string::npos) << list.body;
    // The closing quote in the search text matters: it finds a content key but not content_hash,
    // which the list does carry.
    EXPECT_EQ(list.body.find("content\""), std::string::npos);
    auto v2get = app().send("GET", base + "?version=2", owner);
    EXPECT_NE(v2get.body.find(R"("content":"B text")"), std::string::npos) << v2get.body;
    // A version number beyond the chain gives the same answer as a note without snapshots.
    EXPECT_EQ(app().send("GET", base + "?version=9", owner).body, R"({"detail":"该笔记还没有来源快照"})");
}

TEST_F(Snap, VersionListCountsLongTexts) {
    // Texts longer than the pieces the list reads them in: a quote block
    // running past the first piece, a text that is all quote, and bodies
    // holding every white space character the count skips and a few that it
    // counts (U+001C, U+200B, U+FEFF, an emoji).
    std::string body;
    const std::string spaces =
        "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000"
        "\x1c\u200b\ufeff\U0001F600";
    while (body.size() < 200'000) body += "中 文\u3000字 text" + spaces + "\n";
    // In the third text the letters fill 65535 bytes, so the three-byte character after them
    // crosses the 65536 boundary. The second is quote from start to end, which leaves no body
    // after the quote block.
    std::string texts[] = {
        "> " + std::string(70'000, 'q') + "\n>\n" + body,
        "> " + std::string(140'000, 'q'),
        std::string(65'535, 'a') + "字" + body,
        "> 来源\n>\n" + body,
    };
    for (const auto& t : texts) {
        std::string json;
        for (unsigned char c : t) {
            if (c == '"' || c == '\\') json += '\\';
            if (c < 0x20) {
                // An escape is six characters plus the terminating zero, so eight bytes are
                // enough.
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                json += esc;
            } else {
                json += static_cast<char>(c);
            }
        }
        ASSERT_EQ(put(R"({"url":"https://e.x/","content":")" + json + "\"}").status, 200) << t.substr(0, 40);
    }
    auto list = app().send("GET", base + "/versions", owner);
    ASSERT_EQ(list.status, 200);
    for (int v = 1; v <= 4; ++v) {
        auto one = app().send("GET", base + "?version=" + std::to_string(v), owner);
        // The texts all differ, so they become versions 1 to 4 in order and version v holds
        // texts[v - 1]. The expected count comes from running the service's function over the
        // whole text; the single answer and the list must both agree with it.
        std::string words = R"("version":)" + std::to_string(v) + R"(,"word_count":)" +
                            std::to_string(services::snapshot_word_count(texts[v - 1]));
        EXPECT_NE(one.body.find(words + "}"), std::string::npos) << v;
        // The closing brace ends the number, so a count of 12 could not pass for 123.
        EXPECT_NE(list.body.find(words + "}"), std::string::npos) << v << " " << list.body.substr(0, 600);
    }
}

TEST_F(Snap, Compare) {
    // Nothing has been saved yet. That is not an error here: the answer has found false and null
    // for the version.
    auto none = app().send("POST", base + "/compare", owner, R"({"content":"x"})");
    EXPECT_EQ(none.body,
              R"({"added":0,"found":false,"meta":null,"removed":0,"same":false,"saved_at":null,"similarity":0.0,"version":null})");
    ASSERT_EQ(put(R"({"url":"https://e.x/","content":"> source\nBody"})").status, 200);
    // The saved quote line is left out and white space is ignored, so "Bo dy" equals "Body" and
    // the similarity is 1.0.
    auto same = app().send("POST", base + "/compare", owner, R"({"content":"Bo dy"})");
    EXPECT_NE(same.body.find(R"({"added":0,"found":true,"meta":null,"removed":0,"same":true,"saved_at":")"),
              std::string::npos)
        << same.body;
    EXPECT_NE(same.body.find(R"(","similarity":1.0,"version":1})"), std::string::npos) << same.body;
    // The compare does not trim first: a leading empty line keeps the quote.
    auto quoted = app().send("POST", base + "/compare", owner, "{\"content\":\"\\n> source\\nBody\"}");
    // Here the quote line counts as text, and its seven characters without the space, ">source",
    // are reported as added to "Body".
    EXPECT_NE(quoted.body.find(R"({"added":7,"found":true,"meta":null,"removed":0,"same":false,)"), std::string::npos)
        << quoted.body;
    EXPECT_EQ(app().send("POST", base + "/compare", owner, R"({"content":")" + std::string(300001, 'c') + "\"}").status,
              422);
}

TEST_F(Snap, AnswersByteForByte) {
    // Brings several conversions into one answer: outer spaces are trimmed from the content, the
    // word_count sent as the string "12" becomes a number, and zzz is dropped.
    auto saved = put(R"({"url":"https://e.x/文","content":" > 引\n正文 \"text\" ","meta":{"title":"标题 \"x\"",)"
                     R"("word_count":"12","mode":"full","zzz":1}})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    auto id = app().count("SELECT MAX(id) FROM note_source_snapshots WHERE note_id = " + std::to_string(note));
    // The time is set during the save and cannot be known beforehand, so it is read back in the
    // format the answer uses.
    auto at = test_db().run(test_db().pool().fetch_one<std::string>(
        "SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM note_source_snapshots WHERE id = " +
        std::to_string(id)));
    const std::string hash = services::compute_snapshot_hash("> 引\n正文 \"text\"");
    // The part that the full answer and the list entry have in common. In the full answer the
    // content key comes first, so substr(1) removes the opening brace there.
    const std::string head = R"({"content_hash":")" + hash + R"(","created_at":")" + at + R"(","id":)" +
                             std::to_string(id) + R"(,"is_current":true,)";
    // The count of 8 is made up of 正文, two characters, and "text" with its quotation marks, six.
    // The quote line is not counted.
    EXPECT_EQ(saved.body, R"({"content":"> 引\n正文 \"text\"",)" + head.substr(1) +
                              R"("meta":{"mode":"full","title":"标题 \"x\"","word_count":12},"note_id":)" +
                              std::to_string(note) + R"(,"url":"https://e.x/文","version":1,"word_count":8})");
    EXPECT_EQ(app().send("GET", base, owner).body, saved.body);
    EXPECT_EQ(app().send("GET", base + "/versions", owner).body, "[" + head + R"("version":1,"word_count":8}])");
    // The new text has 10 counted characters and the saved one 8, with 5 treated as shared: 10 - 5
    // = 5 added and 8 - 5 = 3 removed. The similarity fits 2 * 5 / (8 + 10) = 0.5556.
    auto compared = app().send("POST", base + "/compare", owner, R"({"content":"正文 \"test\" 更多"})");
    EXPECT_EQ(compared.body, R"({"added":5,"found":true,"meta":{"mode":"full","title":"标题 \"x\"","word_count":12},)"
                             R"("removed":3,"same":false,"saved_at":")" + at +
                                 R"(","similarity":0.5556,"version":1})");
}

TEST_F(Snap, ConcurrentSavesKeepOneChain) {
    // Each request sends a different text, since equal ones would be merged into the current
    // version instead of adding a row.
    auto answers = concurrently(6, [&](std::size_t i) {
        return app().send("PUT", base, owner, R"({"url":"https://e.x/","content":"text )" + std::to_string(i) + "\"}");
    });
    for (const auto& r : answers) EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rows(), 6);
    EXPECT_EQ(rows(" AND is_current = 1"), 1);
    // Six rows with six distinct numbers mean that no two saves took the same version. Which text
    // ends up as version 6 depends on timing and is left open.
    EXPECT_EQ(app().count("SELECT COUNT(DISTINCT version) FROM note_source_snapshots WHERE note_id = " + std::to_string(note)), 6);
    EXPECT_EQ(rows(" AND is_current = 1 AND version = 6"), 1);
}

}  // namespace
}  // namespace pagelark::test
