/*
 * Writes and checks compact HS256 tokens. Signing joins the fixed header part and the encoded
 * payload with a dot, computes the MAC over that text and appends it. Checking goes the other way
 * and stops at the first failure: split, header, signature, payload, expiry, duplicate members;
 * only then does verify_access_token read typed claims from the payload text. Issuing works out
 * the expiry, fills an AccessClaims and passes it to the same signer. Nothing is kept between
 * calls; the secret comes from the caller, and so does the time, except in the overloads that read
 * the system clock.
 */
#include "services/accounts/access_token.hpp"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "core/record_writer.hpp"
#include "services/accounts/crypto.hpp"

namespace pagelark::services {
namespace json = boost::json;

namespace {

// SAX handler that only fails when the top-level object names a member
// twice: the value parser keeps the last one silently, and a claim set
// with two readings must not be accepted.
class DuplicateKeyCheck {
public:
    // basic_parser reads these four limits from its handler; the largest size_t means the handler
    // sets no bound of its own.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }
    // Arrays and objects share one depth counter, so depth 1 with a key means the outermost
    // object. In {"a":{"a":1}} the inner key arrives at depth 2 and is ignored; the comma operator
    // only supplies the true that lets parsing go on.
    bool on_array_begin(json::error_code&) { return ++depth_, true; }
    bool on_array_end(std::size_t, json::error_code&) { return --depth_, true; }
    bool on_object_begin(json::error_code&) { return ++depth_, true; }
    bool on_object_end(std::size_t, json::error_code&) { return --depth_, true; }
    bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
    bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
    // The parser may deliver one key in several pieces. They collect in key_ until on_key brings
    // the last piece, so the comparison sees the whole key with its escapes already resolved.
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) key_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ != 1) return true;
        key_.append(s.data(), s.size());
        for (const auto& k : keys_) {
            if (k == key_) {
                // A handler that returns false must also set the error code;
                // has_duplicate_top_level_key reads its answer from that code.
                ec = json::error::syntax;
                return false;
            }
        }
        keys_.push_back(std::move(key_));
        // A moved-from string has an unspecified value, so it is emptied before the next key is
        // appended to it.
        key_.clear();
        return true;
    }
    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return true; }
    bool on_double(double, json::string_view, json::error_code&) { return true; }
    bool on_bool(bool, json::error_code&) { return true; }
    bool on_null(json::error_code&) { return true; }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    int depth_ = 0;
    std::string key_;
    std::vector<std::string> keys_;
};

// Any parse error gives true, not just a repeated key, so the answer means "duplicate" only for
// text that parse_object has already accepted. Passing false to write_some says that no more input
// follows.
bool has_duplicate_top_level_key(std::string_view text) {
    json::basic_parser<DuplicateKeyCheck> p{json::parse_options{}};
    json::error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
    return static_cast<bool>(ec);
}

std::optional<json::object> parse_object(std::string_view text) {
    json::error_code ec;
    json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
    // Valid JSON of another kind, such as [1] or "x", is refused like malformed text.
    if (ec || !v.is_object()) return std::nullopt;
    return std::move(v.as_object());
}

// The member as an optional string: absent or null gives an empty optional;
// any other non-string type is a refusal (false).
bool read_opt_string(const json::object& o, std::string_view key, std::optional<std::string>& out) {
    auto it = o.find(json::string_view(key.data(), key.size()));
    if (it == o.end() || it->value().is_null()) return true;
    if (!it->value().is_string()) return false;
    const auto& s = it->value().get_string();
    out.emplace(s.data(), s.size());
    return true;
}

}  // namespace

std::int64_t unix_now_seconds() {
    // The cast drops the fraction: 1000.9 s gives 1000.
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string sign_hs256_token(std::string_view payload_json, std::string_view secret) {
    std::string signing_input(kTokenHeaderPart);
    signing_input += '.';
    signing_input += base64url_encode(payload_json);
    // The MAC covers header, dot and payload, so it must be taken before the second dot is
    // appended.
    const std::string mac = hmac_sha256(secret, signing_input);
    signing_input += '.';
    signing_input += base64url_encode(mac);
    return signing_input;
}

std::optional<std::string> verify_hs256_token(std::string_view token, std::string_view secret,
                                              std::int64_t now_unix) {
    const auto dot1 = token.find('.');
    if (dot1 == std::string_view::npos) return std::nullopt;
    const auto dot2 = token.find('.', dot1 + 1);
    // Exactly two dots are required: both "a.b" and "a.b.c.d" are refused.
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view header_part = token.substr(0, dot1);
    const std::string_view payload_part = token.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string_view signature_part = token.substr(dot2 + 1);

    auto header_text = base64url_decode(header_part);
    if (!header_text) return std::nullopt;
    auto header = parse_object(*header_text);
    if (!header) return std::nullopt;
    // The signature is computed as HMAC-SHA256 whatever the header says, so a header naming
    // another algorithm, or "hs256" in lower case, is refused.
    auto alg = header->find("alg");
    if (alg == header->end() || !alg->value().is_string() || alg->value().get_string() != "HS256") {
        return std::nullopt;
    }

    // The MAC is taken over the received text up to the second dot, not over a re-encoded header,
    // so a header with other members or spacing still verifies if it was signed that way.
    const std::string expected = hmac_sha256(secret, token.substr(0, dot2));
    auto signature = base64url_decode(signature_part);
    // The signature is compared as raw bytes, and the length check ensures that 32 of them are
    // there first.
    if (!signature || signature->size() != 32 || !constant_time_equal(*signature, expected)) return std::nullopt;

    // The payload is decoded and parsed only once the signature has matched.
    auto payload_text = base64url_decode(payload_part);
    if (!payload_text) return std::nullopt;
    auto payload = parse_object(*payload_text);
    if (!payload) return std::nullopt;
    auto exp = payload->find("exp");
    // A JSON integer only: 1.9e9 or 1900000000.0 parse as doubles and fail.
    if (exp == payload->end() || !exp->value().is_int64()) return std::nullopt;
    // There is no leeway: with now_unix 1000, exp 1000 is already expired and 1001 still passes.
    if (exp->value().get_int64() <= now_unix) return std::nullopt;
    if (has_duplicate_top_level_key(*payload_text)) return std::nullopt;
    return std::move(*payload_text);
}

std::optional<AccessClaims> verify_access_token(std::string_view token, std::string_view secret,
                                                std::int64_t now_unix) {
    auto payload_text = verify_hs256_token(token, secret, now_unix);
    if (!payload_text) return std::nullopt;
    auto payload = parse_object(*payload_text);
    if (!payload) return std::nullopt;

    AccessClaims claims;
    auto sub = payload->find("sub");
    if (sub == payload->end() || !sub->value().is_string()) return std::nullopt;
    claims.sub.assign(sub->value().get_string().data(), sub->value().get_string().size());
    // at and get_int64 rely on verify_hs256_token having found exp as an integer in this same
    // text. If that check is loosened, this line needs its own.
    claims.exp = payload->at("exp").get_int64();
    if (!read_opt_string(*payload, "typ", claims.typ) || !read_opt_string(*payload, "sid", claims.sid)) {
        return std::nullopt;
    }
    // A null ver counts as absent, while 3.0 or "3" refuses the whole token.
    if (auto ver = payload->find("ver"); ver != payload->end() && !ver->value().is_null()) {
        if (!ver->value().is_int64()) return std::nullopt;
        claims.ver = ver->value().get_int64();
    }
    return claims;
}

std::optional<AccessClaims> verify_access_token(std::string_view token, std::string_view secret) {
    return verify_access_token(token, secret, unix_now_seconds());
}

std::string create_access_token(const AccessClaims& claims, std::string_view secret) {
    return sign_hs256_token(record_text<record_style::py>(claims), secret);
}

namespace {

// `subject` is the account's id in decimal.
std::string issue_token(std::string_view secret, std::string subject, std::optional<std::string_view> session_id,
                        std::string_view kind, std::optional<std::int64_t> lifetime_minutes, std::int64_t lifetime_days,
                        std::optional<std::int32_t> token_version, std::int64_t now_unix) {
    // Saturate instead of overflowing on absurd configured lifetimes.
    const bool negative = lifetime_minutes && *lifetime_minutes < 0;
    std::int64_t lifetime = 0;
    std::int64_t exp = 0;
    // Minutes win over days when given, even at zero or below: 30 gives 1800 s, and 0 gives exp
    // equal to now_unix, which verification refuses. Days are raised to at least 1, so 0 days
    // gives 86400 s. The builtins return true on overflow.
    const bool over = lifetime_minutes
                          ? __builtin_mul_overflow(*lifetime_minutes, std::int64_t{60}, &lifetime)
                          : __builtin_mul_overflow(std::max<std::int64_t>(lifetime_days, 1), std::int64_t{86'400},
                                                   &lifetime);
    // After an overflowed product the sum is skipped, as lifetime then holds a wrapped value. Only
    // negative minutes saturate downwards, to an exp that is long past; other overflows give the
    // largest exp.
    if (over || __builtin_add_overflow(now_unix, lifetime, &exp)) {
        exp = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    AccessClaims claims;
    claims.sub = std::move(subject);
    claims.exp = exp;
    if (kind != kTokenKindAccess) claims.typ = std::string(kind);
    if (session_id) claims.sid = std::string(*session_id);
    // The optional is tested, not the number, so version 0 is written too.
    if (token_version) claims.ver = *token_version;
    return create_access_token(claims, secret);
}

}  // namespace

std::string issue_access_token(std::string_view secret, AnyUserId user, std::optional<std::string_view> session_id,
                               std::string_view kind, std::optional<std::int64_t> lifetime_minutes,
                               std::int64_t lifetime_days, std::optional<std::int32_t> token_version,
                               std::int64_t now_unix) {
    // The id becomes decimal text, such as "42", because verify_access_token refuses a sub that is
    // not a string.
    return issue_token(secret, std::to_string(user_number(user)), session_id, kind, lifetime_minutes, lifetime_days,
                       token_version, now_unix);
}

std::string issue_access_token(std::string_view secret, AnyUserId user, std::optional<std::string_view> session_id,
                               std::string_view kind, std::optional<std::int64_t> lifetime_minutes,
                               std::int64_t lifetime_days, std::optional<std::int32_t> token_version) {
    return issue_access_token(secret, user, session_id, kind, lifetime_minutes, lifetime_days, token_version,
                              unix_now_seconds());
}

}  // namespace pagelark::services
