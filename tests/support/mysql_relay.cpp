/*
 * Sits between a database client and a MySQL server and passes packets on, except where a switch
 * makes it refuse, delay, cut or answer them itself. accept_loop pairs each client with an
 * upstream connection in a Link, served by one thread per direction. client_to_database recognises
 * commands and decides what happens to them. To change the fate of an answer, it sets flags in the
 * Link before sending the command on, and database_to_client reads them when the answer's bytes
 * arrive. Lists, upstream address and text filters are shared under mutex_.
 */
#include "support/mysql_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <string_view>

#include "db/pool.hpp"
#include "support/ports.hpp"

namespace pagelark::test {
namespace {

// Reads what is there (waking to look at `stopping`); 0 when the peer closed or failed.
std::size_t read_some(int fd, const std::atomic<bool>& stopping, std::string& into) {
    char buf[16384];
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        // A wait that runs out goes round again, so `stopping` is noticed within about 100 ms. The
        // 0 returned then ends the caller's loop just as a closed peer does.
        if (::poll(&p, 1, 100) <= 0) continue;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return 0;
        into.append(buf, static_cast<std::size_t>(n));
        return static_cast<std::size_t>(n);
    }
    return 0;
}

// The length of the first whole packet in `bytes` (header included), or 0.
std::size_t whole_packet(const std::string& bytes) {
    if (bytes.size() < 4) return 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // The header is a three-byte length, low byte first, then the sequence number. A COMMIT
    // command has the length bytes 07 00 00 and makes a packet of 4 + 7 = 11 bytes.
    const std::size_t len = b[0] | (b[1] << 8) | (b[2] << 16);
    return bytes.size() >= 4 + len ? 4 + len : 0;
}

// One packet of `payload` with sequence number `seq`.
std::string packet(unsigned char seq, std::string_view payload) {
    std::string out;
    // 300 bytes of payload give the length bytes 2c 01 00. Only three bytes are written, so the
    // payload must be shorter than 16 MiB.
    out += static_cast<char>(payload.size() & 0xff);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>((payload.size() >> 16) & 0xff);
    out += static_cast<char>(seq);
    out += payload;
    return out;
}

// The error packet the database answers a command with.
std::string error_packet(unsigned code, std::string_view state, std::string_view message) {
    // After the 0xff marker come the code, low byte first (1213 is bd 04), a '#', the five
    // characters of the SQL state and the message. The sequence number is 1 because the command it
    // answers had 0.
    std::string payload = "\xff";
    payload += static_cast<char>(code & 0xff);
    payload += static_cast<char>((code >> 8) & 0xff);
    payload += '#';
    payload += state;
    payload += message;
    return packet(1, payload);
}

}  // namespace

// The status a connect reads to tell a cluster's node (db/pool_connection.cpp),
// and what a ready node answers.
constexpr std::string_view kNodeStatus = "SHOW STATUS WHERE Variable_name IN ('wsrep_provider_name', 'wsrep_ready')";
// Sent to the server in place of the status query, so the server itself frames the result set,
// under the column names the client expects.
constexpr std::string_view kNodeStatusAnswer =
    "SELECT 'wsrep_provider_name' AS Variable_name, 'Galera' AS Value UNION ALL SELECT 'wsrep_ready', 'ON'";

// A connect's read of which server it reached (db/pool_connection.cpp): its
// server id, name, port and start, which a twin tells alike (the rest of
// the statement still runs on the server reached).
constexpr std::string_view kIdentityStart =
    "@@server_id, @@hostname, @@port, "
    "UNIX_TIMESTAMP() - MAX(IF(VARIABLE_NAME = 'UPTIME', CAST(VARIABLE_VALUE AS SIGNED), NULL))";
// One literal for each of the four expressions above, in their order. They are constants, so
// relays in front of different servers report the same identity.
constexpr std::string_view kTwinIdentity = "1, 'twin', 3306, 1798812913";

// What a node cut off from the others answers a write it cannot replicate.
constexpr std::string_view kCutOffText =
    "Error while appending streaming replication fragment(provider status: Not connected to Primary Component)";

// One client connection and its upstream counterpart, shared by the two threads and the relay's
// list. close_both only shuts the sockets down; the descriptors are closed when the last owner
// lets go, so their numbers cannot be reused while a thread still polls them.
struct MysqlRelay::Link {
    int client = -1;
    bool cluster_node = false;  // set before its threads start
    int database = -1;
    std::atomic<std::int64_t> id{0};
    std::atomic<bool> commit_sent{false};
    std::atomic<bool> drop_commit_answer{false};
    std::atomic<bool> answer_deadlock{false};
    std::atomic<bool> answer_cut_off{false};  // the deadlock's place, answered as a node cut off
    std::atomic<bool> closed{false};
    std::string doomed_at;  // under the relay's mutex: cut at a statement holding it
    std::atomic<bool> doomed{false};  // cut at its next command

    // Ends the connection both ways; the threads see it and stop.
    void close_both() {
        // Set before the shutdowns, so a thread they wake finds the link closed.
        closed = true;
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(database, SHUT_RDWR);
    }
    ~Link() {
        if (client >= 0) ::close(client);
        if (database >= 0) ::close(database);
    }
};

MysqlRelay::MysqlRelay(const std::string& database_url) {
    auto o = db::build_mysql_connect_options(database_url, "disabled");
    // The address goes through inet_pton, which takes numbers only, so "localhost" is replaced and
    // other hosts must be IPv4 literals.
    upstream_host_ = o.host == "localhost" ? "127.0.0.1" : o.host;
    upstream_port_ = o.port;

    const auto listener = listen_on_loopback(128);
    listen_fd_ = listener.fd;
    port_ = listener.port;

    boost::urls::url url(*boost::urls::parse_uri(database_url));
    url.set_host_ipv4(boost::urls::ipv4_address(0x7f000001));
    url.set_port_number(port_);
    url_ = std::string(url.buffer());
    // Started last, since the thread uses the listener and the upstream address set above.
    acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the acceptor is joined first, so no link or worker can be added afterwards.
// The workers are then swapped out and joined without the lock, because a worker may itself be
// waiting for mutex_.
MysqlRelay::~MysqlRelay() {
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mutex_);
        for (auto& l : links_) l->close_both();
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
}

std::string MysqlRelay::url() const { return url_; }

// Affects connections accepted from now on; open links stay with the server they reached.
void MysqlRelay::point_to(const std::string& database_url) {
    auto o = db::build_mysql_connect_options(database_url, "disabled");
    std::lock_guard lock(mutex_);
    upstream_host_ = o.host == "localhost" ? "127.0.0.1" : o.host;
    upstream_port_ = o.port;
}

// Takes one from the count without letting it fall below zero. A failed exchange reloads `left`:
// with one deadlock remaining and two threads asking, one swaps 1 for 0 and gets true, while the
// other then reads 0 and gets false.
bool MysqlRelay::take_deadlock() {
    auto left = deadlocks_.load();
    while (left > 0 && !deadlocks_.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
}

// Marks only links open at this moment; connections made later are not affected.
void MysqlRelay::cut_open_links_before(std::string text) {
    std::lock_guard lock(mutex_);
    for (auto& l : links_)
        if (!l->closed) l->doomed_at = text;
}

// Nothing is closed yet: each link goes down when its next command arrives, before the database
// sees it.
void MysqlRelay::cut_open_links() {
    std::lock_guard lock(mutex_);
    for (auto& l : links_)
        if (!l->closed) l->doomed = true;
}

std::vector<std::int64_t> MysqlRelay::connection_ids() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    // The id is 0 until the server's greeting has been read, so links still connecting are left
    // out.
    for (const auto& l : links_)
        if (!l->closed && l->id > 0) out.push_back(l->id);
    return out;
}

void MysqlRelay::accept_loop() {
    while (!stopping_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        // The connect itself succeeds and is then closed, so the client meets a connection that
        // ends before any greeting.
        if (refuse_connects_) {
            ::close(fd);
            continue;
        }
        // While hold_connects_ is on, the wait below blocks the acceptor's own thread, so later
        // clients queue up in the listener behind this one.
        auto link = std::make_shared<Link>();
        link->client = fd;
        while (hold_connects_ && !stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        link->cluster_node = cluster_node_;
        link->database = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        {
            // Held only to copy the address; the connect below can block and must not keep others
            // from the mutex.
            std::lock_guard lock(mutex_);
            to.sin_port = htons(static_cast<std::uint16_t>(upstream_port_));
            ::inet_pton(AF_INET, upstream_host_.c_str(), &to.sin_addr);
        }
        // The link is not in the list yet, so leaving this round destroys it and closes both
        // sockets.
        if (link->database < 0 || ::connect(link->database, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            link->close_both();
            continue;
        }
        std::lock_guard lock(mutex_);
        links_.push_back(link);
        workers_.emplace_back([this, link] { client_to_database(link); });
        workers_.emplace_back([this, link] { database_to_client(link); });
    }
}

// Handles each packet by the first rule that fits: changed, delayed or dropped commits, then cuts,
// then statements answered differently, and at the end passing it on as it came. Moving a rule
// changes which switch wins when several are on.
void MysqlRelay::client_to_database(std::shared_ptr<Link> link) {
    std::string pending;
    while (!link->closed && read_some(link->client, stopping_, pending) > 0) {
        // One read may bring several packets or part of one, and the rest waits in `pending`. The
        // erase also runs on `continue`, so a command answered here is taken off as well. The
        // literal below is split after \x03, as the C of COMMIT would otherwise be read as a hex
        // digit.
        for (std::size_t n; (n = whole_packet(pending)) > 0; pending.erase(0, n)) {
            // A command starts with sequence number 0; mysql_commit() sends COM_QUERY "COMMIT".
            const bool commit = pending[3] == 0 && pending.compare(4, n - 4, "\x03"
                                                                              "COMMIT") == 0;
            // The exchange makes this a single shot: one commit takes it, whichever link it comes
            // on. take_deadlock is asked only if it was not taken, so a cut-off does not use up a
            // deadlock.
            const bool cut_off = commit && cut_off_commit_.exchange(false);
            if (cut_off || (commit && take_deadlock())) {
                // Rolled back there; its answer becomes the deadlock.
                link->answer_cut_off = cut_off;
                // Set after answer_cut_off, which is read once this is seen, and before the
                // rollback goes out, since the other thread may have its answer at once.
                link->answer_deadlock = true;
                if (!send_all(link->database, packet(0, "\x03ROLLBACK"))) break;
                continue;
            }
            if (const auto delay = commit ? commit_delay_ms_.exchange(0) : 0; delay > 0) {
                pass_on_late(link, pending.substr(0, n), std::chrono::milliseconds(delay));
                return;
            }
            if (commit && (cut_at_commit_.exchange(false) || cut_every_commit_)) {
                // Set before commit_sent. The other thread reads the two in the opposite order, so
                // if it sees the commit as sent, it also sees that the answer is to be dropped.
                link->drop_commit_answer = true;
                link->commit_sent = true;
            }
            // Without drop_commit_answer, the client still gets the answer and the link is cut
            // right after it.
            if (commit && cut_after_commit_) link->commit_sent = true;
            // COM_QUERY and COM_STMT_PREPARE carry their statement's text;
            // COM_STMT_EXECUTE runs one prepared before.
            const char command = pending[3] == 0 && n > 4 ? pending[4] : '\0';
            if (command != '\0' && link->doomed) {
                ++cuts_;
                link->close_both();
                return;
            }
            const bool texted = n > 5 && (command == '\x03' || command == '\x16');
            // The text starts after four header bytes and the command byte. It is a view into
            // `pending`, valid until this packet is erased.
            const auto text = texted ? std::string_view(pending).substr(5, n - 5) : std::string_view();
            if (texted) {
                std::lock_guard lock(mutex_);
                const bool at_doom = !link->doomed_at.empty() && text.find(link->doomed_at) != std::string_view::npos;
                if (at_doom || (!cut_before_.empty() && text.find(cut_before_) != std::string_view::npos)) {
                    // A cut through doomed_at does not use up the count. With two cuts set, the
                    // first match leaves 1 and the second reaches 0 and clears the text, so later
                    // matches pass.
                    if (!at_doom && --cut_before_times_ == 0) cut_before_.clear();
                    cut_commit_id_ = link->id.load();
                    ++cuts_;
                    link->close_both();
                    return;
                }
                // Counts a statement once for each text it contains, and only if it was not cut
                // above. This `n` is the entry's counter and hides the packet length.
                for (auto& [t, n] : counted_)
                    if (text.find(t) != std::string_view::npos) ++n;
            }
            if (command == '\x03' && link->cluster_node && text == kNodeStatus) {
                // Read from a table of the answer's own, on the plain database.
                if (!send_all(link->database, packet(0, std::string("\x03") + std::string(kNodeStatusAnswer)))) break;
                continue;
            }
            if (const auto at = text.find(kIdentityStart);
                command == '\x03' && twin_identity_ && at != std::string_view::npos) {
                // Copied because `text` is a view into the pending packet; packet() then works out
                // the length anew for the changed statement.
                std::string told(text);
                told.replace(at, kIdentityStart.size(), kTwinIdentity);
                if (!send_all(link->database, packet(0, "\x03" + told))) break;
                continue;
            }
            // While joining, session settings and the "SELECT 1" probe still reach the database,
            // and other statements get the not-ready error.
            const bool passes_joining = text.starts_with("SET ") || text == "SELECT 1";
            // Prepared statements are caught at execution too, though that command carries no
            // text. The error goes straight to the client and the database does not see the
            // command. Tested before not_ready_, so being cut off wins when both are on.
            if ((texted || command == '\x17') && cut_off_) {
                ++not_ready_answers_;
                if (!send_all(link->client,
                              error_packet(1180, "HY000", kCutOffText)))
                    break;
                continue;
            }
            if ((texted || command == '\x17') && (not_ready_ || (joining_ && !passes_joining))) {
                ++not_ready_answers_;
                // ER_UNKNOWN_COM_ERROR, SQL state 08S01.
                if (!send_all(link->client, error_packet(1047, "08S01",
                                                         "WSREP has not yet prepared node for application use")))
                    break;
                continue;
            }
            if (!send_all(link->database, std::string_view(pending).substr(0, n))) break;
        }
    }
    link->close_both();
}

// Drops the client first and hands its commit to the database only after the delay, so the commit
// can take effect after the client has lost its connection. cuts_ rises at once,
// delayed_commits_passed_on_ once the commit is sent, and delayed_commits_ at the very end,
// whether or not it was.
void MysqlRelay::pass_on_late(const std::shared_ptr<Link>& link, std::string commit,
                              std::chrono::milliseconds delay) {
    ++cuts_;
    ::shutdown(link->client, SHUT_RDWR);
    // Waits in steps of 5 ms, so that a long delay does not hold up the relay's destructor.
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!link->closed && !stopping_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!link->closed && !stopping_) {
        // Its answer has nobody to go to: database_to_client closes the link
        // once it has it.
        link->commit_sent = true;
        if (send_all(link->database, commit)) {
            ++delayed_commits_passed_on_;
            const auto answered = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!link->closed && !stopping_ && std::chrono::steady_clock::now() < answered)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    link->close_both();
    ++delayed_commits_;
}

void MysqlRelay::database_to_client(std::shared_ptr<Link> link) {
    std::string pending;
    bool greeted = false;
    if (const auto delay = greeting_delay_ms_.load(); delay > 0) {
        // The server speaks first in this protocol, so sleeping before the first read holds back
        // its greeting. held_ counts the links waiting at the same time, and most_held_ keeps the
        // peak: three overlapping links leave it at 3. The exchange retries only while this count
        // is still the larger one.
        const auto now = ++held_;
        for (auto most = most_held_.load(); now > most && !most_held_.compare_exchange_weak(most, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        --held_;
    }
    while (!link->closed && read_some(link->database, stopping_, pending) > 0) {
        // The client sends a command once it has the whole answer before it,
        // so bytes read once a COMMIT went out are that COMMIT's answer.
        const bool commit_answer = link->commit_sent;
        const bool drop_answer = link->drop_commit_answer;
        bool deadlock_answer = link->answer_deadlock;
        for (std::size_t n; (n = whole_packet(pending)) > 0; pending.erase(0, n)) {
            if (!greeted) {
                // Protocol version, the server's version text, then the connection id.
                greeted = true;
                // The version text starts at 5, after the header and the protocol byte, and ends
                // with a zero byte. Six characters put that zero at 11 and the id at 12 to 15. The
                // bound makes sure all four id bytes lie inside this packet.
                auto end = pending.find('\0', 5);
                if (end != std::string::npos && end + 5 <= n) {
                    const auto* b = reinterpret_cast<const unsigned char*>(pending.data() + end + 1);
                    // The top byte is widened to unsigned before the shift, so ids of 2^31 and
                    // above stay positive.
                    link->id = static_cast<std::int64_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                                         (static_cast<std::uint32_t>(b[3]) << 24));
                }
            }
            // The local copy is cleared as well, so just one packet is replaced and any after it
            // in the same read pass unchanged.
            if (deadlock_answer) {
                // The rollback's answer (one packet) goes as the commit's deadlock.
                deadlock_answer = false;
                link->answer_deadlock = false;
                const bool cut_off = link->answer_cut_off.exchange(false);
                if (!send_all(link->client,
                              cut_off ? error_packet(1180, "HY000", kCutOffText)
                                      : error_packet(1213, "40001",
                                                     "Deadlock found when trying to get lock; try restarting "
                                                     "transaction")))
                    break;
                continue;
            }
            // The database has already answered the commit, but the client sees only a closed
            // connection and cannot tell the outcome. The id kept here tells a test which
            // connection it was.
            if (commit_answer && drop_answer) {
                cut_commit_id_ = link->id.load();
                ++cuts_;
                link->close_both();
                return;
            }
            if (!send_all(link->client, std::string_view(pending).substr(0, n))) break;
            // Reached after the answer went to the client, so the client knows the result and
            // loses only the connection.
            if (commit_answer) {
                ++cuts_;
                link->close_both();
                return;
            }
        }
    }
    link->close_both();
}

}  // namespace pagelark::test
