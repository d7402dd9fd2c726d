// New connections: one attempt, a caller's own connection tried again while
// the database refuses it (a restart, a node not ready) for up to
// reconnect_wait, and the pool's opener, which opens a connection for each
// caller that waits for one; the lines that say the database
// refuses new connections and accepts them again.
#include <errmsg.h>

#include <algorithm>

#include "core/detached_work.hpp"
#include "core/log.hpp"
#include "db/pool_parts.hpp"

namespace pagelark::db {

namespace {

// What the database says while it restarts: it refuses the connection, ends
// it at the handshake, or is shutting down.
bool refused_connect(unsigned code, std::string_view message) {
    return code == CR_CONNECTION_ERROR || code == CR_CONN_HOST_ERROR || code == CR_SERVER_GONE_ERROR ||
           code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED || code == kServerShutdown ||
           node_not_ready(code, message);
}

// The client names the errno of its connect in flight (115, EINPROGRESS)
// when the database refused it: the line says so instead.
std::string refusal_text(unsigned code, std::string message) {
    constexpr std::string_view in_flight = " (115)";
    if ((code == CR_CONN_HOST_ERROR || code == CR_CONNECTION_ERROR) && message.ends_with(in_flight))
        message.replace(message.size() - in_flight.size(), in_flight.size(), ": refused");
    return message;
}
constexpr auto kReconnectStep = std::chrono::milliseconds(100);

// The time-outs of a connection opened for a run again that must end by
// `by`; `cut` when they are shorter than the pool's.
Timeouts timeouts_by(const PoolShared& p, std::optional<Clock::time_point> by, bool& cut) {
    Timeouts t = p.timeouts();
    cut = false;
    if (!by) return t;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*by - Clock::now());
    const auto secs = std::max(std::chrono::ceil<std::chrono::seconds>(left), std::chrono::seconds(1));
    if (left < t.connect) t.connect = std::max(left, std::chrono::milliseconds(1)), cut = true;
    if (secs < t.read) t.read = secs, cut = true;
    if (secs < t.write) t.write = secs, cut = true;
    return t;
}

void log_refusal(PoolShared& p, unsigned code, const std::string& what, std::chrono::milliseconds wait) {
    if (!p.refusing.exchange(true))
        db_log().warn("the database refuses new connections ({}); a statement that needs one tries again for up "
                      "to {} ms",
                      refusal_text(code, what), wait.count());
}

void log_accepting(PoolShared& p, Clock::time_point since) {
    if (p.refusing.exchange(false))
        db_log().info("the database accepts new connections again, after {:.1f} s",
                      std::chrono::duration<double>(Clock::now() - since).count());
}

// One attempt at a new connection: the connection, or its failure.
struct OpenAttempt {
    std::shared_ptr<ConnSlot> slot;
    std::exception_ptr failure;
    unsigned code = 0;
    std::string what;
    // It failed only when its connect time-out ran out: a database that
    // does not answer, not one that refuses, so it is not tried again.
    bool timed_out = false;

    bool refused() const { return !timed_out && refused_connect(code, what); }
};

Task<OpenAttempt> try_open(std::shared_ptr<PoolShared> p, Timeouts timeouts) {
    OpenAttempt a;
    const auto start = Clock::now();
    try {
        a.slot = co_await p->blocking([&] { return open_connection(p->connect, timeouts); });
    } catch (const DbError& e) {
        a.code = e.code();
        a.what = e.what();
        // Said as the refusal line says it, wherever the failure is logged.
        a.failure = std::make_exception_ptr(DbError(refusal_text(a.code, a.what), a.code));
        // The client counts whole seconds; a refusal comes at once.
        const auto client_wait = std::max(std::chrono::ceil<std::chrono::seconds>(timeouts.connect),
                                          std::chrono::seconds(1));
        a.timed_out = Clock::now() - start >= client_wait * 9 / 10;
        // Handed on only once the refusal has been waited out: the caller
        // is told to come back after as long again, and waits no more.
        if (a.refused()) {
            const auto wait = std::min(p->options.reconnect_wait, p->options.acquire_timeout);
            a.failure = std::make_exception_ptr(DbError::unavailable(
                refusal_text(a.code, a.what), a.code,
                static_cast<std::uint64_t>(std::chrono::ceil<std::chrono::seconds>(wait).count())));
        }
    } catch (...) {
        a.failure = std::current_exception();
    }
    co_return a;
}

// A connect made for a statement has what is left of its read time-out
// (counted from `asked`), so a database that hangs at the handshake costs
// it no more than one that hangs at a statement.
Timeouts connect_within(Timeouts t, Clock::time_point read_by) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_by - Clock::now());
    t.connect = std::clamp(left, std::chrono::milliseconds(1), t.connect);
    return t;
}

}  // namespace

// A new connection of the caller's own (a run again on a connection opened
// for it). One the database refuses is tried again every kReconnectStep for
// up to reconnect_wait (within the acquire time-out, and by `by`), unless
// the pool closes or the request's client goes meanwhile.
Task<std::shared_ptr<ConnSlot>> open_slot(std::shared_ptr<PoolShared> p, const Event* gone,
                                          std::optional<Clock::time_point> by) {
    const auto wait = std::min(p->options.reconnect_wait, p->options.acquire_timeout);
    const auto start = Clock::now();
    const auto read_by = by.value_or(start + p->options.read_timeout);
    for (int attempt = 1;; ++attempt) {
        bool cut = false;
        const Timeouts timeouts = connect_within(timeouts_by(*p, by, cut), read_by);
        auto a = co_await try_open(p, timeouts);
        if (a.slot) {
            a.slot->one_use = cut;
            if (attempt > 1) log_accepting(*p, start);
            co_return std::move(a.slot);
        }
        const auto next = Clock::now() + kReconnectStep;
        if (!a.refused() || next - start > wait || next >= read_by || p->closing.load() || (gone && gone->is_set()))
            std::rethrow_exception(a.failure);
        log_refusal(*p, a.code, a.what, wait);
        co_await p->rt.sleep(kReconnectStep);
    }
}

Task<std::shared_ptr<ConnSlot>> open_in_place(std::shared_ptr<PoolShared> p, const Event* gone,
                                              std::optional<Clock::time_point> by,
                                              KeyedSemaphore<OwnerKey>::Lease lease) {
    std::shared_ptr<ConnSlot> slot;
    std::exception_ptr failure;
    try {
        slot = co_await open_slot(p, gone, by);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        p->forget(nullptr);
        std::rethrow_exception(failure);
    }
    slot->lease = std::move(lease);
    co_return slot;
}

// Connects the opener makes at once: a pool that grows by many callers
// at a time grows in a few connect times, and the database is not met by a
// burst of the pool's whole size.
constexpr unsigned kConnectsInFlight = 32;

bool take_opener(PoolShared& p) {
    if (p.closed) return false;
    const auto want = std::min<std::size_t>(p.wanting.size(), kConnectsInFlight);
    // While the database refuses, and until the callers that waited it out
    // are served, one opener alone opens one at a time.
    if (p.opening >= want || (p.open_refused && p.opening > 0)) return false;
    ++p.opening;
    return true;
}

// The pool's opener: while callers wait for a connection it opens one for
// each (up to kConnectsInFlight at once), each handed to the caller that has
// waited longest unless a caller done with its own came first (then it goes
// idle). So a pool grows as fast as its callers need, and no faster. A
// refusal is tried again every kReconnectStep, by one connect alone, while
// some caller's wait for it lasts, and the callers that waited it out are
// served one connect at a time, so that a database back from a restart is
// not met by one connection per caller that waited for it; any other failure
// goes to every caller waiting.
void start_opener_of(const std::shared_ptr<PoolShared>& p) {
    p->rt.detached_work().start(p->opener_job, OwnBound{"one a connect counted in the pool's opening"},
                                open_for_wanting(p));
}

Task<void> open_for_wanting(std::shared_ptr<PoolShared> p) {
    std::optional<Clock::time_point> refused_since;
    for (;;) {
        // For the caller whose read time-out has most left: one that came
        // late is not cut short by one that waited long.
        Clock::time_point read_by = Clock::time_point::min();
        unsigned more = 0;
        {
            std::lock_guard lock(p->mu);
            // Each connect in flight has a caller waiting for it; this one
            // ends when there are fewer.
            if (p->wanting.size() < p->opening || p->closed) {
                // The callers that waited out a refusal are all served:
                // growth need not keep to one connect at a time any more.
                if (p->wanting.empty()) p->open_refused = false;
                --p->opening;
                co_return;
            }
            ++p->open;
            for (const auto& w : p->wanting) read_by = std::max(read_by, w->asked + p->options.read_timeout);
            while (take_opener(*p)) ++more;
        }
        for (; more > 0; --more) start_opener_of(p);
        auto a = co_await try_open(p, connect_within(p->timeouts(), read_by));
        if (a.slot) {
            if (refused_since) log_accepting(*p, *refused_since);
            refused_since.reset();
            p->hand_over(std::move(a.slot));
            continue;
        }
        p->forget(nullptr);
        const auto now = Clock::now();
        const bool refused = a.refused() && !p->closing.load();
        bool last = true;
        {
            std::lock_guard lock(p->mu);
            if (refused) p->open_refused = true;
            // Refused with other connects still in flight: those try again.
            if (refused && p->opening > 1) {
                --p->opening;
                last = false;
            }
        }
        if (refused) {
            if (!refused_since) refused_since = now;
            log_refusal(*p, a.code, a.what, std::min(p->options.reconnect_wait, p->options.acquire_timeout));
        }
        if (!last) co_return;
        p->fail_wanting(a.failure, refused ? now + kReconnectStep : Clock::time_point::max());
        if (refused) co_await p->rt.sleep(kReconnectStep);
    }
}

}  // namespace pagelark::db
