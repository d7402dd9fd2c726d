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
//
// A writer may also hold an entry until a time of its own (`with_hold`): a
// held entry, such as a lock in force, never makes room and is never stale.
// The held are kept apart, in order of their hold's end, and go back to the
// oldest end of the others once it has passed, in the order their holds
// ended; a new key whose shard holds nothing else is not added.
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
#include <set>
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
            to_newest(s, it->second);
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
            if (node->held) {
                s.ends.erase({node->held_until, address_of(*node)});
                s.held.erase(node);
            } else {
                list_of(s, *node).erase(node);
            }
            return true;
        });
    }

    void clear() {
        for (std::size_t i = 0; i < used_; ++i) {
            auto& s = shards_[i];
            std::unique_lock lock(s.mutex);
            s.index.clear();
            s.ends.clear();
            s.ended.clear();
            s.order.clear();
            s.held.clear();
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
            for (List* list : {&s.ended, &s.order, &s.held}) {
                visited_.fetch_add(list->size(), std::memory_order_relaxed);
                for (auto it = list->begin(); it != list->end();) {
                    if (!pred(std::as_const(it->key), std::as_const(it->value))) {
                        ++it;
                        continue;
                    }
                    if (it->held) s.ends.erase({it->held_until, address_of(*it)});
                    s.index.erase(std::cref(it->key));
                    it = list->erase(it);
                }
            }
        }
    }

    // fn(key, value) for every entry, one shard at a time under its read
    // lock, oldest first (the held after the others); a long key as it is
    // kept.
    template <class Fn>
    void for_each(Fn fn) const {
        for (std::size_t i = 0; i < used_; ++i) {
            const auto& s = shards_[i];
            std::shared_lock lock(s.mutex);
            for (const auto& node : s.ended) fn(node.key, node.value);
            for (const auto& node : s.order) fn(node.key, node.value);
            for (const auto& node : s.held) fn(node.key, node.value);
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
                        while (free_count(s) > 1) {
                            ++looked;
                            if (!stale(std::as_const(oldest(s).value))) break;
                            map.drop_oldest(s);
                        }
                        map.visited_.fetch_add(looked, std::memory_order_relaxed);
                    }
                }
            } trim{*this, s, stale};
            return fn(value);
        });
    }

    // As `with(key, fn, stale)`, at `now` in the caller's time; then the entry
    // is held while hold(value) lies after `now`. A held entry keeps its
    // place when used or written; one whose hold has ended goes to the oldest
    // end of the others. When the key is new and its shard has no room (its
    // part all held), nothing is added and fn does not run: the answer is
    // when the shard's first hold ends. nullopt once fn has run.
    template <class Fn, class Stale, class Hold>
    std::optional<double> with_hold(const K& key, double now, Fn fn, Stale stale, Hold hold) {
        return with_stored(key, [&](const K& k) -> std::optional<double> {
            auto& s = shard(k);
            std::unique_lock lock(s.mutex);
            release_ended(s, now, kReleasesPerCall);
            NodeIt node;
            if (auto it = s.index.find(std::cref(k)); it != s.index.end()) {
                node = it->second;
                to_newest(s, node);
            } else {
                if (auto first_end = room_at(s, now)) return first_end;
                node = place_new(s, k, now);
            }
            fn(node->value);
            set_hold(s, node, hold(std::as_const(node->value)), now);
            std::size_t looked = 0;
            // Never the entry just written (the newest, when not held).
            while (free_count(s) > (node->held ? 0 : 1)) {
                ++looked;
                if (!stale(std::as_const(oldest(s).value))) break;
                drop_oldest(s);
            }
            visited_.fetch_add(looked, std::memory_order_relaxed);
            return std::nullopt;
        });
    }

    // `use(key)`; for an absent key, `room` says when its shard's first hold
    // ends if the key would find no room at `now` (see `with_hold`).
    std::optional<V> use(const K& key, double now, std::optional<double>& room) {
        return with_stored(key, [&](const K& k) -> std::optional<V> {
            auto& s = shard(k);
            std::unique_lock lock(s.mutex);
            auto it = s.index.find(std::cref(k));
            if (it == s.index.end()) {
                room = room_at(s, now);
                return std::nullopt;
            }
            room.reset();
            to_newest(s, it->second);
            return it->second->value;
        });
    }

    // Entries the map has looked at to drop them or keep them: the stale
    // ones looked at, those that made room or were let go from a hold, and
    // every entry of a scan. What the clean-ups cost (tests).
    std::uint64_t visited() const { return visited_.load(std::memory_order_relaxed); }

private:
    struct NeverStale {
        bool operator()(const V&) const { return false; }
    };
    struct Node {
        K key;
        V value;
        double held_until = 0;
        bool held = false;
        bool ended = false;  // its hold has ended, and it was not used since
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
        List ended;  // older than `order`, in the order their holds ended
        List order;  // oldest first
        List held;   // in no order: `ends` orders them
        std::set<std::pair<double, std::uintptr_t>> ends;  // a hold's end, its node
        Index index;  // keys refer to the nodes' own
        std::size_t cap = MapBound::kNone;
    };
    // Ended holds let go by one write besides those it needs for room: the
    // held set shrinks as they end, at a bounded cost per call.
    static constexpr std::size_t kReleasesPerCall = 2;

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
            to_newest(s, it->second);
            return it->second->value;
        }
        return place_new(s, key, -std::numeric_limits<double>::infinity())->value;
    }
    // A new key; past the shard's part, the oldest of the entries not held
    // makes room, or else a hold ended by `now`.
    NodeIt place_new(Shard& s, const K& key, double now) {
        s.order.push_back(Node{key, V{}});
        auto node = std::prev(s.order.end());
        try {
            s.index.emplace(std::cref(node->key), node);
        } catch (...) {
            s.order.pop_back();
            throw;
        }
        if (s.index.size() > s.cap) {
            if (free_count(s) == 1) release_ended(s, now, 1);
            if (free_count(s) > 1) {
                visited_.fetch_add(1, std::memory_order_relaxed);
                drop_oldest(s);
            }
        }
        return node;
    }
    // nullopt when a new key finds room in the shard at `now`; else when its
    // first hold ends.
    static std::optional<double> room_at(const Shard& s, double now) {
        if (s.index.size() < s.cap || free_count(s) > 0 || s.ends.empty()) return std::nullopt;
        const double first_end = s.ends.begin()->first;
        if (first_end <= now) return std::nullopt;
        return first_end;
    }
    // Up to `most` entries whose hold ended by `now` go to the oldest end of
    // the others, behind those whose holds ended before.
    void release_ended(Shard& s, double now, std::size_t most) {
        for (; most > 0 && !s.ends.empty() && s.ends.begin()->first <= now; --most) {
            const auto* n = reinterpret_cast<const Node*>(s.ends.begin()->second);
            auto node = s.index.find(std::cref(n->key))->second;
            s.ends.erase(s.ends.begin());
            node->held = false;
            node->ended = true;
            s.ended.splice(s.ended.end(), s.held, node);
            visited_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    static std::uintptr_t address_of(const Node& n) { return reinterpret_cast<std::uintptr_t>(&n); }
    void set_hold(Shard& s, NodeIt node, double until, double now) {
        if (until > now) {
            if (node->held && node->held_until == until) return;
            s.ends.insert({until, address_of(*node)});  // first, the only step that may throw
            if (node->held) {
                s.ends.erase({node->held_until, address_of(*node)});
            } else {
                s.held.splice(s.held.end(), list_of(s, *node), node);
                node->held = true;
                node->ended = false;
            }
            node->held_until = until;
        } else if (node->held) {
            s.ends.erase({node->held_until, address_of(*node)});
            node->held = false;
            s.order.splice(s.order.end(), s.held, node);
        }
    }
    void drop_oldest(Shard& s) {
        List& from = s.ended.empty() ? s.order : s.ended;
        s.index.erase(std::cref(from.front().key));
        from.pop_front();
    }
    // The list of an entry.
    static List& list_of(Shard& s, const Node& n) { return n.held ? s.held : n.ended ? s.ended : s.order; }
    // Entries not held, and the oldest of them (when there is one).
    static std::size_t free_count(const Shard& s) { return s.ended.size() + s.order.size(); }
    static const Node& oldest(const Shard& s) { return s.ended.empty() ? s.order.front() : s.ended.front(); }
    // An entry used: the newest of its shard, unless held.
    static void to_newest(Shard& s, NodeIt node) {
        if (node->held) return;
        s.order.splice(s.order.end(), list_of(s, *node), node);
        node->ended = false;
    }

    HashKey key_;
    std::size_t key_bytes_;
    std::size_t used_ = 1;
    std::atomic<std::uint64_t> visited_{0};
    std::array<Shard, Shards> shards_;
};

}  // namespace pagelark
