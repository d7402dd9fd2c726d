#pragma once
// Hashes of keys that come from outside (addresses, names): SipHash-2-4
// under a secret key of the table's own, so that no one can choose keys that
// fall into one bucket or one shard; and the fixed-length form of a long key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pagelark {

struct HashKey {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    // From the system's random source.
    static HashKey random();
};

std::uint64_t keyed_hash(const HashKey& key, std::string_view data) noexcept;

// `key` when it has at most `head` bytes; else its first `head` bytes and
// the 32 bytes of the SHA-256 of the whole. A folded key is longer than any
// kept as it is, so the two never meet, and distinct long keys stay apart.
std::string fold_long_key(std::string_view key, std::size_t head);

}  // namespace pagelark
