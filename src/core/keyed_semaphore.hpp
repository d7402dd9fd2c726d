#pragma once
// A total of units shared by every key (a user, a folder), of which one key
// holds at most `per_key` at once, so that no key can take them all; when
// the total is full, what comes free goes to the waiting key that holds
// least, first come within one key (core/fair_share.hpp). Where a key may
// hold less than the total, the total's last unit is kept for a key that
// holds none: a few keys that hold their shares for a long time cannot make
// a newcomer wait for them. Light header: no Asio.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "core/fair_share.hpp"
#include "core/task.hpp"

namespace pagelark {

template <class Key>
class KeyedSemaphore {
    struct Slot {
        FairShare::Owner owner;
        std::size_t users = 0;  // leases and waiters of this key
    };
    struct Shared {
        Shared(std::int64_t total_units, std::int64_t per) : fair(total_units), per_key(per) {}
        std::mutex mutex;  // taken before the fair share's, never inside it
        std::map<Key, Slot> slots;
        FairShare fair;
        std::int64_t per_key;
    };

    // A key's owner, kept in the map while someone holds or waits on it.
    class KeyRef {
    public:
        KeyRef(std::shared_ptr<Shared> sh, Key key) : sh_(std::move(sh)), key_(std::move(key)) {
            std::lock_guard lock(sh_->mutex);
            auto& slot = sh_->slots[key_];
            if (!slot.owner) slot.owner = sh_->fair.add_owner(sh_->per_key);
            ++slot.users;
            owner_ = slot.owner;
        }
        KeyRef(const KeyRef&) = delete;
        KeyRef& operator=(const KeyRef&) = delete;
        ~KeyRef() {
            std::lock_guard lock(sh_->mutex);
            auto it = sh_->slots.find(key_);
            if (it != sh_->slots.end() && --it->second.users == 0) sh_->slots.erase(it);
        }
        const FairShare::Owner& owner() const { return owner_; }

    private:
        std::shared_ptr<Shared> sh_;
        Key key_;
        FairShare::Owner owner_;
    };

public:
    // No bound in all: one key's share is the only limit.
    static constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max() / 4;

    KeyedSemaphore(std::int64_t total, std::int64_t per_key) : sh_(std::make_shared<Shared>(total, per_key)) {
        sh_->fair.set_reserve(reserve_for(total, per_key));
    }
    KeyedSemaphore(const KeyedSemaphore&) = delete;
    KeyedSemaphore& operator=(const KeyedSemaphore&) = delete;

    // Units of the total and of one key; given back when dropped (on any
    // thread).
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& o) noexcept {
            if (this != &o) {
                units_.release();
                key_.reset();
                key_ = std::move(o.key_);
                units_ = std::move(o.units_);
            }
            return *this;
        }
        ~Lease() { units_.release(); }
        explicit operator bool() const noexcept { return static_cast<bool>(units_); }

    private:
        friend class KeyedSemaphore;
        Lease(std::unique_ptr<KeyRef> key, FairShareLease units) : key_(std::move(key)), units_(std::move(units)) {}
        // The units go before the key.
        std::unique_ptr<KeyRef> key_;
        FairShareLease units_;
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
        auto a = sh_->fair.try_acquire(ref->owner(), units);
        e.key_full = a.share_full;
        e.all_full = a.total_full;
        if (a.lease) e.lease = Lease(std::move(ref), std::move(a.lease));
        return e;
    }

    // co_await ks.acquire(rt, key): a lease once it is the key's turn.
    Task<Lease> acquire(Runtime& rt, Key key, std::int64_t units = 1) {
        auto sh = sh_;
        auto ref = std::make_unique<KeyRef>(sh, std::move(key));
        auto lease = co_await sh->fair.acquire(rt, ref->owner(), units);
        if (!lease) co_return Lease();
        co_return Lease(std::move(ref), std::move(lease));
    }

    // The same, or an empty lease once `limit` has passed or `stop` is set.
    Task<Lease> acquire_for(Runtime& rt, Key key, Runtime::Clock::duration limit, std::int64_t units = 1,
                            const Event* stop = nullptr) {
        auto sh = sh_;
        auto ref = std::make_unique<KeyRef>(sh, std::move(key));
        auto lease = co_await sh->fair.acquire_for(rt, ref->owner(), limit, units, stop);
        if (!lease) co_return Lease();
        co_return Lease(std::move(ref), std::move(lease));
    }

    // New bounds (settings read afresh); holders keep what they hold.
    void set_limits(std::int64_t total, std::int64_t per_key) {
        sh_->fair.set_total(total);
        sh_->fair.set_reserve(reserve_for(total, per_key));
        std::lock_guard lock(sh_->mutex);
        if (sh_->per_key == per_key) return;
        sh_->per_key = per_key;
        for (auto& [key, slot] : sh_->slots) sh_->fair.set_share(slot.owner, per_key);
    }

    std::int64_t in_use() const { return sh_->fair.in_use(); }
    // Keys that hold or wait (tests: none is left behind).
    std::size_t keys() const {
        std::lock_guard lock(sh_->mutex);
        return sh_->slots.size();
    }
    // Callers that wait (tests).
    std::size_t waiting() const { return sh_->fair.waiting(); }

private:
    static std::int64_t reserve_for(std::int64_t total, std::int64_t per_key) {
        return per_key > 1 && per_key < total ? 1 : 0;
    }
    std::shared_ptr<Shared> sh_;
};

}  // namespace pagelark
