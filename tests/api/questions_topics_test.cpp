/*
 * Tests the quote topic endpoints, where highlights are collected into topics, put in order and
 * linked by relations. Highlights are written straight into note_comments, while topics, items and
 * relations go through the API, so each test builds up in the order note, highlight, topic, item,
 * relation. An item id is not the id of its highlight: adding takes the highlight's id, while
 * reordering, removing and relating take the item's. Results are checked against exact answer
 * texts and against the stored rows, including cases where several calls run at once.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/questions_app.hpp"

namespace pagelark::test {
namespace {

// Used to build texts right at a length limit; n counts copies, so a three-byte character still
// counts as one.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Turns a value into an SQL literal. An absent value becomes the bare word NULL, which differs
// from the empty string ''. Quotes are doubled, so it's becomes 'it''s'.
std::string sql_str(const std::optional<std::string>& v) {
    if (!v) return "NULL";
    std::string out = "'";
    for (char c : *v) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// The defaults describe a highlight that can be added to a topic: it has a quote and no parent.
// Only the note and the user must be given. Tests name just the fields they change, and designated
// initializers must keep the order of declaration here.
struct NewComment {
    std::int64_t note_id = 0;
    std::int64_t user_id = 0;
    std::optional<std::string> quote = std::string("金句");
    std::optional<std::int64_t> parent_id{};
    // Without a value the insert uses the column's DEFAULT and not NULL; the item answers then
    // show page 0.
    std::optional<std::int64_t> page_index = 0;
    std::string body = "批注";
};

// The fixed prefix, the NULL suffix and the offset 9 come back in the expected item texts, so they
// must change together. The id is read as the table's maximum, which is right only while nobody
// else inserts comments; the concurrent tests therefore create their highlights before they start
// the calls.
std::int64_t comment(const NewComment& c) {
    sql_exec("INSERT INTO note_comments (note_id, user_id, parent_id, page_index, quote, prefix, suffix, start_offset, "
             "body, created_at) VALUES (" +
             id_text(c.note_id) + ", " + id_text(c.user_id) + ", " +
             (c.parent_id ? id_text(*c.parent_id) : "NULL") + ", " + (c.page_index ? id_text(*c.page_index) : "DEFAULT") +
             ", " + sql_str(c.quote) + ", '前', NULL, 9, " + sql_str(c.body) + ", NOW())");
    return sql_int("SELECT MAX(id) FROM note_comments");
}

// The title is pasted into the JSON unescaped, so it must not contain quotes, backslashes or
// control characters.
std::int64_t topic(const NotesApp::User& u, const std::string& title) {
    auto res = q_send("POST", "/api/quote-topics", u, "{\"title\":\"" + title + "\"}");
    EXPECT_EQ(res.status, 200) << res.body;
    return json_int(res.body, "id");
}

std::string tpath(std::int64_t id, const std::string& rest = "") { return "/api/quote-topics/" + id_text(id) + rest; }

// Hands back the whole response so that refusals can be checked too; add_ok is the variant for
// setup steps that must succeed.
TestResponse add(const NotesApp::User& u, std::int64_t topic_id, std::int64_t comment_id) {
    return q_send("POST", tpath(topic_id, "/items"), u, "{\"comment_id\":" + id_text(comment_id) + "}");
}

// Returns the id of the new topic item, not the comment id that was passed in.
std::int64_t add_ok(const NotesApp::User& u, std::int64_t topic_id, std::int64_t comment_id) {
    auto res = add(u, topic_id, comment_id);
    EXPECT_EQ(res.status, 200) << res.body;
    return json_int(res.body, "id");
}

// Sorted by id and not by position, so the text keeps the same item order whatever a reorder does,
// and only the numbers after the colons change.
std::string positions(std::int64_t topic_id) {
    return sql_text("SELECT GROUP_CONCAT(CONCAT(id, ':', position) ORDER BY id SEPARATOR ' ') FROM quote_topic_items "
                    "WHERE topic_id = " +
                    id_text(topic_id));
}

// Builds the same form as positions(), for example "11:1 12:2". The pairs must be given in
// ascending id order or equal contents will not compare equal.
std::string pos_text(std::initializer_list<std::pair<std::int64_t, int>> items) {
    std::string out;
    for (const auto& [id, p] : items) out += (out.empty() ? "" : " ") + id_text(id) + ":" + std::to_string(p);
    return out;
}

TEST(QuoteTopics, CreateUpdateDelete) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("topic_crud");
    auto list = q_send("GET", "/api/quote-topics", u);
    EXPECT_EQ(list.body, "[]");
    EXPECT_EQ(list.header("cache-control"), "no-store");

    // Both texts are trimmed, and the ideographic space U+3000 counts as blank. A description with
    // nothing left is stored as null, while a title with nothing left is refused further down.
    auto made = q_send("POST", "/api/quote-topics", u, R"({"title":"  河流 ","description":" \u3000 "})");
    ASSERT_EQ(made.status, 200);
    auto id = json_int(made.body, "id");
    // The clock is not pinned here, so the time is read back from the row. Using it for both
    // fields also checks that a new topic starts with equal created and updated times.
    auto at = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM quote_topics WHERE id = " + id_text(id));
    EXPECT_EQ(made.body, "{\"book_count\":0,\"created_at\":\"" + at + "\",\"description\":null,\"id\":" + id_text(id) +
                             ",\"item_count\":0,\"title\":\"河流\",\"updated_at\":\"" + at + "\"}");
    EXPECT_FALSE(made.header("cache-control"));
    // The title is trimmed before it is cut to 120 characters. If it were cut first, the leading
    // space would use up one place and only 119 would remain.
    auto long_title = q_send("POST", "/api/quote-topics", u, "{\"title\":\" " + repeat("题", 130) + "\"}");
    EXPECT_NE(long_title.body.find("\"title\":\"" + repeat("题", 120) + "\""), std::string::npos);
    EXPECT_EQ(q_send("POST", "/api/quote-topics", u, R"({"title":" \u3000 "})").body, R"({"detail":"标题不能为空"})");
    EXPECT_EQ(q_send("POST", "/api/quote-topics", u, R"({"description":"x"})").status, 422);

    // Changes that change nothing leave updated_at alone.
    sql_exec("UPDATE quote_topics SET updated_at = '2024-01-01 00:00:00' WHERE id = " + id_text(id));
    // Four ways to change nothing: no field, the same title, a blank description where it is
    // already null, and a null title, which is ignored instead of clearing the title.
    for (const char* body : {"{}", R"({"title":"河流"})", R"({"description":"  "})", R"({"title":null})"}) {
        auto res = q_send("PATCH", tpath(id), u, body);
        EXPECT_EQ(res.status, 200) << body;
        EXPECT_NE(res.body.find("\"updated_at\":\"2024-01-01T00:00:00\""), std::string::npos) << body << res.body;
    }
    EXPECT_EQ(q_send("PATCH", tpath(id), u, R"({"title":"  "})").body, R"({"detail":"标题不能为空"})");
    // A real change moves updated_at away from the old date and leaves the title, which was not
    // sent, as it was.
    auto described = q_send("PATCH", tpath(id), u, R"({"description":" 说明 "})");
    EXPECT_NE(described.body.find(R"("description":"说明","id")"), std::string::npos);
    EXPECT_NE(described.body.find(R"("title":"河流")"), std::string::npos);
    EXPECT_EQ(described.body.find("2024-01-01T00:00:00"), std::string::npos);
    auto renamed = q_send("PATCH", tpath(id), u, R"({"title":"新名","description":"说明"})");
    EXPECT_EQ(sql_text("SELECT CONCAT(title, '|', description) FROM quote_topics WHERE id = " + id_text(id)), "新名|说明");
    EXPECT_NE(renamed.body.find(R"("title":"新名")"), std::string::npos);

    auto other = notes_app().user("topic_crud_other");
    // A foreign topic gives the same answer as a missing one. The PATCH is sent apart from the
    // loop because it needs a body.
    for (const char* method : {"GET", "DELETE"})
        EXPECT_EQ(q_send(method, tpath(id), other).body, R"({"detail":"主题不存在"})") << method;
    EXPECT_EQ(q_send("PATCH", tpath(id), other, R"({"title":"x"})").body, R"({"detail":"主题不存在"})");
    EXPECT_EQ(q_send("GET", "/api/quote-topics/x", u).status, 400);

    // Deleting takes the items and relations along.
    auto note = test_db().insert_note({.user_id = u.id, .title = "书"});
    auto i1 = add_ok(u, id, comment({.note_id = note, .user_id = u.id}));
    auto i2 = add_ok(u, id, comment({.note_id = note, .user_id = u.id}));
    ASSERT_EQ(q_send("POST", tpath(id, "/relations"), u,
                     "{\"from_item_id\":" + id_text(i1) + ",\"to_item_id\":" + id_text(i2) + ",\"relation\":\"support\"}")
                  .status,
              200);
    // The lookup goes by highlight, so the comment id is first fetched through the item. The
    // answer is a list of topic ids, and it becomes empty, not an error, once the topic is gone.
    auto by_comment = "/api/quote-topics/by-comment/" + id_text(sql_int("SELECT comment_id FROM quote_topic_items WHERE id = " + id_text(i1)));
    EXPECT_EQ(q_send("GET", by_comment, u).body, "[" + id_text(id) + "]");
    EXPECT_EQ(q_send("GET", by_comment, u).header("cache-control"), "no-store");
    EXPECT_EQ(q_send("DELETE", tpath(id), u).body, R"({"ok":true})");
    EXPECT_EQ(q_send("GET", tpath(id), u).body, R"({"detail":"主题不存在"})");
    EXPECT_EQ(q_send("GET", by_comment, u).body, "[]");
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM quote_topic_items WHERE topic_id = " + id_text(id)), 0);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM quote_topic_relations WHERE topic_id = " + id_text(id)), 0);
}

TEST(QuoteTopics, ItemsAuthorAndCounts) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("topic_items");
    auto other = notes_app().user("topic_items_other");
    auto& db = test_db();
    // Three shapes of book data for the author field: a text that gets trimmed, the number 12 that
    // becomes the text "12", and an "ebook" value that is no object, which gives an empty author.
    auto book = db.insert_note({.user_id = u.id, .title = "书一", .properties = R"({"ebook":{"author":"  张三 "}})"});
    auto numbered = db.insert_note({.user_id = u.id, .title = "书二", .properties = R"({"ebook":{"author":12}})"});
    auto plain = db.insert_note({.user_id = u.id, .title = "书三", .properties = R"({"ebook":"x"})"});
    auto trashed = db.insert_note({.user_id = u.id, .title = "废书", .deleted_at = "2024-05-01 10:00:00"});
    auto t = topic(u, "摘录");
    auto second = topic(u, "第二个");

    auto c1 = comment({.note_id = book, .user_id = u.id, .page_index = std::nullopt});
    auto first = add(u, t, c1);
    ASSERT_EQ(first.status, 200) << first.body;
    auto i1 = json_int(first.body, "id");
    auto at = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM quote_topic_items WHERE id = " + id_text(i1));
    // Kept as a variable because the same text must open the topic detail later: adding an item
    // and reading the topic have to describe it alike.
    std::string item1 = "{\"author\":\"张三\",\"body\":\"批注\",\"comment_id\":" + id_text(c1) + ",\"created_at\":\"" + at +
                        "\",\"id\":" + id_text(i1) + ",\"note_id\":" + id_text(book) +
                        ",\"note_title\":\"书一\",\"page_index\":0,\"position\":1,\"prefix\":\"前\",\"quote\":\"金句\","
                        "\"start_offset\":9,\"suffix\":null}";
    EXPECT_EQ(first.body, item1);
    // A quote of a tab alone still counts as a highlight.
    auto tab = add(u, t, comment({.note_id = numbered, .user_id = u.id, .quote = std::string("\t")}));
    EXPECT_NE(tab.body.find(R"("author":"12")"), std::string::npos) << tab.body;
    EXPECT_NE(tab.body.find(R"("position":2)"), std::string::npos);
    auto same_book = add(u, t, comment({.note_id = book, .user_id = u.id}));
    EXPECT_NE(add(u, t, comment({.note_id = plain, .user_id = u.id})).body.find(R"("author":"")"), std::string::npos);

    // A reply, a highlight without a quote or with a blank one, another user's highlight and an
    // unknown id all share one message. A trashed book and a repeated highlight have their own.
    // The comment() calls run while the array is built, before any request of the loop.
    struct Refusal {
        std::int64_t comment_id;
        int status;
        std::string detail;
    } refusals[] = {
        {comment({.note_id = book, .user_id = u.id, .parent_id = c1}), 404, "划线不存在或不是可加入的金句"},
        {comment({.note_id = book, .user_id = u.id, .quote = std::nullopt}), 404, "划线不存在或不是可加入的金句"},
        {comment({.note_id = book, .user_id = u.id, .quote = std::string("   ")}), 404, "划线不存在或不是可加入的金句"},
        {comment({.note_id = book, .user_id = other.id}), 404, "划线不存在或不是可加入的金句"},
        {999999999, 404, "划线不存在或不是可加入的金句"},
        {comment({.note_id = trashed, .user_id = u.id}), 404, "原书已删除，无法加入主题"},
        {c1, 409, "这条摘录已在主题里"},
    };
    for (const auto& r : refusals) {
        auto res = add(u, t, r.comment_id);
        EXPECT_EQ(res.status, r.status) << r.detail;
        EXPECT_EQ(res.body, "{\"detail\":\"" + r.detail + "\"}");
    }
    EXPECT_EQ(add(other, t, c1).body, R"({"detail":"主题不存在"})");
    // Positions are counted per topic, so the second topic starts again at 1, and one highlight
    // may belong to several topics.
    EXPECT_EQ(json_int(add(u, second, c1).body, "position"), 1);

    auto detail = q_send("GET", tpath(t), u);
    EXPECT_EQ(detail.header("cache-control"), "no-store");
    EXPECT_EQ(detail.body.rfind("{\"items\":[" + item1 + ",", 0), 0u) << detail.body;
    // Four items from three books: two highlights come from the same book, which is counted once.
    EXPECT_NE(detail.body.find("\"book_count\":3,"), std::string::npos);
    EXPECT_NE(detail.body.find("\"item_count\":4,"), std::string::npos);
    (void)same_book;

    // A note moved to the trash hides its items in the detail; the list still counts them.
    auto lonely = topic(u, "孤书");
    add_ok(u, lonely, comment({.note_id = plain, .user_id = u.id}));
    add_ok(u, lonely, comment({.note_id = plain, .user_id = u.id}));
    // The note is trashed in SQL after its items were added, since a highlight of a trashed book
    // can no longer be added.
    sql_exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + id_text(plain));
    auto hidden = q_send("GET", tpath(lonely), u);
    EXPECT_EQ(hidden.body.rfind("{\"items\":[],\"relations\":[],\"topic\":{\"book_count\":0,", 0), 0u) << hidden.body;
    EXPECT_NE(hidden.body.find("\"item_count\":0,"), std::string::npos);
    auto list = q_send("GET", "/api/quote-topics", u).body;
    EXPECT_NE(list.find("{\"book_count\":1,\"created_at\":"), std::string::npos) << list;
    EXPECT_NE(list.find("\"item_count\":2,\"title\":\"孤书\""), std::string::npos);
    // The update answer counts like the list.
    EXPECT_NE(q_send("PATCH", tpath(lonely), u, "{}").body.find("\"item_count\":2,"), std::string::npos);

    // Gaps below the largest position do not matter.
    sql_exec("UPDATE quote_topic_items SET position = 7 WHERE id = " + id_text(i1));
    EXPECT_EQ(json_int(add(u, t, comment({.note_id = book, .user_id = u.id})).body, "position"), 8);
}

// The whole detail answer, byte for byte: books whose properties are stored
// in other forms (spaced, keys unsorted, an author that is an object), items
// of one book sharing its author, texts that need escapes, absent values.
TEST(QuoteTopics, DetailAnswerByteForByte) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("topic_whole");
    auto& db = test_db();
    auto spaced = db.insert_note({.user_id = u.id, .title = "书\"甲\"", .properties = R"({ "ebook" : { "author" : "  李四 " } })"});
    // An author that is an object is answered as its JSON text. The expected form has sorted keys,
    // 1.50 shortened to 1.5 and the escape turned into é, so the stored spelling must not be
    // copied through.
    auto odd = db.insert_note({.user_id = u.id, .title = "书\\乙", .properties = R"({"x":1,"ebook":{"author":{"b":1.50,"a":"\u00e9"}}})"});
    auto t = topic(u, "整体");
    auto c1 = comment({.note_id = spaced, .user_id = u.id, .page_index = 3, .body = "第一行\n\"第二行\"\t\x01"});
    auto c2 = comment({.note_id = odd, .user_id = u.id, .quote = std::string("句/子"), .page_index = std::nullopt});
    auto c3 = comment({.note_id = spaced, .user_id = u.id, .body = ""});
    // The declarations run from left to right, which fixes the positions 1, 2 and 3 used in the
    // expected text.
    auto i1 = add_ok(u, t, c1), i2 = add_ok(u, t, c2), i3 = add_ok(u, t, c3);
    // The note is a ready piece of JSON with its leading comma, so an empty string leaves the
    // member out altogether.
    auto rel = [&](std::int64_t from, std::int64_t to, const std::string& note) {
        auto res = q_send("POST", tpath(t, "/relations"), u,
                          "{\"from_item_id\":" + id_text(from) + ",\"to_item_id\":" + id_text(to) +
                              ",\"relation\":\"supplement\"" + note + "}");
        EXPECT_EQ(res.status, 200) << res.body;
        return json_int(res.body, "id");
    };
    auto r1 = rel(i1, i2, ",\"note\":\"注\\n释\""), r2 = rel(i3, i1, "");
    auto time_of = [](const std::string& table, std::int64_t id) {
        return "\"" + sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM " + table + " WHERE id = " + id_text(id)) + "\"";
    };
    // Author, body, title and quote must be passed as finished JSON literals with quotes and
    // escapes, because nothing is encoded here. This keeps the expected text independent of the
    // server's encoder.
    auto item = [&](std::int64_t id, std::int64_t c, std::int64_t note, const std::string& author, const std::string& body,
                    const std::string& title, int page, int position, const std::string& quote) {
        return "{\"author\":" + author + ",\"body\":" + body + ",\"comment_id\":" + id_text(c) + ",\"created_at\":" +
               time_of("quote_topic_items", id) + ",\"id\":" + id_text(id) + ",\"note_id\":" + id_text(note) +
               ",\"note_title\":" + title + ",\"page_index\":" + std::to_string(page) + ",\"position\":" +
               std::to_string(position) + ",\"prefix\":\"前\",\"quote\":" + quote + ",\"start_offset\":9,\"suffix\":null}";
    };
    // Both times come in one text of two 19-character stamps joined by a bar, so the first is
    // substr(0, 19) and the second starts at 20.
    auto topic_row = sql_text("SELECT CONCAT(DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s'), '|', DATE_FORMAT(updated_at, "
                              "'%Y-%m-%dT%H:%i:%s')) FROM quote_topics WHERE id = " + id_text(t));
    // Items follow their position and the relations appear in the order they were made. The first
    // and third items share a book, so three items give a book_count of 2.
    std::string expected =
        "{\"items\":[" +
        item(i1, c1, spaced, "\"李四\"", "\"第一行\\n\\\"第二行\\\"\\t\\u0001\"", "\"书\\\"甲\\\"\"", 3, 1, "\"金句\"") + "," +
        item(i2, c2, odd, "\"{\\\"a\\\":\\\"é\\\",\\\"b\\\":1.5}\"", "\"批注\"", "\"书\\\\乙\"", 0, 2, "\"句/子\"") + "," +
        item(i3, c3, spaced, "\"李四\"", "\"\"", "\"书\\\"甲\\\"\"", 0, 3, "\"金句\"") +
        "],\"relations\":[{\"created_at\":" + time_of("quote_topic_relations", r1) + ",\"from_item_id\":" + id_text(i1) +
        ",\"id\":" + id_text(r1) + ",\"note\":\"注\\n释\",\"relation\":\"supplement\",\"to_item_id\":" + id_text(i2) +
        "},{\"created_at\":" + time_of("quote_topic_relations", r2) + ",\"from_item_id\":" + id_text(i3) + ",\"id\":" +
        id_text(r2) + ",\"note\":null,\"relation\":\"supplement\",\"to_item_id\":" + id_text(i1) +
        "}],\"topic\":{\"book_count\":2,\"created_at\":\"" + topic_row.substr(0, 19) +
        "\",\"description\":null,\"id\":" + id_text(t) + ",\"item_count\":3,\"title\":\"整体\",\"updated_at\":\"" +
        topic_row.substr(20) + "\"}}";
    auto detail = q_send("GET", tpath(t), u);
    ASSERT_EQ(detail.status, 200);
    EXPECT_EQ(detail.body, expected);
}

TEST(QuoteTopics, ConcurrentAddsOfOneHighlight) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("topic_race");
    auto note = test_db().insert_note({.user_id = u.id, .title = "书"});
    auto t = topic(u, "并发");
    auto c = comment({.note_id = note, .user_id = u.id});
    // All six calls add the same highlight. Exactly one may win, and the others must get the
    // ordinary conflict answer and not a server error from the database.
    std::vector<std::function<TestResponse()>> same(6, [&] { return add(u, t, c); });
    int ok = 0;
    for (const auto& r : q_send_together(same)) {
        if (r.status == 200) ++ok;
        else EXPECT_EQ(r.body, R"({"detail":"这条摘录已在主题里"})");
    }
    EXPECT_EQ(ok, 1);
    std::vector<std::function<TestResponse()>> distinct;
    for (int i = 0; i < 6; ++i) {
        auto ci = comment({.note_id = note, .user_id = u.id});
        // The highlight id is captured by value because ci ends with each pass of the loop, long
        // before the calls run.
        distinct.push_back([&u, t, ci] { return add(u, t, ci); });
    }
    for (const auto& r : q_send_together(distinct)) EXPECT_EQ(r.status, 200) << r.body;
    // The one item from the first round and six new ones must hold seven different positions. Two
    // adds that read the same largest position at once would end up sharing one and lower this
    // number.
    EXPECT_EQ(sql_int("SELECT COUNT(DISTINCT position) FROM quote_topic_items WHERE topic_id = " + id_text(t)), 7);
}

TEST(QuoteTopics, Reorder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("topic_order");
    auto note = test_db().insert_note({.user_id = u.id, .title = "书"});
    auto t = topic(u, "顺序");
    auto a = add_ok(u, t, comment({.note_id = note, .user_id = u.id}));
    auto b = add_ok(u, t, comment({.note_id = note, .user_id = u.id}));
    auto c = add_ok(u, t, comment({.note_id = note, .user_id = u.id}));
    // Takes the ids as comma-separated text, so an empty string sends an empty list.
    auto order = [&](const std::string& ids) {
        return q_send("PUT", tpath(t, "/items/order"), u, "{\"item_ids\":[" + ids + "]}");
    };
    ASSERT_EQ(positions(t), pos_text({{a, 1}, {b, 2}, {c, 3}}));
    // A listed item gets its index in the list, and unlisted ones follow by id from the list's
    // length. Listing only c gives c 0, then a 1 and b 2.
    EXPECT_EQ(order(id_text(c)).body, R"({"ok":true})");
    EXPECT_EQ(positions(t), pos_text({{a, 1}, {b, 2}, {c, 0}}));
    order(id_text(c) + "," + id_text(a) + "," + id_text(b));
    EXPECT_EQ(positions(t), pos_text({{a, 1}, {b, 2}, {c, 0}}));
    // Restores 1, 2, 3, so that each case starts from the same state and an item left untouched
    // can be told from one that was moved.
    auto reset = [&] {
        sql_exec("UPDATE quote_topic_items SET position = CASE id WHEN " + id_text(a) + " THEN 1 WHEN " + id_text(b) +
                 " THEN 2 ELSE 3 END WHERE topic_id = " + id_text(t));
    };
    // An id that is no item counts in the listed number but is skipped.
    reset();
    // The unknown id takes index 0, so b gets 1, and a and c follow from 2.
    order("99," + id_text(b));
    EXPECT_EQ(positions(t), pos_text({{a, 2}, {b, 1}, {c, 3}}));
    // A repeated id keeps its last place; the unlisted item follows by id.
    reset();
    // The list holds two different ids, so the unlisted c starts at 2 although three entries were
    // sent. The last place of b is also 2, and this tie is what the next check on the detail
    // relies on.
    order(id_text(b) + "," + id_text(a) + "," + id_text(b));
    EXPECT_EQ(positions(t), pos_text({{a, 1}, {b, 2}, {c, 2}}));
    // The detail follows position, then id.
    auto detail = q_send("GET", tpath(t), u).body;
    EXPECT_LT(detail.find("\"id\":" + id_text(b) + ","), detail.find("\"id\":" + id_text(c) + ","));
    order("");
    EXPECT_EQ(positions(t), pos_text({{a, 0}, {b, 1}, {c, 2}}));

    std::string many;
    for (int i = 0; i < 201; ++i) many += (i ? "," : "") + std::to_string(i + 1);
    // The topic does not exist, yet the answer is about the length, so the limit is checked before
    // the topic is looked up.
    auto too_many = q_send("PUT", "/api/quote-topics/999999999/items/order", u, "{\"item_ids\":[" + many + "]}");
    EXPECT_EQ(too_many.body, R"({"detail":"item_ids 不能超过 200 项"})");
    // Cutting at the last comma drops the 201st number; exactly 200 ids are accepted, even if
    // hardly any of them is an item.
    EXPECT_EQ(order(many.substr(0, many.rfind(','))).status, 200);
    EXPECT_EQ(q_send("PUT", tpath(t, "/items/order"), u, R"({"item_ids":["1"]})").status, 422);

    // A failing update leaves the earlier order whole.
    order(id_text(a) + "," + id_text(b) + "," + id_text(c));
    auto conn = test_db().run(test_db().pool().acquire());
    // The trigger makes the database refuse any update of c's row and lets the others through. If
    // the items are written one after another, some may already be changed when the error comes.
    test_db().run(conn.execute_script("CREATE TRIGGER topic_order_fails BEFORE UPDATE ON quote_topic_items FOR EACH ROW "
                                      "BEGIN IF NEW.id = " +
                                      id_text(c) + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'forced'; END IF; END"));
    auto failed = order(id_text(c) + "," + id_text(b) + "," + id_text(a));
    // Dropped before anything is checked, because the trigger belongs to the table and would go on
    // breaking updates of this item.
    test_db().run(conn.execute_script("DROP TRIGGER topic_order_fails"));
    EXPECT_EQ(failed.status, 500);
    // The failed order would have given a 2 and c 0. Finding 0, 1, 2 shows that no part of it was
    // kept.
    EXPECT_EQ(positions(t), pos_text({{a, 0}, {b, 1}, {c, 2}}));
}

TEST(QuoteTopics, RemoveItemTakesItsRelations) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("topic_remove");
    auto note = test_db().insert_note({.user_id = u.id, .title = "书"});
    auto t = topic(u, "删项");
    auto t2 = topic(u, "别的");
    auto a = add_ok(u, t, comment({.note_id = note, .user_id = u.id}));
    auto b = add_ok(u, t, comment({.note_id = note, .user_id = u.id}));
    auto c = add_ok(u, t, comment({.note_id = note, .user_id = u.id}));
    auto rel = [&](std::int64_t from, std::int64_t to) {
        return q_send("POST", tpath(t, "/relations"), u,
                      "{\"from_item_id\":" + id_text(from) + ",\"to_item_id\":" + id_text(to) + ",\"relation\":\"oppose\"}");
    };
    // a is the start of one relation and the end of another, so the removal has to look at both
    // columns. Only the relation from b to c may remain.
    rel(a, b);
    rel(c, a);
    rel(b, c);
    // The item exists and belongs to the same user, but it is addressed through the wrong topic,
    // which counts as not found.
    EXPECT_EQ(q_send("DELETE", tpath(t2, "/items/" + id_text(a)), u).body, R"({"detail":"摘录项不存在"})");
    EXPECT_EQ(q_send("DELETE", tpath(t, "/items/" + id_text(a)), u).body, R"({"ok":true})");
    // Removing an item does not close the gap: b and c keep 2 and 3.
    EXPECT_EQ(positions(t), pos_text({{b, 2}, {c, 3}}));
    EXPECT_EQ(sql_text("SELECT GROUP_CONCAT(CONCAT(from_item_id, '>', to_item_id)) FROM quote_topic_relations WHERE "
                       "topic_id = " +
                       id_text(t)),
              id_text(b) + ">" + id_text(c));
    EXPECT_EQ(q_send("DELETE", tpath(t, "/items/" + id_text(a)), u).body, R"({"detail":"摘录项不存在"})");
}

TEST(QuoteTopics, Relations) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = notes_app().user("topic_rel");
    auto note = test_db().insert_note({.user_id = u.id, .title = "书"});
    auto t = topic(u, "关系");
    auto t2 = topic(u, "另一个");
    auto a = add_ok(u, t, comment({.note_id = note, .user_id = u.id}));
    auto b = add_ok(u, t, comment({.note_id = note, .user_id = u.id}));
    auto elsewhere = add_ok(u, t2, comment({.note_id = note, .user_id = u.id}));
    // Builds the request text. The last argument is a raw JSON member with its leading comma, or
    // nothing when no note is sent.
    auto body = [](std::int64_t from, std::int64_t to, const std::string& kind, const std::string& note_member = "") {
        return "{\"from_item_id\":" + id_text(from) + ",\"to_item_id\":" + id_text(to) + ",\"relation\":\"" + kind + "\"" +
               note_member + "}";
    };
    auto path = tpath(t, "/relations");
    // The order of the rows' checks matters: a relation to itself is refused even for an unknown
    // topic, then the topic must exist, then both ends must be items of it. The note's length is
    // measured before trimming, so 199 characters between two spaces make 201 and are too many.
    struct Refusal {
        std::string path, body;
        int status;
        std::string detail;
    } refusals[] = {
        {path, body(a, b, "Support"), 422, "relation 只能是 support / oppose / supplement"},
        {path, body(a, b, ""), 422, "relation 只能是 support / oppose / supplement"},
        {path, body(a, b, "support", ",\"note\":\"" + repeat("注", 201) + "\""), 422, "note 不能超过 200 字符"},
        {path, body(a, b, "support", ",\"note\":\" " + repeat("注", 199) + " \""), 422, "note 不能超过 200 字符"},
        {"/api/quote-topics/999999999/relations", body(a, a, "support"), 422, "不能与自己建立关系"},
        {"/api/quote-topics/999999999/relations", body(a, b, "support"), 404, "主题不存在"},
        {path, body(a, elsewhere, "support"), 404, "关系两端必须都是本主题内的摘录"},
        {path, body(a, 999999999, "support"), 404, "关系两端必须都是本主题内的摘录"},
    };
    for (const auto& r : refusals) {
        auto res = q_send("POST", r.path, u, r.body);
        EXPECT_EQ(res.status, r.status) << r.body;
        EXPECT_EQ(res.body, "{\"detail\":\"" + r.detail + "\"}");
    }
    // The relation name is trimmed before it is compared. The note has exactly 200 characters with
    // its spaces, which is still allowed, and 198 are stored.
    auto made = q_send("POST", path, u, body(a, b, " support\u3000", ",\"note\":\" " + repeat("注", 198) + " \""));
    ASSERT_EQ(made.status, 200) << made.body;
    auto rid = json_int(made.body, "id");
    auto at = sql_text("SELECT DATE_FORMAT(created_at, '%Y-%m-%dT%H:%i:%s') FROM quote_topic_relations WHERE id = " +
                       id_text(rid));
    std::string expected = "{\"created_at\":\"" + at + "\",\"from_item_id\":" + id_text(a) + ",\"id\":" + id_text(rid) +
                           ",\"note\":\"" + repeat("注", 198) + "\",\"relation\":\"support\",\"to_item_id\":" + id_text(b) +
                           "}";
    EXPECT_EQ(made.body, expected);
    // Repeating answers the stored relation and ignores the new note.
    EXPECT_EQ(q_send("POST", path, u, body(a, b, "support", ",\"note\":\"别的\"")).body, expected);
    // Direction matters: b to a is a relation of its own next to a to b. A blank note is stored as
    // null.
    auto reverse = q_send("POST", path, u, body(b, a, "support", ",\"note\":\"   \""));
    EXPECT_NE(json_int(reverse.body, "id"), rid);
    EXPECT_NE(reverse.body.find("\"note\":null"), std::string::npos);
    // The kind is part of the identity as well, so the same pair in the same direction can hold
    // several relations.
    auto opposed = q_send("POST", path, u, body(a, b, "oppose"));
    EXPECT_NE(json_int(opposed.body, "id"), rid);
    EXPECT_NE(q_send("POST", path, u, body(a, b, "supplement", ",\"note\":\"" + repeat("注", 200) + "\"")).status, 422);
    // Support both ways, then oppose and supplement from a to b, make four; the repeated request
    // added none.
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM quote_topic_relations WHERE topic_id = " + id_text(t)), 4);
    auto detail = q_send("GET", tpath(t), u).body;
    EXPECT_NE(detail.find("\"relations\":[" + expected + ","), std::string::npos) << detail;

    // Concurrent repeats leave one row and answer it every time.
    std::vector<std::function<TestResponse()>> calls(6, [&] { return q_send("POST", path, u, body(b, a, "oppose")); });
    std::set<std::int64_t> ids;
    for (const auto& r : q_send_together(calls)) ids.insert(json_int(r.body, "id"));
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(sql_int("SELECT COUNT(*) FROM quote_topic_relations WHERE topic_id = " + id_text(t)), 5);

    // As with items, a relation can only be deleted through its own topic, and deleting it a
    // second time reports it as missing.
    EXPECT_EQ(q_send("DELETE", tpath(t2, "/relations/" + id_text(rid)), u).body, R"({"detail":"关系不存在"})");
    EXPECT_EQ(q_send("DELETE", tpath(t, "/relations/" + id_text(rid)), u).body, R"({"ok":true})");
    EXPECT_EQ(q_send("DELETE", tpath(t, "/relations/" + id_text(rid)), u).body, R"({"detail":"关系不存在"})");
}

}  // namespace
}  // namespace pagelark::test
