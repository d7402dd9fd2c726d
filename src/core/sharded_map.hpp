#pragma once
// A concurrent hash map split into shards, each behind its own reader-writer
// lock, hashed under a secret key of the map's own so that keys cannot be
// chosen to collide (in a bucket or a shard).
//
// Each shard keeps its entries in the order they were last written. A map
// with a bound makes room for a new key by dropping the entry of its shard
// written longest ago, and a writer may drop stale entries from that end
// (`with(key, fn, stale)`): neither looks at more than what it drops, so a
// flood of fresh keys costs each call the same as on an empty map, and the
// key in use, just written, is the last to go. String keys past a length are
// kept as their head and a digest (core/keyed_hash.hpp).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/keyed_hash.hpp"

namespace pagelark {

struct MapBound {
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    // Entries in all; each shard holds its part of them.
    std::size_t entries = kNone;
    // A longer string key is kept as its first `key_bytes` bytes and a
    // 32-byte digest of the whole.
    std::size_t key_bytes = kNone;
    // Shards in use, at most the map's (and at most `entries`, so that every
    // shard holds one at least).
    std::size_t shards = kNone;
};

template <class K, class V, std::size_t Shards = 16>
class ShardedMap {
    static_assert(Shards > 0);

public:
    ShardedMap() : ShardedMap(MapBound{}) {}
    explicit ShardedMap(MapBound bound) : key_(HashKey::random()), key_bytes_(bound.key_bytes) {
        std::size_t n = std::min(Shards, bound.shards);
        if (bound.entries != MapBound::kNone) n = std::max<std::size_t>(1, std::min(n, bound.entries));
        n = std::max<std::size_t>(1, n);
        used_ = n;
        for (std::size_t i = 0; i < n; ++i) {
            auto& s = shards_[i];
            s.index = Index(0, RefHash{this}, RefEq{});
            if (bound.entries != MapBound::kNone) s.cap = bound.entries / n + (i < bound.entries % n ? 1 : 0);
        }
    }
    ShardedMap(const ShardedMap&) = delete;
    ShardedMap& operator=(const ShardedMap&) = delete;

    std::optional<V> get(const K& key) const {
        return with_stored(key, [&](const K& k) -> std::optional<V> {
            const auto& s = shard(k);
            std::shared_lock lock(s.mutex);
            auto it = s.index.find(std::cref(k));
            if (it == s.index.end()) return std::nullopt;
            return it->second->value;
        });
    }

    // The same, and a key held becomes the newest of its shard (a key in
    // use is not the one to make room); an absent one is not added.
    std::optional<V> use(const K& key) {
        return with_stored(key, [&](const K& k) -> std::optional<V> {
            auto& s = shard(k);
            std::unique_lock lock(s.mutex);
            auto it = s.index.find(std::cref(k));
            if (it == s.index.end()) return std::nullopt;
            s.order.splice(s.order.end(), s.order, it->second);
            return it->second->value;
        });
    }

    // The entry becomes the newest of its shard.
    void insert(const K& key, V value) {
        with_stored(key, [&](const K& k) {
            auto& s = shard(k);
            std::unique_lock lock(s.mutex);
            place(s, k) = std::move(value);
        });
    }

    bool erase(const K& key) {
        return with_stored(key, [&](const K& k) {
            auto& s = shard(k);
            std::unique_lock lock(s.mutex);
            auto it = s.index.find(std::cref(k));
            if (it == s.index.end()) return false;
            auto node = it->second;
            s.index.erase(it);
            s.order.erase(node);
            return true;
        });
    }

    void clear() {
        for (std::size_t i = 0; i < used_; ++i) {
            auto& s = shards_[i];
            std::unique_lock lock(s.mutex);
            s.index.clear();
            s.order.clear();
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < used_; ++i) {
            const auto& s = shards_[i];
            std::shared_lock lock(s.mutex);
            n += s.index.size();
        }
        return n;
    }

    // Removes every entry for which pred(key, value) is true: a scan of the
    // whole map, for small ones.
    template <class Pred>
    void erase_if(Pred pred) {
        for (std::size_t i = 0; i < used_; ++i) {
            auto& s = shards_[i];
            std::unique_lock lock(s.mutex);
            visited_.fetch_add(s.order.size(), std::memory_order_relaxed);
            for (auto it = s.order.begin(); it != s.order.end();) {
                if (!pred(std::as_const(it->key), std::as_const(it->value))) {
                    ++it;
                    continue;
                }
                s.index.erase(std::cref(it->key));
                it = s.order.erase(it);
            }
        }
    }

    // fn(key, value) for every entry, one shard at a time under its read
    // lock, oldest first; a long key as it is kept.
    template <class Fn>
    void for_each(Fn fn) const {
        for (std::size_t i = 0; i < used_; ++i) {
            const auto& s = shards_[i];
            std::shared_lock lock(s.mutex);
            for (const auto& node : s.order) fn(node.key, node.value);
        }
    }

    // Runs fn(value&) under the shard's write lock, inserting a default value
    // first when the key is absent; the entry becomes the newest of its
    // shard. Returns what fn returns.
    template <class Fn>
    auto with(const K& key, Fn fn) {
        return with(key, std::move(fn), NeverStale{});
    }
    // The same; then, from the oldest end of the shard, drops the entries
    // for which stale(value) is true up to the first that is not (never the
    // entry just written). For entries whose staleness follows the order of
    // their writes, such as the time of their last use.
    template <class Fn, class Stale>
    auto with(const K& key, Fn fn, Stale stale) {
        return with_stored(key, [&](const K& k) -> decltype(auto) {
            auto& s = shard(k);
            std::unique_lock lock(s.mutex);
            V& value = place(s, k);
            struct Trim {
                ShardedMap& map;
                Shard& s;
                Stale& stale;
                ~Trim() {
                    if constexpr (!std::is_same_v<Stale, NeverStale>) {
                        std::size_t looked = 0;
                        while (s.order.size() > 1) {
                            ++looked;
                            if (!stale(std::as_const(s.order.front().value))) break;
                            map.drop_oldest(s);
                        }
                        map.visited_.fetch_add(looked, std::memory_order_relaxed);
                    }
                }
            } trim{*this, s, stale};
            return fn(value);
        });
    }

    // Entries the map has looked at to drop them or keep them: the stale
    // ones looked at, those that made room, and every entry of a scan. What
    // the clean-ups cost (tests).
    std::uint64_t visited() const { return visited_.load(std::memory_order_relaxed); }

private:
    struct NeverStale {
        bool operator()(const V&) const { return false; }
    };
    struct Node {
        K key;
        V value;
    };
    using List = std::list<Node>;
    using NodeIt = typename List::iterator;
    using Ref = std::reference_wrapper<const K>;
    struct RefHash {
        const ShardedMap* map = nullptr;
        std::size_t operator()(Ref k) const { return static_cast<std::size_t>(map->hash(k.get())); }
    };
    struct RefEq {
        bool operator()(Ref a, Ref b) const { return a.get() == b.get(); }
    };
    using Index = std::unordered_map<Ref, NodeIt, RefHash, RefEq>;
    struct Shard {
        mutable std::shared_mutex mutex;
        List order;  // oldest first
        Index index;  // keys refer to the nodes' own
        std::size_t cap = MapBound::kNone;
    };

    static constexpr bool kStringKey = std::is_same_v<K, std::string>;

    // fn(the key as it is kept).
    template <class Fn>
    decltype(auto) with_stored(const K& key, Fn&& fn) const {
        if constexpr (kStringKey) {
            if (key.size() > key_bytes_) {
                const K folded = fold_long_key(key, key_bytes_);
                return fn(folded);
            }
        }
        return fn(key);
    }

    std::uint64_t hash(const K& key) const {
        if constexpr (std::is_convertible_v<const K&, std::string_view>) {
            return keyed_hash(key_, std::string_view(key));
        } else {
            std::uint64_t h = static_cast<std::uint64_t>(std::hash<K>{}(key)) ^ key_.k0;
            h ^= h >> 33;
            h *= 0xff51afd7ed558ccdULL;
            h ^= h >> 33;
            h *= 0xc4ceb9fe1a85ec53ULL;
            h ^= h >> 33;
            return h;
        }
    }
    Shard& shard(const K& key) { return shards_[index_of(key)]; }
    const Shard& shard(const K& key) const { return shards_[index_of(key)]; }
    std::size_t index_of(const K& key) const {
        // The high half: the buckets take the low one.
        return used_ == 1 ? 0 : static_cast<std::size_t>((hash(key) >> 32) % used_);
    }

    // The key's value, now the newest of the shard; a new one past the
    // shard's part makes room by dropping the oldest. Under the write lock.
    V& place(Shard& s, const K& key) {
        if (auto it = s.index.find(std::cref(key)); it != s.index.end()) {
            s.order.splice(s.order.end(), s.order, it->second);
            return it->second->value;
        }
        s.order.push_back(Node{key, V{}});
        auto node = std::prev(s.order.end());
        try {
            s.index.emplace(std::cref(node->key), node);
        } catch (...) {
            s.order.pop_back();
            throw;
        }
        if (s.order.size() > s.cap) {
            visited_.fetch_add(1, std::memory_order_relaxed);
            drop_oldest(s);
        }
        return node->value;
    }
    void drop_oldest(Shard& s) {
        s.index.erase(std::cref(s.order.front().key));
        s.order.pop_front();
    }

    HashKey key_;
    std::size_t key_bytes_;
    std::size_t used_ = 1;
    std::atomic<std::uint64_t> visited_{0};
    std::array<Shard, Shards> shards_;
};

}  // namespace pagelark
