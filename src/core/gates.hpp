#pragma once
// Small admission gates for work that must not pile up: a fixed number of
// slots, and one holder per key at a time. Callers poll with a short sleep.
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>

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

}  // namespace pagelark
