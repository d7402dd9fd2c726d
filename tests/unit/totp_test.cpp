/*
 * Covers one-time codes from the bare HOTP function up to the guard that stops a code from being
 * used twice. A secret is base32 text that is decoded to a key; the time is divided into 30-second
 * steps, and a typed code is compared with those of the previous, current and next step. A match
 * yields the step it belongs to, and verify_totp_once hands that step to TotpReplayGuard, which
 * accepts a user's step only if it is newer than the last one. Apart from the system clock test,
 * times are passed in as fixed numbers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "services/accounts/crypto.hpp"
#include "services/accounts/totp.hpp"

namespace pagelark::services {
namespace {

// The RFC 4226 / RFC 6238 test key "12345678901234567890" and its base32 form.
const std::string kKey = "12345678901234567890";
// 20 key bytes are 160 bits, exactly 32 characters of 5 bits, so no padding is needed.
const std::string kSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// Works from the raw key, while match_totp and verify_totp take the base32 text, so a match also
// shows that the secret was decoded to the same key.
std::string code_at_step(std::int64_t step) { return hotp_code(kKey, static_cast<std::uint64_t>(step)); }

TEST(Hotp, Rfc4226AppendixD) {
    const char* expected[] = {"755224", "287082", "359152", "969429", "338314",
                              "254676", "287922", "162583", "399871", "520489"};
    for (std::uint64_t i = 0; i < 10; ++i) EXPECT_EQ(hotp_code(kKey, i), expected[i]) << i;
}

TEST(Totp, Rfc6238AppendixBSha1) {
    struct Case {
        std::int64_t time;
        const char* code8;
    };
    // Second 59 is in step 1, whose eight digits end in 287082, the code of counter 1 in the test
    // above. The last time does not fit in 32 bits.
    const Case cases[] = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hotp_code(kKey, static_cast<std::uint64_t>(totp_step(c.time)), 8), c.code8) << c.time;
        // Six digits are the low six of the eight.
        const std::string six = std::string(c.code8).substr(2);
        EXPECT_EQ(match_totp(kSecret, six, c.time), std::optional<std::int64_t>(c.time / 30)) << c.time;
    }
}

TEST(Totp, PreviousCurrentAndNextStepAreAccepted) {
    const std::int64_t step = 1234567890 / 30;
    // 1234567890 is a multiple of 30, so this is 7 seconds into the step, away from both edges.
    const std::int64_t now = step * 30 + 7;
    EXPECT_EQ(match_totp(kSecret, code_at_step(step - 1), now), step - 1);
    EXPECT_EQ(match_totp(kSecret, code_at_step(step), now), step);
    EXPECT_EQ(match_totp(kSecret, code_at_step(step + 1), now), step + 1);
    EXPECT_FALSE(match_totp(kSecret, code_at_step(step - 2), now).has_value());
    EXPECT_FALSE(match_totp(kSecret, code_at_step(step + 2), now).has_value());
}

TEST(Totp, OneCodeLivesNinetySeconds) {
    const std::int64_t step = 50'000'000;
    const std::string code = code_at_step(step);
    // Step 50,000,000 starts at second 1,500,000,000. Its code works from 1,499,999,970, the start
    // of the step before, up to but not including 1,500,000,060, the end of the step after.
    EXPECT_FALSE(verify_totp(kSecret, code, (step - 1) * 30 - 1));
    EXPECT_TRUE(verify_totp(kSecret, code, (step - 1) * 30));
    EXPECT_TRUE(verify_totp(kSecret, code, step * 30 + 15));
    EXPECT_TRUE(verify_totp(kSecret, code, (step + 2) * 30 - 1));
    EXPECT_FALSE(verify_totp(kSecret, code, (step + 2) * 30));
}

TEST(Totp, CounterBelowZeroIsZero) {
    // Second 10 is in step 0, so the step before would be -1. Cast to the unsigned counter that
    // would become a huge number; the code of counter 0 must be reported as step 0 instead.
    EXPECT_EQ(match_totp(kSecret, "755224", 10), std::optional<std::int64_t>(0));
    EXPECT_EQ(match_totp(kSecret, "287082", 10), std::optional<std::int64_t>(1));
}

TEST(Totp, SystemClockOverload) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // If a step ends between reading the clock and this call, the code belongs to the previous
    // step and still passes, so the test does not depend on timing.
    EXPECT_TRUE(verify_totp(kSecret, code_at_step(now / 30)));
}

TEST(Totp, CodeForms) {
    // Second 59 is in step 1, where 287082 is valid. Only white space at the ends is forgiven; a
    // space inside, a sixth digit missing or a seventh added refuses the code.
    const std::int64_t now = 59;
    struct Case {
        const char* code;
        bool ok;
    };
    const Case cases[] = {
        {"287082", true},
        {" 287082 ", true},
        {"\t287082\r\n", true},
        {"\u3000287082\u00a0", true},  // Unicode white space is trimmed too
        {"28708", false},
        {"2870820", false},
        {"287 082", false},
        {"２８７０８２", false},  // full-width digits
        {"28708a", false},
        {"+87082", false},
        {"", false},
        {"      ", false},
    };
    for (const auto& c : cases) EXPECT_EQ(verify_totp(kSecret, c.code, now), c.ok) << c.code;
}

TEST(TotpSecret, ReadingIsLenientAboutCaseSpacesAndPadding) {
    const char* same_key[] = {
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",
        "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
        "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ====",
        "GEZDGNBV==GY3TQOJQGEZDGNBVGY3TQOJQ",
        "\tGEZDGNBVGY3TQOJQ\nGEZDGNBVGY3TQOJQ\r\n",
        "GEZDGNBVGY3TQOJQ\u3000GEZDGNBVGY3TQOJQ",
    };
    // Each spelling must give the key bytes themselves and also verify a code, as the two calls
    // take the secret separately.
    for (const char* s : same_key) {
        EXPECT_EQ(decode_totp_secret(s), std::optional<std::string>(kKey)) << s;
        EXPECT_TRUE(verify_totp(s, "287082", 59)) << s;
    }
    // Leftover bits are dropped: 3 characters are 15 bits, one byte.
    EXPECT_EQ(decode_totp_secret("MZX"), std::optional<std::string>("f"));
}

TEST(TotpSecret, BadSecretsNeverMatch) {
    const char* bad[] = {
        "",
        "   ",
        "====",
        "G",                                  // 5 bits, no key byte
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ0",   // 0
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ1",   // 1
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ8",   // 8
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJ9",   // 9
        "GEZD-GNBV-GY3T-QOJQ-GEZD-GNBV-GY3T-QOJQ",
        "ＧＥＺＤGNBVGY3TQOJQGEZDGNBVGY3TQOJQ",  // full-width letters
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\xff",
    };
    for (const char* s : bad) {
        // A character outside the alphabet must refuse the whole secret, not be skipped: without
        // its dashes, or without the last byte FF, the secret would be the good one. Both codes
        // below would then pass at second 59, being those of steps 1 and 0.
        EXPECT_FALSE(decode_totp_secret(s).has_value()) << s;
        EXPECT_FALSE(verify_totp(s, "287082", 59)) << s;
        EXPECT_FALSE(verify_totp(s, "755224", 59)) << s;
    }
}

TEST(TotpSecret, GeneratedSecrets) {
    const std::string a = generate_totp_secret();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << a;
    auto key = decode_totp_secret(a);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 20u);
    // Encoding the decoded key again gives the same text, so no bits were lost or left over on the
    // way.
    EXPECT_EQ(base32_encode(*key), a);
    EXPECT_NE(a, generate_totp_secret());
}

TEST(OtpauthUri, PercentEncodesTheLabel) {
    EXPECT_EQ(otpauth_uri("张 三", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
              "otpauth://totp/Pagelark:%E5%BC%A0%20%E4%B8%89?secret=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"
              "&issuer=Pagelark&algorithm=SHA1&digits=6&period=30");
    EXPECT_EQ(otpauth_uri("138****5678", "S"),
              "otpauth://totp/Pagelark:138%2A%2A%2A%2A5678?secret=S&issuer=Pagelark&algorithm=SHA1&digits=6&period=30");
    // Even the characters that URIs allow unescaped (- _ . ~) are encoded here. The first 40
    // characters end just before the final e.
    EXPECT_EQ(otpauth_uri("a-b_c.d~e", "S").substr(0, 40), "otpauth://totp/Pagelark:a%2Db%5Fc%2Ed%7E");
}

// ---- replay ----

TEST(TotpReplayGuard, AcceptsOnlyNewerSteps) {
    TotpReplayGuard guard;
    EXPECT_FALSE(guard.last_step(UserId{1}).has_value());
    EXPECT_TRUE(guard.accept(UserId{1}, 100));
    EXPECT_FALSE(guard.accept(UserId{1}, 100));
    EXPECT_FALSE(guard.accept(UserId{1}, 99));
    EXPECT_TRUE(guard.accept(UserId{2}, 100));  // users are independent
    EXPECT_TRUE(guard.accept(UserId{1}, 101));
    EXPECT_EQ(guard.last_step(UserId{1}), std::optional<std::int64_t>(101));
    // forget() takes a CallerId where accept() and last_step() take a UserId; the same number
    // reaches the same record. With the record gone, even the much older step 50 is accepted.
    guard.forget(CallerId{1});
    EXPECT_TRUE(guard.accept(UserId{1}, 50));
}

TEST(TotpReplayGuard, ACodeIsAcceptedOnceOnly) {
    TotpReplayGuard guard;
    const std::int64_t step = 40'000'000;
    const std::int64_t now = step * 30 + 3;
    const std::string code = code_at_step(step);

    EXPECT_EQ(verify_totp_once(guard, UserId{7}, kSecret, code, now), std::optional<std::int64_t>(step));
    EXPECT_FALSE(verify_totp_once(guard, UserId{7}, kSecret, code, now).has_value());
    // 43 seconds into the step's start the clock is in the next step, where this code still
    // matches. The guard compares steps, not typed text, so the added space does not make it a new
    // code.
    EXPECT_FALSE(verify_totp_once(guard, UserId{7}, kSecret, " " + code, now + 40).has_value());
    // The previous step's code is older than the one just used.
    EXPECT_FALSE(verify_totp_once(guard, UserId{7}, kSecret, code_at_step(step - 1), now).has_value());
    // Another user with the same secret is not affected.
    EXPECT_TRUE(verify_totp_once(guard, UserId{8}, kSecret, code, now).has_value());
    // A wrong code records nothing.
    ASSERT_FALSE(match_totp(kSecret, "000000", now).has_value());
    // Nothing may be stored for a failed match, or a wrong guess could block the user's real code.
    EXPECT_FALSE(verify_totp_once(guard, UserId{9}, kSecret, "000000", now).has_value());
    EXPECT_FALSE(guard.last_step(UserId{9}).has_value());
    // The next step's code works once.
    EXPECT_TRUE(verify_totp_once(guard, UserId{7}, kSecret, code_at_step(step + 1), now + 30).has_value());
    EXPECT_FALSE(verify_totp_once(guard, UserId{7}, kSecret, code_at_step(step + 1), now + 31).has_value());
}

TEST(TotpReplayGuard, ConcurrentUseOfOneCodeWinsOnce) {
    TotpReplayGuard guard;
    const std::int64_t now = 40'000'000LL * 30;
    const std::string code = code_at_step(now / 30);
    std::atomic<int> wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 50; ++k) {
                // 400 attempts race for one step. Comparing with the last step and recording the
                // new one must be a single indivisible action, or two threads could both see the
                // step as unused.
                if (verify_totp_once(guard, UserId{1}, kSecret, code, now)) wins.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1);
}

TEST(TotpReplayGuard, SweepKeepsRecordsThatStillMatter) {
    TotpReplayGuard guard;
    // Old records are dropped inside accept(), so the calls below both add a record and may
    // trigger the sweep.
    for (std::int64_t u = 0; u < 5000; ++u) ASSERT_TRUE(guard.accept(UserId{u}, 100));
    // Step 101 may still see codes of step 100 used: nothing is dropped.
    ASSERT_TRUE(guard.accept(UserId{6000}, 101));
    EXPECT_EQ(guard.last_step(UserId{0}), std::optional<std::int64_t>(100));
    EXPECT_FALSE(guard.accept(UserId{0}, 100));
    // From step 103 on, records of step 100 can refuse nothing any more.
    ASSERT_TRUE(guard.accept(UserId{6001}, 103));
    EXPECT_FALSE(guard.last_step(UserId{1}).has_value());
    // A code of step 103 can be accepted while the clock is still in step 102, whose window begins
    // at 101. So records of step 100 can go, but one of step 101 must stay to refuse its code.
    EXPECT_EQ(guard.last_step(UserId{6000}), std::optional<std::int64_t>(101));
    EXPECT_FALSE(guard.accept(UserId{6000}, 101));
}

}  // namespace
}  // namespace pagelark::services
