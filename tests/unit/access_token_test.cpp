#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>

#include "core/record_writer.hpp"
#include "services/accounts/access_token.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services {
namespace {

namespace json = boost::json;

constexpr std::string_view kSecret = "test-secret-键";
constexpr std::int64_t kNow = 1'700'000'000;

std::string payload_of(const std::string& token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first + 1);
    auto raw = base64url_decode(std::string_view(token).substr(first + 1, second - first - 1));
    EXPECT_TRUE(raw.has_value());
    return raw.value_or("");
}

// A token from raw parts, signed correctly over exactly those parts.
std::string signed_token(std::string_view header_part, std::string_view payload_part,
                         std::string_view secret = kSecret) {
    std::string input = std::string(header_part) + "." + std::string(payload_part);
    return input + "." + base64url_encode(hmac_sha256(secret, input));
}

std::string b64(std::string_view json_text) { return base64url_encode(json_text); }

TEST(IssueAccessToken, AccessTokenShape) {
    const std::string token = issue_access_token(kSecret, UserId{42}, "sess-id", "access", std::nullopt, 30, 7, kNow);
    const auto first = token.find('.');
    const auto last = token.rfind('.');
    EXPECT_EQ(token.substr(0, first), kTokenHeaderPart);
    EXPECT_EQ(token.size() - last - 1, 43u);
    EXPECT_EQ(payload_of(token), R"({"sub":"42","exp":1702592000,"sid":"sess-id","ver":7})");
    EXPECT_EQ(base64url_decode(kTokenHeaderPart), std::optional<std::string>(R"({"alg":"HS256","typ":"JWT"})"));
}

TEST(IssueAccessToken, ClaimSetsOfTheThreeCallers) {
    struct Case {
        const char* what;
        std::string token;
        const char* payload;
    };
    const Case cases[] = {
        {"two-step challenge", issue_access_token(kSecret, UserId{5}, std::nullopt, "2fa", 5, 30, std::nullopt, kNow),
         R"({"sub":"5","exp":1700000300,"typ":"2fa"})"},
        {"local mode", issue_access_token(kSecret, UserId{1}, std::nullopt, "access", std::nullopt, 30, 0, kNow),
         R"({"sub":"1","exp":1702592000,"ver":0})"},
        {"negative id", issue_access_token(kSecret, UserId{-9}, std::nullopt, "access", std::nullopt, 1, std::nullopt, kNow),
         R"({"sub":"-9","exp":1700086400})"},
        {"zero days count as one",
         issue_access_token(kSecret, UserId{1}, std::nullopt, "access", std::nullopt, 0, std::nullopt, kNow),
         R"({"sub":"1","exp":1700086400})"},
        {"negative days count as one",
         issue_access_token(kSecret, UserId{1}, std::nullopt, "access", std::nullopt, -4, std::nullopt, kNow),
         R"({"sub":"1","exp":1700086400})"},
        {"huge lifetime saturates",
         issue_access_token(kSecret, UserId{1}, std::nullopt, "access", std::nullopt, INT64_MAX / 2, std::nullopt, kNow),
         R"({"sub":"1","exp":9223372036854775807})"},
    };
    for (const auto& c : cases) EXPECT_EQ(payload_of(c.token), c.payload) << c.what;
}

TEST(VerifyAccessToken, RoundTrip) {
    const std::string token = issue_access_token(kSecret, UserId{42}, "sid-1", "access", std::nullopt, 30, 3, kNow);
    auto claims = verify_access_token(token, kSecret, kNow);
    ASSERT_TRUE(claims.has_value());
    EXPECT_EQ(claims->sub, "42");
    EXPECT_EQ(claims->exp, kNow + 30 * 86'400);
    EXPECT_FALSE(claims->typ.has_value());
    EXPECT_EQ(claims->sid, std::optional<std::string>("sid-1"));
    EXPECT_EQ(claims->ver, std::optional<std::int64_t>(3));

    auto challenge = verify_access_token(issue_access_token(kSecret, UserId{7}, std::nullopt, "2fa", 5, 30, std::nullopt, kNow),
                                         kSecret, kNow);
    ASSERT_TRUE(challenge.has_value());
    EXPECT_EQ(challenge->typ, std::optional<std::string>("2fa"));
    EXPECT_FALSE(challenge->sid.has_value());
    EXPECT_FALSE(challenge->ver.has_value());

    // The system clock overloads agree with each other.
    EXPECT_TRUE(verify_access_token(issue_access_token(kSecret, UserId{1}, std::nullopt, "access", 1, 0, std::nullopt),
                                    kSecret)
                    .has_value());
}

TEST(VerifyAccessToken, ExpiryHasNoLeeway) {
    const std::string token = create_access_token({"1", kNow, std::nullopt, std::nullopt, std::nullopt}, kSecret);
    EXPECT_TRUE(verify_access_token(token, kSecret, kNow - 1).has_value());
    EXPECT_FALSE(verify_access_token(token, kSecret, kNow).has_value());
    EXPECT_FALSE(verify_access_token(token, kSecret, kNow + 1).has_value());
}

TEST(VerifyAccessToken, ReadsOptionalMembers) {
    struct Case {
        const char* payload;
        std::optional<std::string> typ, sid;
        std::optional<std::int64_t> ver;
    };
    const Case cases[] = {
        {R"({"sub":"1","exp":1800000000,"ver":null,"sid":null,"typ":null})", {}, {}, {}},
        {R"({"sub":"1","exp":1800000000,"typ":"access","other":[1,{"x":1}]})", "access", {}, {}},
        {R"({"exp":1800000000,"ver":-3,"sub":"1","sid":"é"})", {}, "é", -3},
        {R"(  {"sub":"1","exp":1800000000,"ver":9000000000}  )", {}, {}, 9'000'000'000},
        // Members of nested objects may repeat; only the claims themselves may not.
        {R"({"sub":"1","exp":1800000000,"x":{"a":1,"a":2}})", {}, {}, {}},
    };
    for (const auto& c : cases) {
        auto claims = verify_access_token(signed_token(kTokenHeaderPart, b64(c.payload)), kSecret, kNow);
        ASSERT_TRUE(claims.has_value()) << c.payload;
        EXPECT_EQ(claims->sub, "1");
        EXPECT_EQ(claims->typ, c.typ) << c.payload;
        EXPECT_EQ(claims->sid, c.sid) << c.payload;
        EXPECT_EQ(claims->ver, c.ver) << c.payload;
    }
}

TEST(VerifyAccessToken, AcceptsOtherHeadersWithHs256) {
    const char* headers[] = {
        R"({"alg":"HS256","typ":"JOSE"})",
        R"({"alg":"HS256"})",
        R"({"typ":"JWT","alg":"HS256","kid":"k1"})",
    };
    const std::string payload = b64(R"({"sub":"1","exp":1800000000})");
    for (const char* h : headers) {
        EXPECT_TRUE(verify_access_token(signed_token(b64(h), payload), kSecret, kNow).has_value()) << h;
    }
}

// Every refusal of the token check; the signature is right unless the case
// is about the signature.
TEST(VerifyAccessToken, Refusals) {
    const std::string good_payload = b64(R"({"sub":"1","exp":1800000000})");
    const std::string good = signed_token(kTokenHeaderPart, good_payload);
    ASSERT_TRUE(verify_access_token(good, kSecret, kNow).has_value());
    const std::string sig = good.substr(good.rfind('.') + 1);
    const std::string mac = hmac_sha256(kSecret, std::string(kTokenHeaderPart) + "." + good_payload);

    // The last of 43 characters carries 4 data bits and 2 unused ones.
    auto with_unused_bit = [](char last) {
        constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        return std::string(1, alphabet[alphabet.find(last) | 1]);
    };
    auto with_payload = [&](const char* json_text) { return signed_token(kTokenHeaderPart, b64(json_text)); };
    auto with_header = [&](const char* json_text) { return signed_token(b64(json_text), good_payload); };

    struct Case {
        const char* what;
        std::string token;
    };
    const Case cases[] = {
        {"empty", ""},
        {"one part", std::string(kTokenHeaderPart)},
        {"two parts", std::string(kTokenHeaderPart) + "." + good_payload},
        {"four parts", good + ".x"},
        {"four parts, signed over three", signed_token(kTokenHeaderPart, good_payload + ".e30")},
        {"padding on the header", signed_token(std::string(kTokenHeaderPart) + "=", good_payload)},
        {"padding on the payload", signed_token(kTokenHeaderPart, base64_encode(R"({"sub":"1","exp":1800000000})"))},
        {"padding on the signature", good + "="},
        {"standard alphabet signature", std::string(kTokenHeaderPart) + "." + good_payload + "." +
                                            base64_encode(mac).substr(0, 43)},
        {"unused bits set in the signature", good.substr(0, good.size() - 1) + with_unused_bit(sig.back())},
        {"alg none", with_header(R"({"alg":"none","typ":"JWT"})")},
        {"alg HS512", with_header(R"({"alg":"HS512","typ":"JWT"})")},
        {"alg lower case", with_header(R"({"alg":"hs256"})")},
        {"alg missing", with_header(R"({"typ":"JWT"})")},
        {"alg not a string", with_header(R"({"alg":256})")},
        {"header not an object", with_header(R"(["HS256"])")},
        {"header not JSON", with_header("alg=HS256")},
        {"wrong secret", signed_token(kTokenHeaderPart, good_payload, "other secret")},
        {"31-byte signature", std::string(kTokenHeaderPart) + "." + good_payload + "." +
                                  base64url_encode(mac.substr(0, 31))},
        {"33-byte signature", std::string(kTokenHeaderPart) + "." + good_payload + "." + base64url_encode(mac + "x")},
        {"signature of another payload",
         std::string(kTokenHeaderPart) + "." + b64(R"({"sub":"2","exp":1800000000})") + "." + sig},
        {"payload not JSON", signed_token(kTokenHeaderPart, b64("sub=1"))},
        {"payload not an object", with_payload(R"([{"sub":"1","exp":1800000000}])")},
        {"exp missing", with_payload(R"({"sub":"1"})")},
        {"exp with exponent", with_payload(R"({"sub":"1","exp":1.9e9})")},
        {"exp with fraction", with_payload(R"({"sub":"1","exp":1800000000.0})")},
        {"exp as text", with_payload(R"({"sub":"1","exp":"1800000000"})")},
        {"exp beyond 64 bits", with_payload(R"({"sub":"1","exp":18446744073709551615})")},
        {"exp in the past", with_payload(R"({"sub":"1","exp":1600000000})")},
        {"sub missing", with_payload(R"({"exp":1800000000})")},
        {"sub a number", with_payload(R"({"sub":1,"exp":1800000000})")},
        {"sub null", with_payload(R"({"sub":null,"exp":1800000000})")},
        {"sub given twice", with_payload(R"({"sub":"1","sub":"2","exp":1800000000})")},
        {"exp given twice", with_payload(R"({"sub":"1","exp":1600000000,"exp":1800000000})")},
        {"sid a number", with_payload(R"({"sub":"1","exp":1800000000,"sid":5})")},
        {"typ an object", with_payload(R"({"sub":"1","exp":1800000000,"typ":{}})")},
        {"ver a fraction", with_payload(R"({"sub":"1","exp":1800000000,"ver":1.5})")},
        {"ver a string", with_payload(R"({"sub":"1","exp":1800000000,"ver":"1"})")},
        {"payload with invalid UTF-8", signed_token(kTokenHeaderPart, b64("{\"sub\":\"\xff\",\"exp\":1800000000}"))},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(verify_access_token(c.token, kSecret, kNow).has_value()) << c.what;
    }
}

TEST(VerifyHs256Token, GivesThePayloadTextForOtherClaimSets) {
    const std::string payload = R"({"sub":"3","plugin":"calc","typ":"dl","exp":1800000000})";
    const std::string token = sign_hs256_token(payload, kSecret);
    EXPECT_EQ(verify_hs256_token(token, kSecret, kNow), std::optional<std::string>(payload));
    EXPECT_FALSE(verify_hs256_token(token, kSecret, 1'800'000'000).has_value());
    EXPECT_FALSE(verify_hs256_token(token, "x", kNow).has_value());
}

TEST(AccessClaimsJson, EscapesAndMemberOrder) {
    AccessClaims c{"1", 2, std::string("a\"b"), std::string("é\n"), -1};
    const std::string text = record_text<record_style::py>(c);
    EXPECT_EQ(text, "{\"sub\":\"1\",\"exp\":2,\"typ\":\"a\\\"b\",\"sid\":\"\xc3\xa9\\n\",\"ver\":-1}");
    EXPECT_TRUE(json::parse(text).is_object());
}

}  // namespace
}  // namespace pagelark::services
