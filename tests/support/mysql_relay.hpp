#pragma once
// A TCP relay on 127.0.0.1 between a server under test and the test
// database, for the tests of connections the database ends: it knows the
// database's id of each connection it relays (from the greeting), so a test
// can KILL exactly the server's connections, and it can cut each connection
// right after the database has answered a COMMIT on it, as if the database
// had ended it at that moment.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <thread>
#include <vector>

namespace pagelark::test {

class MysqlRelay {
public:
    // Relays to the database of `database_url` (mysql://user[:pass]@host:port/db).
    explicit MysqlRelay(const std::string& database_url);
    ~MysqlRelay();
    MysqlRelay(const MysqlRelay&) = delete;
    MysqlRelay& operator=(const MysqlRelay&) = delete;

    // The same database through the relay.
    std::string url() const;
    // The database's ids of the relayed connections still open both ways.
    std::vector<std::int64_t> connection_ids() const;
    // While on, a connection is closed both ways once the database's answer
    // to a COMMIT on it has been passed on.
    void cut_after_commit(bool on) { cut_after_commit_ = on; }
    // The next COMMIT is passed on and done, but its answer is not: its
    // connection is closed both ways instead, as if the database had ended
    // it as it answered (the commit took; the server cannot know).
    void cut_at_next_commit() { cut_at_commit_ = true; }
    // While on, every COMMIT is so passed on and its answer lost.
    void cut_at_every_commit(bool on) { cut_every_commit_ = on; }
    // The database's id of the last connection cut so at its COMMIT, or
    // before a statement (cut_before_statement) (0: none yet).
    std::int64_t last_cut_at_commit() const { return cut_commit_id_; }
    // The next COMMIT's connection is closed toward the server at once, and
    // the COMMIT is passed on to the database only `delay` later (unless the
    // database has ended that connection by then), as a commit that still
    // runs there after the server lost its connection. delayed_commits()
    // counts those so settled: passed on and answered, or dropped.
    void delay_next_commit(std::chrono::milliseconds delay) {
        commit_delay_ms_ = delay.count();
    }
    std::size_t delayed_commits() const { return delayed_commits_; }
    std::size_t delayed_commits_passed_on() const { return delayed_commits_passed_on_; }
    // The next `n` COMMITs are not passed on: each is rolled back instead and
    // answered with a deadlock (1213), as a cluster answers the commit of a
    // write that a conflicting one on another node beat.
    void deadlock_next_commits(std::size_t n) { deadlocks_ = n; }
    std::size_t deadlocks_left() const { return deadlocks_; }
    // While on, the next COMMIT is so rolled back and answered as a node
    // cut off from the primary component answers it, and every new
    // connection is closed at once (the node refuses them meanwhile).
    void cut_off_at_commit(bool on) {
        cut_off_commit_ = on;
        refuse_connects_ = on;
    }
    // The next statement (a query or a prepare) whose text holds `text` is
    // not passed on: its connection is closed both ways instead, as if the
    // database had ended it just before the statement (empty: none); so
    // the next `times` such statements, each on the connection it came on.
    void cut_before_statement(std::string text, std::size_t times = 1) {
        std::lock_guard lock(mutex_);
        cut_before_ = std::move(text);
        cut_before_times_ = times;
    }
    // Counts, from now on, the queries and prepares passed on whose text
    // holds each of `texts`; counted_statements(text) tells (0 for others).
    void count_statements(std::vector<std::string> texts) {
        std::lock_guard lock(mutex_);
        counted_.clear();
        for (auto& t : texts) counted_.emplace_back(std::move(t), 0);
    }
    std::size_t counted_statements(std::string_view text) const {
        std::lock_guard lock(mutex_);
        for (const auto& [t, n] : counted_)
            if (t == text) return n;
        return 0;
    }
    // While on, a connection made from now on shows the server a node of a
    // cluster, ready (its connect's status read is answered so); statements
    // still run on the plain database.
    void show_cluster_node(bool on) { cluster_node_ = on; }
    // While on, a connect's read of which server it reached is answered
    // alike whatever server the relay points at (the same server id, name,
    // port and start), as two servers started together in containers
    // behind one proxy tell of themselves; where the connection came from
    // is still the server's own.
    void show_twin_identity(bool on) { twin_identity_ = on; }
    // While on, a new connection is accepted but waits before it reaches
    // the database (then the one it points at): as a proxy that is slow to
    // connect while its database restarts or it moves to another.
    void hold_connects(bool on) { hold_connects_ = on; }
    // New connections go to the database of `database_url` from now on
    // (those open stay where they are): as a proxy that moves to another
    // server.
    void point_to(const std::string& database_url);
    // Every connection open now (as at a failover to another node: they all
    // look open for a while) is closed both ways at its next statement
    // whose text holds `text`; connections made later are left alone.
    void cut_open_links_before(std::string text);
    // Every connection open now is closed both ways at its next command of
    // any kind (at a failover they all look open until then); later ones
    // are left alone.
    void cut_open_links();
    // While on, every statement (a query or a prepare) is answered as a node
    // of a cluster that is still joining answers it, without passing it on
    // (the connect's own set-up statement too).
    void answer_not_ready(bool on) { not_ready_ = on; }
    // While on, statements are answered so as a node still joining does
    // (its status not ready), but a connect's own (a SET, "SELECT 1") pass:
    // the connect itself succeeds.
    void answer_joining(bool on) { joining_ = on; }
    // While on, every statement is answered as a node cut off from the
    // others (out of the primary component) answers a write in flight, the
    // connect's own too, without passing it on.
    void answer_cut_off(bool on) { cut_off_ = on; }
    std::size_t not_ready_answers() const { return not_ready_answers_; }
    std::size_t cuts() const { return cuts_; }
    // Each new connection's greeting is passed on only `delay` after the
    // database sent it, as from a database slow to take connections;
    // most_connects_at_once() counts the most connections held so together.
    void hold_greetings(std::chrono::milliseconds delay) { greeting_delay_ms_ = delay.count(); }
    std::size_t most_connects_at_once() const { return most_held_; }

private:
    struct Link;
    void accept_loop();
    void client_to_database(std::shared_ptr<Link> link);
    void database_to_client(std::shared_ptr<Link> link);

    std::string url_;
    std::string upstream_host_;
    unsigned upstream_port_ = 0;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cut_after_commit_{false};
    std::atomic<bool> cut_at_commit_{false};
    std::atomic<bool> cut_every_commit_{false};
    std::atomic<std::int64_t> cut_commit_id_{0};
    std::atomic<bool> hold_connects_{false};
    std::atomic<std::size_t> deadlocks_{0};
    std::atomic<bool> cut_off_commit_{false};
    std::atomic<bool> refuse_connects_{false};
    std::atomic<std::int64_t> commit_delay_ms_{0};
    std::atomic<std::size_t> delayed_commits_{0};
    std::atomic<std::size_t> delayed_commits_passed_on_{0};
    // Passes a COMMIT on after a delay, the server's side already closed.
    void pass_on_late(const std::shared_ptr<Link>& link, std::string commit, std::chrono::milliseconds delay);
    std::atomic<bool> not_ready_{false};
    std::atomic<bool> joining_{false};
    std::atomic<bool> cut_off_{false};
    std::atomic<std::size_t> not_ready_answers_{0};
    std::atomic<std::size_t> cuts_{0};
    std::atomic<std::int64_t> greeting_delay_ms_{0};
    std::atomic<std::size_t> held_{0};
    std::atomic<std::size_t> most_held_{0};
    std::string cut_before_;  // under mutex_
    std::size_t cut_before_times_ = 0;  // under mutex_
    std::vector<std::pair<std::string, std::size_t>> counted_;  // under mutex_
    std::atomic<bool> cluster_node_{false};
    std::atomic<bool> twin_identity_{false};
    bool take_deadlock();
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Link>> links_;
    std::vector<std::thread> workers_;
};

}  // namespace pagelark::test
