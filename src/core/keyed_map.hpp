#pragma once
// The state of a key (a user's share, an address's place in a queue, a
// note's turn) that lives while someone holds or waits for it: a map from
// key to one entry, made at its first hold and dropped with its last, each
// hold counted and given back under the map's one lock. Light header.
#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace pagelark {

template <class Key, class Entry, class Compare = std::less<>>
class KeyedMap {
    struct Node {
        std::shared_ptr<Entry> entry;
        std::size_t holds = 0;
    };
    using Map = std::map<Key, Node, Compare>;
    struct State {
        mutable std::mutex mutex;
        Map map;
    };

    // Gives one hold back; the entry goes after the lock, with its last.
    struct Release {
        std::shared_ptr<State> s;
        typename Map::iterator it;
        void operator()(Entry*) const noexcept {
            std::shared_ptr<Entry> last;
            std::lock_guard lock(s->mutex);
            if (--it->second.holds > 0) return;
            last = std::move(it->second.entry);
            s->map.erase(it);
        }
    };

public:
    // One hold of a key's entry; the hold is given back when the last copy
    // goes (on any thread). The map may go first.
    using Ref = std::shared_ptr<Entry>;
    static constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

    KeyedMap() : s_(std::make_shared<State>()) {}
    KeyedMap(const KeyedMap&) = delete;
    KeyedMap& operator=(const KeyedMap&) = delete;

    // A hold of the key's entry; `make()` (called under the lock, so it must
    // not take it) makes a shared Entry when the key has none.
    template <class K, class Make>
    Ref take(const K& key, Make&& make) {
        return take_below(key, kNoBound, std::forward<Make>(make));
    }
    template <class K>
    Ref take(const K& key) {
        return take(key, [] { return std::make_shared<Entry>(); });
    }
    // The same, or nullptr when the key has `most` holds already.
    template <class K, class Make>
    Ref take_below(const K& key, std::size_t most, Make&& make) {
        std::unique_lock lock(s_->mutex);
        // One search: a new key goes in where it was looked for.
        auto it = s_->map.lower_bound(key);
        if (it == s_->map.end() || s_->map.key_comp()(key, it->first)) {
            if (most == 0) return nullptr;
            it = s_->map.emplace_hint(it, Key(key), Node{make(), 0});
        } else if (it->second.holds >= most) {
            return nullptr;
        }
        ++it->second.holds;
        Entry* entry = it->second.entry.get();
        lock.unlock();
        // On a failure to allocate, the hold is given back by Release.
        return Ref(entry, Release{s_, it});
    }
    // A hold of the key's entry when it has one, else nullptr.
    template <class K>
    Ref find(const K& key) {
        std::unique_lock lock(s_->mutex);
        auto it = s_->map.find(key);
        if (it == s_->map.end()) return nullptr;
        ++it->second.holds;
        Entry* entry = it->second.entry.get();
        lock.unlock();
        return Ref(entry, Release{s_, it});
    }

    // The holds of one key (0: it has no entry).
    template <class K>
    std::size_t holds(const K& key) const {
        std::lock_guard lock(s_->mutex);
        auto it = s_->map.find(key);
        return it == s_->map.end() ? 0 : it->second.holds;
    }
    // Keys with an entry (tests: none is left behind).
    std::size_t size() const {
        std::lock_guard lock(s_->mutex);
        return s_->map.size();
    }
    // fn(key, entry) for every entry, under the lock (fn must not take it).
    template <class Fn>
    void for_each(Fn&& fn) const {
        std::lock_guard lock(s_->mutex);
        for (auto& [key, node] : s_->map) fn(key, *node.entry);
    }

private:
    std::shared_ptr<State> s_;
};

}  // namespace pagelark
