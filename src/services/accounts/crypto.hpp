#pragma once
// Digests, random tokens, the base64/base32 codecs and bcrypt password
// hashing. Their output forms are stored in the database and put in URLs,
// so they must not change.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/task.hpp"

namespace pagelark {
class Runtime;
}

namespace pagelark::services {

// Lowercase hexadecimal, two characters per byte.
std::string to_hex(std::string_view bytes);

// Raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);
// 64 lowercase hex characters.
std::string sha256_hex(std::string_view data);

// Raw 32-byte HMAC-SHA256 / 20-byte HMAC-SHA1.
std::string hmac_sha256(std::string_view key, std::string_view message);
std::string hmac_sha1(std::string_view key, std::string_view message);
// The first 32 hex characters (16 bytes) of the HMAC-SHA256: the form every
// signed link carries. The full MAC is to_hex(hmac_sha256(key, message)).
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

// Compares every byte whatever the contents; different lengths are unequal.
bool constant_time_equal(std::string_view a, std::string_view b);

// Bytes from the secure random source. Throws std::runtime_error only when
// the source itself fails.
std::string random_bytes(std::size_t n);
// n random bytes as 2n lowercase hex characters.
std::string random_hex(std::size_t n);
// 24 random bytes in URL-safe base64 without padding: always 32 characters.
std::string random_token_urlsafe();

// RFC 4648 base64 with padding; decoding refuses anything non-canonical.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);
// RFC 4648 section 5 alphabet, never padded. Decoding refuses "=", the
// standard alphabet's "+" and "/", and non-zero unused bits.
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
// RFC 4648 base32, upper case, no padding.
std::string base32_encode(std::string_view bytes);

// ---- passwords (bcrypt) ----

inline constexpr int kBcryptCost = 12;
// Longest password a user can set, counted in characters.
inline constexpr std::size_t kPasswordMaxChars = 64;

// True when the password has min_chars..kPasswordMaxChars characters
// (Unicode code points of its UTF-8). Sign-in must accept every password
// that the password change lets a user set, so limits are checked this way
// and never in bytes.
bool password_length_ok(std::string_view password, std::size_t min_chars = 1);

// New "$2b$12$..." hash (60 characters). Takes ~300 ms: call it on the
// blocking pool. Throws std::runtime_error with the cause on failure.
std::string hash_password_blocking(std::string_view password);
// True when `hash` is a well-formed bcrypt text ($2a$, $2b$, $2x$ or $2y$,
// cost 4..31) and the password reproduces it. Never throws.
bool verify_password_blocking(std::string_view password, std::string_view hash) noexcept;

// The same on the runtime's blocking pool. hash_password throws AppError
// Internal carrying the cause; verify_password yields false on any failure.
Task<std::string> hash_password(Runtime& rt, std::string password);
Task<bool> verify_password(Runtime& rt, std::string password, std::string hash);

}  // namespace pagelark::services
