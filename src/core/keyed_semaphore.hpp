#pragma once
// A total of units shared by every key (a user, a folder), of which one key
// holds at most `per_key` at once, so that no key can take them all. Built
// of semaphores: one per key that holds or waits, and the total; a caller
// takes its key's units first, then the total's, each in arrival order.
// Light header: no Asio.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/semaphore.hpp"
#include "core/task.hpp"

namespace pagelark {

template <class Key>
class KeyedSemaphore {
    struct Slot {
        explicit Slot(std::int64_t units) : sem(units) {}
        Semaphore sem;
        std::size_t users = 0;  // leases and waiters of this key
    };
    struct Shared {
        Shared(std::int64_t total_units, std::int64_t per) : total(total_units), per_key(per) {}
        std::mutex mutex;
        std::map<Key, std::shared_ptr<Slot>> slots;
        Semaphore total;
        std::int64_t per_key;
    };

    // A key's semaphore, kept in the map while someone holds or waits on it.
    class KeyRef {
    public:
        KeyRef(std::shared_ptr<Shared> sh, Key key) : sh_(std::move(sh)), key_(std::move(key)) {
            std::lock_guard lock(sh_->mutex);
            auto& slot = sh_->slots[key_];
            if (!slot) slot = std::make_shared<Slot>(sh_->per_key);
            ++slot->users;
            slot_ = slot;
        }
        KeyRef(KeyRef&& o) noexcept : sh_(std::move(o.sh_)), key_(std::move(o.key_)), slot_(std::move(o.slot_)) {}
        KeyRef& operator=(KeyRef&&) = delete;
        ~KeyRef() {
            if (!slot_) return;
            std::lock_guard lock(sh_->mutex);
            if (--slot_->users == 0) sh_->slots.erase(key_);
        }
        Semaphore& sem() { return slot_->sem; }

    private:
        std::shared_ptr<Shared> sh_;
        Key key_;
        std::shared_ptr<Slot> slot_;
    };

public:
    // No bound in all: one key's share is the only limit.
    static constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max() / 4;

    KeyedSemaphore(std::int64_t total, std::int64_t per_key) : sh_(std::make_shared<Shared>(total, per_key)) {}
    KeyedSemaphore(const KeyedSemaphore&) = delete;
    KeyedSemaphore& operator=(const KeyedSemaphore&) = delete;

    // Units of the total and of one key; given back (the total's first) when
    // dropped.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& o) noexcept {
            if (this != &o) {
                total_.release();
                own_.release();
                key_.reset();
                key_ = std::move(o.key_);
                own_ = std::move(o.own_);
                total_ = std::move(o.total_);
            }
            return *this;
        }
        explicit operator bool() const noexcept { return static_cast<bool>(total_); }

    private:
        friend class KeyedSemaphore;
        Lease(std::unique_ptr<KeyRef> key, SemaphoreLease own, SemaphoreLease total)
            : key_(std::move(key)), own_(std::move(own)), total_(std::move(total)) {}
        // Dropped in reverse: the total's units, the key's, then the key.
        std::unique_ptr<KeyRef> key_;
        SemaphoreLease own_;
        SemaphoreLease total_;
    };

    // What try_acquire found: a lease, or which bound was full (both may be).
    struct Entry {
        Lease lease;
        bool key_full = false;
        bool all_full = false;
    };

    Entry try_acquire(Key key, std::int64_t units = 1) {
        Entry e;
        auto ref = std::make_unique<KeyRef>(sh_, std::move(key));
        auto own = ref->sem().try_acquire(units);
        auto total = sh_->total.try_acquire(units);
        e.key_full = !own;
        e.all_full = !total;
        if (own && total) e.lease = Lease(std::move(ref), std::move(own), std::move(total));
        return e;
    }

    // co_await ks.acquire(rt, key): a lease once both shares are free.
    Task<Lease> acquire(Runtime& rt, Key key, std::int64_t units = 1) {
        auto sh = sh_;
        auto ref = std::make_unique<KeyRef>(sh, std::move(key));
        auto own = co_await ref->sem().acquire(rt, units);
        if (!own) co_return Lease();
        auto total = co_await sh->total.acquire(rt, units);
        if (!total) co_return Lease();
        co_return Lease(std::move(ref), std::move(own), std::move(total));
    }

    // The same, or an empty lease once `limit` has passed or `stop` is set.
    Task<Lease> acquire_for(Runtime& rt, Key key, Runtime::Clock::duration limit, std::int64_t units = 1,
                            const Event* stop = nullptr) {
        const auto until = Runtime::Clock::now() + limit;
        auto sh = sh_;
        auto ref = std::make_unique<KeyRef>(sh, std::move(key));
        auto own = co_await ref->sem().acquire_for(rt, limit, units, stop);
        if (!own) co_return Lease();
        auto total = co_await sh->total.acquire_for(rt, until - Runtime::Clock::now(), units, stop);
        if (!total) co_return Lease();
        co_return Lease(std::move(ref), std::move(own), std::move(total));
    }

    // New bounds (settings read afresh); holders keep what they hold.
    void set_limits(std::int64_t total, std::int64_t per_key) {
        sh_->total.set_capacity(total);
        std::lock_guard lock(sh_->mutex);
        if (sh_->per_key == per_key) return;
        sh_->per_key = per_key;
        for (auto& [key, slot] : sh_->slots) slot->sem.set_capacity(per_key);
    }

    std::int64_t in_use() const { return sh_->total.in_use(); }
    // Keys that hold or wait (tests: none is left behind).
    std::size_t keys() const {
        std::lock_guard lock(sh_->mutex);
        return sh_->slots.size();
    }

private:
    std::shared_ptr<Shared> sh_;
};

}  // namespace pagelark
