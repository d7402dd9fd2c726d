#include "services/accounts/crypto.hpp"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kBase64Std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBcryptAlphabet = "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

const unsigned char* bytes_of(std::string_view s) {
    // OpenSSL wants a valid pointer even for empty input.
    static const unsigned char empty = 0;
    return s.empty() ? &empty : reinterpret_cast<const unsigned char*>(s.data());
}

// 6-bit codec shared by base64, base64url and bcrypt's base64 (which packs
// bits the same way, only with another alphabet).
std::string encode_6bit(std::string_view bytes, std::string_view alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = at(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes unpadded 6-bit text. With strict_tail, set bits in the unused low
// part of the last character refuse the text (so one byte string has exactly
// one encoding).
std::optional<std::string> decode_6bit(std::string_view text, std::string_view alphabet, bool strict_tail) {
    if (text.size() % 4 == 1) return std::nullopt;
    std::array<signed char, 256> rev;
    rev.fill(-1);
    for (std::size_t k = 0; k < alphabet.size(); ++k) rev[static_cast<unsigned char>(alphabet[k])] = static_cast<signed char>(k);

    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        int v = rev[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    if (strict_tail && bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

// ---- bcrypt ----

constexpr std::size_t kBcryptSaltChars = 22;
constexpr std::size_t kBcryptHashChars = 31;
constexpr std::size_t kBcryptMaxKeyBytes = 72;

struct BcryptParts {
    unsigned cost = 0;
    std::string salt;  // 16 bytes
    std::string hash;  // 23 bytes
};

std::optional<BcryptParts> parse_bcrypt(std::string_view text) {
    std::string_view pieces[3];
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t next = text.find('$', pos);
        if (next == std::string_view::npos) next = text.size();
        if (next > pos) {
            if (count == 3) return std::nullopt;
            pieces[count++] = text.substr(pos, next - pos);
        }
        pos = next + 1;
    }
    if (count != 3) return std::nullopt;
    const std::string_view version = pieces[0];
    if (version != "2a" && version != "2b" && version != "2x" && version != "2y") return std::nullopt;

    const std::string_view cost_text = pieces[1];
    if (cost_text.empty() || cost_text.size() > 9) return std::nullopt;
    unsigned cost = 0;
    for (char c : cost_text) {
        if (c < '0' || c > '9') return std::nullopt;
        cost = cost * 10 + static_cast<unsigned>(c - '0');
    }
    if (cost < 4 || cost > 31) return std::nullopt;

    const std::string_view rest = pieces[2];
    if (rest.size() != kBcryptSaltChars + kBcryptHashChars) return std::nullopt;
    auto salt = decode_6bit(rest.substr(0, kBcryptSaltChars), kBcryptAlphabet, false);
    auto hash = decode_6bit(rest.substr(kBcryptSaltChars), kBcryptAlphabet, false);
    if (!salt || salt->size() != 16 || !hash || hash->size() != 23) return std::nullopt;
    return BcryptParts{cost, std::move(*salt), std::move(*hash)};
}

// bcrypt keys on at most 72 bytes of "password + NUL"; hand libxcrypt just
// those bytes (it refuses phrases of 512 bytes and more, which bcrypt would
// simply cut).
std::string bcrypt_key_input(std::string_view password) {
    return std::string(password.substr(0, kBcryptMaxKeyBytes));
}

// A NUL inside the first 71 bytes would end the C string early, so the hash
// would cover only the part before it; such passwords are refused instead.
bool has_inner_nul(std::string_view password) {
    return password.substr(0, kBcryptMaxKeyBytes - 1).find('\0') != std::string_view::npos;
}

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Runs bcrypt for a "$2b$NN$<salt>" setting; the result is the 60-character
// text or empty on failure. crypt_data is 32 KiB, so it lives on the heap.
std::string run_bcrypt(const std::string& key, const char* setting) {
    auto data = std::make_unique<crypt_data>();
    errno = 0;
    const char* out = crypt_rn(key.c_str(), setting, data.get(), sizeof(crypt_data));
    if (out == nullptr || out[0] == '*') return {};
    return std::string(out);
}

}  // namespace

std::string to_hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kHexDigits[b >> 4];
        out += kHexDigits[b & 0x0F];
    }
    return out;
}

std::string sha256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(bytes_of(data), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

namespace {
// OpenSSL's one-shot HMAC() looks the digest up in the provider store on each
// call, which costs more than the MAC of a token. Every signed-in request
// verifies one with the same secret, so each thread keeps a context keyed
// with the last key it used and restarts it per message.
class KeyedMac {
public:
    KeyedMac() = default;
    KeyedMac(const KeyedMac&) = delete;
    KeyedMac& operator=(const KeyedMac&) = delete;
    ~KeyedMac() { forget(); }

    std::string mac(const char* digest, std::string_view key, std::string_view message) {
        if (ctx_ == nullptr || digest_ != digest || !constant_time_equal(key_, key)) rekey(digest, key);
        else if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) fail();
        unsigned char out[EVP_MAX_MD_SIZE];
        std::size_t len = 0;
        if (EVP_MAC_update(ctx_, bytes_of(message), message.size()) != 1 ||
            EVP_MAC_final(ctx_, out, &len, sizeof out) != 1)
            fail();
        return std::string(reinterpret_cast<const char*>(out), len);
    }

private:
    void rekey(const char* digest, std::string_view key) {
        forget();
        static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (algorithm == nullptr || (ctx_ = EVP_MAC_CTX_new(algorithm)) == nullptr) fail();
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                               OSSL_PARAM_construct_end()};
        // A zero-length key still needs a non-null pointer.
        static const unsigned char kNoKey = 0;
        if (EVP_MAC_init(ctx_, key.empty() ? &kNoKey : bytes_of(key), key.size(), params) != 1) fail();
        digest_ = digest;
        key_.assign(key);
    }
    void forget() noexcept {
        EVP_MAC_CTX_free(ctx_);
        ctx_ = nullptr;
        if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
        key_.clear();
        digest_.clear();
    }
    [[noreturn]] void fail() {
        forget();
        throw std::runtime_error("HMAC failed");
    }

    EVP_MAC_CTX* ctx_ = nullptr;
    std::string digest_;
    std::string key_;
};

std::string hmac_with(const char* digest, std::string_view key, std::string_view message) {
    thread_local KeyedMac mac;
    return mac.mac(digest, key, message);
}
}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view message) {
    return hmac_with("SHA256", key, message);
}

std::string hmac_sha1(std::string_view key, std::string_view message) { return hmac_with("SHA1", key, message); }

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
    return to_hex(hmac_sha256(key, message)).substr(0, 32);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        throw std::runtime_error("secure random source failed");
    }
    return out;
}

std::string random_hex(std::size_t n) { return to_hex(random_bytes(n)); }

std::string random_token_urlsafe() { return base64url_encode(random_bytes(24)); }

std::string base64_encode(std::string_view bytes) { return encode_6bit(bytes, kBase64Std, true); }

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    return decode_6bit(text.substr(0, text.size() - pad), kBase64Std, true);
}

std::string base64url_encode(std::string_view bytes) { return encode_6bit(bytes, kBase64Url, false); }

std::optional<std::string> base64url_decode(std::string_view text) { return decode_6bit(text, kBase64Url, true); }

std::string base32_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += kBase32Alphabet[(acc >> bits) & 31];
        }
    }
    if (bits > 0) out += kBase32Alphabet[(acc << (5 - bits)) & 31];
    return out;
}

bool password_length_ok(std::string_view password, std::size_t min_chars) {
    const std::size_t n = utf8::char_count(password);
    return n >= min_chars && n <= kPasswordMaxChars;
}

std::string hash_password_blocking(std::string_view password) {
    if (has_inner_nul(password)) throw std::runtime_error("password contains a NUL character");
    const std::string rbytes = random_bytes(16);
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    errno = 0;
    if (crypt_gensalt_rn("$2b$", kBcryptCost, rbytes.data(), static_cast<int>(rbytes.size()), setting,
                         sizeof setting) == nullptr) {
        throw std::runtime_error(errno_text("bcrypt salt"));
    }
    std::string out = run_bcrypt(bcrypt_key_input(password), setting);
    if (out.size() != 60) throw std::runtime_error(errno_text("bcrypt"));
    return out;
}

bool verify_password_blocking(std::string_view password, std::string_view hash) noexcept {
    try {
        if (has_inner_nul(password)) return false;
        auto parts = parse_bcrypt(hash);
        if (!parts) return false;
        // Every version marker is recomputed as the standard algorithm with
        // the stored cost and a canonically written salt, then the 23 hash
        // bytes are compared; this also accepts hashes from implementations
        // that differ from libxcrypt in how they treat "$2a$" and "$2x$".
        char setting[8 + kBcryptSaltChars + 1];
        std::snprintf(setting, sizeof setting, "$2b$%02u$", parts->cost);
        std::string full = setting + encode_6bit(parts->salt, kBcryptAlphabet, false);
        std::string out = run_bcrypt(bcrypt_key_input(password), full.c_str());
        if (out.size() != 60) return false;
        auto computed = decode_6bit(std::string_view(out).substr(60 - kBcryptHashChars), kBcryptAlphabet, false);
        return computed && constant_time_equal(*computed, parts->hash);
    } catch (...) {
        return false;
    }
}

// The jobs are named locals on purpose: g++ 12 destroys a lambda temporary
// with owning captures twice when it is written inside the co_await.
Task<std::string> hash_password(Runtime& rt, std::string password) {
    auto job = [pw = std::move(password)] { return hash_password_blocking(pw); };
    try {
        co_return co_await rt.blocking(std::move(job));
    } catch (const AppError&) {
        throw;
    } catch (const std::exception& e) {
        throw AppError(ErrorKind::Internal, std::string("password hashing failed: ") + e.what());
    }
}

Task<bool> verify_password(Runtime& rt, std::string password, std::string hash) {
    auto job = [pw = std::move(password), h = std::move(hash)] { return verify_password_blocking(pw, h); };
    try {
        co_return co_await rt.blocking(std::move(job));
    } catch (...) {
        co_return false;
    }
}

}  // namespace pagelark::services
