/*
 * Turns a byte string into a 64-bit hash that depends on a two-word key, and shortens keys past a
 * given length. keyed_hash seeds four state words, absorbs the data in eight-byte words plus one
 * closing word, then mixes the state down to a single value. Nothing is kept between calls, so
 * equal key and data give equal hashes, while a new random key changes them. fold_long_key uses
 * none of that state.
 */
#include "core/keyed_hash.hpp"

#include <openssl/evp.h>

#include <random>
#include <stdexcept>

namespace pagelark {

namespace {

// b must stay within 1 to 63, since a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

// Built byte by byte, so p needs no alignment and the result is the same on any byte order.
std::uint64_t load_le64(const unsigned char* p) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

struct SipState {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void absorb(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

}  // namespace

HashKey HashKey::random() {
    std::random_device rd;
    auto word = [&rd] { return (std::uint64_t{rd()} << 32) | rd(); };
    HashKey key;
    key.k0 = word();
    key.k1 = word();
    return key;
}

std::uint64_t keyed_hash(const HashKey& key, std::string_view data) noexcept {
    SipState s{0x736f6d6570736575ULL ^ key.k0, 0x646f72616e646f6dULL ^ key.k1, 0x6c7967656e657261ULL ^ key.k0,
               0x7465646279746573ULL ^ key.k1};
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    // n rounded down to a multiple of 8: 13 bytes give one full word and a tail of 5.
    const std::size_t whole = n & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le64(p + i));
    // The low byte of the length fills the top byte; at most 7 tail bytes take bits 0 to 55, so
    // they never overlap. Empty data still absorbs this one word.
    std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
    for (std::size_t i = 0; i < (n & 7); ++i) last |= std::uint64_t{p[whole + i]} << (8 * i);
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 4; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::string fold_long_key(std::string_view key, std::size_t head) {
    if (key.size() <= head) return std::string(key);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    std::string out(key.substr(0, head));
    out.append(reinterpret_cast<const char*>(md), len);
    return out;
}

}  // namespace pagelark
