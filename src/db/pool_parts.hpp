#pragma once
// What the files of the pool share: a connection's slot with its prepared
// statements, the pool's shared state (its permits, its idle connections and
// the callers waiting for one), and the calls each file makes of the others.
// Private to src/db/: it brings in the MySQL client's header, so nothing
// outside this folder includes it. pool.cpp tells the pool's life.
#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/event.hpp"
#include "core/keyed_semaphore.hpp"
#include "core/log_throttle.hpp"
#include "core/task.hpp"
#include "core/work_owner.hpp"
#include "db/executor.hpp"
#include "db/pool.hpp"

namespace spdlog {
class logger;
}

namespace pagelark::db {

using Clock = std::chrono::steady_clock;

// The target of the pool's log lines (pool.cpp).
spdlog::logger& db_log();

// ---- One connection (pool_connection.cpp, pool_statement.cpp) ----

// The statements a connection has prepared, the one used last first: past
// the limit the one unused longest is closed, so that the few a route runs
// all the time stay prepared beside the many it runs now and then
// (pool_statement.cpp).
class PreparedStatements {
public:
    MYSQL_STMT* find(const std::string& sql);
    void add(const std::string& sql, MYSQL_STMT* st);
    void forget(const std::string& sql);
    void clear();

private:
    using Order = std::list<std::pair<std::string, MYSQL_STMT*>>;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> index_;  // keys point into order_
};

struct ConnSlot {
    MYSQL* m = nullptr;
    // The database's id of this connection (its thread), as it was opened:
    // what another connection kills it by, or finds it by in the process list.
    std::uint64_t thread_id = 0;
    // The server it reached, and that server's run: where that id means it.
    ServerIdentity server;
    Clock::time_point created = Clock::now();
    Clock::time_point last_used = Clock::now();
    PreparedStatements statements;
    bool in_tx = false;
    bool broken = false;
    std::atomic<bool> busy{false};
    // Opened for a statement's run again with its time-outs cut to what the
    // first try left: closed once that run is done.
    bool one_use = false;
    // The pool's permit, of its caller's share, held while the connection
    // is out of the idle list.
    KeyedSemaphore<OwnerKey>::Lease lease;

    ConnSlot() = default;
    ConnSlot(const ConnSlot&) = delete;
    ConnSlot& operator=(const ConnSlot&) = delete;
    // Blocking (sends COM_QUIT): the pool drops slots on its own threads.
    ~ConnSlot() {
        drop_statements();
        if (m) mysql_close(m);
    }
    void drop_statements() { statements.clear(); }
};

// The server's last word before it closes a connection at its shutdown.
inline constexpr unsigned kServerShutdown = 1053;

// A call that failed without any error number leaves the connection in a
// state nobody knows: it is not handed out again.
inline constexpr const char* kNoClientError = "the database call failed without an error from the client";

// A node of a replicated cluster that is still joining (or cut off from
// the others) answers every command so, having run none of it.
bool node_not_ready(unsigned code, std::string_view message);
bool node_not_ready(const DbError& e);
// The statement's connection is no use any more, and what it did is undone.
bool gone_error(const DbError& e);
// A connection that failed so is never handed out again.
bool breaks_connection(unsigned code, std::string_view message);
// The client's last error on `c` as a DbError; `c` marked broken when it is.
[[noreturn]] void throw_conn_error(ConnSlot& c);

struct Timeouts {
    std::chrono::milliseconds connect;
    std::chrono::seconds read;
    std::chrono::seconds write;
};

// Blocking: a new connection with the pool's options and these time-outs.
std::shared_ptr<ConnSlot> open_connection(const ConnectOptions& o, const Timeouts& timeouts);

// Blocking, on the pool's threads (pool_statement.cpp). A text run as it is,
// its results drained (the start of a transaction, the start-up probe).
void run_plain(ConnSlot& c, const char* sql);
// A prepared statement with its parameters bound, its rows read whole.
QueryResult run_statement(ConnSlot& c, const std::string& sql, const Params& params);
// The same, prepared for one run (its text will not come again), closed after it.
QueryResult run_statement_once_only(ConnSlot& c, const std::string& sql, const Params& params);
// The first row's column `column` handed to `piece` in pieces of at most piece_bytes.
ColumnPieces read_pieces(ConnSlot& c, const std::string& sql, const Params& params, unsigned column,
                         std::size_t piece_bytes, const std::function<void(std::string_view)>& piece);
// Text of several statements, their results read and dropped.
void run_script(ConnSlot& c, const std::string& sql);

// One statement at a time on a connection.
struct BusyGuard {
    ConnSlot& c;
    explicit BusyGuard(ConnSlot& s) : c(s) {
        if (c.busy.exchange(true))
            throw DbError("the connection is already running a statement");
    }
    ~BusyGuard() { c.busy.store(false); }
};

// ---- Idle connections (pool_sweep.cpp) ----

// What an idle connection's socket tells of it. One in good order has
// nothing to read: a server that closed it (a restart, KILL, wait_timeout)
// left the close there, perhaps after a last error. Bytes alone may also be
// TLS housekeeping, which a ping settles.
enum class IdleSocket { Open, Closed, Unsure };
IdleSocket idle_socket(const ConnSlot& c);

// ---- The pool ----

struct PoolShared;

// A caller that holds its permit and waits for a connection: the pool's
// opener hands it the next one it opens, or a caller done with its own
// hands that one on, whichever comes first.
struct Wanting {
    explicit Wanting(std::weak_ptr<PoolShared> p) : pool(std::move(p)) {}
    ~Wanting();
    std::weak_ptr<PoolShared> pool;
    Event ready;
    // When its caller began to wait: a connect made for it has what is
    // left of its read time-out from then.
    Clock::time_point asked = Clock::now();
    // A refusal of new connections is waited out until then.
    Clock::time_point until;
    // Under the pool's mutex: what it was given.
    std::shared_ptr<ConnSlot> slot;
    std::exception_ptr failure;
};

// The most permits one owner holds at once, and all callers without a
// sign-in together, sign-ins apart with a part as large (pool_waits.cpp).
unsigned owner_share(const PoolOptions& o);
unsigned address_part(const PoolOptions& o);
// Sets the shares of the pool's permits (pool_waits.cpp).
void share_permits(KeyedSemaphore<OwnerKey>& permits, const PoolOptions& o);

struct PoolShared : std::enable_shared_from_this<PoolShared> {
    Runtime& rt;
    ConnectOptions connect;
    PoolOptions options;
    DbRuntime exec;
    // One unit per connection in use or waited for; idle ones hold none. A
    // wait for a connection is a wait here, of the caller's owner (the
    // request's user or client address, or the server's own work) within
    // its share, which shrinks with the owners holding or waiting (callers
    // without a sign-in together one of them): what comes free goes to the
    // waiting owner that holds least, first come within one owner. close() takes the bounds to
    // none, which ends the waits, so that a wait's one stop event is free
    // for the client of its request.
    KeyedSemaphore<OwnerKey> permits;
    std::atomic<bool> closing{false};  // close() was called
    std::atomic<std::uint64_t> note_writes_refused{0};
    // Refused and long waits for a permit, a line a minute of each.
    LogThrottle wait_lines;
    // A new connection was refused and none has opened since.
    std::atomic<bool> refusing{false};
    // When a connection last turned out gone: connections idle since before
    // it are checked before they are handed out, however briefly idle.
    std::atomic<Clock::rep> last_loss{Clock::time_point::min().time_since_epoch().count()};

    mutable std::mutex mu;
    std::deque<std::shared_ptr<ConnSlot>> idle;  // the one idle longest first
    unsigned open = 0;  // live connections plus slots being opened
    bool closed = false;
    // Callers with a permit and no connection, the one waiting longest
    // first; the opener's connects in flight, and whether one was refused
    // since callers last stopped waiting (then one opener alone opens).
    std::deque<std::shared_ptr<Wanting>> wanting;
    unsigned opening = 0;
    bool open_refused = false;
    Runtime::TimerPtr sweeper;
    // The opener's job (start_opener_of), which every caller wanting a
    // connection starts.
    const ServerJob opener_job;

    PoolShared(Runtime& r, ConnectOptions c, PoolOptions o, const ServerJobKey& jobs)
        : rt(r),
          connect(std::move(c)),
          options(std::move(o)),
          exec(r, options.max_connections, options.thread_idle),
          permits(static_cast<std::int64_t>(options.max_connections), owner_share(options)),
          opener_job(jobs.job("database connection opener")) {
        share_permits(permits, options);
    }

    Timeouts timeouts() const {
        return {std::min<std::chrono::milliseconds>(options.connect_timeout, options.acquire_timeout),
                options.read_timeout, options.write_timeout};
    }

    template <class F>
    auto blocking(F fn) {
        return exec.blocking(std::move(fn));
    }

    // Runs at process end, when no handle is left; closing here is brief.
    ~PoolShared() {
        if (sweeper) sweeper->cancel();
        idle.clear();
    }

    void retire(std::shared_ptr<ConnSlot> slot) {
        exec.post_blocking([slot]() mutable { slot.reset(); });
    }

    // A connection turned out gone: those opened before it are taken for
    // gone too (a failover, a restart or a KILL of them all ends them
    // together, and some still look open): the idle ones are closed now,
    // those in use when they come back (pool_sweep.cpp).
    void note_loss();
    bool opened_before_loss(const ConnSlot& slot) const {
        return slot.created.time_since_epoch().count() < last_loss.load(std::memory_order_relaxed);
    }
    // Whether `slot`, idle since last_used, may be handed out unchecked to a
    // statement that can run again on a new connection should it be gone.
    bool recently_used(const ConnSlot& slot, Clock::time_point now) const {
        return now - slot.last_used < options.check_idle_after &&
               slot.last_used.time_since_epoch().count() > last_loss.load(std::memory_order_relaxed);
    }

    // A connection taken and given back (pool_waits.cpp).
    void forget(std::shared_ptr<ConnSlot> slot);
    void hand_over(std::shared_ptr<ConnSlot> slot);
    void fail_wanting(const std::exception_ptr& failure, Clock::time_point by);
    void put_back(std::shared_ptr<ConnSlot> slot);
    void release(std::shared_ptr<ConnSlot> slot);

    // The idle connections looked at each second (pool_sweep.cpp).
    void sweep();
    void schedule_sweep();
};

// How a caller uses the connection it asks for.
enum class Use {
    // Its statement cannot run again: an idle connection is checked first.
    once,
    // Its statement runs again on a new connection should this one turn out
    // gone: one idle only a moment is handed out unchecked.
    rerun,
    // That run again, or a caller that asks for it: a connection opened
    // now, never an idle one nor one that another caller gives back.
    fresh,
};

// A connection for a caller, with its permit (pool_waits.cpp). `gone`: the
// client-gone event of the request the statement serves; `by`: when a run
// again must end (its wait and its connection's time-outs).
Task<std::shared_ptr<ConnSlot>> acquire_slot(std::shared_ptr<PoolShared> p, const Event* gone, Use use,
                                             std::optional<Clock::time_point> by = std::nullopt);

// New connections (pool_open.cpp): the caller's own, and the pool's one
// opener for the callers waiting.
Task<std::shared_ptr<ConnSlot>> open_slot(std::shared_ptr<PoolShared> p, const Event* gone,
                                          std::optional<Clock::time_point> by);
// The same in a place of the count the caller holds already (of an idle or
// a lost connection it retired), under the caller's permit: the place is
// given back when the connect fails.
Task<std::shared_ptr<ConnSlot>> open_in_place(std::shared_ptr<PoolShared> p, const Event* gone,
                                              std::optional<Clock::time_point> by,
                                              KeyedSemaphore<OwnerKey>::Lease lease);
Task<void> open_for_wanting(std::shared_ptr<PoolShared> p);
// One more of the opener's connects started, as the server's job: counted in
// `opening` (take_opener), so bounded by the connects the pool may have in
// flight.
void start_opener_of(const std::shared_ptr<PoolShared>& p);
// Under the pool's mutex: whether another of the opener's connects should
// start for the callers waiting, counted in `opening` when it should.
bool take_opener(PoolShared& p);

// A statement run again on a new connection (pool_run_again.cpp).
bool only_reads(std::string_view sql);
bool run_again(const PoolShared& p, const DbError& e, bool fresh, std::string_view what, Clock::time_point began,
               std::optional<Clock::time_point>& by);

// The tries of one statement: `attempt(slot)` on a connection for `first`
// use (a fresh one when `fresh`), then, should it fail with a DbError that
// `may_again(e)` lets through and run_again allows, once more on a new one.
// `by`: when a run again must end, if known before the first try.
template <class Attempt, class MayAgain>
auto with_run_again(std::shared_ptr<PoolShared> p, const Event* gone, bool fresh, Use first, std::string_view what,
                    std::optional<Clock::time_point> by, Attempt attempt, MayAgain may_again)
    -> decltype(attempt(std::shared_ptr<ConnSlot>{})) {
    for (;; fresh = true) {
        auto slot = co_await acquire_slot(p, gone, fresh ? Use::fresh : first, by);
        const auto began = Clock::now();
        try {
            co_return co_await attempt(std::move(slot));
        } catch (const DbError& e) {
            if (!may_again(e) || !run_again(*p, e, fresh, what, began, by)) throw;
        }
    }
}

// ---- A request's one read time-out (pool_answer_window.cpp) ----

// By when the database must answer the next statement of the work of
// `answers` (a request's): what is left of the read time-out since its
// statements last got no answer; none while it answers them (each
// statement then has the whole time-out), and none again once another
// time-out has passed since. Throws DbError when nothing is left.
std::optional<Clock::time_point> answer_by(const PoolShared& p, DbAnswers* answers);
// On the pool's thread: the connection's read time-out for its next
// statement, `by` when it comes before the pool's own; `by` none puts the
// pool's own back.
void set_read_timeout(const PoolShared& p, ConnSlot& c, std::optional<Clock::time_point> by);
// What a statement's end tells of the database's answer: a lost connection
// (its read time-out among them) is no answer.
void note_answer(DbAnswers* answers, Clock::time_point began, const DbError* failure);

// One statement's blocking call on `slot`, within what is left of its
// owner's read time-out (answer_by), its end noted for that owner.
template <class F>
auto in_answer_window(std::shared_ptr<PoolShared> p, ConnSlot& slot, F fn) -> Task<decltype(fn())> {
    using R = decltype(fn());
    const WorkOwner* owner = co_await current_owner();
    DbAnswers* answers = owner ? owner->db_answers() : nullptr;
    const auto by = answer_by(*p, answers);
    const auto began = Clock::now();
    auto run = [&]() -> R {
        if (!by) return fn();
        set_read_timeout(*p, slot, by);
        struct PutBack {
            const PoolShared& p;
            ConnSlot& c;
            ~PutBack() { set_read_timeout(p, c, std::nullopt); }
        } put_back{*p, slot};
        return fn();
    };
    try {
        if constexpr (std::is_void_v<R>) {
            co_await p->blocking(run);
            note_answer(answers, began, nullptr);
        } else {
            auto result = co_await p->blocking(run);
            note_answer(answers, began, nullptr);
            co_return result;
        }
    } catch (const DbError& e) {
        note_answer(answers, began, &e);
        throw;
    }
}

// The note-write check on the pool's statements (pool_note_writes.cpp),
// called in checking builds only.
void check_note_statement(PoolShared& p, bool exempt, const NoteWriteHold* hold, const std::string& sql,
                          const Params& params);
void check_note_script(PoolShared& p, bool exempt, const std::string& sql);

}  // namespace pagelark::db
