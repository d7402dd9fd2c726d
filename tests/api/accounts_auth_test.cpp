// Sign-in, two-step codes, tokens, sessions, profile, password change and the
// local session, against the real database.
#include "accounts_fixture.hpp"

#include <chrono>
#include <map>

#include "support/log_capture.hpp"
#include "server_settings.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/login_sessions.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/accounts/sign_in.hpp"
#include "services/accounts/totp.hpp"

namespace pagelark::test {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The value is a multiple of 30 and of 60, so a clock pinned here stands exactly at the start of a
// one-time-code step, and advancing it by 30 s lands on the start of the next one.
constexpr std::int64_t kNow = 1'714'521'600;  // 2024-05-01T00:00:00Z

// Takes the text between the first and the last dot of a token and decodes it. The signature is
// not checked here, and undecodable text becomes "", which then holds no claims for the caller to
// read.
std::string payload_of(const std::string& token) {
    auto a = token.find('.'), b = token.rfind('.');
    return services::base64url_decode(token.substr(a + 1, b - a - 1)).value_or("");
}

// Use it on refusals only: it needs a JSON object with a string member "detail", which a
// successful answer need not have.
std::string detail(const TestResponse& r) {
    return std::string(parse_json(r.body).at("detail").as_string());
}

// Base of the sign-in tests. Tests that depend on windows, expiry or codes call pin() first and
// then move the clock by hand, so no real waiting is needed and the sums come out exactly.
class Auth : public AccountsTest {
protected:
    // Sets the process clock to a Unix time in seconds. Tokens, one-time codes and limit windows
    // are then tested against this time until the test pins or advances it again.
    void pin(std::int64_t unix) { process().clock.pin(Clock::time_point(std::chrono::seconds(unix))); }
    TestResponse me(const std::string& token) { return send(TestRequest("GET", "/api/auth/me"), token); }
    // Works out the code for any moment, whatever the clock says, so a test can ask for a past or
    // a coming code. The decoded secret is dereferenced unchecked, so only a valid secret may be
    // passed. Time 59 falls in step 1, time 60 in step 2.
    std::string code_at(const std::string& secret, std::int64_t unix) {
        return services::hotp_code(*services::decode_totp_secret(secret),
                                   static_cast<std::uint64_t>(services::totp_step(unix)));
    }
    // Sends no bearer token: the challenge alone tells the server whose second step this is.
    TestResponse second_step(const std::string& challenge, const std::string& code) {
        json::object o{{"challenge", challenge}, {"code", code}};
        return post_json("/api/auth/login/2fa", json::serialize(o));
    }
};

TEST_F(Auth, SignsInByUserNameNicknameOrEmail) {
    auto name = db_->unique_name("reader");
    auto id = new_user({.username = name, .nickname = db_->unique_name("昵称"), .email = name + "@example.com"});
    // The unique nickname was made inside the call above and not kept, so it is read back from the
    // row.
    auto nick = scalar<std::string>("SELECT nickname FROM users WHERE id = ?", id);
    std::string upper_email = name + "@EXAMPLE.COM";
    // The cast matters: std::toupper is undefined for negative values, which a plain char may
    // hold.
    for (auto& c : upper_email) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // White space around the typed name is ignored, but a space after the password makes it a
    // wrong one. At most two rows fail against the real account, fewer than the five failures that
    // would lock it.
    struct Case {
        std::string typed;
        std::string password;
        int status;
    } cases[] = {
        {name, kPassword, 200},
        {"  " + name + "\t", kPassword, 200},
        {nick, kPassword, 200},
        {upper_email, kPassword, 200},
        {name, std::string(kPassword) + " ", 401},
        {db_->unique_name("nobody"), kPassword, 401},
        {"", kPassword, 401},
        {name, "", 401},
    };
    for (const auto& c : cases) {
        auto r = login(c.typed, c.password);
        ASSERT_EQ(r.status, c.status) << c.typed << ": " << r.body;
        if (c.status == 200) {
            auto v = parse_json(r.body);
            EXPECT_EQ(v.at("user").at("id").as_int64(), id);
            // A generic answer: members of every object in ascending order.
            EXPECT_TRUE(r.body.starts_with("{\"token\":\"")) << r.body;
            EXPECT_NE(r.body.find("\"token_type\":\"bearer\",\"user\":{\"avatar_url\":null,\"bio\":null,"
                                  "\"created_at\":"),
                      std::string::npos)
                << r.body;
        } else {
            // A wrong password, an unknown name and an empty field give the same bytes, so the
            // answer does not tell which accounts exist.
            EXPECT_EQ(r.body, R"({"detail":"账号或密码错误"})");
        }
    }
}

// Both accounts have the default password, so a sign-in succeeds whichever one the look-up picks.
// Only the id in the answer shows that the user name went before the nickname.
TEST_F(Auth, ExactUserNameBeatsAnotherUsersNickname) {
    auto name = db_->unique_name("twin");
    auto owner = new_user({.username = name});
    new_user({.nickname = name});
    auto r = login(name, kPassword);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse_json(r.body).at("user").at("id").as_int64(), owner);
}

TEST_F(Auth, HashesMadeElsewhereVerify) {
    // Openwall's crypt_blowfish vectors ($2a$, and the same under $2b$/$2y$).
    struct Case {
        std::string hash, password;
    } cases[] = {
        {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
        {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
        {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
        {"$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
        {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
    };
    // Each hash gets an account of its own, which also keeps the failed sign-ins below from adding
    // up on one name.
    for (const auto& c : cases) {
        auto name = db_->unique_name("legacy");
        new_user({.username = name}, c.hash);
        EXPECT_EQ(login(name, c.password).status, 200) << c.hash;
        // The negative half is needed: a verifier that accepted everything for these prefixes
        // would pass the line above.
        EXPECT_EQ(login(name, c.password + "x").status, 401) << c.hash;
    }
}

// Two locks are told apart by their length: five failures for one name from one address lock that
// pair for 300 s, and ten failures on the account lock it everywhere for 900 s.
TEST_F(Auth, RepeatedFailuresLockNameAndAddressThenAccount) {
    auto name = db_->unique_name("target");
    new_user({.username = name});
    // The fifth failure is still answered 401. It sets the lock, and the next attempt is the first
    // to meet it.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(login(name, "wrong", "198.51.100.1").status, 401) << i;
    // The password is right here, so the 429 shows that the lock is looked at whatever the
    // password is.
    auto locked = login(name, kPassword, "198.51.100.1");
    ASSERT_EQ(locked.status, 429);
    auto retry = std::stoull(std::string(*locked.header("retry-after")));
    // The clock is not pinned in this test, so the wait is checked as a range: the full 300 s, or
    // one second more from rounding up.
    EXPECT_GE(retry, 300u);
    EXPECT_LE(retry, 301u);
    EXPECT_EQ(detail(locked), "尝试过于频繁，请 " + std::to_string(retry) + " 秒后重试");

    // Another address still works until the account key has ten failures.
    EXPECT_EQ(login(name, kPassword, "198.51.100.2").status, 200);
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(login(name, "wrong", "198.51.100.3").status, 401) << i;
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(login(name, "wrong", "198.51.100.4").status, 401) << i;
    auto account_locked = login(name, kPassword, "198.51.100.5");
    ASSERT_EQ(account_locked.status, 429) << account_locked.body;
    auto account_retry = std::stoull(std::string(*account_locked.header("retry-after")));
    EXPECT_GT(account_retry, 301u);
    EXPECT_LE(account_retry, 901u);
}

// The look-up finds an account by any of its names, in any case and
// accents: its locks hold for all of them, and a name that finds no account
// locks as the look-up compares it.
TEST_F(Auth, LocksHoldForEverySpellingOfTheName) {
    // Changes ASCII letters, which is enough for the names made below; the accented spelling is
    // written out as bytes.
    auto upper = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    auto name = db_->unique_name("spell");
    auto nick = db_->unique_name("nick");
    new_user({.username = name, .nickname = nick, .email = name + "@example.com"});
    auto ghost = db_->unique_name("ghost");
    // The order matters. The first round of failures uses entries 0 to 4 and the second uses 3 to
    // 7, so each spelling fails at least once and neither round goes through one name only.
    const std::vector<std::string> spellings{name,
                                             upper(name),
                                             upper(name.substr(0, 1)) + name.substr(1),
                                             "\xC5\x9B" + name.substr(1),  // ś: equal to s where case is
                                             nick,
                                             upper(nick),
                                             name + "@example.com",
                                             upper(name + "@example.com")};
    // Signs in with the right password, so a 429 can come only from a limit. The upper bound tells
    // the locks apart: 301 for one address, 901 for the whole account. A failed ASSERT leaves just
    // this lambda, and the caller goes on to its next spelling.
    auto expect_locked = [&](const std::string& typed, const std::string& ip, std::uint64_t longest) {
        auto r = login(typed, kPassword, ip);
        ASSERT_EQ(r.status, 429) << typed << " from " << ip << ": " << r.body;
        auto retry = std::stoull(std::string(*r.header("retry-after")));
        EXPECT_LE(retry, longest) << typed;
        EXPECT_EQ(detail(r), "尝试过于频繁，请 " + std::to_string(retry) + " 秒后重试") << typed;
    };

    // Five from one address lock the account there, whichever name comes next.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(spellings[i], "wrong", "198.51.100.20").status, 401) << i;
    for (const auto& typed : spellings) expect_locked(typed, "198.51.100.20", 301);

    // Ten in all lock it from every address.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(login(spellings[3 + i], "wrong", "198.51.100.21").status, 401) << i;
    for (std::size_t i = 0; i < spellings.size(); ++i)
        expect_locked(spellings[i], "198.51.100." + std::to_string(30 + i), 901);

    // A name of no account.
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(login(i % 2 ? ghost : upper(ghost), "wrong", "198.51.100." + std::to_string(40 + i)).status, 401);
    // The ten failures came from ten addresses, five in each case of the letters. No address
    // reached five, and neither spelling reached ten alone, so the lock proves that they were
    // counted under one folded name.
    for (const auto& typed : {ghost, upper(ghost), "\xC4\x9F" + ghost.substr(1)})  // ğ
        expect_locked(typed, "198.51.100.60", 901);
}

// A brute force shows: a line at its first refusal, then one a minute at
// most with what was refused since, by cause, and the addresses refused
// most; counts that wait are written by the minute's line, with no later
// refusal needed. A refusal for want of room is counted as such.
TEST_F(Auth, RefusedSignInsAreALineAMinuteWithTheirCausesAndAddresses) {
    // Must stand before the first refusal, because that one writes its line at once.
    LogCapture log("pagelark_backend::services::sign_in");
    pin(kNow);
    auto name = db_->unique_name("brute");
    new_user({.username = name});
    // 5 wrong, 15 refused by the lock, the 21st by the address's limit.
    for (int i = 0; i < 21; ++i) login(name, "wrong " + std::to_string(i), "192.0.2.50");
    // The account has five failures by now, but they lock it only for 192.0.2.50. From this
    // address the sixth is an ordinary wrong password, and it brings a second address into the
    // next line.
    EXPECT_EQ(login(name, "wrong", "192.0.2.52").status, 401);
    // 61 s is just past the minute a line has to wait, and it also ends the one-minute windows
    // filled so far.
    process().clock.advance(61s);
    services::write_due_sign_in_refusals(process());
    services::write_due_sign_in_refusals(process());  // nothing waits

    // The sign-in's windows all in use, and the newcomers' shared window (8
    // times the sign-in's 20 a minute) spent: a new address gets in by its
    // own count, and past it finds no room.
    auto& limiter = *process().rate_limiter;
    const std::size_t part = limiter.part_bound("login:ip:");
    // The table may already hold windows of earlier sign-ins, so the filling is measured as growth
    // from here.
    const std::size_t before = limiter.key_count();
    // With a limit of 1 a single call puts a new address at its limit. A full shard can turn a
    // newcomer away while others still have room, so refusals are swallowed and the loop goes on.
    // The 4 * part cap ends it even if the growth never reaches the bound.
    for (std::size_t i = 0; limiter.key_count() - before < part && i < 4 * part; ++i) {
        const std::string ip = "2001:db8:" + std::to_string(i / 65536) + ":" + std::to_string(i % 65536) + "::1";
        try {
            services::check_rate_limit(limiter, services::address_limit_key("login", ip), 1, 60);
        } catch (const AppError&) {
        }
    }
    // One address may make 20 calls on its own limit and then 20 * 8 = 160 from the shared window.
    // The loop makes 181, one more than those 180, so the shared window is certainly spent.
    for (std::uint64_t i = 0; i <= 20 * (services::kNewcomerShare + 1); ++i) {
        try {
            services::check_rate_limit(limiter, services::address_limit_key("login", "2001:db8:9::1"), 20, 60);
        } catch (const AppError&) {
        }
    }
    EXPECT_EQ(login(name, kPassword, "198.51.100.3").status, 200);
    // The sign-in above was the first of this address's 20, and these 19 use up the rest. Nothing
    // is caught here: a refusal in this loop would end the test as an error.
    for (int i = 1; i < 20; ++i)
        services::check_rate_limit(limiter, services::address_limit_key("login", "198.51.100.3"), 20, 60);
    // The 21st attempt has neither its own count nor the shared window left. It is therefore
    // logged under want of room and not as past the address's limit.
    auto no_room = login(name, kPassword, "198.51.100.3");
    EXPECT_EQ(no_room.status, 429) << no_room.body;
    EXPECT_TRUE(detail(no_room).starts_with("操作过于频繁，请 ")) << no_room.body;
    process().clock.advance(61s);
    services::write_due_sign_in_refusals(process());

    const std::string head = "warning|pagelark_backend::services::sign_in|sign-ins refused since the last such line: ";
    const std::string tail = " for want of room in a limiter's table; most refused: ";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  head + "1 wrong passwords, 0 wrong two-step codes, 0 locked, 0 past an address's limit, 0" + tail +
                      "192.0.2.50 (1)",
                  head + "5 wrong passwords, 0 wrong two-step codes, 15 locked, 1 past an address's limit, 0" + tail +
                      "192.0.2.50 (20), 192.0.2.52 (1)",
                  head + "0 wrong passwords, 0 wrong two-step codes, 0 locked, 0 past an address's limit, 1" + tail +
                      "198.51.100.3 (1)"}));
}

// Fresh /64s at their limit of empty-name sign-ins fill the sign-in's part
// of the windows, and more go on sending 37 each; a new address's right
// password still gets in, after a wrong one too, while what the flood's
// newcomers get stays bounded: each one's limit, then one window they share.
TEST_F(Auth, ARightPasswordFromANewAddressGetsInBesideAFullSignInPart) {
    pin(kNow);
    auto name = db_->unique_name("beside");
    new_user({.username = name});
    // The counter lives in the lambda, so the flood below goes on with addresses that the filling
    // has not used.
    auto fresh = [n = 0]() mutable {
        ++n;
        return "2001:db8:" + std::to_string(n / 65536) + ":" + std::to_string(n % 65536) + "::1";
    };
    // Each fill address's window full for 60 s at its first call, as 20
    // empty names make it, until every shard of the part is full.
    auto& limiter = *process().rate_limiter;
    const std::size_t part = limiter.part_bound(services::address_limit_key("login", fresh()));
    const std::size_t before = limiter.key_count();
    // Same filling as in the log test: one call at a limit of 1 per address, with refusals from
    // full shards ignored and a cap so that the loop ends.
    for (int i = 0; limiter.key_count() - before < part && i < 4 * static_cast<int>(part); ++i) {
        try {
            services::check_rate_limit(limiter, services::address_limit_key("login", fresh()), 1, 60);
        } catch (const AppError&) {
        }
    }
    // What follows means something only if the part is really full, so the test stops here
    // otherwise.
    ASSERT_EQ(limiter.key_count() - before, part);

    // The flood goes on: fresh /64s, 37 empty names each.
    std::map<int, int> flood;
    TestResponse refused;
    std::string flooding;
    for (int a = 0; a < 10; ++a) {
        flooding = fresh();
        for (int n = 0; n < 37; ++n) {
            // An empty name is answered 401 far more than five times from one address, so it is
            // the address limit that ends this and not the lock on failures.
            auto r = login("", "x", flooding);
            ++flood[r.status];
            if (r.status == 429) refused = r;
        }
    }
    auto in = login(name, kPassword, "198.51.100.3");
    EXPECT_EQ(in.status, 200) << in.body;
    auto typo = login(name, "correct hrose", "198.51.100.5");
    EXPECT_EQ(typo.status, 401) << typo.body;
    // A failed attempt must not cost a new address its place: the second try still runs on that
    // address's own count.
    auto retried = login(name, kPassword, "198.51.100.5");
    EXPECT_EQ(retried.status, 200) << "the right password after a typo: " << retried.body;
    // The time has not moved since the flood, so this shows that the sign-ins above got in beside
    // a limit still in force and not after it had run out.
    EXPECT_EQ(login("", "x", flooding).status, 429);

    // Each flood address's 20 a minute and 8 times that for all of them;
    // past that refused as today, for at most the window.
    EXPECT_EQ(flood[401], 10 * 20 + 20 * 8);
    // The remaining 10 all fall on the tenth address, which is why the last value of flooding is
    // the one tried again above.
    EXPECT_EQ(flood[429], 10 * 37 - 10 * 20 - 20 * 8);
    ASSERT_EQ(refused.status, 429) << refused.body;
    // A missing header becomes "0" and fails the lower bound below, where dereferencing an empty
    // optional would be undefined.
    const auto delay = std::stoull(std::string(refused.header("retry-after").value_or("0")));
    EXPECT_GE(delay, 1u);
    EXPECT_LE(delay, 61u);
    EXPECT_EQ(detail(refused), "操作过于频繁，请 " + std::to_string(delay) + " 秒后重试");
    process().clock.advance(61s);
    EXPECT_EQ(login(name, kPassword, "198.51.100.4").status, 200);
}

// Made-up names, each locked, fill the failure counts of names that found
// no account: a mistyped name from a new address is the wrong password it
// is, never told it tried too often; an account's lock still holds.
TEST_F(Auth, AMistypedNameBesideAFullTableOfNamesIsAWrongPassword) {
    pin(kNow);
    auto& attempts = process().accounts->login_attempts;
    // Twice as many names as the table's bound are offered, each locked for 300 s by one failure.
    // Calling the service directly keeps the address rate limit out of it, and the pinned clock
    // keeps the locks from running out.
    for (std::size_t i = 0; i < 2 * services::kLoginAttemptKeys; ++i) {
        try {
            services::record_login_failure(attempts, "name@2001:db8:4::/64:ghost" + std::to_string(i), 1, 300);
        } catch (const AppError&) {
        }
    }
    auto name = db_->unique_name("typist");
    new_user({.username = name});
    // The second try matters as much as the first: after one recorded failure the same wrong name
    // must still be answered as a wrong password.
    for (int n = 0; n < 2; ++n) {
        auto r = login(name + "x", kPassword, "198.51.100.21");
        EXPECT_EQ(r.status, 401) << n << ": " << r.body;
        EXPECT_EQ(detail(r), "账号或密码错误");
    }
    EXPECT_EQ(login(name, kPassword, "198.51.100.21").status, 200);
    // A name that does find an account keeps its exact count even now, so the sixth attempt below
    // is refused with the right password.
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(login(name, "wrong", "198.51.100.22").status, 401) << i;
    EXPECT_EQ(login(name, kPassword, "198.51.100.22").status, 429);
}

TEST_F(Auth, TwentyFirstFirstStepFromOneAddressIsRateLimited) {
    // A new name each time keeps every failure count at one, so only the limit of 20 a minute per
    // address can refuse the next attempt.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(login(db_->unique_name("ghost"), "x", "192.0.2.9").status, 401);
    auto r = login(db_->unique_name("ghost"), "x", "192.0.2.9");
    ASSERT_EQ(r.status, 429);
    EXPECT_TRUE(detail(r).starts_with("操作过于频繁，请 ")) << r.body;
    // Shows that the limit belongs to the address and is not one for the whole server.
    EXPECT_EQ(login(db_->unique_name("ghost"), "x", "192.0.2.10").status, 401);
}

// One client commonly holds a whole IPv6 /64: its addresses are one
// address to the sign-in's rate limit and to its failures.
TEST_F(Auth, AddressesOfOneIPv6Slash64CountAsOne) {
    for (int i = 1; i <= 20; ++i)
        EXPECT_EQ(login(db_->unique_name("ghost"), "x", "2001:db8:7:8::" + std::to_string(i)).status, 401) << i;
    // Only the first four groups, 2001:db8:7:8, make up the /64. The abcd comes after them, so
    // this is the 21st attempt of the same network, while 2001:db8:7:9 below is another.
    auto r = login(db_->unique_name("ghost"), "x", "2001:db8:7:8:abcd::1");
    ASSERT_EQ(r.status, 429) << r.body;
    EXPECT_TRUE(detail(r).starts_with("操作过于频繁，请 ")) << r.body;
    EXPECT_EQ(login(db_->unique_name("ghost"), "x", "2001:db8:7:9::1").status, 401);

    auto name = db_->unique_name("six");
    new_user({.username = name});
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(login(name, "wrong", "2001:db8:9:a::" + std::to_string(i)).status, 401) << i;
    // Still inside 2001:db8:9:a, so it meets the lock set by five other addresses. The next check
    // looks for the wording of the failure lock, which differs from that of the rate limit above.
    auto locked = login(name, kPassword, "2001:db8:9:a:1::99");
    ASSERT_EQ(locked.status, 429) << locked.body;
    EXPECT_TRUE(detail(locked).starts_with("尝试过于频繁，请 ")) << locked.body;
    EXPECT_EQ(login(name, kPassword, "2001:db8:9:b::1").status, 200);
}

TEST_F(Auth, AccessTokenFormClaimsSessionRowAndExpiry) {
    pin(kNow);
    auto name = db_->unique_name("tok");
    auto id = new_user({.username = name, .token_version = 4});
    // Built by hand because this test needs its own user-agent, from which the device label of the
    // session row is made.
    auto r = send(TestRequest("POST", "/api/auth/login")
                      .json(json::serialize(json::object{{"username", name}, {"password", kPassword}}))
                      .header("user-agent", "Mozilla/5.0 (Windows NT 10.0) Chrome/120.0 Safari/537.36"),
                  std::nullopt, "203.0.113.50");
    ASSERT_EQ(r.status, 200) << r.body;
    std::string token(parse_json(r.body).at("token").as_string());
    EXPECT_TRUE(token.starts_with(std::string(services::kTokenHeaderPart) + "."));
    // 43 characters are what 32 bytes take in base64url without padding.
    EXPECT_EQ(token.size() - token.rfind('.') - 1, 43u);
    auto claims = parse_json(payload_of(token)).as_object();
    // The exact count makes the test fail when a claim is added, not only when one is lost.
    EXPECT_EQ(claims.size(), 4u);
    EXPECT_EQ(claims.at("sub").as_string(), std::to_string(id));
    EXPECT_EQ(claims.at("exp").as_int64(), kNow + 30 * 86400);
    EXPECT_EQ(claims.at("ver").as_int64(), 4);
    // The two-step challenge is set apart by "typ":"2fa", so an access token must not carry that
    // member.
    EXPECT_FALSE(claims.contains("typ"));
    auto sid = std::string(claims.at("sid").as_string());
    EXPECT_EQ(sid.size(), 32u);

    // The row is found by the SHA-256 of the session id: the token holds the id itself, the table
    // its hash.
    auto [device, ip] = db_->run(db_->pool().fetch_one<std::tuple<std::string, std::string>>(
        "SELECT device, ip FROM login_sessions WHERE sid_hash = ?", services::sha256_hex(sid)));
    EXPECT_EQ(device, "Chrome · Windows");
    EXPECT_EQ(ip, "203.0.113.50");

    EXPECT_EQ(me(token).status, 200);
    // Moves to one second before the expiry, the last moment at which the token still holds.
    process().clock.advance(30 * 24h - 1s);
    EXPECT_EQ(me(token).status, 200);
    process().clock.advance(1s);  // exp equal to now is already invalid
    EXPECT_EQ(me(token).status, 401);
}

TEST(DeviceLabel, FirstMatchingRuleWins) {
    // Several agents match more than one rule, so these rows fix the order. Edge and Opera also
    // say Chrome, Android also says Linux, and the iPhone says "like Mac OS X"; the more specific
    // name has to be tried first.
    struct Case {
        std::string ua, label;
    } cases[] = {
        {"Mozilla/5.0 (Linux; Android 13; wv) Chrome/120 Safari/537", "APP(WebView) · Android"},
        {"Mozilla/5.0 (Windows NT 10.0) Chrome/120 Safari/537 Edg/120", "Edge · Windows"},
        {"Mozilla/5.0 (X11; Linux x86_64) Chrome/120 OPR/106", "Opera · Linux"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17 like Mac OS X) Safari/604", "Safari · iPhone"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14) Firefox/121", "Firefox · macOS"},
        {"curl/8.0", "浏览器 · 未知系统"},
        {"", "浏览器 · 未知系统"},
    };
    for (const auto& c : cases) EXPECT_EQ(services::device_label(c.ua), c.label) << c.ua;
    // A user agent with bytes outside ASCII is dropped as a whole and read as empty, although it
    // contains Chrome and Windows.
    http::Headers h;
    h.add("user-agent", "Chrome/1 \xE4\xB8\xAD Windows");
    EXPECT_EQ(services::SignInDevice::from_headers(h).user_agent, "");
}

TEST_F(Auth, TwoStepSetupEnableLoginAndDisable) {
    // Starts at the edge of a code step, so the 30 s advance below moves to exactly the next code.
    pin(kNow);
    auto name = db_->unique_name("otp");
    // The space and the Chinese characters are there for the otpauth URI, where they have to
    // appear percent-encoded.
    auto id = new_user({.username = name, .nickname = "张 三"});
    auto token = token_of(name);

    auto setup = send(TestRequest("POST", "/api/auth/2fa/setup"), token);
    ASSERT_EQ(setup.status, 200) << setup.body;
    auto sv = parse_json(setup.body);
    std::string secret(sv.at("secret").as_string());
    // 32 base32 characters carry 160 bits, a 20-byte key.
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(sv.at("qr_svg").as_string(), "");
    EXPECT_EQ(sv.at("otpauth_uri").as_string(),
              "otpauth://totp/Pagelark:%E5%BC%A0%20%E4%B8%89?secret=" + secret +
                  "&issuer=Pagelark&algorithm=SHA1&digits=6&period=30");

    auto enable = [&](const std::string& code) {
        return post_json("/api/auth/2fa/enable", json::serialize(json::object{{"code", code}}), token);
    };
    // The wrong code must not happen to be the right one: if the current code is 000000, 111111 is
    // sent instead.
    EXPECT_EQ(enable("000000" == code_at(secret, kNow) ? "111111" : "000000").status, 400);
    auto code = code_at(secret, kNow);
    // White space around the code is ignored, as it is around a user name.
    ASSERT_EQ(enable(" " + code + " ").status, 200);
    EXPECT_EQ(scalar<int>("SELECT totp_enabled FROM users WHERE id = ?", id), 1);

    auto first = login(name, kPassword);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.body.find("\"require_2fa\":true,\"token_type\":\"2fa\"}") != std::string::npos, true) << first.body;
    std::string challenge(parse_json(first.body).at("challenge").as_string());
    auto cc = parse_json(payload_of(challenge)).as_object();
    EXPECT_EQ(cc.size(), 3u);
    EXPECT_EQ(cc.at("typ").as_string(), "2fa");
    EXPECT_EQ(cc.at("exp").as_int64(), kNow + 300);

    // The code that enabled two-step sign-in was used once already.
    auto replay = second_step(challenge, code);
    // The code still belongs to the current step, so the refusal comes from its earlier use in the
    // enable call and not from its age.
    EXPECT_EQ(replay.status, 401);
    EXPECT_EQ(detail(replay), "动态验证码错误或已过期");
    // An access token is no challenge, even with a code that would be right in the next step. The
    // refusal also must not spend that code, because the real second step uses it below.
    EXPECT_EQ(detail(second_step(token, code_at(secret, kNow + 30))), "二次验证已过期，请重新登录");

    process().clock.advance(30s);
    auto next = code_at(secret, kNow + 30);
    auto ok = second_step(challenge, next);
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_TRUE(ok.body.starts_with("{\"token\":")) << ok.body;
    EXPECT_NE(ok.body.find(",\"user\":{\"id\":" + std::to_string(id) + ","), std::string::npos) << ok.body;
    EXPECT_EQ(second_step(challenge, next).status, 401);  // never twice

    // The clock now stands at kNow + 330, past the challenge's end at kNow + 300. The code sent is
    // the right one for that moment, so only the expired challenge can be refused.
    process().clock.advance(5min);
    EXPECT_EQ(detail(second_step(challenge, code_at(secret, kNow + 330))), "二次验证已过期，请重新登录");

    // Wrong passwords on disable count with those of the password change.
    auto disable = [&](const std::string& pw, const std::string& c) {
        return post_json("/api/auth/2fa/disable", json::serialize(json::object{{"password", pw}, {"code", c}}), token);
    };
    pin(kNow + 600);
    // The code is right each time and only the password is wrong. The same code turns two-step
    // sign-in off further down, so a wrong password must not use it up.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(detail(disable("nope", code_at(secret, kNow + 600))), "密码错误");
    // The old password is right: the 429 comes from the five failures on the disable route, which
    // this route shares.
    auto locked = post_json("/api/auth/change-password",
                            json::serialize(json::object{{"old_password", kPassword}, {"new_password", "another-pass"}}),
                            token);
    EXPECT_EQ(locked.status, 429) << locked.body;
    EXPECT_EQ(disable(kPassword, code_at(secret, kNow + 600)).status, 429);
    // Drops the shared count by its key. Otherwise the lock would also refuse the right password
    // in the next call.
    process().accounts->login_attempts.clear({"pwd:" + std::to_string(id)});
    auto off = disable(kPassword, code_at(secret, kNow + 600));
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_EQ(off.body, R"({"message":"两步验证已关闭"})");
    EXPECT_EQ(scalar<int>("SELECT totp_secret IS NULL FROM users WHERE id = ?", id), 1);
    // Turning it off removed the secret as well, so enabling again needs a new setup first.
    EXPECT_EQ(detail(enable(code_at(secret, kNow + 600))), "请先获取两步验证密钥");
}

TEST_F(Auth, Rfc6238VectorsSignIn) {
    // RFC 6238 appendix B, SHA-1, last six digits (the last vector, year
    // 2603, lies beyond what the nanosecond system clock holds).
    auto name = db_->unique_name("rfc");
    new_user({.username = name, .totp_secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ", .totp_enabled = true});
    // The times rise and no two share a step, so the rule that a code works once never gets in the
    // way. The closest pair, 1111111109 and 1111111111, lies in the neighbouring steps 37037036
    // and 37037037.
    struct Case {
        std::int64_t t;
        std::string code;
    } cases[] = {{59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
                 {1234567890, "005924"}, {2000000000, "279037"}};
    for (const auto& c : cases) {
        pin(c.t);
        auto first = login(name, kPassword);
        ASSERT_EQ(first.status, 200) << first.body;
        auto r = second_step(std::string(parse_json(first.body).at("challenge").as_string()), c.code);
        EXPECT_EQ(r.status, 200) << c.t << ": " << r.body;
    }
}

TEST_F(Auth, SessionsListRevokeOneAndOthers) {
    auto name = db_->unique_name("multi");
    auto id = new_user({.username = name});
    // Each token comes from a sign-in of its own, so this user has three sessions.
    auto t1 = token_of(name), t2 = token_of(name), t3 = token_of(name);
    auto other = token_of(name_of(new_user()));

    auto list = send(TestRequest("GET", "/api/auth/sessions"), t1);
    ASSERT_EQ(list.status, 200);
    auto items = parse_json(list.body).at("items").as_array();
    ASSERT_EQ(items.size(), 3u);
    int current = 0;
    // Adds 1 for each entry marked current; the total must be one, for the session that asks.
    for (auto& it : items) current += it.at("current").as_bool();
    EXPECT_EQ(current, 1);
    EXPECT_TRUE(list.body.starts_with("{\"items\":[{\"created_at\":")) << list.body;
    EXPECT_NE(list.body.find("\"current\":"), std::string::npos);

    // Another user's session is not found and stays live.
    auto foreign = scalar("SELECT id FROM login_sessions WHERE user_id <> ? ORDER BY id DESC LIMIT 1", id);
    auto miss = send(TestRequest("DELETE", "/api/auth/sessions/" + std::to_string(foreign)), t1);
    EXPECT_EQ(miss.status, 404);
    EXPECT_EQ(detail(miss), "会话不存在或已下线");
    EXPECT_EQ(me(other).status, 200);
    EXPECT_EQ(send(TestRequest("DELETE", "/api/auth/sessions/abc"), t1).status, 400);

    // t3 is left unread since its sign-in, so the revocation is checked both for a session just
    // read and for one that was not.
    ASSERT_EQ(me(t2).status, 200);  // puts t2's session in the cache
    auto revoked = send(TestRequest("POST", "/api/auth/sessions/revoke-others"), t1);
    EXPECT_EQ(revoked.body, R"({"message":"已下线 2 台其他设备","revoked":2})");
    EXPECT_EQ(me(t2).status, 401);
    EXPECT_EQ(me(t3).status, 401);
    EXPECT_EQ(send(TestRequest("POST", "/api/auth/sessions/revoke-others"), t1).body,
              R"({"message":"已下线 0 台其他设备","revoked":0})");

    // Only the caller's session is still live here, so the query gives exactly one id, and a user
    // may end the session in use.
    auto own = scalar("SELECT id FROM login_sessions WHERE user_id = ? AND revoked_at IS NULL", id);
    auto bye = send(TestRequest("DELETE", "/api/auth/sessions/" + std::to_string(own)), t1);
    EXPECT_EQ(bye.body, R"({"message":"该设备已下线"})");
    EXPECT_EQ(me(t1).status, 401);
}

TEST_F(Auth, PasswordChangeRulesAndEffects) {
    auto name = db_->unique_name("pw");
    auto id = new_user({.username = name});
    auto t1 = token_of(name), t2 = token_of(name);
    auto change = [&](const std::string& old_pw, const std::string& new_pw, const std::string& token) {
        return post_json("/api/auth/change-password",
                         json::serialize(json::object{{"old_password", old_pw}, {"new_password", new_pw}}), token);
    };
    std::string zh22;
    for (int i = 0; i < 22; ++i) zh22 += "密";  // 66 bytes, 22 characters
    // The first four rows break the length rules and get 422; the last two reach the password
    // itself and get 400. Only one of them is a wrong password, well below the five that lock. The
    // 65-character row sits one past the upper limit, "seven77" one below the lower.
    struct Case {
        std::string old_pw, new_pw;
        int status;
        std::string message;
    } refusals[] = {
        {"", "long-enough", 422, "原密码格式不正确"},
        {std::string(65, 'a'), "long-enough", 422, "原密码格式不正确"},
        {kPassword, "seven77", 422, "新密码长度需在 8~64 位之间"},
        {kPassword, std::string(65, 'b'), 422, "新密码长度需在 8~64 位之间"},
        {"wrong-one", "long-enough", 400, "当前密码错误"},
        {kPassword, kPassword, 400, "新密码不能与当前密码相同"},
    };
    for (const auto& c : refusals) {
        auto r = change(c.old_pw, c.new_pw, t1);
        EXPECT_EQ(r.status, c.status) << c.message << r.body;
        EXPECT_EQ(detail(r), c.message);
    }

    // The new password is 66 bytes but 22 characters, so it passes the limit of 64 only because
    // characters are counted.
    auto ok = change(kPassword, zh22, t1);
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto v = parse_json(ok.body);
    EXPECT_EQ(v.at("message").as_string(), "密码修改成功");
    std::string fresh(v.at("token").as_string());
    // Raising the version from 0 to 1 is what makes tokens issued earlier stale.
    EXPECT_EQ(scalar<int>("SELECT token_version FROM users WHERE id = ?", id), 1);
    EXPECT_EQ(me(t1).status, 401);  // stale version
    EXPECT_EQ(me(t2).status, 401);  // other session revoked
    ASSERT_EQ(me(fresh).status, 200);
    auto list = parse_json(send(TestRequest("GET", "/api/auth/sessions"), fresh).body).at("items").as_array();
    // The session behind the new token is the only one left in the list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].at("current").as_bool());

    // Every password that can be set can be used to sign in.
    EXPECT_EQ(login(name, zh22).status, 200);
    EXPECT_EQ(login(name, kPassword).status, 401);
}

// The same lock as for sign-ins: five wrong old passwords are answered 400, and the sixth request
// gets 429 although its password is right.
TEST_F(Auth, PasswordChangeLocksAfterFiveWrongPasswords) {
    auto name = db_->unique_name("pwlock");
    new_user({.username = name});
    auto token = token_of(name);
    auto body = json::serialize(json::object{{"old_password", "wrong-pass"}, {"new_password", "long-enough"}});
    for (int i = 0; i < 5; ++i) EXPECT_EQ(post_json("/api/auth/change-password", body, token).status, 400);
    auto right = json::serialize(json::object{{"old_password", kPassword}, {"new_password", "long-enough"}});
    auto r = post_json("/api/auth/change-password", right, token);
    ASSERT_EQ(r.status, 429);
    EXPECT_LE(std::stoull(std::string(*r.header("retry-after"))), 301u);
}

TEST_F(Auth, ProfileBioLimitsAndCache) {
    auto token = token_of(name_of(new_user()));
    std::string zh160, zh161;
    for (int i = 0; i < 160; ++i) zh160 += "字";
    zh161 = zh160 + "字";
    // The order of the rows counts: the blank text follows "hello" and the empty object follows
    // "x", so both are seen to clear a bio that was set. A missing member clears it, while an
    // explicit null is refused. The limit is 160 characters, here 480 bytes.
    struct Case {
        std::string body;
        int status;
        std::optional<std::string> bio;
    } cases[] = {
        {R"({"bio":"  hello  "})", 200, "hello"},
        {R"({"bio":"   "})", 200, std::nullopt},
        {R"({"bio":"x"})", 200, "x"},
        {R"({})", 200, std::nullopt},
        {"{\"bio\":\"" + zh160 + "\"}", 200, zh160},
        {"{\"bio\":\"" + zh161 + "\"}", 400, std::nullopt},
        {R"({"bio":null})", 422, std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = send(TestRequest("PATCH", "/api/auth/profile").json(c.body), token);
        ASSERT_EQ(r.status, c.status) << c.body << r.body;
        if (c.status == 400) {
            EXPECT_EQ(detail(r), "个人简介不能超过 160 字");
        }
        if (c.status != 200) continue;
        // Read through another route after each change, so an outdated cached copy of the user
        // would show up here.
        auto bio = parse_json(me(token).body).at("bio");
        if (c.bio)
            EXPECT_EQ(bio.as_string(), *c.bio);
        else
            EXPECT_TRUE(bio.is_null()) << c.body;
        EXPECT_TRUE(r.body.starts_with("{\"id\":")) << r.body;  // UserOut in its own order
    }
}

// Local mode with proxy headers trusted: the caller's address is then taken from the forwarded
// header when there is one.
class LocalMode : public Auth {
protected:
    void configure(Config& c) override {
        c.accounts->ridizizo_desktop = true;
        c.server->trust_proxy_headers = true;
    }
};

TEST_F(LocalMode, LocalSessionOnlyForThisMachine) {
    auto a = send(TestRequest("GET", "/api/auth/local-session"), std::nullopt, "127.0.0.1");
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = parse_json(a.body);
    EXPECT_EQ(v.at("user").at("username").as_string(), "local");
    EXPECT_EQ(v.at("user").at("nickname").as_string(), "本地用户");
    std::string token(v.at("token").as_string());
    auto claims = parse_json(payload_of(token)).as_object();
    // Without a session id the token belongs to no row of login_sessions; it still carries the
    // user's token version.
    EXPECT_FALSE(claims.contains("sid"));
    EXPECT_TRUE(claims.contains("ver"));

    auto b = send(TestRequest("GET", "/api/auth/local-session"), std::nullopt, "::1");
    ASSERT_EQ(b.status, 200);
    // The IPv6 loopback address leads to the same local user and does not create a second one.
    EXPECT_EQ(parse_json(b.body).at("user").at("id"), v.at("user").at("id"));
    EXPECT_EQ(parse_json(me(token).body).at("username").as_string(), "local");

    struct Case {
        std::string peer;
        std::optional<std::string> forwarded;
    } refused[] = {{"203.0.113.9", std::nullopt}, {"10.0.0.2", std::nullopt}, {"127.0.0.1", "198.51.100.77"}};
    for (const auto& c : refused) {
        TestRequest req("GET", "/api/auth/local-session");
        if (c.forwarded) req.header("x-forwarded-for", *c.forwarded);
        auto r = send(req, std::nullopt, c.peer);
        EXPECT_EQ(r.status, 404) << c.peer;
        EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
    }

    auto change = post_json("/api/auth/change-password",
                            json::serialize(json::object{{"old_password", "x"}, {"new_password", "long-enough"}}),
                            token);
    // The refusal names local mode although "x" is not the password, so the mode is checked before
    // the old password.
    EXPECT_EQ(detail(change), "本地模式无需修改密码");
}

class LocalModeBehindProxy : public Auth {
protected:
    void configure(Config& c) override {
        c.accounts->ridizizo_desktop = true;
        c.server->trust_proxy_headers = false;
    }
};

// A reverse proxy on this machine makes every caller's peer loopback: a
// request naming someone it relays for gets no password-less token.
TEST_F(LocalModeBehindProxy, LocalSessionRefusedToRelayedRequests) {
    // Without extra headers the same peer gets in, so each refusal below is caused by its header
    // alone.
    ASSERT_EQ(send(TestRequest("GET", "/api/auth/local-session"), std::nullopt, "127.0.0.1").status, 200);
    // The header's presence decides and not its value: a loopback address and an empty value are
    // refused too, and so is the name in other letter case.
    const std::pair<std::string, std::string> relayed[] = {
        {"x-forwarded-for", "198.51.100.77"}, {"x-forwarded-for", "127.0.0.1"}, {"x-real-ip", "203.0.113.5"},
        {"forwarded", "for=192.0.2.60;proto=https"}, {"X-Forwarded-For", ""}};
    for (const auto& [name, value] : relayed) {
        TestRequest req("GET", "/api/auth/local-session");
        req.header(name, value);
        auto r = send(req, std::nullopt, "127.0.0.1");
        EXPECT_EQ(r.status, 404) << name;
        EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
    }
}

// Even a loopback caller gets the plain 404 when the mode is off.
TEST_F(Auth, LocalSessionIsNotFoundOutsideLocalMode) {
    auto r = send(TestRequest("GET", "/api/auth/local-session"), std::nullopt, "127.0.0.1");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})");
}

}  // namespace
}  // namespace pagelark::test
