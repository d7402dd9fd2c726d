// Idle connections: each second the sweep closes those the database has
// ended (read from their sockets, never waited on), those past their
// lifetime, and those idle past the idle time-out while more than the
// minimum are open; the same reading of a socket checks an idle connection
// before it is handed out.
#include <poll.h>

#include <vector>

#include "core/log.hpp"
#include "db/pool_parts.hpp"

namespace pagelark::db {

namespace {

IdleSocket idle_socket_of(const pollfd& watch, int polled) {
    if (watch.fd < 0) return IdleSocket::Closed;
    if (polled < 0) return IdleSocket::Unsure;
    if (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return IdleSocket::Closed;
    return watch.revents ? IdleSocket::Unsure : IdleSocket::Open;
}

pollfd watch_of(const ConnSlot& c) { return {static_cast<int>(mysql_get_socket(c.m)), POLLIN | POLLRDHUP, 0}; }

// How often the idle connections are looked at (closed by the server, idle
// past their time-out, past their lifetime).
constexpr auto kSweepPeriod = std::chrono::seconds(1);

}  // namespace

IdleSocket idle_socket(const ConnSlot& c) {
    pollfd watch = watch_of(c);
    if (watch.fd < 0) return IdleSocket::Closed;
    return idle_socket_of(watch, ::poll(&watch, 1, 0));
}

// Closes the idle connections that the server has closed, that outlived
// their lifetime, and those idle past the time-out while more than the
// minimum are open; then looks again after kSweepPeriod. Never waits:
// the sockets are polled, the closes go to the pool's threads.
void PoolShared::sweep() {
    std::vector<std::shared_ptr<ConnSlot>> out;
    std::size_t dead = 0;
    {
        std::lock_guard lock(mu);
        if (closed) return;
        const auto now = Clock::now();
        std::vector<pollfd> watches;
        watches.reserve(idle.size());
        for (const auto& c : idle) watches.push_back(watch_of(*c));
        const int polled = watches.empty() ? 0 : ::poll(watches.data(), watches.size(), 0);
        const unsigned keep = options.lazy ? 0u : std::min(options.min_connections, options.max_connections);
        std::deque<std::shared_ptr<ConnSlot>> kept;
        for (std::size_t k = 0; k < idle.size(); ++k) {
            auto& c = idle[k];
            const bool gone = idle_socket_of(watches[k], polled) == IdleSocket::Closed;
            const bool old = now - c->created >= options.max_lifetime;
            const bool unused = now - c->last_used >= options.idle_timeout && open > keep;
            if (gone || old || unused) {
                dead += gone ? 1 : 0;
                --open;
                out.push_back(std::move(c));
            } else {
                kept.push_back(std::move(c));
            }
        }
        idle.swap(kept);
    }
    if (dead > 0) {
        note_loss();
        db_log().info("closing {} idle database connection(s) the database has ended", dead);
    }
    if (out.size() > dead)
        db_log().debug("closing {} idle database connection(s) past their idle time or lifetime", out.size() - dead);
    for (auto& c : out) retire(std::move(c));
    schedule_sweep();
}

void PoolShared::note_loss() {
    const auto now = Clock::now();
    last_loss.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    std::vector<std::shared_ptr<ConnSlot>> out;
    {
        std::lock_guard lock(mu);
        if (closed) return;
        std::erase_if(idle, [&](std::shared_ptr<ConnSlot>& c) {
            if (c->created >= now) return false;
            out.push_back(std::move(c));
            return true;
        });
        open -= static_cast<unsigned>(out.size());
    }
    if (!out.empty())
        db_log().info("closing {} idle database connection(s) opened before one turned out gone", out.size());
    for (auto& c : out) retire(std::move(c));
}

void PoolShared::schedule_sweep() {
    std::weak_ptr<PoolShared> weak = weak_from_this();
    auto timer = rt.post_after(kSweepPeriod, [weak] {
        if (auto self = weak.lock()) self->sweep();
    });
    std::lock_guard lock(mu);
    if (closed) timer->cancel();
    else sweeper = std::move(timer);
}

}  // namespace pagelark::db
