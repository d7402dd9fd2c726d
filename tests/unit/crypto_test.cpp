/*
 * Checks digests, MACs, random texts, codecs, the password length rule and bcrypt hashing, mostly
 * against fixed vectors with known answers. Where no vector fits, a second HMAC written with
 * sha256() serves as the reference, for key sizes around the block length and for keys used in
 * mixed order on several threads. The bcrypt tests call the blocking functions first and then the
 * tasks that wrap them, which take an IoRuntime and are run to their end with sync_wait. Malformed
 * stored hashes must give false, while a password that cannot be hashed must give an error.
 */
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/task.hpp"
#include "error.hpp"
#include "http/io_runtime.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services {
namespace {

using namespace std::string_literals;

// ---- digests ----

TEST(Sha256Hex, MatchesPublishedVectors) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.input), c.hex) << c.input;
}

// The full MACs of RFC 4231 (SHA-256) and RFC 2202 (SHA-1).
TEST(Hmac, MatchesRfcVectors) {
    // The two keys lie on either side of the 64-byte block: 20 bytes are padded, 131 bytes are
    // hashed first.
    const std::string key20(20, '\x0b');
    const std::string key131(131, '\xaa');
    EXPECT_EQ(to_hex(hmac_sha256(key20, "Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(to_hex(hmac_sha256(key131, "Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
    EXPECT_EQ(to_hex(hmac_sha1(key20, "Hi There")), "b617318655057264e28bc0b6fb378c8ef146be00");
    EXPECT_EQ(to_hex(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HmacSha256Hex, IsTheFirst32CharactersOfTheFullMac) {
    // The same key and message as the second SHA-256 vector above; 32 hex characters keep 16 of
    // the MAC's 32 bytes.
    const std::string full = "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843";
    const std::string h = hmac_sha256_hex("Jefe", "what do ya want for nothing?");
    EXPECT_EQ(h, full.substr(0, 32));
    EXPECT_EQ(h.size(), 32u);
}

// RFC 2104 written out with sha256(): a 64-byte key is the key block itself,
// a 65-byte key is hashed first.
std::string manual_hmac_sha256(std::string key, const std::string& message) {
    if (key.size() > 64) key = sha256(key);
    // This only ever pads: a longer key is already down to its 32-byte digest. A 65-byte key thus
    // ends as 32 digest bytes and 32 zeros.
    key.resize(64, '\0');
    std::string ipad = key, opad = key;
    for (auto& c : ipad) c = static_cast<char>(c ^ 0x36);
    for (auto& c : opad) c = static_cast<char>(c ^ 0x5c);
    // sha256 returns raw bytes, not hex, so the outer hash reads the 64-byte opad block and then
    // the 32 bytes of the inner digest.
    return sha256(opad + sha256(ipad + message));
}

TEST(HmacSha256Hex, KeyBlockBoundary) {
    for (std::size_t n : {63u, 64u, 65u}) {
        const std::string key(n, 'k');
        EXPECT_EQ(hmac_sha256_hex(key, "msg"), to_hex(manual_hmac_sha256(key, "msg")).substr(0, 32)) << n;
    }
    EXPECT_NE(hmac_sha256_hex(std::string(64, 'k'), "msg"), hmac_sha256_hex(std::string(65, 'k'), "msg"));
}

// Each thread keeps the last key's state: a key used again, after another
// key, another digest or on another thread, must give the MAC of its own.
TEST(Hmac, KeysAndMessagesInAnyOrder) {
    const std::vector<std::string> keys = {"k", "k2", "", std::string(65, 'k'), std::string(64, 'k')};
    // Returns a bool instead of asserting, so that the worker threads hand their result through a
    // future and the check is made on the test's own thread.
    auto run = [&](int salt) {
        for (int round = 0; round < 50; ++round) {
            // With five keys, a step of 7 moves the index by 2, so the key changes every round and
            // each one comes back after five. Salt 0 goes 0, 2, 4, 1, 3; salt 1 goes 1, 3, 0, 2,
            // 4.
            const auto& key = keys[static_cast<std::size_t>(round * 7 + salt) % keys.size()];
            const std::string message = "message " + std::to_string(round) + std::string(static_cast<std::size_t>(round), 'm');
            if (hmac_sha256(key, message) != manual_hmac_sha256(key, message)) return false;
            // Every fifth round puts a SHA-1 MAC with another key between two SHA-256 ones, so
            // state kept for one digest must not leak into the other.
            if (round % 5 == 0 && to_hex(hmac_sha1(std::string(20, '\x0b'), "Hi There")) !=
                                      "b617318655057264e28bc0b6fb378c8ef146be00")
                return false;
        }
        return true;
    };
    EXPECT_TRUE(run(0));
    std::vector<std::future<bool>> others;
    // launch::async is needed: the default policy may put the run off until get() and then do it
    // on this thread, which would test no other thread.
    for (int t = 1; t <= 4; ++t) others.push_back(std::async(std::launch::async, run, t));
    for (auto& f : others) EXPECT_TRUE(f.get());
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
    EXPECT_TRUE(constant_time_equal("", ""));
    EXPECT_TRUE(constant_time_equal("abc", "abc"));
    EXPECT_FALSE(constant_time_equal("abc", "abd"));
    EXPECT_FALSE(constant_time_equal("abc", "abcd"));
    // The s suffix keeps the NUL and what follows it. A comparison that stopped at the NUL would
    // see "a" twice and call them equal.
    EXPECT_FALSE(constant_time_equal("a\0b"s, "a\0c"s));
}

// ---- random texts ----

TEST(RandomHex, LengthAndAlphabet) {
    EXPECT_EQ(random_hex(0), "");
    // The argument counts bytes, and each byte gives two characters.
    const std::string h = random_hex(8);
    EXPECT_EQ(h.size(), 16u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(random_hex(16), random_hex(16));
}

// 24 bytes are 192 bits, exactly 32 groups of 6, so the token needs no padding and has no unused
// bits.
TEST(RandomTokenUrlsafe, Always32UrlSafeCharactersOf24Bytes) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string t = random_token_urlsafe();
        ASSERT_EQ(t.size(), 32u);
        ASSERT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << t;
        auto raw = base64url_decode(t);
        ASSERT_TRUE(raw.has_value());
        EXPECT_EQ(raw->size(), 24u);
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 200u);
}

// ---- codecs ----

TEST(Base64, Rfc4648Vectors) {
    struct Case {
        const char* raw;
        const char* std;
        const char* url;
        const char* b32;
    };
    // The URL and base32 forms carry no padding. The last row reaches the two characters where the
    // alphabets differ: fb ff splits into the 6-bit groups 62, 63 and 60, which are "+/8" in one
    // and "-_8" in the other.
    const Case cases[] = {
        {"", "", "", ""},
        {"f", "Zg==", "Zg", "MY"},
        {"fo", "Zm8=", "Zm8", "MZXQ"},
        {"foo", "Zm9v", "Zm9v", "MZXW6"},
        {"foob", "Zm9vYg==", "Zm9vYg", "MZXW6YQ"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE", "MZXW6YTB"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy", "MZXW6YTBOI"},
        {"\xfb\xff", "+/8=", "-_8", "7P7Q"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.raw), c.std);
        EXPECT_EQ(base64url_encode(c.raw), c.url);
        EXPECT_EQ(base32_encode(c.raw), c.b32);
        EXPECT_EQ(base64_decode(c.std), std::optional<std::string>(c.raw)) << c.std;
        EXPECT_EQ(base64url_decode(c.url), std::optional<std::string>(c.raw)) << c.url;
    }
}

TEST(Base64, DecodersRefuseNonCanonicalText) {
    // Each value has just one accepted text. "Zg" is "f" with four zero bits left over; "Zh" has
    // the same first 8 bits but leaves 0001, so a lax decoder would read both as "f".
    const char* url_bad[] = {
        "Zg==",   // padding
        "Zg=",    // padding
        "+/8",    // standard alphabet
        "Zh",     // unused bits set
        "Zm9",    // "fo" with its last unused bits set
        "Z",      // a lone 6-bit group
        "Zm9v\n", // white space
        "Zm 9v",
    };
    for (const char* t : url_bad) EXPECT_FALSE(base64url_decode(t).has_value()) << t;

    // Here the padding is required, must complete a group of four, and may be neither followed by
    // data nor stand alone.
    const char* std_bad[] = {"Zg", "Zg=", "Zh==", "-_8=", "Z===", "Zg=a", "===="};
    for (const char* t : std_bad) EXPECT_FALSE(base64_decode(t).has_value()) << t;
}

// ---- password length rule ----

TEST(PasswordLength, CountsCharactersNotBytes) {
    // The character takes 3 bytes in UTF-8, so a limit of 64 counted in bytes would refuse this
    // text after 21 of them.
    std::string han64;
    for (int i = 0; i < 64; ++i) han64 += "密";
    EXPECT_EQ(han64.size(), 192u);
    EXPECT_TRUE(password_length_ok(han64));
    EXPECT_FALSE(password_length_ok(han64 + "密"));
    EXPECT_TRUE(password_length_ok(std::string(64, 'a')));
    EXPECT_FALSE(password_length_ok(std::string(65, 'a')));
    EXPECT_FALSE(password_length_ok(""));
    EXPECT_TRUE(password_length_ok("a"));
    // The second argument is the least number of characters; without it a single one is enough,
    // but none is not.
    EXPECT_FALSE(password_length_ok("1234567", 8));
    EXPECT_TRUE(password_length_ok("12345678", 8));
}

// ---- bcrypt ----

// Published vectors of the OpenBSD and Openwall bcrypt test suites; all were
// made by the standard algorithm, so every version marker must verify.
TEST(VerifyPassword, AcceptsHashesMadeElsewhere) {
    struct Case {
        std::string password;
        const char* hash;
    };
    // The literal is split because a hex escape takes every hex digit that follows: "\xa334" would
    // be one escape too large for a char, not the byte a3 and then "34".
    const std::string high = "\xff\xa3" "34" "\xff\xff\xff\xa3" "345";
    const Case cases[] = {
        {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
        {"U*U*", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK"},
        {"U*U*U", "$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a"},
        {"", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.7uG0VCzI2bS7j6ymqJi9CdcdxiRTWNy"},
        {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789chars after 72 are ignored",
         "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui"},
        {"\xa3", "$2a$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
        {"\xa3", "$2b$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
        {"\xa3", "$2y$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
        {"\xa3", "$2x$05$/OK.fbVrR/bpIqNJ5ianF.Sa7shbm4.OzKpvFnX1pQLmQW96oUlCq"},
        {high, "$2y$05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi"},
        {high, "$2a$05$/OK.fbVrR/bpIqNJ5ianF.o./n25XVfn6oAPaUvHe.Csk4zRfsYPi"},
        {"", "$2a$06$DCq7YPn5Rq63x1Lad4cll.TV4S6ytwfsfvkgY8jIucDrjc8deX1s."},
        {"a", "$2a$06$m0CrhHm10qJ3lXRY.5zDGO3rS2KdeeWLuGmsfGlMfOxih58VYVfxe"},
        {"abc", "$2a$06$If6bvum7DFjUnE9p2uDeDu0YHzrHM6tf.iqN8.yx.jNN1ILEf7h0i"},
        {"abcdefghijklmnopqrstuvwxyz", "$2a$06$.rCVZVOThsIa97pEDOxvGuRRgzG64bvtJ0938xuqzv18d3ZpQhstC"},
        {"~!@#$%^&*()      ~!@#$%^&*()PNBFRD", "$2a$06$fPIsBO8qRqkjj273rfaOI.HtSV9jLDpTbZn782DC6/t7qT67P6FfO"},
        // The stored text is read as the non-empty pieces between "$" signs,
        // and the cost as a plain number.
        {"U*U", "$2a$5$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
        {"U*U", "$$2a$$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(verify_password_blocking(c.password, c.hash)) << c.hash;
        // The extra character goes in front because one at the end would not change the result for
        // the password that already exceeds 72 bytes.
        EXPECT_FALSE(verify_password_blocking("x" + c.password, c.hash)) << c.hash;
    }
}

TEST(VerifyPassword, OnlyTheFirst72BytesCount) {
    const std::string hash = "$2a$05$abcdefghijklmnopqrstuu5s2v8.iXieOjg/.AySBTTZIIVFJeBui";
    const std::string first72 = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    ASSERT_EQ(first72.size(), 72u);
    EXPECT_TRUE(verify_password_blocking(first72, hash));
    EXPECT_TRUE(verify_password_blocking(first72 + "anything else", hash));
    // Byte 72 still counts, so leaving it out must fail.
    EXPECT_FALSE(verify_password_blocking(first72.substr(0, 71), hash));
    // Far beyond what the C interface of libxcrypt takes whole.
    EXPECT_TRUE(verify_password_blocking(first72 + std::string(1000, 'z'), hash));
}

TEST(VerifyPassword, MalformedStoredHashesAreFalseWithoutError) {
    const std::string good = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
    // The first 7 characters are the version and cost, "$2a$05$"; the other 53 are 22 of salt and
    // 31 of hash. Position 21 below is therefore the last salt character, and position 40 lies in
    // the hash.
    const std::string rest = good.substr(7);
    const std::string cases[] = {
        "",
        "$",
        "not a hash",
        "$2a$03$" + rest,                    // cost below 4
        "$2a$32$" + rest,                    // cost above 31
        "$2a$x5$" + rest,                    // cost not a number
        "$2a$-5$" + rest,
        "$2c$05$" + rest,                    // unknown version
        "$1$05$" + rest,
        "$2a$05$" + rest.substr(1),          // 52 characters
        "$2a$05$" + rest + "A",              // 54 characters
        "$2a$05$" + rest.substr(0, 21) + "!" + rest.substr(22),  // salt outside the alphabet
        "$2a$05$" + rest.substr(0, 40) + "+" + rest.substr(41),  // hash outside the alphabet
        "$2a$05$" + rest.substr(0, 30) + "$" + rest.substr(30),  // a fourth piece
        "2a$05",
        std::string("$2a$05$\0", 8) + rest,
    };
    // "U*U" is the right password for the undamaged hash, so a false here cannot be put down to a
    // wrong password.
    for (const auto& h : cases) EXPECT_FALSE(verify_password_blocking("U*U", h)) << h;
}

// C strings would end at the NUL and so check only "U*U"; such a password
// must never match the hash of its prefix.
TEST(VerifyPassword, PasswordWithInnerNulDoesNotMatchItsPrefix) {
    const std::string hash = "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
    // As a std::string literal this has 5 bytes. Without the s suffix it would shrink to "U*U",
    // which does match the hash.
    EXPECT_FALSE(verify_password_blocking("U*U\0x"s, hash));
    EXPECT_FALSE(verify_password_blocking("U*U\0"s, hash));
    // Verifying answers false for such a password, but hashing has no such answer to give and
    // throws.
    EXPECT_THROW(hash_password_blocking("secret\0more"s), std::runtime_error);
}

// The 60 characters are 7 of prefix, 22 of salt and 31 of hash. Cost 12 means 4096 rounds, 128
// times the work of the cost 05 vectors above, so each call here is slow by design.
TEST(HashPassword, NewHashesAre2b12AndSalted) {
    const std::string a = hash_password_blocking("correct horse");
    const std::string b = hash_password_blocking("correct horse");
    for (const auto& h : {a, b}) {
        EXPECT_EQ(h.size(), 60u);
        EXPECT_EQ(h.substr(0, 7), "$2b$12$");
        EXPECT_TRUE(verify_password_blocking("correct horse", h));
        EXPECT_FALSE(verify_password_blocking("correct horse ", h));
        EXPECT_FALSE(verify_password_blocking("", h));
    }
    // Equal passwords give different texts because of the salt, so a password can only be checked
    // by verifying, never by comparing two hashes.
    EXPECT_NE(a, b);
}

TEST(HashPassword, EmptyAndLongPasswords) {
    const std::string empty = hash_password_blocking("");
    EXPECT_TRUE(verify_password_blocking("", empty));
    EXPECT_FALSE(verify_password_blocking("a", empty));

    // 64 characters of Chinese are 192 bytes: bcrypt keys on the first 72,
    // that is the first 24 characters.
    std::string han;
    for (int i = 0; i < 64; ++i) han += "码";
    const std::string h = hash_password_blocking(han);
    EXPECT_TRUE(verify_password_blocking(han, h));
    // substr counts bytes, and both cuts fall between characters: 72 bytes are 24 of them, 69
    // bytes are 23. What follows byte 72 makes no difference, but losing the 24th character does.
    EXPECT_TRUE(verify_password_blocking(han.substr(0, 72) + "tail", h));
    EXPECT_FALSE(verify_password_blocking(han.substr(0, 69), h));
}

TEST(PasswordTasks, RunOnTheBlockingPool) {
    http::IoRuntime rt(1, 1);
    const std::string h = sync_wait(hash_password(rt, "pässwörd"));
    EXPECT_EQ(h.substr(0, 7), "$2b$12$");
    EXPECT_TRUE(sync_wait(verify_password(rt, "pässwörd", h)));
    EXPECT_FALSE(sync_wait(verify_password(rt, "passwort", h)));
    // An empty stored hash is an ordinary false through the task as well, not an exception.
    EXPECT_FALSE(sync_wait(verify_password(rt, "pässwörd", "")));
}

TEST(PasswordTasks, HashFailureIsAnInternalError) {
    http::IoRuntime rt(1, 1);
    // A try block instead of EXPECT_THROW, since the kind and the text are checked too. The
    // blocking call throws std::runtime_error for an inner NUL; through the task it must arrive as
    // an AppError that still names the cause.
    try {
        sync_wait(hash_password(rt, "a\0b"s));
        FAIL() << "expected AppError";
    } catch (const AppError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Internal);
        EXPECT_NE(e.text().find("NUL"), std::string::npos) << e.text();
    }
}

}  // namespace
}  // namespace pagelark::services
