// The pool's permits and its waiting callers: a caller's wait for a
// connection counts against its owner's share (the fair keyed semaphore, by
// the request's user or client address, else the server's own work), then
// takes an idle connection (checked first unless it may run again) or waits
// for the opener; a connection given back goes to the caller that has
// waited longest, else to the idle list.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/failure.hpp"
#include "core/log.hpp"
#include "db/pool_parts.hpp"

namespace pagelark::db {

unsigned owner_share(const PoolOptions& o) {
    if (o.owner_connections == 0 || o.owner_connections >= o.max_connections) return std::max(o.max_connections, 1u);
    return o.owner_connections;
}

unsigned address_part(const PoolOptions& o) { return std::max(o.max_connections / 4, 1u); }

namespace {
bool without_sign_in(const OwnerKey& k) { return k.kind == OwnerKey::Kind::Address; }
bool signing_in(const OwnerKey& k) { return k.kind == OwnerKey::Kind::SignIn; }
}  // namespace

void share_permits(KeyedSemaphore<OwnerKey>& permits, const PoolOptions& o) {
    // Unshared (a pool for one caller's tools and tests): one owner may hold it all.
    if (o.owner_connections == 0) return;
    // The newcomer's room is a part of the parties', however many hold; a
    // waiter's age never passes another's before its wait runs out.
    permits.set_measures({KeyedSemaphore<OwnerKey>::kUnbounded, o.acquire_timeout});
    permits.add_group(&without_sign_in, address_part(o));
    // Sign-ins a part of the same size of their own: callers without a
    // sign-in who fill theirs keep no one from signing in (a password
    // check is bounded per account and per address besides).
    permits.add_group(&signing_in, address_part(o));
}

Wanting::~Wanting() {
    // Handed a connection after its caller went: the next one gets it.
    if (!slot) return;
    if (auto p = pool.lock()) p->hand_over(std::move(slot));
}

// A connection that is gone (broken, too old, failed to open) frees its
// place in the count; its permit goes back with the lease.
void PoolShared::forget(std::shared_ptr<ConnSlot> slot) {
    {
        std::lock_guard lock(mu);
        --open;
    }
    if (slot) {
        if (slot->broken) note_loss();
        auto lease = std::move(slot->lease);
        retire(std::move(slot));
    }
}

// A connection free for the next caller: the one that has waited
// longest for a connection, else the idle list.
void PoolShared::hand_over(std::shared_ptr<ConnSlot> slot) {
    std::shared_ptr<Wanting> to;
    {
        std::lock_guard lock(mu);
        if (closed) {
            --open;
        } else if (!wanting.empty()) {
            to = std::move(wanting.front());
            wanting.pop_front();
            to->slot = std::move(slot);
        } else {
            slot->last_used = Clock::now();
            idle.push_back(std::move(slot));
            return;
        }
    }
    if (to) {
        to->ready.set();
        return;
    }
    retire(std::move(slot));
}

// The callers waiting for a connection whose wait ends by `by` get `failure`.
void PoolShared::fail_wanting(const std::exception_ptr& failure, Clock::time_point by) {
    std::vector<std::shared_ptr<Wanting>> failed;
    {
        std::lock_guard lock(mu);
        std::erase_if(wanting, [&](std::shared_ptr<Wanting>& w) {
            if (w->until > by) return false;
            w->failure = failure;
            failed.push_back(std::move(w));
            return true;
        });
    }
    for (auto& w : failed) w->ready.set();
}

void PoolShared::put_back(std::shared_ptr<ConnSlot> slot) {
    // Handed on before the permit goes back, so the waiter it wakes finds it.
    auto lease = std::move(slot->lease);
    hand_over(std::move(slot));
}

void PoolShared::release(std::shared_ptr<ConnSlot> slot) {
    bool expired = Clock::now() - slot->created >= options.max_lifetime;
    if (slot->broken || expired || slot->one_use) {
        forget(std::move(slot));
        return;
    }
    if (slot->in_tx) {
        // A transaction dropped without commit: roll it back before the
        // connection serves anyone else (it keeps its permit meanwhile).
        auto self = shared_from_this();
        exec.post_blocking([self, slot]() mutable {
            if (mysql_rollback(slot->m) == 0) {
                slot->in_tx = false;
                self->put_back(std::move(slot));
            } else {
                db_log().warn("rollback of an abandoned transaction failed: {}", mysql_error(slot->m));
                auto lease = std::move(slot->lease);
                slot.reset();
                std::lock_guard lock(self->mu);
                --self->open;
            }
        });
        return;
    }
    put_back(std::move(slot));
}

namespace {

[[noreturn]] void throw_closed() { throw DbError("attempted to acquire a connection on a closed pool"); }

// A wait for a permit this long is worth a line.
constexpr auto kLongWait = std::chrono::seconds(5);
// When a caller past its share may come back: about when a held statement
// gives a connection back.
constexpr std::uint64_t kShareRetryAfter = 5;

std::string owner_text(const OwnerKey& k) {
    switch (k.kind) {
        case OwnerKey::Kind::User: return fmt::format("user {}", k.user);
        case OwnerKey::Kind::Address: return "a caller without a sign-in";
        case OwnerKey::Kind::SignIn: return "a sign-in";
        case OwnerKey::Kind::Server: break;
    }
    return "the server's own work";
}

// A wait for a permit past its limit: the caller's own share kept it out,
// or the pool was full with others' statements. Either way nothing failed
// and the caller is told to come back (503).
[[noreturn]] void refuse_permit(PoolShared& p, const OwnerKey& key, bool own_share) {
    if (const auto lines = p.wait_lines.admit(own_share ? "share" : "full")) {
        if (own_share)
            db_log().warn("{} waits for a database connection were refused at their owner's share since the last "
                          "such line (the last: {}; {} in use of {})",
                          lines, owner_text(key), p.permits.in_use(), p.options.max_connections);
        else
            db_log().warn("{} waits for a database connection timed out with the pool full since the last such "
                          "line (the last: {}; {} in use of {})",
                          lines, owner_text(key), p.permits.in_use(), p.options.max_connections);
    }
    if (own_share) throw OwnShareFailure("the caller's share of the database pool is in use", kShareRetryAfter);
    throw OwnShareFailure("the wait for a database connection timed out with the pool full", kShareRetryAfter);
}

}  // namespace

// The permit first, of the caller's owner's share; then a connection.
Task<std::shared_ptr<ConnSlot>> acquire_slot(std::shared_ptr<PoolShared> p, const Event* gone, Use use,
                                             std::optional<Clock::time_point> by) {
    if (p->closing.load()) throw_closed();
    if (gone && gone->is_set()) throw ClientGoneFailure("the request's client has gone");
    const WorkOwner* owner = co_await current_owner();
    DbAnswers* answers = owner ? owner->db_answers() : nullptr;
    // A request whose statements met a database that does not answer has
    // what is left of that read time-out, for a connect too.
    const auto answer_deadline = answer_by(*p, answers);
    if (answer_deadline) by = by ? std::min(*by, *answer_deadline) : *answer_deadline;
    auto limit = std::chrono::duration_cast<Clock::duration>(p->options.acquire_timeout);
    // A request's statements share one wait: what the ones before waited
    // in a row counts against this one's.
    if (answers) limit = answers->wait_left(limit, Clock::now());
    if (by) limit = std::clamp<Clock::duration>(*by - Clock::now(), Clock::duration::zero(), limit);
    OwnerKey key;
    if (owner) key = owner->owner_key();
    const auto asked = Clock::now();
    bool own_share = false;
    auto lease = co_await p->permits.acquire_for(p->rt, key, limit, 1, gone,
                                                 p->options.owner_connections > 0 ? &own_share : nullptr);
    if (answers) {
        const auto now = Clock::now();
        answers->waited(now - asked, now);
    }
    if (!lease && p->closing.load()) throw_closed();
    if (!lease && gone && gone->is_set()) throw ClientGoneFailure("the request's client has gone");
    if (!lease) refuse_permit(*p, key, own_share);
    if (const auto waited = Clock::now() - asked; waited >= kLongWait) {
        if (const auto lines = p->wait_lines.admit("long"))
            db_log().info("{} waits for a database connection took {} s or more since the last such line (the last: {}, "
                          "{:.1f} s; {} in use of {})",
                          lines, std::chrono::duration_cast<std::chrono::seconds>(kLongWait).count(), owner_text(key),
                          std::chrono::duration<double>(waited).count(), p->permits.in_use(),
                          p->options.max_connections);
    }
    std::shared_ptr<Wanting> wait;
    for (;;) {
        std::shared_ptr<ConnSlot> idle;
        bool own = false;
        bool start_opener = false;
        {
            std::lock_guard lock(p->mu);
            if (p->closed) throw_closed();
            if (use == Use::fresh) {
                // Its own, in place of an idle one when there is one.
                if (!p->idle.empty()) {
                    idle = std::move(p->idle.front());
                    p->idle.pop_front();
                } else {
                    ++p->open;
                }
                own = true;
            } else if (!p->idle.empty()) {
                idle = std::move(p->idle.back());
                p->idle.pop_back();
            } else {
                wait = std::make_shared<Wanting>(p);
                // The opener's connect for it has what is left of its read time-out.
                if (answer_deadline) wait->asked = std::min(wait->asked, *answer_deadline - p->options.read_timeout);
                wait->until = Clock::now() + std::min(p->options.reconnect_wait, p->options.acquire_timeout);
                p->wanting.push_back(wait);
                start_opener = take_opener(*p);
            }
        }
        if (start_opener) start_opener_of(p);
        if (own) {
            if (idle) p->retire(std::move(idle));  // its place in the count is ours
            co_return co_await open_in_place(p, gone, by, std::move(lease));
        }
        if (!idle) break;
        const auto now = Clock::now();
        const bool stale =
            now - idle->last_used >= p->options.idle_timeout || now - idle->created >= p->options.max_lifetime;
        if (!stale) {
            if (use == Use::rerun && p->recently_used(*idle, now)) {
                idle->lease = std::move(lease);
                co_return idle;
            }
            // Checked before it is handed out, so that a connection the
            // server closed while it lay idle costs no statement.
            const IdleSocket socket = idle_socket(*idle);
            bool open = socket == IdleSocket::Open;
            if (socket == IdleSocket::Unsure) {
                auto slot = idle;
                open = co_await p->blocking([slot] { return mysql_ping(slot->m) == 0; });
            }
            if (open) {
                idle->lease = std::move(lease);
                co_return idle;
            }
            p->note_loss();
            db_log().debug("an idle database connection was closed by the server; opening another in its place");
        }
        {
            std::lock_guard lock(p->mu);
            --p->open;
        }
        p->retire(std::move(idle));
    }
    // The opener's wait ends by the refusal wait and one connect after it.
    const auto bound = (wait->until - Clock::now()) + p->options.connect_timeout + std::chrono::seconds(1);
    co_await wait->ready.wait_for(p->rt, bound, gone);
    std::shared_ptr<ConnSlot> slot;
    std::exception_ptr failure;
    {
        std::lock_guard lock(p->mu);
        slot = std::move(wait->slot);
        failure = wait->failure;
        if (!slot && !failure) std::erase(p->wanting, wait);
    }
    if (slot) {
        slot->lease = std::move(lease);
        co_return slot;
    }
    if (failure) std::rethrow_exception(failure);
    if (p->closing.load()) throw_closed();
    if (gone && gone->is_set()) throw ClientGoneFailure("the request's client has gone");
    throw DbError("pool timed out while waiting for an open connection");
}

}  // namespace pagelark::db
