/*
 * Exercises creating, updating, moving, deleting and listing categories over HTTP against a real
 * test database. Most tests send a request, compare the exact answer text, then query the tables
 * to see that the stored row agrees. Users are separate per test, which keeps names and lists from
 * mixing. Two tests go further: one sends conflicting requests at the same time, and one rewrites
 * stored configurations behind the routes' back to check that lists follow the stored text.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "core/json.hpp"
#include "routers/categories.hpp"
#include "services/categories/category_palette.hpp"
#include "support/test_app.hpp"
#include "support/test_db.hpp"
#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

using User = ToolsApp::User;

struct CategoriesApp {
    http::Router router;
    CategoriesApp() { router.merge(routers::categories_router(tools_app().state)); }
    TestResponse send(std::string method, std::string target, const User& as,
                      std::optional<std::string> json = std::nullopt) {
        return send_as(router, std::move(method), std::move(target), &as, std::move(json));
    }
};

CategoriesApp& app() {
    static CategoriesApp a;
    return a;
}

// Reads the id from index 6, just past the opening {"id": of the answer. A refused create fails
// the expectation and leaves no id to parse.
std::int64_t create_id(const User& u, const std::string& body) {
    auto r = app().send("POST", "/api/categories", u, body);
    EXPECT_EQ(r.status, 201) << body << " -> " << r.body;
    return std::stoll(r.body.substr(6));
}

std::string path(std::int64_t id) { return "/api/categories/" + std::to_string(id); }

// Each character takes three bytes in UTF-8, so cjk(50) is 150 bytes long. Limits tested with it
// must therefore count characters and not bytes.
std::string cjk(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "类";
    return s;
}

// The message goes in unescaped, so it has to be free of quotes and backslashes.
std::string detail(const std::string& m) { return R"({"detail":")" + m + "\"}"; }

TEST(Categories, CreateRefusalsAndAnswer) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = tools_app().user("cat_create");
    auto other = tools_app().user("cat_other");
    // Another user's category as parent must be answered just like one that does not exist, so the
    // refusal does not reveal it.
    auto foreign = create_id(other, R"({"name":"theirs"})");
    create_id(u, R"({"name":"taken"})");
    // Names are trimmed before they are judged: three blanks count as too short, and a padded
    // taken collides with the stored one. The kind is case-sensitive, so Folder is refused.
    struct Case {
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {R"({"name":"   "})", 422, detail("分类名称长度需在 1~50 字符之间")},
        {R"({"name":")" + cjk(51) + "\"}", 422, detail("分类名称长度需在 1~50 字符之间")},
        {R"({"name":" taken "})", 400, detail("分类已存在")},
        {R"({"name":"x","parent_id":)" + std::to_string(foreign) + "}", 404, detail("分类未找到")},
        {R"({"name":"x","kind":"Folder"})", 422, detail("kind 只能是 folder / collection / canvas")},
        {R"({"name":"x","config":[]})", 422, detail("config 必须是对象")},
    };
    for (const auto& c : cases) {
        auto r = app().send("POST", "/api/categories", u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.answer) << c.body;
    }
    // Without a name the request is refused as 422, even though its kind is valid.
    EXPECT_EQ(app().send("POST", "/api/categories", u, R"({"kind":"folder"})").status, 422);

    // The name is 54 characters as sent and 50 once trimmed, so it passes only if trimming comes
    // before the length check. A null kind becomes folder. In the configuration the null fields
    // entry is dropped and the remaining keys are sorted.
    auto r = app().send("POST", "/api/categories", u,
                        "{\"name\":\"  " + cjk(50) +
                            R"(  ","kind":null,"color":"#000000","config":{"fields":null,"b":1,"a":[]}})");
    ASSERT_EQ(r.status, 201) << r.body;
    auto id = std::stoll(r.body.substr(6));
    // The marker "color":" is 9 characters long, and the color after it takes 7. It is read back
    // because the test accepts whichever palette entry was picked.
    auto color_at = r.body.find(R"("color":")") + 9;
    std::string color = r.body.substr(color_at, 7);
    EXPECT_NE(std::find(services::CATEGORY_PALETTE.begin(), services::CATEGORY_PALETTE.end(), color),
              services::CATEGORY_PALETTE.end())
        << r.body;
    // Compares up to the opening quote of created_at, as the time differs from run to run.
    EXPECT_TRUE(r.body.starts_with(R"({"id":)" + std::to_string(id) + R"(,"name":")" + cjk(50) + R"(","color":")" +
                                   color +
                                   R"(","parent_id":null,"is_pinned":false,"sort_order":null,"icon":null,)"
                                   R"("cover_url":null,"description":null,"kind":"folder","config":{"a":[],"b":1},)"
                                   R"("created_at":")"))
        << r.body;
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM categories WHERE id = " + std::to_string(id) +
                                " AND config = '{\"a\":[],\"b\":1}' AND is_pinned = 0 AND sort_order IS NULL"),
              1);
}

TEST(Categories, UpdateRulesInTableOrder) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = tools_app().user("cat_update");
    auto id = create_id(u, R"({"name":"base"})");
    create_id(u, R"({"name":"other"})");
    // The id is unknown in both requests. The array is refused for its shape, so the body is
    // checked before the category is looked up; the empty object gets through to the lookup.
    EXPECT_EQ(app().send("PUT", path(999999999), u, "[]").body, detail("请求体必须是 JSON 对象"));
    EXPECT_EQ(app().send("PUT", path(999999999), u, "{}").body, detail("分类未找到"));
    // Many values sit just past a limit: 8 characters of color against 7, 256 of cover_url against
    // 255, 201 of description against 200. The number 18446744073709551615 is 2^64 - 1, too large
    // for a signed 64-bit integer, and is refused as not an integer instead of as out of range.
    struct Case {
        std::string body;
        int status;
        std::string message;
    } cases[] = {
        {R"({"name":5})", 422, "name 必须是字符串"},
        {R"({"name":"other"})", 400, "分类名称已存在"},
        {R"({"color":"12345678"})", 422, "color 长度不能超过 7 字符"},
        {R"({"is_pinned":1})", 422, "is_pinned 必须是布尔值"},
        {R"({"sort_order":-1})", 422, "sort_order 需在 0~9999 之间"},
        {R"({"sort_order":1.5})", 422, "sort_order 必须是整数或 null"},
        {R"({"sort_order":18446744073709551615})", 422, "sort_order 必须是整数或 null"},
        {R"({"icon":"fa-solid fa-puzzle-piece"})", 422, "icon 必须符合 Font Awesome 图标名格式"},
        {R"({"icon":"Folder"})", 422, "icon 必须符合 Font Awesome 图标名格式"},
        {R"({"icon":"1st"})", 422, "icon 必须符合 Font Awesome 图标名格式"},
        {R"({"icon":")" + std::string(33, 'a') + "\"}", 422, "icon 必须符合 Font Awesome 图标名格式"},
        {R"({"icon":5})", 422, "icon 必须是字符串或 null"},
        {R"({"cover_url":")" + std::string(256, 'u') + "\"}", 422, "cover_url 不能超过 255 字符"},
        {R"({"description":")" + cjk(201) + "\"}", 422, "description 不能超过 200 字符"},
        {R"({"kind":"box"})", 422, "kind 只能是 folder / collection / canvas"},
        {R"({"kind":1})", 422, "kind 必须是字符串"},
        {R"({"config":{"fields":{}}})", 422, "fields 必须是数组且不超过 30 个字段"},
        {R"({"parent_id":"1"})", 422, "parent_id 必须是整数或 null"},
        {R"({"parent_id":)" + std::to_string(id) + "}", 400, "不能移动到自身"},
        {R"({"parent_id":-7})", 404, "分类未找到"},
        // The first wrong key in table order wins, whatever the body's order.
        {R"({"parent_id":"x","kind":1,"color":5})", 422, "color 必须是字符串"},
    };
    for (const auto& c : cases) {
        auto r = app().send("PUT", path(id), u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, detail(c.message)) << c.body;
    }
    // After all the refusals the row must be as it was created, with nothing partly written.
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM categories WHERE id = " + std::to_string(id) +
                                " AND name = 'base' AND icon IS NULL AND sort_order IS NULL"),
              1);

    // An empty object is a valid update of an existing category and answers 200.
    auto before = app().send("PUT", path(id), u, "{}");
    ASSERT_EQ(before.status, 200);
    // Trimmed, the name equals the category's own, which must not count as a duplicate. 9999 is
    // the highest sort_order allowed. An empty cover_url turns into null while an empty
    // description stays empty, and the canvas configuration loses its unknown key z.
    auto r = app().send("PUT", path(id), u,
                        R"({"name":" base ","color":"red","is_pinned":true,"sort_order":9999,"icon":"puzzle-piece",)"
                        R"("cover_url":"","description":"","kind":"canvas","config":{"nodes":[],"edges":[],"z":1}})");
    ASSERT_EQ(r.status, 200) << r.body;
    // The end of the answer is taken from the answer itself, which takes the creation time out of
    // the comparison.
    auto tail = r.body.substr(r.body.find(",\"created_at\""));
    EXPECT_EQ(r.body, R"({"id":)" + std::to_string(id) +
                          R"(,"name":"base","color":"red","parent_id":null,"is_pinned":true,"sort_order":9999,)"
                          R"("icon":"puzzle-piece","cover_url":null,"description":"","kind":"canvas",)"
                          R"("config":{"edges":[],"nodes":[]})" +
                          tail);
    // null keeps name and kind, and clears the others.
    r = app().send("PUT", path(id), u,
                   R"({"name":null,"kind":null,"icon":"gone","icon":null,"description":null,"sort_order":null,"config":null})");
    EXPECT_NE(r.body.find(R"("name":"base")"), std::string::npos);
    EXPECT_NE(r.body.find(R"("sort_order":null,"icon":null,"cover_url":null,"description":null,"kind":"canvas","config":null)"),
              std::string::npos)
        << r.body;
    // The cleared values must be NULL in the table too, not just in the answer.
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM categories WHERE id = " + std::to_string(id) +
                                " AND kind = 'canvas' AND config IS NULL AND description IS NULL AND is_pinned = 1"),
              1);
}

TEST(Categories, MovesAndDeleteLiftChildren) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = tools_app().user("cat_tree");
    auto top = create_id(u, R"({"name":"top"})");
    auto mid = create_id(u, R"({"name":"mid","parent_id":)" + std::to_string(top) + "}");
    auto leaf = create_id(u, R"({"name":"leaf","parent_id":)" + std::to_string(mid) + "}");
    auto side = create_id(u, R"({"name":"side"})");
    // leaf lies below mid, which lies below top. Putting top under leaf would close a loop, so the
    // check has to follow the whole chain of parents and not just the direct one.
    auto r = app().send("PUT", path(top), u, R"({"parent_id":)" + std::to_string(leaf) + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, detail("不能移动到自己的子文件夹下"));
    EXPECT_EQ(app().send("PUT", path(side), u, R"({"parent_id":)" + std::to_string(leaf) + "}").status, 200);

    auto del = app().send("DELETE", path(mid), u);
    EXPECT_EQ(del.status, 200);
    EXPECT_EQ(del.body, R"({"message":"删除成功"})");
    // count returns the single number the query yields, here the parent id. Deleting mid hands
    // leaf to mid's own parent, top.
    EXPECT_EQ(tools_app().count("SELECT parent_id FROM categories WHERE id = " + std::to_string(leaf)), top);
    // A second delete finds nothing and answers 404.
    EXPECT_EQ(app().send("DELETE", path(mid), u).status, 404);
    auto other = tools_app().user("cat_tree_other");
    // Another user gets the same answer as for a missing category, for delete and for update.
    EXPECT_EQ(app().send("DELETE", path(top), other).body, detail("分类未找到"));
    EXPECT_EQ(app().send("PUT", path(top), other, "{}").status, 404);
    EXPECT_EQ(app().send("DELETE", path(top), u).status, 200);
    // top had no parent to hand on, so leaf becomes a root.
    EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM categories WHERE id = " + std::to_string(leaf) +
                                " AND parent_id IS NULL"),
              1);
}

TEST(Categories, CrossingMovesAndNameRacesStaySound) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = tools_app().user("cat_race");
    for (int round = 0; round < 5; ++round) {
        auto a = create_id(u, R"({"name":"a)" + std::to_string(round) + "\"}");
        auto b = create_id(u, R"({"name":"b)" + std::to_string(round) + "\"}");
        // Each move is fine alone, but both together would make a and b each other's parent. One
        // must win and the other must see its result, so the check and the write of a move cannot
        // interleave with those of the other.
        auto answers = concurrently(2, [&](std::size_t i) {
            auto [self, target] = i == 0 ? std::pair{a, b} : std::pair{b, a};
            return app().send("PUT", path(self), u, R"({"parent_id":)" + std::to_string(target) + "}");
        });
        int moved = (answers[0].status == 200) + (answers[1].status == 200);
        EXPECT_EQ(moved, 1) << answers[0].body << " / " << answers[1].body;
        // Looks at the rows as well as the answers: exactly one of the two may have a parent.
        EXPECT_EQ(tools_app().count("SELECT COUNT(*) FROM categories WHERE id IN (" + std::to_string(a) + "," +
                                    std::to_string(b) + ") AND parent_id IS NOT NULL"),
                  1);

        // Four creates with one name start together. One may succeed, and the others must get the
        // ordinary duplicate answer, not some other error from a collision in the database.
        auto names = concurrently(4, [&](std::size_t) {
            return app().send("POST", "/api/categories", u, R"({"name":"same)" + std::to_string(round) + "\"}");
        });
        int created = 0;
        for (const auto& n : names) {
            if (n.status == 201) {
                ++created;
            } else {
                EXPECT_EQ(n.status, 400);
                EXPECT_EQ(n.body, detail("分类已存在"));
            }
        }
        EXPECT_EQ(created, 1);
    }
}

TEST(Categories, ListOrderAndStoredOddities) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = tools_app().user("cat_list");
    auto uid = std::to_string(u.id);
    EXPECT_EQ(app().send("GET", "/api/categories", u).body, "[]");
    // The names work against the expected order: y-5 must precede a-7 because sort_order outranks
    // the name, and p-pinned leads without any sort_order. Rows without one come last, by name.
    // The rows also store a NULL color, an empty kind, an array and plain text as configurations.
    tools_app().exec("INSERT INTO categories (user_id, name, color, is_pinned, sort_order, kind, config) VALUES (" +
                     uid + ", 'z-none', NULL, 0, NULL, '', '[1]'), (" + uid +
                     ", 'b-none', '', 0, NULL, 'folder', 'not json'), (" + uid +
                     ", 'y-5', '#1', 0, 5, 'folder', ' {\"k\":2} '), (" + uid +
                     ", 'a-7', '#1', 0, 7, 'folder', NULL), (" + uid + ", 'p-pinned', '#1', 1, NULL, 'canvas', NULL)");
    auto r = app().send("GET", "/api/categories", u);
    ASSERT_EQ(r.status, 200);
    // find gives npos, the largest value, for a missing name, so a name that is absent from the
    // middle of the list breaks the chain of comparisons.
    auto pos = [&](const char* n) { return r.body.find(n); };
    EXPECT_TRUE(pos("p-pinned") < pos("y-5") && pos("y-5") < pos("a-7") && pos("a-7") < pos("b-none") &&
                pos("b-none") < pos("z-none"))
        << r.body;
    // Only a NULL color gets the default gray; an empty one is answered as stored.
    EXPECT_NE(r.body.find(R"("name":"z-none","color":"#6c757d",)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("name":"b-none","color":"",)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("kind":"folder","config":null,"created_at":null})"), std::string::npos);
    EXPECT_NE(r.body.find(R"("config":{"k":2})"), std::string::npos) << r.body;
    // The owner's id must not appear anywhere in the list.
    EXPECT_EQ(r.body.find("user_id"), std::string::npos);

    // Created times as the single-category answers write them.
    tools_app().exec("INSERT INTO categories (user_id, name, created_at) VALUES (" + uid +
                     ", 't-1', '2024-01-02 03:04:05'), (" + uid + ", 't-2', '0999-12-31 23:59:59'), (" + uid +
                     ", 't-3', '9999-12-31 00:00:00')");
    r = app().send("GET", "/api/categories", u);
    ASSERT_EQ(r.status, 200);
    for (const char* tail : {R"("name":"t-1",)", R"("created_at":"2024-01-02T03:04:05"})",
                             R"("created_at":"0999-12-31T23:59:59"})", R"("created_at":"9999-12-31T00:00:00"})"})
        EXPECT_NE(r.body.find(tail), std::string::npos) << tail << "\n" << r.body;
}


// Configurations come stored in many forms (the server's own writes, the
// sync's insertion order, other servers' spaced text): every list answers
// the same written form, also once it has kept the form of a stored text,
// and follows the stored text when it changes.
TEST(Categories, StoredConfigurationsAnswerOneWrittenForm) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = tools_app().user("cat_forms");
    // Builds a text of well over 100,000 characters. Node 3, for example, has x 30 and y 3.5E0.
    // Numbers with exponents, escaped quotes and nodes placed before edges all make it differ from
    // its written form.
    std::string canvas = "{\"nodes\":[";
    for (int i = 0; i < 400; ++i)
        canvas += std::string(i ? "," : "") + "{\"id\":\"n" + std::to_string(i) + "\",\"type\":\"text\",\"x\":" +
                  std::to_string(i * 10) + ",\"y\":" + std::to_string(i) + ".5E0,\"text\":\"画布节点 \\\"引号\\\"\\n" +
                  std::string(300, 'x') + "\"}";
    canvas += "],\"edges\":[]}";
    boost::json::value canvas_value = boost::json::parse(canvas);
    const std::string canvas_written = json::write_sorted(canvas_value);
    // Pairs of stored text and expected answer. Spaces go, keys are sorted, a repeated key keeps
    // its last value, 2.50 becomes 2.5, and escapes turn into plain characters except for control
    // characters, which stay escaped in lower case. An array or a cut-off object answers null. The
    // last two pairs store the same canvas unsorted and already written, and must answer alike.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":1,"b":{"c":[1.5,"x",null,true]}})", R"({"a":1,"b":{"c":[1.5,"x",null,true]}})"},
        {R"({"b": 1, "a": {"d": 2.50, "c": "\u00e9\/"}})", R"({"a":{"c":"é/","d":2.5},"b":1})"},
        {R"({"nodes":[{"id":"n1","x":10,"y":5.5E0}]})", R"({"nodes":[{"id":"n1","x":10,"y":5.5}]})"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {R"({"t":"\ud83d\ude00\u0007","u":"\u001F"})", "{\"t\":\"😀\\u0007\",\"u\":\"\\u001f\"}"},
        {R"({"a":90.88184001853247,"b":1e16,"c":-0})", R"({"a":90.88184001853249,"b":1e16,"c":0})"},
        {"  {\"k\":2}  ", R"({"k":2})"},
        {"[1,2]", "null"},
        {"{\"a\":1", "null"},
        {"", "null"},
        {canvas, canvas_written},
        {canvas_written, canvas_written},
    };
    // Lists order these rows by name, so the padding keeps them in insertion order. Without it
    // cfg-10 would come before cfg-2 and the expected body would not match.
    const auto name = [](std::size_t i) { return "cfg-" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
    std::vector<std::int64_t> ids;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Bound parameters carry the texts unchanged; in an SQL literal the backslashes would be
        // read as escapes.
        test_db().run(test_db().pool().execute(
            "INSERT INTO categories (user_id, name, color, is_pinned, kind, config) VALUES (?, ?, NULL, 0, 'folder', ?)",
            u.id, name(i), cases[i].first));
        // Takes the highest id of the whole table, so no other insert may come between.
        ids.push_back(tools_app().count("SELECT MAX(id) FROM categories"));
    }
    using Changes = std::vector<std::pair<std::size_t, std::string>>;
    // Builds the complete list body, so every byte of the answer counts. An entry in changes
    // replaces the expected configuration at its index.
    const auto expected = [&](const Changes& changes) {
        std::string body = "[";
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            std::string answer = cases[i].second;
            for (const auto& [at, changed] : changes)
                if (at == i) answer = changed;
            body += std::string(i ? "," : "") + "{\"id\":" + std::to_string(ids[i]) + ",\"name\":\"" + name(i) +
                    "\",\"color\":\"#6c757d\",\"parent_id\":null,\"is_pinned\":false,\"sort_order\":null,\"icon\":null,"
                    "\"cover_url\":null,\"description\":null,\"kind\":\"folder\",\"config\":" + answer +
                    ",\"created_at\":null}";
        }
        return body + "]";
    };
    // The first round meets the texts fresh and the second may use what the first kept. Both must
    // give the same bytes.
    for (int round = 0; round < 2; ++round) {
        auto r = app().send("GET", "/api/categories", u);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.body, expected({})) << "round " << round;
    }
    // Changed texts of the same length: what the lists kept no longer serves.
    const auto set_config = [&](std::int64_t id, const std::string& text) {
        test_db().run(test_db().pool().execute("UPDATE categories SET config = ? WHERE id = ?", text, id));
    };
    // Swaps the keys a and b, which leaves the length as it was; a comparison of lengths alone
    // would miss it.
    set_config(ids[1], R"({"a": 1, "b": {"d": 2.50, "c": "\u00e9\/"}})");
    std::string canvas_moved = canvas, written_moved = canvas_written;
    // Searching with both quotes matches just the id of the first node. One letter changes in a
    // very long text, and four characters replace four.
    canvas_moved.replace(canvas_moved.find("\"n0\""), 4, "\"m0\"");
    written_moved.replace(written_moved.find("\"n0\""), 4, "\"m0\"");
    set_config(ids[10], canvas_moved);
    set_config(ids[11], written_moved);
    const Changes changes = {{1, R"({"a":1,"b":{"c":"é/","d":2.5}})"},
                             {10, json::write_sorted(boost::json::parse(canvas_moved))},
                             {11, written_moved}};
    // Makes sure the edited text still counts as written form, so that this case keeps testing
    // that path.
    EXPECT_TRUE(json::is_sorted_object_text(written_moved));
    // Shows that the edit really altered the expected answer; otherwise an outdated one would
    // pass.
    EXPECT_NE(changes[1].second, canvas_written);
    // Again two rounds, so the new forms are checked both when first met and when possibly kept.
    for (int round = 0; round < 2; ++round) EXPECT_EQ(app().send("GET", "/api/categories", u).body, expected(changes));

    // Writes store the written form, which lists then copy as it is.
    auto put = app().send("PUT", path(ids[2]), u, R"({"config":{"fields":[],"b":1.50,"a":"\u00e9"}})");
    ASSERT_EQ(put.status, 200) << put.body;
    // Reads the column directly. The same text must then appear unaltered in the PUT answer and in
    // the list.
    auto stored = test_db().run(
        test_db().pool().fetch_one<std::string>("SELECT config FROM categories WHERE id = ?", ids[2]));
    EXPECT_TRUE(json::is_sorted_object_text(stored)) << stored;
    EXPECT_NE(put.body.find(",\"config\":" + stored + ",\"created_at\":null}"), std::string::npos) << put.body;
    EXPECT_NE(app().send("GET", "/api/categories", u).body.find(",\"config\":" + stored + ","), std::string::npos);
}

}  // namespace
}  // namespace pagelark::test
