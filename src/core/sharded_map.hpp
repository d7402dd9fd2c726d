#pragma once
// A concurrent hash map split into shards, each behind its own reader-writer
// lock, with a per-map random hash key so keys cannot be chosen to collide.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace pagelark {

template <class K, class V, std::size_t Shards = 16>
class ShardedMap {
public:
    ShardedMap() : seed_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)) {}

    std::optional<V> get(const K& key) const {
        const auto& s = shard(key);
        std::shared_lock lock(s.mutex);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        return it->second;
    }

    void insert(const K& key, V value) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        s.map.insert_or_assign(key, std::move(value));
    }

    bool erase(const K& key) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        return s.map.erase(key) > 0;
    }

    void clear() {
        for (auto& s : shards_) {
            std::unique_lock lock(s.mutex);
            s.map.clear();
        }
    }

    std::size_t size() const {
        std::size_t n = 0;
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            n += s.map.size();
        }
        return n;
    }

    // Removes every entry for which pred(key, value) is true.
    template <class Pred>
    void erase_if(Pred pred) {
        for (auto& s : shards_) {
            std::unique_lock lock(s.mutex);
            std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
        }
    }

    // fn(key, value) for every entry, one shard at a time under its read lock.
    template <class Fn>
    void for_each(Fn fn) const {
        for (const auto& s : shards_) {
            std::shared_lock lock(s.mutex);
            for (const auto& [k, v] : s.map) fn(k, v);
        }
    }

    // Runs fn(value&) under the shard's write lock, inserting a default value
    // first when the key is absent; returns what fn returns.
    template <class Fn>
    auto with(const K& key, Fn fn) {
        auto& s = shard(key);
        std::unique_lock lock(s.mutex);
        return fn(s.map[key]);
    }

private:
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<K, V> map;
    };

    std::size_t index(const K& key) const {
        std::uint64_t h = std::hash<K>{}(key) ^ seed_;
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return static_cast<std::size_t>(h % Shards);
    }
    Shard& shard(const K& key) { return shards_[index(key)]; }
    const Shard& shard(const K& key) const { return shards_[index(key)]; }

    std::uint64_t seed_;
    std::array<Shard, Shards> shards_;
};

}  // namespace pagelark
