/*
 * Checks the saver's save and statistics requests by sending them through the test app and
 * comparing the answers with the rows left in the database. Helpers send a body, take the new
 * note's id from the answer or shorten a list of validation errors, and SQL then reads notes,
 * categories and snapshots directly. The tests cover refused bodies, what a good body is turned
 * into, repeated and concurrent saves with one client reference, and the statistics. Within a test
 * the order matters, because later expectations build on the notes that earlier steps made.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <set>

#include "core/time.hpp"
#include "services/web_capture/saver.hpp"
#include "support/tools_app.hpp"
#include "support/web_capture_app.hpp"

namespace pagelark::test {
namespace {

namespace json = boost::json;
namespace wc = services::web_capture;

WebCaptureApp& app() { return web_capture_app(); }

TestResponse save(const WebCaptureApp::User& u, const std::string& body) {
    return app().send("POST", "/api/saver/notes", u, body);
}

// A failed save is recorded without ending the test, and 0 is returned, so an error body is never
// searched for an id. Repeated saves go through here too, so they must also answer 201.
std::int64_t saved_id(const TestResponse& r) {
    EXPECT_EQ(r.status, 201) << r.body;
    if (r.status != 201) return 0;
    return json::parse(r.body).as_object().at("id").as_int64();
}

// The query must yield one text column in its first row; callers join several columns in SQL to
// compare them in one go.
std::string one_text(const std::string& sql) {
    return test_db().run(test_db().pool().fetch_one<std::string>(sql));
}

// Shortens a validation answer to one "type@path " entry per error, each with a trailing space. If
// there is no detail list, the raw body is returned, so the failed comparison shows what came
// back.
std::string issue_types(const TestResponse& r) {
    std::string out;
    auto parsed = json::parse(r.body);
    const auto* detail = parsed.as_object().if_contains("detail");
    if (!detail || !detail->is_array()) return r.body;
    for (const auto& i : detail->as_array()) {
        const auto& loc = i.at("loc").as_array();
        out += std::string(i.at("type").as_string()) + "@";
        // Starts at 1 to leave out the leading "body". Serializing each part keeps quotes around
        // names and leaves indexes bare, so element 1 of categories reads "categories".1.
        for (std::size_t k = 1; k < loc.size(); ++k) out += (k > 1 ? "." : "") + json::serialize(loc[k]);
        out += " ";
    }
    return out;
}

// The size is inserted as raw JSON, so callers can pass any literal. The extra text lands inside
// the ebook object after the size and must bring its own leading comma.
std::string ebook(const std::string& format, const std::string& size, const std::string& extra = "") {
    return R"({"ebook":{"version":1,"format":")" + format + R"(","sha256":")" + std::string(64, 'a') + R"(","size":)" +
           size + extra + "}}";
}

// Holds the app's clock at a given CST wall time for as long as the object lives. The reset in the
// destructor also runs when a test returns early, so the pinned time does not leak into the next
// test.
struct PinnedClock {
    explicit PinnedClock(WallTime t) { app().process().clock.pin(cst_to_utc(t)); }
    ~PinnedClock() { app().process().clock.reset(); }
};

}  // namespace

TEST(Saver, BodyRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("saver");
    // The body is valid, so the 401 can only come from the missing user.
    EXPECT_EQ(app().send_anonymous("POST", "/api/saver/notes", R"({"title":"t"})").status, 401);

    auto missing = save(u, R"({"content":"c"})");
    EXPECT_EQ(missing.status, 422);
    // The whole body is compared here to fix the exact error layout; for a missing member, the
    // input shown is the enclosing object.
    EXPECT_EQ(missing.body,
              R"({"detail":[{"type":"missing","loc":["body","title"],"msg":"Field required","input":{"content":"c"}}]})");

    // Every wrong member is listed, in member order.
    auto many = save(u, R"({"title":"","categories":["a",1],"is_pinned":2,"importance":4,"icon":")" +
                            std::string(33, 'i') + R"(","read_status":"soon","origin":"web","client_ref":5})");
    EXPECT_EQ(many.status, 422);
    EXPECT_EQ(issue_types(many),
              R"(string_too_short@"title" string_type@"categories".1 bool_parsing@"is_pinned" )"
              R"(less_than_equal@"importance" string_too_long@"icon" value_error@"read_status" value_error@"origin" )"
              R"(string_type@"client_ref" )");
    EXPECT_NE(many.body.find(R"("msg":"Input should be less than or equal to 3","input":4,"ctx":{"le":3})"),
              std::string::npos);
    EXPECT_NE(many.body.find(R"("msg":"Value error, read_status 只能是 /later/done","input":"soon","ctx":{"error":{}})"),
              std::string::npos);
    EXPECT_NE(many.body.find(R"("msg":"Value error, origin 只能是 /clip/saver/share")"), std::string::npos);

    // A value of a kind that cannot be a flag, such as 0.5 or a list, gives bool_type, while a
    // readable kind with an unknown value, such as "maybe", gives bool_parsing. An explicit null
    // for importance is an error, although leaving the member out is fine.
    struct Case {
        std::string members;
        std::string types;
    } cases[] = {
        {R"("is_pinned":0.5)", R"(bool_type@"is_pinned" )"},
        {R"("is_pinned":[])", R"(bool_type@"is_pinned" )"},
        {R"("is_pinned":"maybe")", R"(bool_parsing@"is_pinned" )"},
        {R"("importance":null)", R"(int_type@"importance" )"},
        {R"("importance":-1)", R"(greater_than_equal@"importance" )"},
        {R"("categories":"a")", R"(list_type@"categories" )"},
        {R"("properties":[1])", R"(dict_type@"properties" )"},
    };
    for (const auto& c : cases) {
        auto r = save(u, R"({"title":"t",)" + c.members + "}");
        EXPECT_EQ(r.status, 422) << c.members;
        EXPECT_EQ(issue_types(r), c.types) << c.members;
    }
    EXPECT_EQ(save(u, R"({"title":"t","importance":-1})").body,
              R"({"detail":[{"type":"greater_than_equal","loc":["body","importance"],)"
              R"("msg":"Input should be greater than or equal to 0","input":-1,"ctx":{"ge":0}}]})");

    // Builds 41 members, one over the limit of 40. Their values are null, which a successful save
    // drops, so this also shows that the limit counts members before nulls are removed.
    std::string forty_one;
    for (int i = 0; i < 41; ++i) forty_one += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":null";
    // Most entries sit just past one limit: 501 characters in a string, or a size of 104857601,
    // which is 100 MiB plus one byte. In the last entry each of the eight strings has an allowed
    // 500 characters, but together they make 4000, and the keys and punctuation push the
    // serialized text over the limit.
    struct PropCase {
        std::string props;
        std::string message;
    } props[] = {
        {"{" + forty_one + "}", "properties 键数超过上限 40"},
        {R"({"":1})", "properties 键必须为 1~64 字符的字符串"},
        {R"({"s":")" + std::string(501, 's') + "\"}", "properties 字符串值长度不能超过 500"},
        {R"({"l":["a",2]})", "properties 数组值只能包含字符串"},
        {R"({"o":{"a":1}})", "properties 值只能是 标量/字符串数组"},
        {R"({"ebook":{"format":"epub","sha256":")" + std::string(64, 'a') + R"(","size":10}})", "Invalid ebook metadata"},
        {ebook("pdf", "10"), "Invalid ebook metadata"},
        {ebook("epub", "104857601"), "Invalid ebook metadata"},
        {ebook("epub", "0"), "Invalid ebook metadata"},
        {ebook("epub", "10", R"(,"name":1.5)"), "Invalid ebook metadata"},
        {ebook("epub", "10", R"(,"extra":"x")"), "Invalid ebook metadata"},
        {R"({"a":")" + std::string(500, 'a') + R"(","b":")" + std::string(500, 'b') + R"(","c":")" + std::string(500, 'c') +
             R"(","d":")" + std::string(500, 'd') + R"(","e":")" + std::string(500, 'e') + R"(","f":")" +
             std::string(500, 'f') + R"(","g":")" + std::string(500, 'g') + R"(","h":")" + std::string(500, 'h') + "\"}",
         "properties 序列化后超过 4000 字符"},
    };
    for (const auto& c : props) {
        auto r = save(u, R"({"title":"t","properties":)" + c.props + "}");
        EXPECT_EQ(r.status, 422) << c.props;
        // The closing quote is part of the search, so the message must end there and not merely
        // begin this way.
        EXPECT_NE(r.body.find(R"("msg":"Value error, )" + c.message + "\""), std::string::npos) << r.body;
    }
    // None of the refused bodies may have left a note behind.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM notes WHERE user_id = " + std::to_string(u.id)), 0);
}

TEST(Saver, SavesNotesWithSourcesAndSnapshots) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("saver");
    auto uid = std::to_string(u.id);

    // The \n sequences sit in a raw string, so it is the JSON parser that turns them into line
    // breaks. The body mixes loose forms, such as "Yes" for a flag and "2" for a number, to show
    // how they are stored.
    auto id = saved_id(save(u, R"({"title":"页","content":"> 来源： https://src.example/p \n> 摘录\n\n正文","origin":"clip",)"
                              R"("categories":["A","B"],"category":"D","tags":"x","is_pinned":"Yes","importance":"2",)"
                              R"("icon":"","properties":{"n":null,"s":"v","l":["a"],"ebook":{"version":true,"format":"epub","sha256":")" +
                              std::string(64, 'a') + R"(","size":true}},"read_status":"later"})"));
    auto sid = std::to_string(id);
    // CONCAT_WS skips NULL arguments, hence the IFNULL that keeps the icon visible. The source
    // comes from the quoted line without its trailing space, the first of the categories wins over
    // the single category "D", the null property is gone, and the origin is stored as saver
    // although clip was sent.
    EXPECT_EQ(one_text("SELECT CONCAT_WS('|', title, source_url, category, tags, is_pinned, importance, "
                       "IFNULL(icon, 'NULL'), properties, read_status, origin) FROM notes WHERE id = " + sid),
              R"(页|https://src.example/p|A|x|1|2|NULL|{"s": "v", "l": ["a"], "ebook": {"version": true, "format": "epub", "sha256": ")" +
                  std::string(64, 'a') + R"(", "size": true}}|later|saver)");
    // Both listed categories are linked to the note, and "D" is not.
    EXPECT_EQ(one_text("SELECT GROUP_CONCAT(c.name ORDER BY c.name) FROM note_categories nc JOIN categories c "
                       "ON c.id = nc.category_id WHERE nc.note_id = " + sid),
              "A,B");
    // The quoted lines are not part of the snapshot.
    EXPECT_EQ(one_text("SELECT CONCAT(version, '|', content, '|', meta) FROM note_source_snapshots WHERE note_id = " + sid),
              R"(1|正文|{"mode":"saver","title":"页"})");

    // A given source wins; an ftp line in the content is no source, so no snapshot.
    auto given = saved_id(save(u, R"({"title":"g","source_url":"https://given.example/","content":"> 来源： https://x/\nbody"})"));
    EXPECT_EQ(one_text("SELECT source_url FROM notes WHERE id = " + std::to_string(given)), "https://given.example/");
    auto ftp = saved_id(save(u, R"({"title":"f","source_url":"","content":"> 来源： ftp://x/\nbody","properties":{"n":null}})"));
    // The only property was null, so nothing remains and the column becomes NULL instead of an
    // empty object; the empty source is stored as NULL too.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM notes WHERE source_url IS NULL AND properties IS NULL AND id = " +
                          std::to_string(ftp)),
              1);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_source_snapshots WHERE note_id = " + std::to_string(ftp)), 0);
    // Quoted lines only: no snapshot.
    auto quoted = saved_id(save(u, R"({"title":"q","source_url":"https://q.example/","content":"> a\n> b"})"));
    // The note does have a source, so it is the lack of text outside the quoted lines that
    // prevents the snapshot.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_source_snapshots WHERE note_id = " + std::to_string(quoted)), 0);
    // No category at all: the default one.
    EXPECT_EQ(one_text("SELECT category FROM notes WHERE id = " + std::to_string(quoted)), "默认分类");
}

TEST(Saver, ClientReferences) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("saver");
    auto uid = std::to_string(u.id);
    std::string body = R"({"title":"first","source_url":"https://ref.example/","content":"v1","client_ref":"ref-1"})";
    auto first = saved_id(save(u, body));
    // The same reference answers the first note; a changed text is a new version.
    auto again = save(u, R"({"title":"renamed","source_url":"https://other.example/","content":"v2","client_ref":"ref-1"})");
    // The title, source and content all differ from the first save, yet the id is the same: the
    // reference alone decides which note answers.
    EXPECT_EQ(saved_id(again), first);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid), 1);
    // Version 2 takes its text from the new request, but its url and title from the stored note,
    // so "renamed" and the other source appear nowhere. Version 1 stays in the table and loses its
    // current mark.
    EXPECT_EQ(one_text("SELECT GROUP_CONCAT(CONCAT(version, ':', is_current, ':', content, ':', url, ':', meta) ORDER BY version) "
                       "FROM note_source_snapshots WHERE note_id = " + std::to_string(first)),
              R"(1:0:v1:https://ref.example/:{"mode":"saver","title":"first"},2:1:v2:https://ref.example/:{"mode":"saver","title":"first"})");
    // The same text with other spacing: no new version, last_checked_at added.
    EXPECT_EQ(saved_id(save(u, R"({"title":"x","content":" v2 \n","client_ref":"ref-1","source_url":"https://ref.example/"})")),
              first);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_source_snapshots WHERE note_id = " + std::to_string(first)), 2);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_source_snapshots WHERE is_current = 1 AND meta LIKE "
                          "'%last_checked_at%' AND note_id = " + std::to_string(first)),
              1);

    // A reference whose note is in the trash: nothing new; 404 from the snapshot or from the answer.
    app().exec("UPDATE notes SET deleted_at = NOW() WHERE id = " + std::to_string(first));
    // With a source and content the save reaches the snapshot step, which refuses; without them
    // the refusal comes later, while the answer is built. The two different messages tell these
    // paths apart.
    auto trashed = save(u, R"({"title":"t","source_url":"https://ref.example/","content":"v3","client_ref":"ref-1"})");
    EXPECT_EQ(trashed.status, 404);
    EXPECT_EQ(trashed.body, R"({"detail":"笔记不存在"})");
    auto trashed_plain = save(u, R"({"title":"t","client_ref":"ref-1"})");
    EXPECT_EQ(trashed_plain.status, 404);
    EXPECT_EQ(trashed_plain.body, R"({"detail":"笔记未找到"})");
    // The count does not filter on deleted_at, so the one note is the trashed one, which still
    // holds the reference.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM notes WHERE user_id = " + uid), 1);

    // Concurrent saves with one new reference make one note.
    auto answers = concurrently(6, [&](std::size_t) {
        return save(u, R"({"title":"c","content":"same","source_url":"https://c.example/","client_ref":"ref-2"})");
    });
    std::set<std::int64_t> ids;
    // A failed save would add 0 to the set and make its size 2. If all six failed, the set would
    // still hold one value, and the row count below would catch it.
    for (const auto& a : answers) ids.insert(saved_id(a));
    EXPECT_EQ(ids.size(), 1u);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM notes WHERE client_ref = 'ref-2' AND user_id = " + uid), 1);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM note_source_snapshots WHERE note_id = " + std::to_string(*ids.begin())), 1);
}

TEST(Saver, Statistics) {
    PAGELARK_REQUIRE_TEST_DB();
    // The exact totals below need a user who starts without notes.
    auto u = app().user("saver");
    auto uid = std::to_string(u.id);
    auto stats = [&] {
        auto r = app().send("GET", "/api/saver/stats", u);
        EXPECT_EQ(r.status, 200);
        return r.body;
    };
    // A leap day is chosen because the previous year has no such date. The pin lasts until the end
    // of the test, so every stats call below sees the same day.
    PinnedClock pin(make_wall_time(2024, 2, 29, 12, 0, 0));
    // With neither done nor later notes there is nothing to divide by, so the rate is null and not
    // 0.
    EXPECT_EQ(stats(), R"({"total":0,"last7":0,"later":0,"done":0,"done_rate":null,"top_hosts":[],)"
                       R"("on_this_day":{"count":0,"sample":null}})");

    // Writes rows directly, since these tests need chosen creation times and origins. An empty url
    // is stored as NULL.
    auto insert = [&](const std::string& origin, const std::string& status, const std::string& url,
                      const std::string& created, bool trashed = false) {
        app().exec("INSERT INTO notes (user_id, title, content, category, tags, origin, read_status, source_url, "
                   "created_at, updated_at, deleted_at) VALUES (" + uid + ", 'n', '', '默认分类', '', '" + origin + "', '" +
                   status + "', " + (url.empty() ? "NULL" : "'" + url + "'") + ", '" + created + "', NOW(), " +
                   (trashed ? "NOW()" : "NULL") + ")");
    };
    insert("saver", "done", "https://www.A.example/1", "2024-02-28 09:00:00");
    insert("saver", "later", "https://a.example/2", "2024-02-10 09:00:00");
    // These have no saver origin, so they raise the later count from 1 to 7 but leave the total at
    // 2.
    for (int i = 0; i < 6; ++i) insert("", "later", "", "2024-01-01 00:00:00");
    // The matching day is 2023-02-28. This row is in its last second and the next one in its
    // morning; the rows at midnight on March 1 and on February 27 lie just outside. The later of
    // the two matches is the expected sample.
    insert("", "", "https://b.example/", "2023-02-28 23:59:59");
    insert("", "", "https://b.example/x", "2023-02-28 08:00:00");
    insert("", "", "https://c.example/", "2023-03-01 00:00:00");
    insert("", "", "https://d.example/", "2023-02-27 10:00:00");
    // If trashed notes were counted, this one would change the total, the last seven days, the
    // done count and its rate.
    insert("saver", "done", "https://trash.example/", "2024-02-29 08:00:00", true);
    auto sample_id = test_db().run(test_db().pool().fetch_one<std::int64_t>(
        "SELECT id FROM notes WHERE created_at = '2023-02-28 23:59:59' AND user_id = ?", u.id));
    // 1 done, 7 later: 12.5 rounds to 12; hosts by count, then by name.
    EXPECT_EQ(stats(), R"({"total":2,"last7":1,"later":7,"done":1,"done_rate":12,)"
                       R"("top_hosts":[{"host":"a.example","count":2},{"host":"b.example","count":2},{"host":"c.example","count":1}],)"
                       R"("on_this_day":{"count":2,"sample":{"id":)" + std::to_string(sample_id) +
                           R"(,"title":"n","source_url":"https://b.example/","created_at":"2023-02-28T23:59:59"}}})");

    // Together with the update below this gives 1 + 2 = 3 done and 7 - 2 = 5 later. The rows are
    // alike, so it does not matter which two the LIMIT picks. Both this half and the earlier 12.5
    // go to the even neighbour, which plain rounding up would not give.
    insert("", "done", "", "2022-01-01 00:00:00");
    insert("", "done", "", "2022-01-01 00:00:00");
    app().exec("UPDATE notes SET read_status = '' WHERE read_status = 'later' AND origin = '' AND user_id = " + uid +
               " LIMIT 2");
    // 3 done, 5 later: 37.5 rounds to 38.
    EXPECT_NE(stats().find(R"("later":5,"done":3,"done_rate":38,)"), std::string::npos);

    // The expected date is wrapped in parentheses because the macro would otherwise split it at
    // the commas inside the braces.
    EXPECT_EQ(wc::same_day_last_year(std::chrono::year_month_day{std::chrono::year(2024), std::chrono::month(2),
                                                                 std::chrono::day(29)}),
              (std::chrono::year_month_day{std::chrono::year(2023), std::chrono::month(2), std::chrono::day(28)}));
    EXPECT_EQ(wc::url_host_key("https://WWW.Host.example:8/p"), "host.example");
    EXPECT_EQ(wc::url_host_key("not a url"), "");
    // The 7 microseconds are padded to six digits; without the zeros they would read as seven
    // tenths of a second.
    EXPECT_EQ(wc::format_micro_datetime(make_wall_time(2024, 1, 2, 3, 4, 5, std::chrono::microseconds(7))),
              "2024-01-02 03:04:05.000007");
}

}  // namespace pagelark::test
