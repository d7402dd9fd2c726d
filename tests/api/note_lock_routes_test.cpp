/*
 * Drives the note lock over its HTTP routes: reading the state, setting or changing the code,
 * verifying it and disabling the lock. Answers are checked by status and often by exact body, and
 * the lock table is read directly to see what was really stored. Each test uses a user name of its
 * own, since both the lock and the count of attempts outlive a single request. The later tests
 * cover the limit on guesses and two first sets that arrive at once.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/tools_app.hpp"

namespace pagelark::test {
namespace {

ToolsApp& app() { return tools_app(); }

// A user should have one row while a lock is set and none otherwise, so this tells whether a
// request changed anything.
std::int64_t lock_rows(std::int64_t uid) {
    return app().count("SELECT COUNT(*) FROM user_note_locks WHERE user_id = " + std::to_string(uid));
}

TEST(NoteLock, SixDigitRule) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("lock_rule");
    // Covers wrong length, spaces that must not be trimmed, a letter, full-width digits and an
    // empty text. Malformed verify calls use up attempts too, as EveryComparisonIsCounted shows,
    // so with more than ten values here verify would start to answer 429.
    for (auto bad : {"12345", "1234567", " 12345", "12345 ", "12a456", "１２３４５６", ""}) {
        for (auto path : {"/api/note-lock/verify", "/api/note-lock"}) {
            auto r = app().send(std::string(path) == "/api/note-lock" ? "PUT" : "POST", path, u,
                                R"({"password":)" + json_quote(bad) + "}");
            EXPECT_EQ(r.status, 422) << bad;
            EXPECT_EQ(r.body, R"({"detail":"笔记锁密码必须是 6 位数字"})") << bad;
        }
    }
    EXPECT_EQ(lock_rows(u.id), 0);
    EXPECT_EQ(app().send("PUT", "/api/note-lock", u, R"({"password":123456})").status, 422);  // not a string
    EXPECT_EQ(app().send("PUT", "/api/note-lock", u, R"({})").status, 422);
}

TEST(NoteLock, Routes) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("lock_routes");
    EXPECT_EQ(app().send("GET", "/api/note-lock", u).body, R"({"enabled":false})");
    EXPECT_EQ(app().send("POST", "/api/note-lock/verify", u, R"({"password":"123456"})").body,
              R"({"detail":"尚未设置笔记锁密码"})");
    // With no lock there is nothing to compare, so disabling succeeds with any password, even one
    // that breaks the six-digit rule.
    EXPECT_EQ(app().send("POST", "/api/note-lock/disable", u, R"({"password":"whatever"})").body, R"({"enabled":false})");
    // A first set ignores old_password.
    auto set = app().send("PUT", "/api/note-lock", u, R"({"password":"012345","old_password":"junk"})");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(set.body, R"({"enabled":true})");
    EXPECT_EQ(app().send("GET", "/api/note-lock", u).body, R"({"enabled":true})");
    // Reads the column directly, as the routes shown here return only the state. The leading zero
    // of 012345 is also why the code has to travel as a text.
    auto hash = test_db().run(test_db().pool().fetch_one<std::string>(
        "SELECT password_hash FROM user_note_locks WHERE user_id = ?", u.id));
    EXPECT_TRUE(hash.starts_with("$2")) << "stored as a bcrypt hash only";

    // A change: invalid new password first, then the old one is needed and checked.
    EXPECT_EQ(app().send("PUT", "/api/note-lock", u, R"({"password":"1"})").status, 422);
    // Three ways to give no current password: key absent, null and empty. All are answered with
    // 400, which keeps them apart from a wrong password, answered with 403.
    for (auto old : {R"()", R"(,"old_password":null)", R"(,"old_password":"")"}) {
        auto r = app().send("PUT", "/api/note-lock", u, std::string(R"({"password":"222222")") + old + "}");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"detail":"修改笔记锁密码需要提供当前密码"})");
    }
    auto wrong = app().send("PUT", "/api/note-lock", u, R"({"password":"222222","old_password":"999999"})");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, R"({"detail":"笔记锁密码不正确"})");
    // The old code still works here, which proves that none of the refused changes above was
    // stored.
    EXPECT_EQ(app().send("POST", "/api/note-lock/verify", u, R"({"password":"012345"})").body, R"({"ok":true})");
    EXPECT_EQ(app().send("PUT", "/api/note-lock", u, R"({"password":"222222","old_password":"012345"})").status, 200);
    EXPECT_EQ(app().send("POST", "/api/note-lock/verify", u, R"({"password":"012345"})").status, 403);

    // After the change the former code no longer disables the lock, and the row has to survive the
    // refused attempt.
    EXPECT_EQ(app().send("POST", "/api/note-lock/disable", u, R"({"password":"012345"})").status, 403);
    EXPECT_EQ(lock_rows(u.id), 1);
    EXPECT_EQ(app().send("POST", "/api/note-lock/disable", u, R"({"password":"222222"})").body, R"({"enabled":false})");
    EXPECT_EQ(lock_rows(u.id), 0);
    // Disabling removed the row, so this is a first set again and needs no old password.
    EXPECT_EQ(app().send("PUT", "/api/note-lock", u, R"({"password":"333333"})").status, 200);
}

TEST(NoteLock, EveryComparisonIsCounted) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("lock_count");
    // The first set compares nothing and uses up no attempt; otherwise the last of the ten guesses
    // below would already get 429.
    ASSERT_EQ(app().send("PUT", "/api/note-lock", u, R"({"password":"111111"})").status, 200);
    // Wrong guesses through all three comparing routes share the ten of the window.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(app().send("PUT", "/api/note-lock", u, R"({"password":"222222","old_password":"000000"})").status, 403);
    // Running total: 4 changes, then 3 disables, 1 malformed verify and 2 wrong verifies make 10,
    // so the next attempt is over the limit.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(app().send("POST", "/api/note-lock/disable", u, R"({"password":"000000"})").status, 403);
    EXPECT_EQ(app().send("POST", "/api/note-lock/verify", u, R"({"password":"abc"})").status, 422);  // counted too
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(app().send("POST", "/api/note-lock/verify", u, R"({"password":"000000"})").status, 403);
    // Now even the right password is refused on every comparing route.
    for (auto [method, path, body] : {std::tuple{"POST", "/api/note-lock/verify", R"({"password":"111111"})"},
                                      std::tuple{"POST", "/api/note-lock/disable", R"({"password":"111111"})"},
                                      std::tuple{"PUT", "/api/note-lock", R"({"password":"222222","old_password":"111111"})"}}) {
        // The bodies carry the right password, so 429 shows that the limit is checked before the
        // comparison. Were disable let through, the row count below would drop to 0.
        auto r = app().send(method, path, u, body);
        EXPECT_EQ(r.status, 429) << path;
        EXPECT_TRUE(r.header("retry-after").has_value());
    }
    EXPECT_EQ(lock_rows(u.id), 1);
    // A user without a lock disables for free.
    auto free = app().user("lock_free");
    // Twelve calls are more than the ten allowed, so one counted call per request would show up as
    // a 429.
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(app().send("POST", "/api/note-lock/disable", free, R"({"password":"x"})").status, 200);
}

TEST(NoteLock, ConcurrentFirstSetsKeepOneRow) {
    PAGELARK_REQUIRE_TEST_DB();
    auto u = app().user("lock_race");
    // The two requests carry different codes, 111111 and 222222, and neither sends an old
    // password.
    auto answers = concurrently(2, [&](std::size_t i) {
        return app().send("PUT", "/api/note-lock", u, R"({"password":")" + std::string(6, char('1' + i)) + "\"}");
    });
    int ok = 0, refused = 0;
    for (const auto& r : answers) {
        if (r.status == 200) ++ok;
        if (r.status == 400 && r.body == R"({"detail":"修改笔记锁密码需要提供当前密码"})") ++refused;
    }
    // The loser either lost the insert or found the winner's row: a change without the current password.
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(lock_rows(u.id), 1);
}

}  // namespace
}  // namespace pagelark::test
