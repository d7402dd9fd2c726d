// One connection: how it is opened (its character set, time zone, time-outs
// and TLS), and which errors leave it no use any more. The client's calls
// here block; the pool makes them on its own threads.
#include <errmsg.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "db/pool_parts.hpp"

namespace pagelark::db {

namespace {

constexpr const char* kTimeZoneStatement = "SET time_zone = '+08:00'";
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

bool is_client_error(unsigned code) { return code >= 2000 && code < 3000; }

// The server's last word before it closes a connection.
constexpr unsigned kConnectionKilled = 1927;

// After these the connection is gone: the client lost it, or the server
// ended it (KILL, shutdown) and said so.
bool is_connection_gone(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_SERVER_LOST_EXTENDED ||
           code == kConnectionKilled || code == kServerShutdown;
}

// A node of a replicated cluster that is still joining (or cut off from
// the others) answers every command so, having run none of it: as a
// database that restarts, it is waited out on another connection.
constexpr unsigned kUnknownCommand = 1047;
constexpr const char* kNodeNotReadyText = "WSREP has not yet prepared node for application use";

// Such a node still runs the connect's own statements (the time zone, a
// SELECT without tables, a SHOW) and refuses all else, so a connect asks it:
// one not ready fails as a refused connect does and is waited out so.
// Elsewhere the node's provider is empty, or the status is not there.
constexpr const char* kNodeStateStatement =
    "SHOW STATUS WHERE Variable_name IN ('wsrep_provider_name', 'wsrep_ready')";

// Whether it is a node of a cluster (its provider named).
bool check_node_ready(MYSQL* m) {
    if (mysql_real_query(m, kNodeStateStatement, std::strlen(kNodeStateStatement)) != 0)
        throw DbError(mysql_error(m), mysql_errno(m));
    MYSQL_RES* res = mysql_store_result(m);
    if (!res && mysql_errno(m) != 0) throw DbError(mysql_error(m), mysql_errno(m));
    if (!res) return false;  // no rows to tell of a cluster
    bool provider = false;
    bool ready = false;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        if (!row[0] || !row[1]) continue;
        const std::string_view name(row[0], lengths[0]);
        const std::string_view value(row[1], lengths[1]);
        if (name == "wsrep_provider_name") provider = !value.empty();
        if (name == "wsrep_ready") ready = value == "ON";
    }
    mysql_free_result(res);
    if (provider && !ready) throw DbError(kNodeNotReadyText, kUnknownCommand);
    return provider;
}

// Which server, and which run of it, the connection reached: one statement,
// so that the start (the server's clock at the statement less its uptime,
// both taken as the statement began) is exact. Behind a proxy the server's
// own name and port tell apart what the address the client reached cannot;
// where the connection came from, as the server saw it, tells it apart
// from a connection of the same id on a twin that tells all the rest alike.
constexpr const char* kServerIdentityStatement =
    "SELECT @@server_id, @@hostname, @@port, "
    "UNIX_TIMESTAMP() - MAX(IF(VARIABLE_NAME = 'UPTIME', CAST(VARIABLE_VALUE AS SIGNED), NULL)), "
    "MAX(IF(VARIABLE_NAME = 'WSREP_GCOMM_UUID', VARIABLE_VALUE, NULL)), "
    "(SELECT HOST FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()) "
    "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN ('UPTIME', 'WSREP_GCOMM_UUID')";

std::int64_t number_of(const char* text) { return text ? std::strtoll(text, nullptr, 10) : 0; }

// Left unknown when the server does not tell (then nothing is ever sent to
// its connections by their ids); a failure that ends the connection fails the connect.
ServerIdentity read_identity(MYSQL* m, bool cluster) {
    ServerIdentity id;
    if (mysql_real_query(m, kServerIdentityStatement, std::strlen(kServerIdentityStatement)) != 0) {
        const unsigned code = mysql_errno(m);
        if (breaks_connection(code, mysql_error(m))) throw DbError(mysql_error(m), code);
        return id;
    }
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) {
        if (mysql_errno(m) != 0) throw DbError(mysql_error(m), mysql_errno(m));
        return id;
    }
    if (MYSQL_ROW row = mysql_fetch_row(res); row && mysql_num_fields(res) == 6) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        id.server_id = static_cast<std::uint64_t>(number_of(row[0]));
        if (row[1]) id.hostname.assign(row[1], lengths[1]);
        id.port = static_cast<unsigned>(number_of(row[2]));
        id.started = number_of(row[3]);
        if (row[4]) id.node.assign(row[4], lengths[4]);
        if (row[5]) id.peer.assign(row[5], lengths[5]);
        id.cluster = cluster;
    }
    mysql_free_result(res);
    return id;
}

// The client takes whole seconds; 0 would mean "wait for ever".
unsigned whole_seconds(std::chrono::milliseconds t) {
    auto secs = static_cast<unsigned>((t.count() + 999) / 1000);
    return secs == 0 ? 1 : secs;
}

}  // namespace

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

bool node_not_ready(unsigned code, std::string_view message) {
    // Cut off from the others, a node refuses what it would have to
    // replicate (a commit, a fragment of a long one) so, undone whole.
    return (code == kUnknownCommand && message.find("WSREP has not yet prepared node") != std::string_view::npos) ||
           message.find("Not connected to Primary Component") != std::string_view::npos;
}
bool node_not_ready(const DbError& e) { return node_not_ready(e.code(), e.what()); }

// A refusal already waited out is not: the statement never had a connection.
bool gone_error(const DbError& e) {
    return e.unavailable_for() == 0 && (is_connection_gone(e.code()) || node_not_ready(e));
}

bool connection_gone(const DbError& error) noexcept { return gone_error(error); }

bool node_refused(const DbError& error) noexcept { return node_not_ready(error); }

bool breaks_connection(unsigned code, std::string_view message) {
    return is_client_error(code) || is_connection_gone(code) || node_not_ready(code, message);
}

[[noreturn]] void throw_conn_error(ConnSlot& c) {
    unsigned code = mysql_errno(c.m);
    if (code == 0) {
        c.broken = true;
        throw DbError(kNoClientError);
    }
    if (breaks_connection(code, mysql_error(c.m))) c.broken = true;
    throw DbError(mysql_error(c.m), code);
}

std::shared_ptr<ConnSlot> open_connection(const ConnectOptions& o, const Timeouts& timeouts) {
    library_init();
    auto slot = std::make_shared<ConnSlot>();
    slot->m = mysql_init(nullptr);
    if (!slot->m) throw DbError("mysql_init failed: out of memory");
    MYSQL* m = slot->m;

    unsigned protocol = MYSQL_PROTOCOL_TCP;
    mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // Runs again after any reconnect, unlike a statement issued once.
    mysql_optionsv(m, MYSQL_INIT_COMMAND, kTimeZoneStatement);
    unsigned connect_secs = whole_seconds(timeouts.connect);
    unsigned read_secs = whole_seconds(timeouts.read);
    unsigned write_secs = whole_seconds(timeouts.write);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_secs);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_secs);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_secs);
    my_bool report = 1;
    mysql_optionsv(m, MYSQL_REPORT_DATA_TRUNCATION, &report);

    using Tls = ConnectOptions::Tls;
    my_bool on = 1;
    switch (o.tls) {
        case Tls::Disabled:
            break;
        case Tls::Preferred:
            mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
            break;
        case Tls::Required:
            mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
            break;
        case Tls::VerifyIdentity:
            mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
            [[fallthrough]];
        case Tls::VerifyCa:
            mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &on);
            mysql_optionsv(m, MYSQL_OPT_SSL_CA, kSystemCaBundle);
            break;
    }

    // FOUND_ROWS: an UPDATE reports the rows it matched, so "0 rows" means
    // "no such row" even when the new values equal the old ones.
    if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(),
                            o.password ? o.password->c_str() : nullptr,
                            o.database.empty() ? nullptr : o.database.c_str(), o.port, nullptr,
                            CLIENT_FOUND_ROWS)) {
        throw DbError(mysql_error(m), mysql_errno(m));
    }
    slot->thread_id = mysql_thread_id(m);
    // Required and CA-only modes quietly fall back to plaintext when the
    // server has no TLS; refuse such a connection.
    if (o.tls == Tls::Required || o.tls == Tls::VerifyCa || o.tls == Tls::VerifyIdentity) {
        if (mysql_get_ssl_cipher(m) == nullptr)
            throw DbError("服务器连接未加密，但 DB_SSL_MODE 要求 TLS");
    }
    const bool cluster = check_node_ready(m);
    slot->server = read_identity(m, cluster);
    return slot;
}

}  // namespace pagelark::db
