/*
 * Sends requests to the vault routes as test users through one shared app and checks status, exact
 * JSON text and the rows left in the database. Small helpers build the request bodies as text, so
 * a case can also send values a JSON writer would not produce. Timestamps are masked before whole
 * bodies are compared, and SQL then shows whether a refused call left its mark. Tests make their
 * own users because vault rows and rate windows belong to a user; a test that spends a window
 * moves on to another user. Each test first requires the test database.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

ToolsApp& app() { return tools_app(); }

// Matches a quoted stamp of whole seconds with no zone, quotes included: "2024-05-01T10:00:00"
// becomes "T". A null, a fraction or a trailing Z does not match and stays in the text, so a
// change of the time format makes the body comparisons fail.
std::string times_masked(const std::string& body) {
    static const std::regex stamp(R"("\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")");
    return std::regex_replace(body, stamp, "\"T\"");
}

// The iteration count goes in raw while the other three values are quoted. That lets a case send
// 100000.0, 1e5 or a quoted number. The defaults form a body that set-up and re-key accept.
std::string meta_body(std::string salt = "ab", std::string iters = "100000", std::string iv = "0f",
                      std::string data = "v") {
    return R"({"kdf_salt":)" + json_quote(salt) + R"(,"kdf_iters":)" + iters + R"(,"verifier_iv":)" + json_quote(iv) +
           R"(,"verifier_data":)" + json_quote(data) + "}";
}

// Both values are always written as JSON strings; a body with a numeric iv or without an iv has to
// be spelled out by the caller.
std::string item_body(std::string iv, std::string data) {
    return R"({"iv":)" + json_quote(iv) + R"(,"data":)" + json_quote(data) + "}";
}

std::int64_t items_of(const ToolsApp::User& u) {
    return app().count("SELECT COUNT(*) FROM vault_items WHERE user_id = " + std::to_string(u.id));
}

// Creates an item and finds its id as the user's highest one, so no other create for the same user
// may run at the same time. A gtest ASSERT cannot be used in a function that returns a value,
// hence a failed create is reported and the query still runs. Each call also counts in the user's
// window for item writes.
std::int64_t create(const ToolsApp::User& u, std::string data = "d") {
    auto r = app().send("POST", "/api/vault/items", u, item_body("aa", data));
    EXPECT_EQ(r.status, 200) << r.body;
    return test_db().run(test_db().pool().fetch_one<std::int64_t>("SELECT MAX(id) FROM vault_items WHERE user_id = ?", u.id));
}

// Counts copies, not bytes: 683 copies of a three-byte character give 2049 bytes.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(VaultRoutes, MetaSetupAndForms) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vault_meta");
    auto r = app().send("GET", "/api/vault/meta", u);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"exists":false})");
    EXPECT_EQ(r.header("cache-control").value_or(""), "no-store");

    // Mixed-case hex, the lowest accepted count and a verifier with CJK text and a slash must all
    // come back as sent, with neither case folding nor escaping.
    auto s = app().send("POST", "/api/vault/setup", u, meta_body("ABCdef", "50000", "0F", "密文/x"));
    ASSERT_EQ(s.status, 200) << s.body;
    EXPECT_EQ(s.header("cache-control").value_or(""), "no-store");
    EXPECT_EQ(times_masked(s.body),
              R"({"meta":{"createdAt":"T","kdfIters":50000,"kdfSalt":"ABCdef","updatedAt":"T","verifier":{"data":"密文/x","iv":"0F"}}})");
    // The offset 12 steps over createdAt (9 characters) and the quote, colon and quote after it;
    // 19 is the length of a stamp such as 2024-05-01T10:00:00.
    auto created = s.body.substr(s.body.find("createdAt") + 12, 19);
    EXPECT_NE(s.body.find(R"("updatedAt":")" + created), std::string::npos);  // equal stamps
    EXPECT_EQ(times_masked(app().send("GET", "/api/vault/meta", u).body),
              R"({"createdAt":"T","exists":true,"kdfIters":50000,"kdfSalt":"ABCdef","updatedAt":"T","verifier":{"data":"密文/x","iv":"0F"}})");

    // The salt "cd" is valid, so this refusal can come only from the vault that already exists.
    auto again = app().send("POST", "/api/vault/setup", u, meta_body("cd"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(again.body, R"({"detail":"密码箱已初始化"})");
    // Unlike the successful answers, the 409 carries no cache-control header.
    EXPECT_FALSE(again.header("cache-control"));
    // The field check comes before the existence test.
    EXPECT_EQ(app().send("POST", "/api/vault/setup", u, meta_body("zz")).status, 422);
    // The first salt is still stored, so neither the 409 nor the 422 overwrote the row.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM vault_meta WHERE kdf_salt = 'ABCdef' AND user_id = " + std::to_string(u.id)), 1);

    // A row without a creation time must still be readable and give a JSON null instead of a
    // stamp.
    app().exec("UPDATE vault_meta SET created_at = NULL WHERE user_id = " + std::to_string(u.id));
    EXPECT_TRUE(app().send("GET", "/api/vault/meta", u).body.starts_with(R"({"createdAt":null,"exists":true,)"));
}

TEST(VaultRoutes, MetaFieldChecksAndBodyRefusals) {
    PAGELARK_REQUIRE_TEST_DB();
    // Most cases break one limit by one step. The salt "zz" with a count of 1 breaks two, and the
    // answer names the salt, so the salt is checked first. The verifier limit is in bytes: 683
    // characters of three bytes make 2049, one over 2048.
    struct Case {
        std::string body;
        int status;
        std::string detail;  // empty: a plain-text refusal
    } cases[] = {
        {meta_body(std::string(65, 'a')), 422, "kdf_salt 必须是 1~64 位十六进制"},
        {meta_body(""), 422, "kdf_salt 必须是 1~64 位十六进制"},
        {meta_body("ag"), 422, "kdf_salt 必须是 1~64 位十六进制"},
        {meta_body("zz", "1"), 422, "kdf_salt 必须是 1~64 位十六进制"},
        {meta_body("ab", "49999"), 422, "kdf_iters 超出允许范围"},
        {meta_body("ab", "2000001"), 422, "kdf_iters 超出允许范围"},
        {meta_body("ab", "-1"), 422, "kdf_iters 超出允许范围"},
        {meta_body("ab", "100000", std::string(33, '0')), 422, "verifier_iv 必须是 1~32 位十六进制"},
        {meta_body("ab", "100000", "0 "), 422, "verifier_iv 必须是 1~32 位十六进制"},
        {meta_body("ab", "100000", "0f", ""), 422, "verifier_data 长度需在 1~2048 之间"},
        {meta_body("ab", "100000", "0f", repeat("密", 683)), 422, "verifier_data 长度需在 1~2048 之间"},
        {meta_body("ab", "100000.0"), 422, ""},
        {meta_body("ab", "1e5"), 422, ""},
        {meta_body("ab", "\"100000\""), 422, ""},
        {R"({"kdf_salt":"ab","kdf_iters":100000,"verifier_iv":"0f"})", 422, ""},
        {R"({"kdf_salt":"ab","kdf_salt":"cd","kdf_iters":100000,"verifier_iv":"0f","verifier_data":"v"})", 422, ""},
        {"[1", 400, ""},
        {"\"x\"", 422, ""},
    };
    // A new user for each request keeps the 18 cases clear of the set-up window of 5, which would
    // otherwise turn later answers into 429.
    for (const auto& c : cases) {
        auto u = app().user("vault_chk");
        auto r = app().send("POST", "/api/vault/setup", u, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        // An empty detail marks bodies refused while being read: broken JSON, a wrong type, a
        // repeated key or an absent field. Their wording is left open and just the content type is
        // compared.
        if (c.detail.empty())
            EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8") << c.body;
        else
            EXPECT_EQ(r.body, R"({"detail":")" + c.detail + "\"}") << c.body;
    }
    // The upper ends of all four ranges are accepted together: 64 and 32 hex digits, 2000000
    // iterations and 2048 bytes.
    auto u = app().user("vault_chk_ok");
    EXPECT_EQ(app().send("POST", "/api/vault/setup", u,
                         meta_body(std::string(64, 'F'), "2000000", std::string(32, 'a'), std::string(2048, 'v')))
                  .status,
              200);
    // This user has a vault by now, so a 415 instead of a 409 shows that the content type is
    // judged before the vault is looked up.
    EXPECT_EQ(app().send_raw("POST", "/api/vault/setup", u, meta_body(), "text/plain").status, 415);
    // No sign-in is refused before the body is looked at.
    ToolsApp::User nobody{u.id, "nope"};
    // The id is real but the sign-in is not. Signed in, a cut-off body such as "[1" gets 400, so
    // the 401 proves the order.
    EXPECT_EQ(app().send("POST", "/api/vault/setup", nobody, "[").status, 401);
    EXPECT_EQ(app().send("POST", "/api/vault/items", nobody, "{").status, 401);
}

TEST(VaultRoutes, ItemsLifecycleAndChecks) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vault_items");
    auto other = app().user("vault_other");
    EXPECT_EQ(app().send("GET", "/api/vault/items", u).body, R"({"items":[]})");

    struct Case {
        std::string iv, data, detail;
    } cases[] = {
        {std::string(33, 'a'), "d", "iv 必须是 1~32 位十六进制"},
        {"", "d", "iv 必须是 1~32 位十六进制"},
        {"0g", "d", "iv 必须是 1~32 位十六进制"},
        {"aa", "", "data 长度需在 1~32768 之间"},
        {"aa", std::string(32769, 'x'), "data 长度需在 1~32768 之间"},
    };
    // All five requests share one user: item writes have a window of 60, so this test stays well
    // below it.
    for (const auto& c : cases) {
        auto r = app().send("POST", "/api/vault/items", u, item_body(c.iv, c.data));
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.body, R"({"detail":")" + c.detail + "\"}");
    }
    // A number is not turned into the string "1"; the wrong type is refused just like an absent
    // iv.
    EXPECT_EQ(app().send("POST", "/api/vault/items", u, R"({"iv":1,"data":"d"})").status, 422);
    EXPECT_EQ(app().send("POST", "/api/vault/items", u, R"({"data":"d"})").status, 422);
    // None of the seven refused creates stored a row.
    EXPECT_EQ(items_of(u), 0);

    // Item data is limited by characters, unlike the verifier: 32768 characters of three bytes are
    // 98304 bytes and still fit.
    auto big = app().send("POST", "/api/vault/items", u, item_body(std::string(32, 'A'), repeat("密", 32768)));
    ASSERT_EQ(big.status, 200);
    EXPECT_EQ(big.header("cache-control").value_or(""), "no-store");
    // The unknown key "extra" is ignored and does not come back in the answer.
    auto r = app().send("POST", "/api/vault/items", u, R"({"iv":"0f","data":"c2","extra":[1]})");
    ASSERT_EQ(r.status, 200);
    // Below, id - 1 stands for the big item. That holds while ids grow by one and nothing else
    // inserts into the table between the two creates.
    auto id = test_db().run(test_db().pool().fetch_one<std::int64_t>("SELECT MAX(id) FROM vault_items WHERE user_id = ?", u.id));
    auto sid = std::to_string(id);
    EXPECT_EQ(times_masked(r.body), R"({"item":{"createdAt":"T","data":"c2","id":)" + sid + R"(,"iv":"0f","updatedAt":"T"}})");

    // Same second: the higher id first; an update moves an item to the front.
    auto list = app().send("GET", "/api/vault/items", u).body;
    EXPECT_TRUE(list.starts_with(R"({"items":[{"createdAt":")")) << list.substr(0, 80);
    EXPECT_LT(list.find(R"("id":)" + sid), list.find(R"("id":)" + std::to_string(id - 1)));
    // Both rows are moved into the past so that the update gets a later stamp than its neighbour.
    // Without this, both could share a second and the order would fall back to the id. The fixed
    // creation time also lets the next check show that an update keeps it.
    app().exec("UPDATE vault_items SET updated_at = '2020-01-01 00:00:00', created_at = '2020-01-01 00:00:00' WHERE user_id = " +
               std::to_string(u.id));
    auto up = app().send("PUT", "/api/vault/items/" + std::to_string(id - 1), u, item_body("0e", "new"));
    ASSERT_EQ(up.status, 200);
    EXPECT_NE(up.body.find(R"("createdAt":"2020-01-01T00:00:00","data":"new")"), std::string::npos) << up.body;
    list = app().send("GET", "/api/vault/items", u).body;
    // The lower id now stands first, so the update time outranks the id in the sort.
    EXPECT_LT(list.find(R"("id":)" + std::to_string(id - 1)), list.find(R"("id":)" + sid));

    // Another user's item is answered as missing.
    for (auto [method, body] : {std::pair<std::string, std::optional<std::string>>{"PUT", item_body("aa", "x")},
                                {"DELETE", std::nullopt}}) {
        // The owner's DELETE of the same id succeeds further down, which shows that the other
        // user's attempts removed nothing.
        auto o = app().send(method, "/api/vault/items/" + sid, other, body);
        EXPECT_EQ(o.status, 404);
        EXPECT_EQ(o.body, R"({"detail":"密码箱条目不存在"})");
    }
    // An id that is not a number is a bad request, not a missing item.
    EXPECT_EQ(app().send("PUT", "/api/vault/items/abc", u, item_body("aa", "x")).status, 400);
    EXPECT_EQ(app().send("DELETE", "/api/vault/items/" + sid, u).body, R"({"ok":true})");
    EXPECT_EQ(app().send("DELETE", "/api/vault/items/" + sid, u).status, 404);
    // The item left over is the big one, updated above.
    EXPECT_EQ(items_of(u), 1);
}

TEST(VaultRoutes, ItemCapAlsoUnderConcurrentCreates) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vault_cap");
    auto uid = std::to_string(u.id);
    // The rows are written by SQL because 495 requests would run into the window of 60 item
    // writes.
    std::string values;
    for (int i = 0; i < 495; ++i) values += std::string(i ? "," : "") + "(" + uid + ",'aa','d',NOW(),NOW())";
    app().exec("INSERT INTO vault_items (user_id, iv, data, created_at, updated_at) VALUES " + values);
    // Ten creates compete for five free places (495 + 5 = 500). Counting and inserting must act as
    // one step per user; otherwise two requests could both count 499 and both insert.
    auto answers = concurrently(10, [&](std::size_t) { return app().send("POST", "/api/vault/items", u, item_body("aa", "d")); });
    int ok = 0, full = 0;
    for (const auto& a : answers) {
        if (a.status == 200) ++ok;
        // The exact text is required, so any other failure lands in neither counter and the two
        // sums below do not come out.
        if (a.status == 409 && a.body == R"({"detail":"密码箱条目已达上限 500"})") ++full;
    }
    EXPECT_EQ(ok, 5);
    EXPECT_EQ(full, 5);
    EXPECT_EQ(items_of(u), 500);
    // The field check still comes before the count.
    EXPECT_EQ(app().send("POST", "/api/vault/items", u, item_body("", "d")).status, 422);
}

TEST(VaultRoutes, RateWindows) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vault_rate");
    auto other = app().user("vault_rate_other");
    // This create is the first write in the window; the loop adds 59 and makes it 60.
    auto id = create(u);
    for (int i = 1; i < 60; ++i) {
        // Odd turns update and even turns send a create with a bad iv, which gives 30 updates and
        // 29 refused creates. All of them have to share one window for the next write to be the
        // 61st.
        auto r = i % 2 ? app().send("PUT", "/api/vault/items/" + std::to_string(id), u, item_body("ab", "d"))
                       : app().send("POST", "/api/vault/items", u, item_body("zz", "d"));  // refused later, still counted
        ASSERT_NE(r.status, 429) << i;
    }
    // A DELETE, not used so far, is limited too, so the three writing methods count together.
    auto limited = app().send("DELETE", "/api/vault/items/" + std::to_string(id), u);
    EXPECT_EQ(limited.status, 429);
    EXPECT_TRUE(limited.header("retry-after"));
    // Reading still works when the writes are used up, and the next line shows that the window
    // belongs to one user.
    EXPECT_EQ(app().send("GET", "/api/vault/items", u).status, 200);
    EXPECT_EQ(app().send("POST", "/api/vault/items", other, item_body("aa", "d")).status, 200);
    // Set-up has its own window of 5 per hour, re-key its own of 60.
    for (int i = 0; i < 5; ++i) EXPECT_NE(app().send("POST", "/api/vault/setup", u, meta_body()).status, 429);
    // The sixth set-up. Calls refused because the vault exists have used up places as well.
    EXPECT_EQ(app().send("POST", "/api/vault/setup", u, meta_body()).status, 429);
    for (int i = 0; i < 60; ++i)
        ASSERT_EQ(app().send("PUT", "/api/vault/rekey", u, meta_body("zz")).status, 422) << i;
    // The 60 refused re-keys counted, so even a valid body is now turned away.
    EXPECT_EQ(app().send("PUT", "/api/vault/rekey", u, meta_body()).status, 429);
    // Reset has a window of its own, of 3: the set-up and re-key windows are spent, yet these
    // calls still reach the check of the word. Wrong words count, so the right one comes too late.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(app().send("POST", "/api/vault/reset", u, R"({"confirm":"reset"})").status, 422);
    EXPECT_EQ(app().send("POST", "/api/vault/reset", u, R"({"confirm":"RESET"})").status, 429);
}

TEST(VaultRoutes, ConcurrentSetupsLeaveOneRow) {
    PAGELARK_REQUIRE_TEST_DB();
    for (int round = 0; round < 3; ++round) {
        // The same name yields a new user in each round; a second round would otherwise find the
        // vault of the first and have no winner.
        auto u = app().user("vault_race");
        // Each request brings its own valid salt, "a0" to "a4", and all five may find no vault at
        // first. The losers must still get the ordinary refusal and not a database error.
        auto answers = concurrently(5, [&](std::size_t i) {
            return app().send("POST", "/api/vault/setup", u, meta_body("a" + std::to_string(i)));
        });
        int ok = 0;
        for (const auto& a : answers) {
            if (a.status == 200) ++ok;
            else EXPECT_EQ(a.body, R"({"detail":"密码箱已初始化"})");
        }
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(app().count("SELECT COUNT(*) FROM vault_meta WHERE user_id = " + std::to_string(u.id)), 1);
    }
}

TEST(VaultRoutes, Reset) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vault_reset");
    // The word is matched exactly, with neither case folding nor trimming, and the empty string
    // already fails the length check. These three attempts use up the reset window, so the next
    // cases need another user.
    for (auto [confirm, detail] : {std::pair{"reset", "confirm 必须为 RESET"}, {" RESET", "confirm 必须为 RESET"},
                                   {"", "confirm 长度需在 1~16 之间"}}) {
        auto r = app().send("POST", "/api/vault/reset", u, R"({"confirm":)" + json_quote(confirm) + "}");
        EXPECT_EQ(r.status, 422);
        EXPECT_EQ(r.body, R"({"detail":")" + std::string(detail) + "\"}");
    }
    auto v = app().user("vault_reset2");
    // With 17 characters the length check answers first, before the word is compared.
    EXPECT_EQ(app().send("POST", "/api/vault/reset", v, R"({"confirm":")" + std::string(17, 'R') + "\"}").body,
              R"({"detail":"confirm 长度需在 1~16 之间"})");
    EXPECT_EQ(app().send("POST", "/api/vault/reset", v, R"({"confirm":"RESET"})").body, R"({"ok":true})");  // no vault

    auto w = app().user("vault_reset3");
    ASSERT_EQ(app().send("POST", "/api/vault/setup", w, meta_body()).status, 200);
    create(w);
    auto r = app().send("POST", "/api/vault/reset", w, R"({"confirm":"RESET"})");
    EXPECT_EQ(r.body, R"({"ok":true})");
    EXPECT_EQ(r.header("cache-control").value_or(""), "no-store");
    // Reset has to clear both the meta row and the items; the set-up at the end would get a 409 if
    // the meta row remained.
    EXPECT_EQ(app().send("GET", "/api/vault/meta", w).body, R"({"exists":false})");
    EXPECT_EQ(app().send("GET", "/api/vault/items", w).body, R"({"items":[]})");
    EXPECT_EQ(app().send("POST", "/api/vault/setup", w, meta_body()).status, 200);
}

// Takes the closing brace off the meta body and adds the items as raw text, so a case can send
// null, a repeated key or a fractional id. To leave the key out, send the plain meta body.
std::string rekey_body(std::string salt, const std::string& items) {
    std::string b = meta_body(std::move(salt));
    b.pop_back();
    return b + R"(,"items":)" + items + "}";
}

TEST(VaultRoutes, Rekey) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("vault_rekey");
    auto other = app().user("vault_rekey_other");
    // An id that exists but belongs to someone else, for the refusal cases below.
    auto foreign = create(other);

    // No meta and no items: the re-key sets the vault up.
    auto r = app().send("PUT", "/api/vault/rekey", u, meta_body("01"));
    // The body has no items key at all, and that is taken as an empty list.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(times_masked(r.body),
              R"({"items":[],"meta":{"createdAt":"T","kdfIters":100000,"kdfSalt":"01","updatedAt":"T","verifier":{"data":"v","iv":"0f"}}})");
    EXPECT_EQ(r.header("cache-control").value_or(""), "no-store");
    // Ids given while nothing is stored.
    EXPECT_EQ(app().send("PUT", "/api/vault/rekey", u, rekey_body("02", R"([{"id":1,"iv":"aa","data":"d"}])")).status, 404);

    // Declared in this order, the ids satisfy a < b < c.
    auto a = create(u, "a"), b = create(u, "b"), c = create(u, "c");
    // Items with an id are rewritten in place; a null id and an absent id both mean a new item.
    // The item b is not listed and so is deleted: 3 stored - 1 + 2 new = 4.
    std::string keep = R"([{"id":)" + std::to_string(a) + R"(,"iv":"a1","data":"A","x":1},{"id":null,"iv":"b1","data":"N1"},)"
                       R"({"iv":"b2","data":"N2"},{"id":)" + std::to_string(c) + R"(,"iv":"c1","data":"C"}])";
    r = app().send("PUT", "/api/vault/rekey", u, rekey_body("03", keep));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(items_of(u), 4);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM vault_items WHERE id = " + std::to_string(b)), 0);
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM vault_items WHERE iv = 'a1' AND data = 'A' AND id = " + std::to_string(a)), 1);
    EXPECT_NE(r.body.find(R"("kdfSalt":"03")"), std::string::npos);
    // Newest first; within one second the higher id, so a new item before a kept one. A re-key that
    // crosses a second boundary stamps them apart, and then the later stamp comes first.
    if (app().count("SELECT COUNT(DISTINCT updated_at) FROM vault_items WHERE data IN ('N2', 'C') AND user_id = " +
                    std::to_string(u.id)) == 1) {
        // N2 comes before C in the list sent, yet its id is higher because c was stored earlier.
        EXPECT_LT(r.body.find(R"("data":"N2")"), r.body.find(R"("data":"C")"));
    }

    // An empty body means that just the status is compared. In the second case a bad iv in the
    // first item wins over the repeated id 5, so all fields are checked before duplicates. The id
    // b was removed by the re-key above and is refused like a foreign one.
    struct Case {
        std::string items;
        int status;
        std::string body;
    } refusals[] = {
        {R"([{"id":)" + std::to_string(a) + R"(,"iv":"aa","data":"d"},{"id":)" + std::to_string(a) + R"(,"iv":"aa","data":"d"}])",
         409, R"({"detail":"条目 id 重复"})"},
        {R"([{"iv":"","data":"d"},{"id":5,"iv":"aa","data":"d"},{"id":5,"iv":"aa","data":"d"}])", 422,
         R"({"detail":"iv 必须是 1~32 位十六进制"})"},
        {R"([{"id":)" + std::to_string(foreign) + R"(,"iv":"aa","data":"d"}])", 404, R"({"detail":"密码箱条目不存在"})"},
        {R"([{"id":)" + std::to_string(b) + R"(,"iv":"aa","data":"d"}])", 404, R"({"detail":"密码箱条目不存在"})"},
        {R"([{"id":1.5,"iv":"aa","data":"d"}])", 422, ""},
        {R"([{"id":1,"id":2,"iv":"aa","data":"d"}])", 422, ""},
        {"null", 422, ""},
    };
    for (const auto& c : refusals) {
        auto res = app().send("PUT", "/api/vault/rekey", u, rekey_body("04", c.items));
        EXPECT_EQ(res.status, c.status) << c.items;
        if (!c.body.empty()) EXPECT_EQ(res.body, c.body) << c.items;
    }
    // The refused re-keys changed nothing, the meta written before the 404 included.
    EXPECT_EQ(app().count("SELECT COUNT(*) FROM vault_meta WHERE kdf_salt = '03' AND user_id = " + std::to_string(u.id)), 1);
    // Meta and items change together or not at all: the count is still 4 after all the refusals.
    EXPECT_EQ(items_of(u), 4);
    EXPECT_EQ(items_of(other), 1);

    std::string many = "[";
    for (int i = 0; i < 501; ++i) many += std::string(i ? "," : "") + R"({"iv":"aa","data":"d"})";
    // Cuts the last object and its leading comma off the 501 and closes the array. The text in
    // "many" itself stays open, so the next request adds the bracket.
    std::string five_hundred = many.substr(0, many.size() - std::string(R"(,{"iv":"aa","data":"d"})").size()) + "]";
    auto over = app().send("PUT", "/api/vault/rekey", u, rekey_body("05", many + "]"));
    EXPECT_EQ(over.status, 409);
    EXPECT_EQ(over.body, R"({"detail":"密码箱条目超过上限 500"})");
    // The limit applies to the list sent, not to the sum: 4 rows are stored and 500 new ones
    // arrive, but the 4 are not listed and go.
    EXPECT_EQ(app().send("PUT", "/api/vault/rekey", u, rekey_body("06", five_hundred)).status, 200);
    EXPECT_EQ(items_of(u), 500);
    // Without items every stored item goes.
    EXPECT_EQ(times_masked(app().send("PUT", "/api/vault/rekey", u, rekey_body("07", "[]")).body).substr(0, 22),
              R"({"items":[],"meta":{"c)");
    EXPECT_EQ(items_of(u), 0);
}

}  // namespace
}  // namespace pagelark::test
