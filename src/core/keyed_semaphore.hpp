#pragma once
// A total of units shared by every key (a user, a folder), of which one key
// holds at most `per_key` at once, so that no key can take them all; when
// the total is full, what comes free goes to the waiting key that holds
// least, first come within one key (core/fair_share.hpp's one policy). Where
// a key may hold less than the total, the newcomer's room is the total's
// last unit unless the owner of the semaphore gives its own: a few keys that
// hold their shares for a long time cannot make a newcomer wait for them.
// Light header: no Asio.
#include <atomic>
#include <coroutine>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/fair_share.hpp"
#include "core/keyed_map.hpp"
#include "core/task.hpp"

namespace pagelark {

template <class Key>
class KeyedSemaphore {
    // A key's owner, kept while someone holds or waits on it.
    struct Slot {
        FairShare::Owner owner;
    };
    using KeyRef = typename KeyedMap<Key, Slot>::Ref;
    struct Shared {
        Shared(std::int64_t total_units, std::int64_t per) : fair(total_units), per_key(per) {}
        KeyedMap<Key, Slot> slots;  // its lock is taken before the fair share's, never inside it
        FairShare fair;
        std::atomic<std::int64_t> per_key;
        // Set before the first acquire (set_measures), read only after.
        std::optional<FairShare::Measures> measures;
        // Set before the first acquire (add_group), read only after.
        struct Grouped {
            bool (*in_group)(const Key&);
            FairShare::Group group;
        };
        std::vector<Grouped> groups;

        KeyRef take(const Key& key) {
            return slots.take(key, [&] {
                FairShare::Group group;
                for (const auto& g : groups)
                    if (g.in_group(key)) {
                        group = g.group;
                        break;
                    }
                return std::make_shared<Slot>(Slot{fair.add_owner(per_key.load(), group)});
            });
        }
    };

public:
    // No bound in all: one key's share is the only limit.
    static constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max() / 4;

    KeyedSemaphore(std::int64_t total, std::int64_t per_key) : sh_(std::make_shared<Shared>(total, per_key)) {
        sh_->fair.set_measures(measures_for(total, per_key));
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
        Lease(KeyRef key, FairShareLease units) : key_(std::move(key)), units_(std::move(units)) {}
        // The units go before the key.
        KeyRef key_;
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
        auto ref = sh_->take(key);
        auto a = sh_->fair.try_acquire(ref->owner, units);
        e.key_full = a.share_full;
        e.all_full = a.total_full;
        if (a.lease) e.lease = Lease(std::move(ref), std::move(a.lease));
        return e;
    }

    // co_await ks.acquire(rt, key): a lease once it is the key's turn.
    Task<Lease> acquire(Runtime& rt, Key key, std::int64_t units = 1) {
        auto sh = sh_;
        auto ref = sh->take(key);
        auto lease = co_await sh->fair.acquire(rt, ref->owner, units);
        if (!lease) co_return Lease();
        co_return Lease(std::move(ref), std::move(lease));
    }

    // The same, or an empty lease once `limit` has passed or `stop` is set;
    // `own_share`, when given, then tells whether the key's own share kept
    // it out rather than the total. An awaiter of its own rather than a
    // task: a lease granted at once costs no coroutine frame.
    class Acquiring {
    public:
        bool await_ready() { return wait_.await_ready(); }
        bool await_suspend(std::coroutine_handle<> h) { return wait_.await_suspend(h); }
        Lease await_resume() {
            auto lease = wait_.await_resume();
            if (!lease) {
                if (own_share_) *own_share_ = sh_->fair.past_share(ref_->owner, units_);
                return Lease();
            }
            return Lease(std::move(ref_), std::move(lease));
        }

    private:
        friend class KeyedSemaphore;
        Acquiring(std::shared_ptr<Shared> sh, const Key& key, Runtime& rt, Runtime::Clock::duration limit,
                  std::int64_t units, const Event* stop, bool* own_share)
            : sh_(std::move(sh)),
              ref_(sh_->take(key)),
              units_(units),
              own_share_(own_share),
              wait_(sh_->fair.acquire_for(rt, ref_->owner, limit, units, stop)) {}
        // The wait goes first, while the key it names is still held.
        std::shared_ptr<Shared> sh_;
        KeyRef ref_;
        std::int64_t units_;
        bool* own_share_;
        FairShare::Awaiter wait_;
    };
    Acquiring acquire_for(Runtime& rt, const Key& key, Runtime::Clock::duration limit, std::int64_t units = 1,
                          const Event* stop = nullptr, bool* own_share = nullptr) {
        return Acquiring(sh_, key, rt, limit, units, stop, own_share);
    }

    // Before the first acquire: the keys `in_group` names hold together at
    // most `limit` (core/fair_share.hpp's groups). Each call adds a group;
    // a key is of the first that names it.
    void add_group(bool (*in_group)(const Key&), std::int64_t limit) {
        sh_->groups.push_back({in_group, sh_->fair.add_group(limit)});
    }
    // Before the first acquire: the policy's measures in place of the last
    // unit kept (core/fair_share.hpp), kept across new limits.
    void set_measures(const FairShare::Measures& m) {
        sh_->measures = m;
        sh_->fair.set_measures(m);
    }

    // New bounds (settings read afresh); holders keep what they hold, and a
    // waiter for more than the new bounds is refused.
    void set_limits(std::int64_t total, std::int64_t per_key) {
        sh_->fair.set_total(total);
        sh_->fair.set_measures(measures_for(total, per_key));
        if (sh_->per_key.exchange(per_key) == per_key) return;
        // A key made meanwhile got the new share already: set again, it changes nothing.
        sh_->slots.for_each([&](const Key&, Slot& slot) { sh_->fair.set_share(slot.owner, per_key); });
    }

    std::int64_t in_use() const { return sh_->fair.in_use(); }
    // Keys that hold or wait (tests: none is left behind).
    std::size_t keys() const { return sh_->slots.size(); }
    // Callers that wait (tests).
    std::size_t waiting() const { return sh_->fair.waiting(); }

private:
    FairShare::Measures measures_for(std::int64_t total, std::int64_t per_key) const {
        if (sh_->measures) return *sh_->measures;
        FairShare::Measures m;
        m.newcomer_room = per_key > 1 && per_key < total ? 1 : 0;
        return m;
    }
    std::shared_ptr<Shared> sh_;
};

}  // namespace pagelark
