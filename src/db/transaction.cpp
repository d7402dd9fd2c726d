// A transaction on its one connection: its statements, the lock waits of a
// bounded one carried with each statement that may wait for a row lock (and
// ended by its deadline), and its commit or rollback, after which the
// connection goes back to the pool.
#include <fmt/format.h>

#include <algorithm>

#include "db/pool_parts.hpp"

namespace pagelark::db {

namespace {

// Whether `text` holds `word` in any letter case.
bool holds_word(std::string_view text, std::string_view word) {
    if (word.size() > text.size()) return false;
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at) {
        std::size_t k = 0;
        while (k < word.size()) {
            char c = text[at + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[k]) break;
            ++k;
        }
        if (k == word.size()) return true;
    }
    return false;
}

// Whether a statement inside a transaction may wait for a row lock: a
// write, or a locking read that neither skips held rows nor refuses to wait.
// One that states its own bound (SET STATEMENT) keeps it. A skipping read is
// sent without a bound of its own: MariaDB 10.11 fails one run with
// innodb_lock_wait_timeout = 0 ("Got error 1 during COMMIT") when it meets
// a held row.
bool may_wait_for_locks(std::string_view sql) {
    std::size_t at = 0;
    while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\n' || sql[at] == '\t' || sql[at] == '(')) ++at;
    const std::string_view rest = sql.substr(at);
    auto starts = [&](std::string_view word) { return rest.size() >= word.size() && holds_word(rest.substr(0, word.size()), word); };
    if (starts("INSERT") || starts("UPDATE") || starts("DELETE") || starts("REPLACE")) return true;
    if (!starts("SELECT") && !starts("WITH")) return false;
    if (holds_word(rest, "SKIP LOCKED") || holds_word(rest, "NOWAIT")) return false;
    return holds_word(rest, "FOR UPDATE") || holds_word(rest, "LOCK IN SHARE MODE") || holds_word(rest, "FOR SHARE");
}

constexpr unsigned kLockWaitTimeout = 1205;
constexpr unsigned kStatementTimeout = 1969;
// A locking statement whose whole seconds would wait past its deadline by
// more than this also carries the time left itself (max_statement_time; its
// text is then one of its own, prepared for the one run). A write's first
// try comes within it of whole seconds, but on a crowded machine.
constexpr auto kLockWaitSlack = std::chrono::milliseconds(250);

std::string with_lock_wait(std::uint64_t seconds, std::optional<double> at_most, std::string_view sql) {
    std::string out = at_most ? fmt::format("SET STATEMENT innodb_lock_wait_timeout = {}, max_statement_time = {:.3f} FOR ",
                                            seconds, *at_most)
                              : fmt::format("SET STATEMENT innodb_lock_wait_timeout = {} FOR ", seconds);
    out.append(sql);
    return out;
}

// A statement stopped by the time it was given ends as a lock wait that
// timed out, which is what it was.
Task<QueryResult> as_lock_wait(Task<QueryResult> q) {
    try {
        co_return co_await std::move(q);
    } catch (const DbError& e) {
        if (e.code() != kStatementTimeout) throw;
    }
    throw DbError("Lock wait timeout exceeded; try restarting transaction", kLockWaitTimeout);
}

}  // namespace

Task<QueryResult> Transaction::query(std::string sql, Params params) {
    if (!conn_.valid()) throw DbError("the transaction has already ended");
    if (!deadline_ || !may_wait_for_locks(sql)) return conn_.query(std::move(sql), std::move(params));
    // Whole seconds, at least one: past the deadline a write still gets its
    // moment, and the seconds seen are few, so each text is prepared once.
    const auto left = std::chrono::ceil<std::chrono::seconds>(*deadline_ - Clock::now()).count();
    auto sent = with_lock_wait(static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1)), std::nullopt, sql);
    return conn_.run(sql, std::move(sent), std::move(params), false);
}

Transaction::Locking Transaction::locking(std::optional<Clock::time_point> by) { return Locking(*this, by); }

Task<QueryResult> Transaction::Locking::query(std::string sql, Params params) {
    auto deadline = tx_.deadline_;
    if (by_ && (!deadline || *by_ < *deadline)) deadline = by_;
    if (!deadline || !tx_.conn_.valid() || !may_wait_for_locks(sql)) return tx_.query(std::move(sql), std::move(params));
    const auto left = *deadline - Clock::now();
    const auto seconds = left.count() <= 0 ? 0 : std::chrono::ceil<std::chrono::seconds>(left).count();
    // The whole seconds would wait past the deadline: the time left stops
    // the statement itself (its text is then one of its own, prepared for
    // this run alone).
    const bool past = left.count() > 0 && std::chrono::seconds(seconds) - left > kLockWaitSlack;
    std::optional<double> at_most;
    if (past) at_most = std::max(0.001, std::chrono::duration<double>(left).count());
    auto sent = with_lock_wait(static_cast<std::uint64_t>(seconds), at_most, sql);
    auto q = tx_.conn_.run(sql, std::move(sent), std::move(params), past);
    if (!past) return q;
    return as_lock_wait(std::move(q));
}

std::uint64_t Transaction::connection_id() const noexcept { return conn_.connection_id(); }

ServerIdentity Transaction::server() const { return conn_.server(); }

Task<Connection> Transaction::replace_lost(std::optional<Clock::time_point> by) {
    if (!conn_.valid()) throw DbError("the transaction has already ended");
    auto p = std::move(conn_.pool_);
    auto lost = std::move(conn_.slot_);
    const bool note_writes = conn_.note_writes_;
    conn_.pool_.reset();
    conn_.slot_.reset();
    // Its permit and its place in the count go to the new one.
    auto lease = std::move(lost->lease);
    if (lost->broken) p->note_loss();
    p->retire(std::move(lost));
    Connection c(p, co_await open_in_place(p, nullptr, by, std::move(lease)));
    c.note_writes_ = note_writes;
    co_return c;
}

Task<void> Transaction::commit() {
    if (!conn_.valid()) throw DbError("the transaction has already ended");
    co_await end(true);
}

Task<void> Transaction::rollback() {
    if (!conn_.valid()) co_return;
    co_await end(false);
}

Task<void> Transaction::end(bool commit) {
    auto p = conn_.pool_;
    auto slot = conn_.slot_;
    {
        BusyGuard busy(*slot);
        co_await in_answer_window(p, *slot, [&] {
            if ((commit ? mysql_commit(slot->m) : mysql_rollback(slot->m)) != 0) throw_conn_error(*slot);
        });
    }
    slot->in_tx = false;
    conn_.release();
}

}  // namespace pagelark::db
