// The pool's life. open_mysql_pool waits for the database and opens the
// first connections. A statement takes a connection within its owner's
// share (pool_waits.cpp: an idle one, or one the opener makes for it,
// pool_open.cpp), runs on the pool's threads (pool_statement.cpp) and gives
// the connection back; one whose connection turns out gone runs again once
// on a new one (pool_run_again.cpp). A connection held for several
// statements, or for a transaction (transaction.cpp), goes back when
// dropped. The idle ones are swept each second (pool_sweep.cpp), and close()
// ends the waits and closes them. In checking builds each statement passes
// the note-write check first (pool_note_writes.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "db/note_write_check.hpp"
#include "db/pool_parts.hpp"

namespace pagelark::db {

spdlog::logger& db_log() { return log::get("pagelark_backend::db"); }

namespace detail {
void throw_no_rows() {
    throw DbError("no rows returned by a query that expected to return at least one row");
}
}  // namespace detail

namespace {

// `once`: prepared for this run alone (a text that will not come again).
Task<QueryResult> query_on(std::shared_ptr<PoolShared> p, std::shared_ptr<ConnSlot> slot,
                           std::string sql, Params params, bool once = false) {
    // A null slot means the Connection was released or moved from. `sql` and `params` are taken by
    // value so that they live in this coroutine's frame, where the lambda below reads them by
    // reference while the statement runs.
    if (!slot) throw DbError("the connection has already been returned to the pool");
    BusyGuard busy(*slot);
    co_return co_await in_answer_window(
        p, *slot, [&] { return once ? run_statement_once_only(*slot, sql, params) : run_statement(*slot, sql, params); });
}

}  // namespace

// ---- Start-up ----

Task<Pool> open_mysql_pool(Runtime& rt, PoolOptions options, const ServerJobKey& jobs) {
    library_init();
    ConnectOptions connect = build_mysql_connect_options(options.database_url, options.ssl_mode);
    // Copied out now because `options` is moved into PoolShared further down, while the closing
    // log line still needs both values.
    const std::string mode_text = options.ssl_mode;
    const unsigned max = options.max_connections;

    // Lazy start returns without trying a connection, so a database that is down shows only once a
    // statement wants one, not here.
    if (options.lazy) {
        db_log().info(
            "MySQL lazy pool configured (DB_LAZY_BOOT=1, max_connections={}, ssl={}, tz=+08:00)", max,
            mode_text);
        auto shared = std::make_shared<PoolShared>(rt, std::move(connect), std::move(options), jobs);
        shared->schedule_sweep();
        co_return Pool(std::move(shared));
    }

    const std::uint64_t wait = options.connect_wait_secs;
    // A wait of 0 counts as one second. The deadline is looked at only after a failed attempt, so
    // at least one attempt is made and the last may end past it: with a wait of 10 s, a failure at
    // 9.5 s still sleeps `retry_delay` and tries once more.
    const auto deadline = Clock::now() + std::chrono::seconds(wait == 0 ? 1 : wait);
    std::uint64_t attempt = 0;
    for (;;) {
        ++attempt;
        std::string last_error;
        bool ok = false;
        try {
            co_await rt.blocking([&] {
                // The probe connects under the shorter of the two time-outs and must answer a
                // statement, not merely accept the connection. Its slot is local to the lambda, so
                // it is dropped there and never joins the pool.
                auto slot = open_connection(connect, {std::min<std::chrono::milliseconds>(options.probe_timeout,
                                                                                          options.connect_timeout),
                                                      options.read_timeout, options.write_timeout});
                run_plain(*slot, "SELECT 1");
            });
            ok = true;
        } catch (const std::exception& e) {
            // The text is kept for use after the handler: C++ allows no co_await inside a catch
            // block, and the retry has to sleep.
            last_error = e.what();
        }
        if (ok) break;
        if (Clock::now() >= deadline)
            throw PoolOpenError(
                fmt::format("MySQL 连接超时（等待 {}s 后失败）: {}", wait, last_error));
        // Logs attempts 1, 3, 6, 9 and so on, so that a long wait does not flood the log.
        if (attempt == 1 || attempt % 3 == 0)
            db_log().warn("Waiting for MySQL (attempt {}): {}", attempt, last_error);
        co_await rt.sleep(options.retry_delay);
    }

    auto shared = std::make_shared<PoolShared>(rt, std::move(connect), std::move(options), jobs);
    // The minimum is capped by the maximum, and the loop below still opens one when the result is
    // 0. A minimum of 8 with a maximum of 5 opens 5; a minimum of 0 opens 1.
    unsigned want = std::min(shared->options.min_connections, shared->options.max_connections);
    std::vector<std::shared_ptr<ConnSlot>> opened;
    std::string failure;
    try {
        co_await shared->blocking([&] {
            for (unsigned k = 0; k < std::max(want, 1u); ++k)
                opened.push_back(open_connection(shared->connect, shared->timeouts()));
        });
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        // Connections opened before the failing one are closed on the blocking threads, as in
        // close(), before the error goes out.
        co_await shared->blocking([&] { opened.clear(); });
        throw PoolOpenError("建立 MySQL 连接池失败: " + failure);
    }
    {
        std::lock_guard lock(shared->mu);
        for (auto& s : opened) {
            shared->idle.push_back(std::move(s));
            // `open` counts idle connections as well as lent ones; close() relies on this when it
            // subtracts the idle ones.
            ++shared->open;
        }
    }
    shared->schedule_sweep();
    db_log().info("MySQL pool ready (max_connections={}, ssl={}, tz=+08:00)", max, mode_text);
    co_return Pool(std::move(shared));
}

// ---- A statement ----

Task<QueryResult> Pool::query(std::string sql, Params params) {
    auto p = shared_;
    if (!p) throw DbError("the pool is not open");
    // The null hold means no write of notes is under way here. The check comes before a connection
    // is taken, so a refused statement uses none.
    if constexpr (kCheckNoteWrites) check_note_statement(*p, note_writes_, nullptr, sql, params);
    const bool reads = only_reads(sql);
    co_return co_await with_run_again(
        p, gone_, fresh_, reads ? Use::rerun : Use::once, reads ? "a read" : "a write", std::nullopt,
        [&](std::shared_ptr<ConnSlot> slot) -> Task<QueryResult> {
            // Owns the slot for this run, so it goes back to the pool on return and on a throw
            // alike.
            Connection c(p, std::move(slot));
            // `sql` and `params` are copied, not moved: this lambda may be called a second time
            // and needs them whole.
            co_return co_await query_on(p, c.slot_, sql, params);
        },
        // A write runs again only where the database ran none of it.
        [&](const DbError& e) { return reads || node_not_ready(e); });
}

// For reads only: the text is not examined, and a failed statement may run again as long as no
// piece has gone out, which could apply a write twice. After the first piece an error goes to the
// caller, since a rerun would deliver the same bytes again.
Task<ColumnPieces> Pool::read_column_pieces(std::string sql, Params params, unsigned column, std::size_t piece_bytes,
                                            std::function<void(std::string_view)> piece) {
    auto p = shared_;
    if (!p) throw DbError("the pool is not open");
    if constexpr (kCheckNoteWrites) check_note_statement(*p, note_writes_, nullptr, sql, params);
    // Until a piece has gone out, the read may run again on a new connection.
    bool sent = false;
    auto counted = [&](std::string_view bytes) {
        // Set before the call, so that a throw from `piece` itself also rules out a second run.
        sent = true;
        piece(bytes);
    };
    co_return co_await with_run_again(
        p, gone_, fresh_, Use::rerun, "a read", std::nullopt,
        [&](std::shared_ptr<ConnSlot> slot) -> Task<ColumnPieces> {
            Connection c(p, slot);
            BusyGuard busy(*slot);
            co_return co_await in_answer_window(
                p, *slot, [&] { return read_pieces(*slot, sql, params, column, piece_bytes, counted); });
        },
        [&](const DbError&) { return !sent; });
}

// ---- A connection held ----

Task<Connection> Pool::acquire() {
    auto p = shared_;
    if (!p) throw DbError("the pool is not open");
    // Only the taking of the connection happens here. Statements later run on it go through
    // Connection::query, which does not run them again on a new connection.
    auto slot = co_await acquire_slot(p, gone_, fresh_ ? Use::fresh : Use::once);
    Connection c(p, std::move(slot));
    // Carries the pool's setting over, so that statements on the held connection are checked as
    // the pool's own are.
    c.note_writes_ = note_writes_;
    co_return c;
}

Connection::Connection(std::shared_ptr<PoolShared> pool, std::shared_ptr<ConnSlot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

// The source is left with null pointers, so its destructor gives nothing back and the slot is
// returned only once.
Connection::Connection(Connection&& o) noexcept
    : pool_(std::move(o.pool_)), slot_(std::move(o.slot_)), note_writes_(o.note_writes_), hold_(o.hold_) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        // Gives back the connection held so far before it is overwritten. The self-assignment test
        // matters here: without it, `c = std::move(c)` would return its own connection.
        release();
        pool_ = std::move(o.pool_);
        slot_ = std::move(o.slot_);
        note_writes_ = o.note_writes_;
        hold_ = o.hold_;
    }
    return *this;
}

Connection::~Connection() { release(); }

// May be called repeatedly: both pointers are null afterwards, and a later call, the destructor's
// included, does nothing. Exceptions are swallowed because this runs in a destructor, where one
// escaping would end the process.
void Connection::release() noexcept {
    if (slot_ && pool_) {
        try {
            // Lost with the one that turned out gone, however it fared since.
            if (pool_->opened_before_loss(*slot_)) slot_->one_use = true;
            pool_->release(std::move(slot_));
        } catch (...) {
        }
    }
    slot_.reset();
    pool_.reset();
}

std::uint64_t Connection::connection_id() const noexcept { return slot_ ? slot_->thread_id : 0; }

ServerIdentity Connection::server() const { return slot_ ? slot_->server : ServerIdentity{}; }

// Not a coroutine: the check runs during the call itself, and a refusal is thrown there, not from
// the awaited task. On a returned connection `pool_` is null, so the check is skipped and query_on
// reports the error.
Task<QueryResult> Connection::query(std::string sql, Params params) {
    if constexpr (kCheckNoteWrites)
        if (pool_) check_note_statement(*pool_, note_writes_, hold_, sql, params);
    return query_on(pool_, slot_, std::move(sql), std::move(params));
}

// The check judges `sql` while the database receives `sent`. Both go with the same `params`, and
// the check finds note ids by placeholder position, so the placeholders of the two texts must line
// up.
Task<QueryResult> Connection::run(const std::string& sql, std::string sent, Params params, bool once) {
    if constexpr (kCheckNoteWrites)
        if (pool_) check_note_statement(*pool_, note_writes_, hold_, sql, params);
    return query_on(pool_, slot_, std::move(sent), std::move(params), once);
}

Task<void> Connection::execute_script(std::string sql) {
    auto p = pool_;
    auto slot = slot_;
    // Covers `p` too, which is dereferenced below: release() clears pool and slot together.
    if (!slot) throw DbError("the connection has already been returned to the pool");
    if constexpr (kCheckNoteWrites) check_note_script(*p, note_writes_, sql);
    BusyGuard busy(*slot);
    co_await in_answer_window(p, *slot, [&] { run_script(*slot, sql); });
}

// ---- A transaction begun ----

Task<Transaction> Pool::begin() { co_return co_await begin_with("START TRANSACTION"); }

Task<Transaction> Pool::begin_bounded(Transaction::Clock::time_point deadline) {
    co_return co_await begin_with("START TRANSACTION", deadline);
}

// WITH CONSISTENT SNAPSHOT fixes the view when the transaction starts rather than at its first
// read, which InnoDB does under REPEATABLE READ.
Task<Transaction> Pool::begin_read_snapshot() {
    co_return co_await begin_with("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
}

Task<Transaction> Pool::begin_with(const char* start, std::optional<Transaction::Clock::time_point> deadline) {
    auto p = shared_;
    if (!p) throw DbError("the pool is not open");
    // A start-over on a fresh connection keeps to the bound of the write's
    // first try: its wait for a connection and that connection's time-outs.
    std::optional<Clock::time_point> by;
    if (fresh_ && deadline) by = *deadline;
    // Any error permits another try, because none of the caller's statements has run yet.
    co_return co_await with_run_again(
        p, gone_, fresh_, Use::rerun, "the start of a transaction", by,
        [&](std::shared_ptr<ConnSlot> slot) -> Task<Transaction> {
            Connection c(p, slot);
            c.note_writes_ = note_writes_;
            {
                // The inner block ends this guard before the connection moves into the
                // Transaction.
                BusyGuard busy(*slot);
                co_await in_answer_window(p, *slot, [&] {
                    run_plain(*slot, start);
                    // Reached only when the start succeeded, so a failed one leaves the flag
                    // unset.
                    slot->in_tx = true;
                });
            }
            co_return Transaction(std::move(c), deadline);
        },
        [](const DbError&) { return true; });
}

// ---- What it shows, and its end ----

PoolStats Pool::stats() const {
    PoolStats s;
    if (!shared_) return s;
    // One lock covers the figures, so `open` and `idle` agree: 5 open with 2 idle means 3 not
    // idle.
    std::lock_guard lock(shared_->mu);
    s.open = shared_->open;
    s.idle = static_cast<unsigned>(shared_->idle.size());
    s.waiting = static_cast<unsigned>(shared_->permits.waiting() + shared_->wanting.size());
    s.max = shared_->options.max_connections;
    return s;
}

// Needs an opened pool: unlike stats() and threads(), it does not test `shared_`.
Runtime& Pool::runtime() const { return shared_->rt; }

unsigned Pool::threads() const { return shared_ ? shared_->exec.threads() : 0; }

Task<void> Pool::close() {
    auto p = shared_;
    if (!p) co_return;
    std::deque<std::shared_ptr<ConnSlot>> idle;
    Runtime::TimerPtr sweeper;
    {
        // The idle connections are taken out and uncounted in one step under the lock, then closed
        // after it on the blocking threads, so nobody waits on the mutex meanwhile. Lent
        // connections are not touched here and stay counted in `open`.
        std::lock_guard lock(p->mu);
        p->closed = true;
        idle.swap(p->idle);
        p->open -= static_cast<unsigned>(idle.size());
        sweeper = std::move(p->sweeper);
    }
    if (sweeper) sweeper->cancel();
    p->closing.store(true);
    p->permits.set_limits(0, 0);
    p->fail_wanting(std::make_exception_ptr(DbError("attempted to acquire a connection on a closed pool")),
                    Clock::time_point::max());
    co_await p->blocking([&] { idle.clear(); });
}

}  // namespace pagelark::db
