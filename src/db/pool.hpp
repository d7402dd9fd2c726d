#pragma once
// The MySQL pool. Every statement is a prepared statement with `?`
// parameters; every blocking client call runs on the pool's own threads
// (one per connection at most), one connection per caller at a time, and
// every connection has connect, read and write time-outs, so a database that
// stops answering fails the call within the time-out.
//
// A connection the database ended while it lay idle (a restart, KILL,
// wait_timeout) is found so by its socket and replaced: in the background,
// where idle connections past their time-out are closed too, and before it
// is handed out when it lay idle a while or its statement could not run
// again. A statement on the pool that only reads (SELECT, SHOW), a read in
// pieces before any piece went out, and the start of a transaction run again
// once on a new connection when theirs turns out gone, within what is left
// of the first try's read time-out; a write on the pool, a statement inside
// a transaction and a commit never do (the database may have done them),
// and fail with the loss, unless a node of a cluster that is not ready
// refused it (nothing ran). A new connection that the database refuses (a
// restart, a node not ready) is tried again for a short while
// (reconnect_wait) before the statement fails.
//
// A wait for a connection counts against the share of its statement's
// owner (core/work_owner.hpp: the request's user or client address, read
// from the task that awaits it; else the server's own work): what comes
// free goes to the waiting owner that holds least. New connections are
// opened one at a time while statements wait, each handed to the one that
// has waited longest unless a connection given back serves it first.
//
//   auto user = co_await db.fetch_optional<UserRow>(
//       "SELECT ... FROM users WHERE id = ? LIMIT 1", user_id);
//   auto n = co_await db.fetch_one<std::int64_t>("SELECT COUNT(*) FROM notes WHERE user_id = ?", uid);
//   auto r = co_await db.execute("UPDATE users SET nickname = ? WHERE id = ?", name, id);
//   auto tx = co_await db.begin();
//   co_await tx.execute(...);
//   co_await tx.commit();          // a dropped transaction is rolled back
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/ids.hpp"
#include "core/runtime.hpp"
#include "core/server_job.hpp"
#include "core/task.hpp"
#include "db/row.hpp"

namespace pagelark {
class Event;
}
namespace pagelark::services {
struct NoteWritePath;
struct AccountRowsPass;
}  // namespace pagelark::services
namespace pagelark::test {
struct NoteWriteFixtures;
}  // namespace pagelark::test

namespace pagelark::db {

class NoteWriteHold;  // db/note_write_check.hpp

// What the hold of a write of notes and the exemption from note turns take:
// only the write path (services/notes/note_stamp.cpp), the account deletion
// and the test fixtures can make one, so no router or other service reaches
// either. Neither copied nor moved, so nobody hands one on; a test reads the
// sources for the friends' names.
class NoteWritePass {
public:
    NoteWritePass(const NoteWritePass&) = delete;
    NoteWritePass& operator=(const NoteWritePass&) = delete;

private:
    NoteWritePass() = default;
    friend struct services::NoteWritePath;
    friend struct services::AccountRowsPass;
    friend struct test::NoteWriteFixtures;
};

// A bound statement parameter.
class Param {
public:
    using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string,
                                 bool, Date, DateTime>;

    Param() = default;
    Param(std::nullptr_t) {}
    Param(std::nullopt_t) {}
    Param(bool b) : v_(b) {}
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Param(T x) {
        if constexpr (std::is_signed_v<T>)
            v_ = static_cast<std::int64_t>(x);
        else
            v_ = static_cast<std::uint64_t>(x);
    }
    // Typed ids become their numbers here, where they are bound.
    Param(CallerId id) : v_(id.value) {}
    template <class Kind>
    Param(IdOf<Kind> id) : v_(id.value) {}
    Param(const AnyUserId& user) : v_(user_number(user)) {}
    Param(double d) : v_(d) {}
    Param(float f) : v_(static_cast<double>(f)) {}
    Param(std::string s) : v_(std::move(s)) {}
    Param(std::string_view s) : v_(std::string(s)) {}
    Param(const char* s) : v_(std::string(s)) {}
    Param(Date d) : v_(d) {}
    Param(DateTime dt) : v_(dt) {}
    Param(std::chrono::local_time<std::chrono::microseconds> t) : v_(DateTime::from_local(t)) {}
    Param(std::chrono::year_month_day d)
        : v_(Date{static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                  static_cast<int>(static_cast<unsigned>(d.day()))}) {}
    template <class T>
    Param(const std::optional<T>& o) {
        if (o) *this = Param(*o);
    }

    const Storage& storage() const noexcept { return v_; }
    bool is_null() const noexcept { return std::holds_alternative<std::monostate>(v_); }

private:
    Storage v_;
};

using Params = std::vector<Param>;

struct ExecResult {
    std::uint64_t rows_affected = 0;
    std::uint64_t last_insert_id = 0;
};

// What a statement gave back: rows (for statements with a result set) and
// the counters.
struct QueryResult {
    std::vector<Row> rows;
    ExecResult exec;
};

namespace detail {

inline void append_param(Params& out, Params&& list) {
    for (auto& p : list) out.push_back(std::move(p));
}
inline void append_param(Params& out, const Params& list) { out.insert(out.end(), list.begin(), list.end()); }
inline void append_param(Params& out, Params& list) { out.insert(out.end(), list.begin(), list.end()); }
template <class A>
void append_param(Params& out, A&& a) {
    out.emplace_back(std::forward<A>(a));
}

// A Params argument is spliced in, so dynamic lists and fixed values mix.
template <class... A>
Params make_params(A&&... args) {
    Params out;
    out.reserve(sizeof...(A));
    (append_param(out, std::forward<A>(args)), ...);
    return out;
}

template <class T>
Task<std::vector<T>> all_as(Task<QueryResult> q) {
    QueryResult r = co_await std::move(q);
    std::vector<T> out;
    out.reserve(r.rows.size());
    // The rows are dropped after decoding, so their texts are moved.
    for (auto& row : r.rows) out.push_back(FromRow<T>::take(row));
    co_return out;
}

template <class T>
Task<std::optional<T>> optional_as(Task<QueryResult> q) {
    QueryResult r = co_await std::move(q);
    if (r.rows.empty()) co_return std::nullopt;
    co_return std::optional<T>(FromRow<T>::take(r.rows.front()));
}

[[noreturn]] void throw_no_rows();

template <class T>
Task<T> one_as(Task<QueryResult> q) {
    QueryResult r = co_await std::move(q);
    if (r.rows.empty()) throw_no_rows();
    co_return FromRow<T>::take(r.rows.front());
}

inline Task<ExecResult> exec_of(Task<QueryResult> q) {
    QueryResult r = co_await std::move(q);
    co_return r.exec;
}

}  // namespace detail

// The query interface shared by the pool, a checked-out connection and a
// transaction. SQL text and parameters are copied before the call returns,
// so temporaries may be passed freely.
class Executor {
public:
    virtual ~Executor() = default;

    // All rows, each converted to T (Row, a record with from_row, a tuple,
    // or a single column value).
    template <class T = Row, class... A>
    Task<std::vector<T>> fetch_all(std::string_view sql, A&&... args) {
        return detail::all_as<T>(query(std::string(sql), detail::make_params(std::forward<A>(args)...)));
    }
    // The first row, or none.
    template <class T = Row, class... A>
    Task<std::optional<T>> fetch_optional(std::string_view sql, A&&... args) {
        return detail::optional_as<T>(
            query(std::string(sql), detail::make_params(std::forward<A>(args)...)));
    }
    // The first row; DbError when there is none.
    template <class T = Row, class... A>
    Task<T> fetch_one(std::string_view sql, A&&... args) {
        return detail::one_as<T>(query(std::string(sql), detail::make_params(std::forward<A>(args)...)));
    }
    template <class... A>
    Task<ExecResult> execute(std::string_view sql, A&&... args) {
        return detail::exec_of(query(std::string(sql), detail::make_params(std::forward<A>(args)...)));
    }

    // One prepared statement with its parameters.
    virtual Task<QueryResult> query(std::string sql, Params params) = 0;
};

struct PoolOptions {
    // "mysql://user:pass@host:port/db" (a query string is ignored).
    std::string database_url;
    // disabled | preferred | required | verify_ca | verify_identity
    // (hyphenated forms accepted; anything else is refused).
    std::string ssl_mode = "disabled";
    unsigned max_connections = 70;
    std::uint64_t connect_wait_secs = 30;
    bool lazy = false;
    // Per connection attempt, and per network read or write of a statement.
    std::chrono::seconds connect_timeout{10};
    std::chrono::seconds read_timeout{60};
    std::chrono::seconds write_timeout{60};

    // How long a new connection is tried again while the database refuses
    // it (a restart), within the acquire time-out; zero: not at all.
    std::chrono::milliseconds reconnect_wait{5'000};
    // Idle connections past it are closed, down to min_connections.
    std::chrono::seconds idle_timeout{600};
    // The most connections one owner of statements holds at once (the
    // signed-in user of a request, a client address without a sign-in, or
    // the server's own work; core/work_owner.hpp); 0: the whole pool,
    // unshared. Otherwise what comes free goes to the waiting owner that
    // holds least, then to the one that held least lately; only the room
    // kept for an owner that comes (the pool over the owners holding or
    // waiting, and one more) is left idle while callers wait; and callers
    // without a sign-in together hold a quarter of the pool (pool_waits.cpp).
    unsigned owner_connections = 0;

    // Fixed by the deployment rules; tests shorten them.
    unsigned min_connections = 2;  // ignored when lazy
    std::chrono::milliseconds acquire_timeout{30'000};
    // A connection idle longer is checked before it is handed out even to a
    // statement that could run again on a new one (the sweep looks at every
    // idle one each second).
    std::chrono::milliseconds check_idle_after{1'000};
    std::chrono::seconds max_lifetime{3600};
    std::chrono::milliseconds probe_timeout{3'000};
    std::chrono::milliseconds retry_delay{1'000};
    // The pool's threads idle this long end (tests shorten it).
    std::chrono::milliseconds thread_idle{60'000};
};

// A start-up failure of open_mysql_pool; what() is the operator's message.
class PoolOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The statement failed because its connection is gone (lost, killed, the
// server shut down): what it did is undone unless it was a commit.
bool connection_gone(const DbError& error) noexcept;
// The statement was refused by a node of a cluster that cannot serve it (not
// ready, cut off from the others): it ran none of it, a COMMIT included.
bool node_refused(const DbError& error) noexcept;

// Which database server a connection reached, and which run of it, as that
// server told at the connect: a connection's id names it only on that
// server and in that run (a restart starts the ids again, another server
// has ids of its own).
struct ServerIdentity {
    std::uint64_t server_id = 0;
    std::string hostname;
    unsigned port = 0;
    // When that server started, in Unix seconds (its clock less its uptime,
    // read in one statement); 0: not known.
    std::int64_t started = 0;
    // A node of a replicated cluster: its group member's id for this run.
    std::string node;
    bool cluster = false;
    // Where the connection came from as that server saw it ("host:port" of
    // its process list; empty: not known). Two servers can tell the same of
    // themselves (the same id, name and port, started in the same second):
    // only a thread that still shows this is the connection, whatever the id.
    std::string peer;

    bool known() const noexcept { return started != 0; }
    // The same server, whatever run of it.
    bool same_server(const ServerIdentity& o) const noexcept {
        return known() && o.known() && server_id == o.server_id && hostname == o.hostname && port == o.port &&
               cluster == o.cluster;
    }
    // The same server in the same run: where an id of one names the same connection.
    bool same_run(const ServerIdentity& o) const noexcept {
        return same_server(o) && started == o.started && node == o.node;
    }
};

struct PoolShared;
struct ConnSlot;
class Pool;

// A connection taken from the pool for several statements in a row; it goes
// back to the pool when dropped.
class Connection final : public Executor {
public:
    Connection() = default;
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    ~Connection() override;

    Task<QueryResult> query(std::string sql, Params params) override;
    // Runs text that may hold several statements (schema scripts); results
    // are read and dropped.
    Task<void> execute_script(std::string sql);
    bool valid() const noexcept { return slot_ != nullptr; }
    // The database's id of it, and the server it reached (0 and unknown once returned).
    std::uint64_t connection_id() const noexcept;
    ServerIdentity server() const;

private:
    friend class Pool;
    friend class Transaction;
    Connection(std::shared_ptr<PoolShared> pool, std::shared_ptr<ConnSlot> slot);
    void release() noexcept;
    // `sql` checked as it was written; `sent` is what goes to the database
    // (it with a bound in front), prepared for this one run when `once`.
    Task<QueryResult> run(const std::string& sql, std::string sent, Params params, bool once);

    std::shared_ptr<PoolShared> pool_;
    std::shared_ptr<ConnSlot> slot_;
    // Whether its statements may write note rows unchecked (db/note_write_check.hpp).
    bool note_writes_ = false;
    // The notes its write of notes holds: what its statements may write.
    const NoteWriteHold* hold_ = nullptr;
};

// An open transaction on one connection. commit() or rollback() end it; a
// transaction dropped without either (early return, exception) is rolled
// back before its connection is handed out again.
//
// A bounded transaction (Pool::begin_bounded) ends its lock waits by its
// deadline: each of its statements that may wait for a row lock (an INSERT,
// UPDATE, DELETE or REPLACE, a SELECT ... FOR UPDATE or LOCK IN SHARE MODE)
// carries the wait left, in whole seconds and at least one, with it
// (MariaDB's SET STATEMENT innodb_lock_wait_timeout = n FOR ...), so the
// bound costs no statement of its own and leaves nothing on the connection.
// The statement a write waits on (its locking read) goes through locking(),
// whose wait ends at the deadline itself (within a quarter of a second).
class Transaction final : public Executor {
public:
    using Clock = std::chrono::steady_clock;

    Transaction(Transaction&&) noexcept = default;
    Transaction& operator=(Transaction&&) noexcept = default;
    ~Transaction() override = default;

    Task<QueryResult> query(std::string sql, Params params) override;
    Task<void> commit();
    Task<void> rollback();
    bool active() const noexcept { return conn_.valid(); }
    // Makes the transaction a write of notes': its statements may write the
    // note rows `hold` names (checked in checking builds), which outlives it.
    void hold_note_writes(NoteWritePass, const NoteWriteHold& hold) noexcept { conn_.hold_ = &hold; }
    // The end of its lock waits; none for an unbounded transaction.
    std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }
    // The database's id of its connection (0 once it has ended): what tells,
    // after a commit whose answer was lost, whether that commit may still run.
    std::uint64_t connection_id() const noexcept;
    // The server its connection reached (unknown once it has ended).
    ServerIdentity server() const;
    // After a commit whose answer was lost: the transaction ends, its lost
    // connection is closed, and a connection opened now takes its place in
    // the pool (its permit and its place in the count), so that a caller
    // holding one connection never waits for a second one, nor is refused
    // it at its owner's share. `by`: when the connect must end.
    Task<Connection> replace_lost(std::optional<Clock::time_point> by);

    // Statements whose lock waits end by the transaction's deadline, or by
    // `by` when that comes first (a wait of a statement's own; now or
    // earlier: no wait at all), with the lock wait time-out (1205). Without
    // either bound they run as query() runs them.
    class Locking final : public Executor {
    public:
        Task<QueryResult> query(std::string sql, Params params) override;

    private:
        friend class Transaction;
        Locking(Transaction& tx, std::optional<Clock::time_point> by) : tx_(tx), by_(by) {}
        Transaction& tx_;
        std::optional<Clock::time_point> by_;
    };
    Locking locking(std::optional<Clock::time_point> by = std::nullopt);

private:
    friend class Pool;
    Transaction(Connection conn, std::optional<Clock::time_point> deadline)
        : conn_(std::move(conn)), deadline_(deadline) {}
    // Commits or rolls back on the connection, then hands it back.
    Task<void> end(bool commit);
    Connection conn_;
    std::optional<Clock::time_point> deadline_;
};

// What Pool::read_column_pieces found.
struct ColumnPieces {
    bool found = false;       // the statement gave a row
    bool is_null = false;     // the column of that row is NULL
    std::uint64_t bytes = 0;  // the column's length
};

struct PoolStats {
    unsigned open = 0;     // connections that exist (idle or in use)
    unsigned idle = 0;
    unsigned waiting = 0;  // callers waiting for a connection
    unsigned max = 0;
};

// The pool handle: cheap to copy, every copy refers to the same pool.
class Pool final : public Executor {
public:
    Pool() = default;

    // A handle of the same pool for the statements of one request: a wait
    // for a connection through it ends once `gone` (the request's
    // client-gone event) is set, with DbClientGone, and none starts then.
    // `gone` must outlive the handle's statements.
    Pool watching(const Event* gone) const {
        Pool p = *this;
        p.gone_ = gone;
        return p;
    }
    // A handle of the same pool whose statements may write note rows outside
    // a write of notes (db/note_write_check.hpp): the test fixtures', and the
    // account deletion's. Every other handle is the plain one.
    Pool exempt_from_note_turns(NoteWritePass) const {
        Pool p = *this;
        p.note_writes_ = true;
        return p;
    }
    // A handle of the same pool whose statements and transactions each run
    // on a connection opened for them, never one that lay idle or that
    // another caller gives back: for the retry of a write whose connection
    // was lost, as the pool's other connections may be lost with it (a
    // failover to another node of a cluster) and look open for a while.
    Pool opening_fresh() const {
        Pool p = *this;
        p.fresh_ = true;
        return p;
    }
    // The plain handle of the same pool: its note writes are checked.
    Pool checked_for_note_writes() const {
        Pool p = *this;
        p.note_writes_ = false;
        return p;
    }
    // How many statements the check of note writes refused on this pool.
    std::uint64_t note_writes_refused() const;

    Task<QueryResult> query(std::string sql, Params params) override;
    Task<Connection> acquire();
    Task<Transaction> begin();
    // A transaction whose lock waits end by `deadline` with the lock wait
    // time-out (1205), as Transaction says.
    Task<Transaction> begin_bounded(Transaction::Clock::time_point deadline);
    // A read-only transaction whose reads all see one snapshot, taken at once.
    Task<Transaction> begin_read_snapshot();

    // One statement whose first row's column `column` goes to `piece` in
    // pieces of at most piece_bytes, each copied from the row the client
    // has read, so a long value is never held twice. `piece` runs on the
    // database's thread while the connection is held: keep it short. Later
    // rows are read and dropped.
    Task<ColumnPieces> read_column_pieces(std::string sql, Params params, unsigned column, std::size_t piece_bytes,
                                          std::function<void(std::string_view)> piece);

    PoolStats stats() const;
    Runtime& runtime() const;
    // Threads the pool has started for its client calls (at most max_connections).
    unsigned threads() const;
    bool valid() const noexcept { return shared_ != nullptr; }
    // Closes the idle connections; connections in use close when returned.
    Task<void> close();

private:
    friend Task<Pool> open_mysql_pool(Runtime& rt, PoolOptions options, const ServerJobKey& jobs);
    explicit Pool(std::shared_ptr<PoolShared> s) : shared_(std::move(s)) {}
    Task<Transaction> begin_with(const char* start, std::optional<Transaction::Clock::time_point> deadline = std::nullopt);
    std::shared_ptr<PoolShared> shared_;
    const Event* gone_ = nullptr;
    bool note_writes_ = false;
    bool fresh_ = false;
};

// Builds the pool as start-up needs it: the lazy variant, or the
// connect-and-probe loop bounded by connect_wait_secs followed by an eager
// open. Throws PoolOpenError with the start-up message. Its opener of
// connections is one of the server's jobs, named from `jobs`.
Task<Pool> open_mysql_pool(Runtime& rt, PoolOptions options, const ServerJobKey& jobs);

// Parsed connect options (exposed for tests and diagnostics; the password
// is never part of any text this module produces).
struct ConnectOptions {
    std::string host = "localhost";
    unsigned port = 3306;
    std::string user = "root";
    std::optional<std::string> password;
    std::string database;
    enum class Tls { Disabled, Preferred, Required, VerifyCa, VerifyIdentity } tls = Tls::Disabled;
};
// Throws PoolOpenError with "解析 DATABASE_URL 失败: ...", "构造 MySQL 连接选项失败: ..."
// or the unknown-TLS-mode message.
ConnectOptions build_mysql_connect_options(std::string_view database_url, std::string_view ssl_mode);

// Calls mysql_library_init once; open_mysql_pool calls it too, but main
// should call it before starting threads.
void library_init();

}  // namespace pagelark::db
