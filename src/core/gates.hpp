#pragma once
// Small admission gates for work that must not pile up: a fixed number of
// slots, and one holder per key at a time. Callers poll with a short sleep.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace pagelark {

class SlotGate {
public:
    explicit SlotGate(int slots) : free_(slots) {}
    bool try_enter() noexcept {
        int n = free_.load();
        while (n > 0)
            if (free_.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }
    void leave() noexcept { free_.fetch_add(1); }

private:
    std::atomic<int> free_;
};

class KeyedGate {
public:
    bool try_enter(const std::string& key) {
        std::lock_guard lock(mu_);
        return busy_.insert(key).second;
    }
    void leave(const std::string& key) {
        std::lock_guard lock(mu_);
        busy_.erase(key);
    }

private:
    std::mutex mu_;
    std::unordered_set<std::string> busy_;
};

// A fixed number of slots in all, of which one key (a user) holds at most
// `per_key` at once, so that no key can take every slot.
class KeyedSlotGate {
public:
    KeyedSlotGate(int slots, int per_key) : free_(slots), per_key_(per_key) {}
    enum class Entry { Entered, KeyFull, AllFull };
    Entry try_enter(std::int64_t key) {
        std::lock_guard lock(mu_);
        auto& held = held_[key];
        if (held >= per_key_) return Entry::KeyFull;
        if (free_ <= 0) {
            if (held == 0) held_.erase(key);
            return Entry::AllFull;
        }
        ++held;
        --free_;
        return Entry::Entered;
    }
    void leave(std::int64_t key) {
        std::lock_guard lock(mu_);
        auto it = held_.find(key);
        if (it == held_.end()) return;
        if (--it->second <= 0) held_.erase(it);
        ++free_;
    }

private:
    std::mutex mu_;
    int free_;
    const int per_key_;
    std::unordered_map<std::int64_t, int> held_;
};

// Leaves its slot of a KeyedSlotGate when dropped.
class KeyedSlotLease {
public:
    KeyedSlotLease(KeyedSlotGate& gate, std::int64_t key) : gate_(&gate), key_(key) {}
    KeyedSlotLease(KeyedSlotLease&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), key_(o.key_) {}
    KeyedSlotLease& operator=(KeyedSlotLease&&) = delete;
    ~KeyedSlotLease() {
        if (gate_) gate_->leave(key_);
    }

private:
    KeyedSlotGate* gate_;
    std::int64_t key_;
};

}  // namespace pagelark
