#include "db/pool.hpp"

#include <mysql.h>
#include <errmsg.h>

#include <poll.h>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/keyed_semaphore.hpp"
#include "core/work_owner.hpp"
#include "db/executor.hpp"
#include "db/note_write_check.hpp"

namespace pagelark::db {

using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTimeZoneStatement = "SET time_zone = '+08:00'";
constexpr std::size_t kStatementCacheLimit = 128;
constexpr unsigned long kInitialTextBuffer = 256;
constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

spdlog::logger& db_log() { return log::get("pagelark_backend::db"); }

}  // namespace

void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

namespace detail {
void throw_no_rows() {
    throw DbError("no rows returned by a query that expected to return at least one row");
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Connect options

ConnectOptions build_mysql_connect_options(std::string_view database_url,
                                           std::string_view ssl_mode) {
    auto parsed = boost::urls::parse_uri(database_url);
    if (!parsed) throw PoolOpenError("解析 DATABASE_URL 失败: " + parsed.error().message());
    auto url = *parsed;  // the query string is ignored from here on

    ConnectOptions o;
    if (url.scheme() != "mysql")
        throw PoolOpenError(fmt::format("构造 MySQL 连接选项失败: unsupported URL scheme \"{}\"",
                                        std::string(url.scheme())));
    if (url.has_authority()) {
        std::string host = url.host_address();
        if (url.host_type() == boost::urls::host_type::ipv6 && host.size() > 2 &&
            host.front() == '[')
            host = host.substr(1, host.size() - 2);
        if (!host.empty()) o.host = host;
        if (url.has_port()) {
            auto port = url.port();
            unsigned long n = 0;
            bool ok = !port.empty() && port.size() <= 5;
            for (char c : port) {
                if (c < '0' || c > '9') ok = false;
                else n = n * 10 + static_cast<unsigned long>(c - '0');
            }
            if (!ok || n == 0 || n > 65535)
                throw PoolOpenError(
                    fmt::format("构造 MySQL 连接选项失败: invalid port \"{}\"", std::string(port)));
            o.port = static_cast<unsigned>(n);
        }
        if (url.has_userinfo()) {
            std::string user = url.user();
            if (!user.empty()) o.user = user;
            if (url.has_password()) o.password = std::string(url.password());
        }
    }
    std::string path = url.path();
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.find('/') != std::string::npos)
        throw PoolOpenError("构造 MySQL 连接选项失败: the database name must be one path segment");
    o.database = path;

    std::string mode(ssl_mode);
    for (auto& c : mode) {
        if (c == '-') c = '_';
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (mode.empty() || mode == "disabled") {
        o.tls = ConnectOptions::Tls::Disabled;
    } else if (mode == "preferred") {
        o.tls = ConnectOptions::Tls::Preferred;
    } else if (mode == "required") {
        o.tls = ConnectOptions::Tls::Required;
    } else if (mode == "verify_ca") {
        o.tls = ConnectOptions::Tls::VerifyCa;
    } else if (mode == "verify_identity") {
        o.tls = ConnectOptions::Tls::VerifyIdentity;
    } else {
        throw PoolOpenError(fmt::format(
            "无效的 DB_SSL_MODE: {}（可选 disabled、preferred、required、verify_ca、verify_identity）",
            std::string(ssl_mode)));
    }
    return o;
}

// ---------------------------------------------------------------------------
// One connection

// The statements a connection has prepared, the one used last first: past
// the limit the one unused longest is closed, so that the few a route runs
// all the time stay prepared beside the many it runs now and then.
class PreparedStatements {
public:
    MYSQL_STMT* find(const std::string& sql) {
        auto it = index_.find(sql);
        if (it == index_.end()) return nullptr;
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
    }
    void add(const std::string& sql, MYSQL_STMT* st) {
        if (order_.size() >= kStatementCacheLimit) {
            mysql_stmt_close(order_.back().second);
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(sql, st);
        index_.emplace(order_.front().first, order_.begin());
    }
    void forget(const std::string& sql) {
        auto it = index_.find(sql);
        if (it == index_.end()) return;
        const auto at = it->second;
        index_.erase(it);  // while the key it points at is still there
        mysql_stmt_close(at->second);
        order_.erase(at);
    }
    void clear() {
        for (auto& [_, st] : order_) mysql_stmt_close(st);
        order_.clear();
        index_.clear();
    }

private:
    using Order = std::list<std::pair<std::string, MYSQL_STMT*>>;
    Order order_;
    std::unordered_map<std::string_view, Order::iterator> index_;  // keys point into order_
};

struct ConnSlot {
    MYSQL* m = nullptr;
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

namespace {

bool is_client_error(unsigned code) { return code >= 2000 && code < 3000; }

// The server's last word before it closes a connection.
constexpr unsigned kConnectionKilled = 1927;
constexpr unsigned kServerShutdown = 1053;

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
bool node_not_ready(unsigned code, std::string_view message) {
    return code == kUnknownCommand && message.find("WSREP has not yet prepared node") != std::string_view::npos;
}
bool node_not_ready(const DbError& e) { return node_not_ready(e.code(), e.what()); }

// The statement's connection is no use any more, and what it did is undone.
bool gone_error(const DbError& e) { return is_connection_gone(e.code()) || node_not_ready(e); }

// A connection that failed so is never handed out again.
bool breaks_connection(unsigned code, std::string_view message) {
    return is_client_error(code) || is_connection_gone(code) || node_not_ready(code, message);
}

// A call that failed without any error number leaves the connection in a
// state nobody knows: it is not handed out again.
constexpr const char* kNoClientError = "the database call failed without an error from the client";

[[noreturn]] void throw_conn_error(ConnSlot& c) {
    unsigned code = mysql_errno(c.m);
    if (code == 0) {
        c.broken = true;
        throw DbError(kNoClientError);
    }
    if (breaks_connection(code, mysql_error(c.m))) c.broken = true;
    throw DbError(mysql_error(c.m), code);
}

struct Timeouts {
    std::chrono::milliseconds connect;
    std::chrono::seconds read;
    std::chrono::seconds write;
};

// The client takes whole seconds; 0 would mean "wait for ever".
unsigned whole_seconds(std::chrono::milliseconds t) {
    auto secs = static_cast<unsigned>((t.count() + 999) / 1000);
    return secs == 0 ? 1 : secs;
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
    // Required and CA-only modes quietly fall back to plaintext when the
    // server has no TLS; refuse such a connection.
    if (o.tls == Tls::Required || o.tls == Tls::VerifyCa || o.tls == Tls::VerifyIdentity) {
        if (mysql_get_ssl_cipher(m) == nullptr)
            throw DbError("服务器连接未加密，但 DB_SSL_MODE 要求 TLS");
    }
    return slot;
}

void run_plain(ConnSlot& c, const char* sql) {
    if (mysql_real_query(c.m, sql, std::strlen(sql)) != 0) throw_conn_error(c);
    // Drain whatever the statement produced.
    do {
        if (MYSQL_RES* res = mysql_store_result(c.m)) mysql_free_result(res);
        else if (mysql_field_count(c.m) != 0) throw_conn_error(c);
        int next = mysql_next_result(c.m);
        if (next > 0) throw_conn_error(c);
        if (next < 0) break;
    } while (true);
}

const char* type_name(const MYSQL_FIELD& f) {
    bool binary = f.charsetnr == 63;
    switch (f.type) {
        case MYSQL_TYPE_TINY: return "TINYINT";
        case MYSQL_TYPE_SHORT: return "SMALLINT";
        case MYSQL_TYPE_INT24: return "MEDIUMINT";
        case MYSQL_TYPE_LONG: return "INT";
        case MYSQL_TYPE_LONGLONG: return "BIGINT";
        case MYSQL_TYPE_YEAR: return "YEAR";
        case MYSQL_TYPE_FLOAT: return "FLOAT";
        case MYSQL_TYPE_DOUBLE: return "DOUBLE";
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: return "DATE";
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATETIME2: return "DATETIME";
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIMESTAMP2: return "TIMESTAMP";
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2: return "TIME";
        case MYSQL_TYPE_BIT: return "BIT";
        case MYSQL_TYPE_NULL: return "NULL";
        case MYSQL_TYPE_JSON: return "JSON";
        case MYSQL_TYPE_ENUM: return "ENUM";
        case MYSQL_TYPE_SET: return "SET";
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
        case MYSQL_TYPE_STRING: return binary ? "BINARY" : "CHAR";
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
        default: return "OTHER";
    }
}

ColumnKind kind_of(const MYSQL_FIELD& f) {
    switch (f.type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_YEAR:
            return (f.flags & UNSIGNED_FLAG) ? ColumnKind::UInt : ColumnKind::Int;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE: return ColumnKind::Float;
        case MYSQL_TYPE_DECIMAL:
        case MYSQL_TYPE_NEWDECIMAL: return ColumnKind::Decimal;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: return ColumnKind::Date;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_DATETIME2:
        case MYSQL_TYPE_TIMESTAMP:
        case MYSQL_TYPE_TIMESTAMP2: return ColumnKind::DateTime;
        case MYSQL_TYPE_TIME:
        case MYSQL_TYPE_TIME2: return ColumnKind::Time;
        case MYSQL_TYPE_BIT:
        case MYSQL_TYPE_GEOMETRY: return ColumnKind::Bytes;
        case MYSQL_TYPE_NULL: return ColumnKind::Other;
        default: return f.charsetnr == 63 ? ColumnKind::Bytes : ColumnKind::Text;
    }
}

// Per-column output buffers of one result set.
struct OutColumn {
    ColumnKind kind;
    std::int64_t i = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string text;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

void bind_out(MYSQL_BIND& b, OutColumn& c) {
    std::memset(&b, 0, sizeof b);
    b.length = &c.length;
    b.is_null = &c.is_null;
    b.error = &c.error;
    auto into = [&b](enum_field_types type, void* buffer, std::size_t size) {
        b.buffer_type = type;
        b.buffer = buffer;
        b.buffer_length = static_cast<unsigned long>(size);
    };
    switch (c.kind) {
        case ColumnKind::Int:
        case ColumnKind::UInt:
            into(MYSQL_TYPE_LONGLONG, &c.i, sizeof c.i);
            b.is_unsigned = c.kind == ColumnKind::UInt;
            break;
        case ColumnKind::Float: into(MYSQL_TYPE_DOUBLE, &c.d, sizeof c.d); break;
        case ColumnKind::Date: into(MYSQL_TYPE_DATE, &c.t, sizeof c.t); break;
        case ColumnKind::DateTime: into(MYSQL_TYPE_DATETIME, &c.t, sizeof c.t); break;
        default:
            if (c.text.empty()) c.text.resize(kInitialTextBuffer);
            into(MYSQL_TYPE_STRING, c.text.data(), c.text.size());
            break;
    }
}

Value take_value(const OutColumn& c) {
    if (c.is_null) return std::monostate{};
    switch (c.kind) {
        case ColumnKind::Int: return c.i;
        case ColumnKind::UInt: return static_cast<std::uint64_t>(c.i);
        case ColumnKind::Float: return c.d;
        case ColumnKind::Date:
            return Date{static_cast<int>(c.t.year), static_cast<int>(c.t.month),
                        static_cast<int>(c.t.day)};
        case ColumnKind::DateTime:
            return DateTime{static_cast<int>(c.t.year),   static_cast<int>(c.t.month),
                            static_cast<int>(c.t.day),    static_cast<int>(c.t.hour),
                            static_cast<int>(c.t.minute), static_cast<int>(c.t.second),
                            static_cast<int>(c.t.second_part)};
        default: return std::string(c.text.data(), c.length);
    }
}

// Storage for bound parameters; MYSQL_BIND points into it.
struct InParam {
    std::int64_t i = 0;
    double d = 0;
    signed char b = 0;
    MYSQL_TIME t{};
    unsigned long length = 0;
};

void bind_params(MYSQL_STMT* st, const Params& params, std::vector<MYSQL_BIND>& binds,
                 std::vector<InParam>& store) {
    binds.assign(params.size(), MYSQL_BIND{});
    store.assign(params.size(), InParam{});
    for (std::size_t k = 0; k < params.size(); ++k) {
        MYSQL_BIND& b = binds[k];
        InParam& s = store[k];
        std::memset(&b, 0, sizeof b);
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                    b.buffer_type = MYSQL_TYPE_NULL;
                } else if constexpr (std::is_same_v<V, std::int64_t>) {
                    s.i = v;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &s.i;
                } else if constexpr (std::is_same_v<V, std::uint64_t>) {
                    s.i = static_cast<std::int64_t>(v);
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &s.i;
                    b.is_unsigned = 1;
                } else if constexpr (std::is_same_v<V, double>) {
                    s.d = v;
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &s.d;
                } else if constexpr (std::is_same_v<V, bool>) {
                    s.b = v ? 1 : 0;
                    b.buffer_type = MYSQL_TYPE_TINY;
                    b.buffer = &s.b;
                } else if constexpr (std::is_same_v<V, std::string>) {
                    s.length = static_cast<unsigned long>(v.size());
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = const_cast<char*>(v.data());
                    b.buffer_length = s.length;
                    b.length = &s.length;
                } else if constexpr (std::is_same_v<V, Date>) {
                    s.t.year = static_cast<unsigned>(v.year);
                    s.t.month = static_cast<unsigned>(v.month);
                    s.t.day = static_cast<unsigned>(v.day);
                    s.t.time_type = MYSQL_TIMESTAMP_DATE;
                    b.buffer_type = MYSQL_TYPE_DATE;
                    b.buffer = &s.t;
                } else if constexpr (std::is_same_v<V, DateTime>) {
                    s.t.year = static_cast<unsigned>(v.year);
                    s.t.month = static_cast<unsigned>(v.month);
                    s.t.day = static_cast<unsigned>(v.day);
                    s.t.hour = static_cast<unsigned>(v.hour);
                    s.t.minute = static_cast<unsigned>(v.minute);
                    s.t.second = static_cast<unsigned>(v.second);
                    s.t.second_part = static_cast<unsigned long>(v.micro);
                    s.t.time_type = MYSQL_TIMESTAMP_DATETIME;
                    b.buffer_type = MYSQL_TYPE_DATETIME;
                    b.buffer = &s.t;
                }
            },
            params[k].storage());
    }
    if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()))
        throw DbError(mysql_stmt_error(st), mysql_stmt_errno(st));
}

MYSQL_STMT* prepared(ConnSlot& c, const std::string& sql) {
    if (MYSQL_STMT* st = c.statements.find(sql)) return st;
    MYSQL_STMT* st = mysql_stmt_init(c.m);
    if (!st) throw_conn_error(c);
    if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        DbError err(mysql_stmt_error(st), mysql_stmt_errno(st));
        if (breaks_connection(err.code(), err.what())) c.broken = true;
        mysql_stmt_close(st);
        throw err;
    }
    c.statements.add(sql, st);
    return st;
}

void forget_statement(ConnSlot& c, const std::string& sql) { c.statements.forget(sql); }

// An error the server sends while the rows are read (a deadlock or a lock
// wait time-out of a locking read) is kept on the connection, not on the
// statement.
[[noreturn]] void fail_statement(ConnSlot& c, MYSQL_STMT* st, const std::string& sql) {
    unsigned code = mysql_stmt_errno(st);
    std::string message = code != 0 ? mysql_stmt_error(st) : "";
    if (code == 0) {
        code = mysql_errno(c.m);
        message = mysql_error(c.m);
    }
    forget_statement(c, sql);
    if (code == 0) {
        c.broken = true;
        throw DbError(kNoClientError);
    }
    if (breaks_connection(code, message)) c.broken = true;
    throw DbError(message, code);
}

// The statement prepared (or taken from the connection's cache), its
// parameters bound and sent; the bound values are not needed once it runs.
MYSQL_STMT* execute_prepared(ConnSlot& c, const std::string& sql, const Params& params) {
    MYSQL_STMT* st = prepared(c, sql);
    unsigned long want = mysql_stmt_param_count(st);
    if (want != params.size())
        throw DbError(fmt::format("the statement expects {} parameters but {} were given", want,
                                  params.size()));
    std::vector<MYSQL_BIND> in_binds;
    std::vector<InParam> in_store;
    try {
        bind_params(st, params, in_binds, in_store);
    } catch (...) {
        forget_statement(c, sql);
        throw;
    }
    if (mysql_stmt_execute(st) != 0) fail_statement(c, st, sql);
    return st;
}

QueryResult run_statement_once(ConnSlot& c, const std::string& sql, const Params& params) {
    MYSQL_STMT* st = execute_prepared(c, sql, params);

    QueryResult out;
    MYSQL_RES* meta = mysql_stmt_result_metadata(st);
    if (!meta) {
        if (mysql_stmt_errno(st) != 0) fail_statement(c, st, sql);
        out.exec.rows_affected = mysql_stmt_affected_rows(st);
        out.exec.last_insert_id = mysql_stmt_insert_id(st);
        return out;
    }
    struct MetaGuard {
        MYSQL_RES* r;
        ~MetaGuard() { mysql_free_result(r); }
    } meta_guard{meta};

    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    auto columns = std::make_shared<Columns>();
    columns->list.reserve(n);
    std::vector<OutColumn> cols(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned k = 0; k < n; ++k) {
        columns->list.push_back(Column{std::string(fields[k].name, fields[k].name_length),
                                       kind_of(fields[k]), type_name(fields[k])});
        cols[k].kind = columns->list.back().kind;
        bind_out(binds[k], cols[k]);
    }
    if (mysql_stmt_bind_result(st, binds.data())) fail_statement(c, st, sql);

    for (;;) {
        int rc = mysql_stmt_fetch(st);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) fail_statement(c, st, sql);
        if (rc == MYSQL_DATA_TRUNCATED) {
            std::vector<bool> long_text(n, false);
            bool regrow = false;
            for (unsigned k = 0; k < n; ++k) {
                auto& col = cols[k];
                if (col.is_null || binds[k].buffer_type != MYSQL_TYPE_STRING)
                    continue;
                if (col.length <= binds[k].buffer_length) continue;
                // Long texts: fetch the whole column into a buffer of its
                // exact size, which then becomes the value (no second copy).
                col.text.resize(col.length);
                bind_out(binds[k], col);
                if (mysql_stmt_fetch_column(st, &binds[k], k, 0) != 0) fail_statement(c, st, sql);
                long_text[k] = regrow = true;
            }
            std::vector<Value> values;
            values.reserve(n);
            for (unsigned k = 0; k < n; ++k) {
                if (!long_text[k]) {
                    values.push_back(take_value(cols[k]));
                    continue;
                }
                values.emplace_back(std::move(cols[k].text));
                cols[k].text.clear();
                bind_out(binds[k], cols[k]);
            }
            out.rows.emplace_back(columns, std::move(values));
            if (regrow && mysql_stmt_bind_result(st, binds.data())) fail_statement(c, st, sql);
            continue;
        }
        std::vector<Value> values;
        values.reserve(n);
        for (auto& col : cols) values.push_back(take_value(col));
        out.rows.emplace_back(columns, std::move(values));
    }
    mysql_stmt_free_result(st);
    out.exec.rows_affected = mysql_stmt_affected_rows(st);
    return out;
}

QueryResult run_statement(ConnSlot& c, const std::string& sql, const Params& params) {
    try {
        return run_statement_once(c, sql, params);
    } catch (const DbError& e) {
        // The server may ask for a re-prepare after a schema change.
        if (e.code() == 1615 && !c.broken) return run_statement_once(c, sql, params);
        throw;
    }
}

// A statement prepared for one run (its text will not come again), closed after it.
QueryResult run_statement_once_only(ConnSlot& c, const std::string& sql, const Params& params) {
    struct Forget {
        ConnSlot& c;
        const std::string& sql;
        ~Forget() { forget_statement(c, sql); }
    } forget{c, sql};
    return run_statement(c, sql, params);
}

ColumnPieces read_pieces_once(ConnSlot& c, const std::string& sql, const Params& params, unsigned column,
                              std::size_t piece_bytes, const std::function<void(std::string_view)>& piece) {
    MYSQL_STMT* st = execute_prepared(c, sql, params);
    // Whatever happens below, the rest of the result is read and dropped.
    struct ResultGuard {
        MYSQL_STMT* st;
        MYSQL_RES* meta = nullptr;
        ~ResultGuard() {
            if (meta) mysql_free_result(meta);
            if (st) mysql_stmt_free_result(st);
        }
    } guard{st};
    // A failed statement is closed and forgotten, its result with it.
    auto fail = [&] {
        guard.st = nullptr;
        fail_statement(c, st, sql);
    };
    guard.meta = mysql_stmt_result_metadata(st);
    if (!guard.meta) {
        if (mysql_stmt_errno(st) != 0) fail();
        throw DbError("the statement gives no rows to read a column of");
    }
    const unsigned n = mysql_num_fields(guard.meta);
    if (column >= n) throw DbError(fmt::format("no column {} in a row of {}", column, n));
    // Nothing is copied at the fetch: every column is bound to an empty buffer.
    std::vector<MYSQL_BIND> binds(n);
    std::vector<unsigned long> lengths(n, 0);
    std::vector<my_bool> nulls(n, 0);
    std::vector<my_bool> errors(n, 0);
    for (unsigned k = 0; k < n; ++k) {
        std::memset(&binds[k], 0, sizeof binds[k]);
        binds[k].buffer_type = MYSQL_TYPE_STRING;
        binds[k].length = &lengths[k];
        binds[k].is_null = &nulls[k];
        binds[k].error = &errors[k];
    }
    if (mysql_stmt_bind_result(st, binds.data())) fail();
    ColumnPieces out;
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) return out;
    if (rc == 1) fail();
    out.found = true;
    out.is_null = nulls[column] != 0;
    out.bytes = out.is_null ? 0 : lengths[column];
    if (out.is_null || out.bytes == 0) return out;
    const std::size_t step = std::max<std::size_t>(1, piece_bytes);
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(step, out.bytes)), '\0');
    for (std::uint64_t at = 0; at < out.bytes; at += step) {
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long length = 0;
        my_bool is_null = 0;
        my_bool error = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = buffer.data();
        b.buffer_length = static_cast<unsigned long>(buffer.size());
        b.length = &length;
        b.is_null = &is_null;
        b.error = &error;
        if (mysql_stmt_fetch_column(st, &b, column, static_cast<unsigned long>(at)) != 0) fail();
        piece(std::string_view(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(step, out.bytes - at))));
    }
    return out;
}

ColumnPieces read_pieces(ConnSlot& c, const std::string& sql, const Params& params, unsigned column,
                         std::size_t piece_bytes, const std::function<void(std::string_view)>& piece) {
    try {
        return read_pieces_once(c, sql, params, column, piece_bytes, piece);
    } catch (const DbError& e) {
        // The server may ask for a re-prepare after a schema change (before any piece went out).
        if (e.code() == 1615 && !c.broken) return read_pieces_once(c, sql, params, column, piece_bytes, piece);
        throw;
    }
}

void run_script(ConnSlot& c, const std::string& sql) {
    if (mysql_set_server_option(c.m, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) throw_conn_error(c);
    try {
        if (mysql_real_query(c.m, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
            throw_conn_error(c);
        for (;;) {
            if (MYSQL_RES* res = mysql_store_result(c.m)) mysql_free_result(res);
            else if (mysql_field_count(c.m) != 0) throw_conn_error(c);
            int next = mysql_next_result(c.m);
            if (next > 0) throw_conn_error(c);
            if (next < 0) break;
        }
    } catch (...) {
        // A failed script leaves the connection in an unknown state.
        c.broken = true;
        throw;
    }
    if (mysql_set_server_option(c.m, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) throw_conn_error(c);
}

// ---------------------------------------------------------------------------
// The pool

// What an idle connection's socket tells of it. One in good order has
// nothing to read: a server that closed it (a restart, KILL, wait_timeout)
// left the close there, perhaps after a last error. Bytes alone may also be
// TLS housekeeping, which a ping settles.
enum class IdleSocket { Open, Closed, Unsure };

IdleSocket idle_socket_of(const pollfd& watch, int polled) {
    if (watch.fd < 0) return IdleSocket::Closed;
    if (polled < 0) return IdleSocket::Unsure;
    if (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return IdleSocket::Closed;
    return watch.revents ? IdleSocket::Unsure : IdleSocket::Open;
}

pollfd watch_of(const ConnSlot& c) { return {static_cast<int>(mysql_get_socket(c.m)), POLLIN | POLLRDHUP, 0}; }

IdleSocket idle_socket(const ConnSlot& c) {
    pollfd watch = watch_of(c);
    if (watch.fd < 0) return IdleSocket::Closed;
    return idle_socket_of(watch, ::poll(&watch, 1, 0));
}

// How often the idle connections are looked at (closed by the server, idle
// past their time-out, past their lifetime).
constexpr auto kSweepPeriod = std::chrono::seconds(1);

}  // namespace

// A caller that holds its permit and waits for a connection: the pool's
// opener hands it the next one it opens, or a caller done with its own
// hands that one on, whichever comes first.
struct Wanting {
    explicit Wanting(std::weak_ptr<PoolShared> p) : pool(std::move(p)) {}
    ~Wanting();
    std::weak_ptr<PoolShared> pool;
    Event ready;
    // A refusal of new connections is waited out until then.
    Clock::time_point until;
    // Under the pool's mutex: what it was given.
    std::shared_ptr<ConnSlot> slot;
    std::exception_ptr failure;
};

static unsigned owner_share(const PoolOptions& o) {
    if (o.owner_connections == 0 || o.owner_connections >= o.max_connections) return std::max(o.max_connections, 1u);
    return o.owner_connections;
}

struct PoolShared : std::enable_shared_from_this<PoolShared> {
    Runtime& rt;
    ConnectOptions connect;
    PoolOptions options;
    DbRuntime exec;
    // One unit per connection in use or waited for; idle ones hold none. A
    // wait for a connection is a wait here, of the caller's owner (the
    // request's user or client address, or the server's own work) within
    // its share: what comes free goes to the waiting owner that holds
    // least, first come within one owner. close() takes the bounds to
    // none, which ends the waits, so that a wait's one stop event is free
    // for the client of its request.
    KeyedSemaphore<OwnerKey> permits;
    std::atomic<bool> closing{false};  // close() was called
    std::atomic<std::uint64_t> note_writes_refused{0};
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
    // first, and whether the opener runs.
    std::deque<std::shared_ptr<Wanting>> wanting;
    bool opening = false;
    Runtime::TimerPtr sweeper;

    PoolShared(Runtime& r, ConnectOptions c, PoolOptions o)
        : rt(r),
          connect(std::move(c)),
          options(std::move(o)),
          exec(r, options.max_connections, options.thread_idle),
          permits(static_cast<std::int64_t>(options.max_connections), owner_share(options)) {}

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

    void note_loss() { last_loss.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    // Whether `slot`, idle since last_used, may be handed out unchecked to a
    // statement that can run again on a new connection should it be gone.
    bool recently_used(const ConnSlot& slot, Clock::time_point now) const {
        return now - slot.last_used < options.check_idle_after &&
               slot.last_used.time_since_epoch().count() > last_loss.load(std::memory_order_relaxed);
    }

    // A connection that is gone (broken, too old, failed to open) frees its
    // place in the count; its permit goes back with the lease.
    void forget(std::shared_ptr<ConnSlot> slot) {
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
    void hand_over(std::shared_ptr<ConnSlot> slot) {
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
    void fail_wanting(const std::exception_ptr& failure, Clock::time_point by) {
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

    void put_back(std::shared_ptr<ConnSlot> slot) {
        // Handed on before the permit goes back, so the waiter it wakes finds it.
        auto lease = std::move(slot->lease);
        hand_over(std::move(slot));
    }

    void release(std::shared_ptr<ConnSlot> slot) {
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

    // Closes the idle connections that the server has closed, that outlived
    // their lifetime, and those idle past the time-out while more than the
    // minimum are open; then looks again after kSweepPeriod. Never waits:
    // the sockets are polled, the closes go to the pool's threads.
    void sweep() {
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

    void schedule_sweep() {
        std::weak_ptr<PoolShared> weak = weak_from_this();
        auto timer = rt.post_after(kSweepPeriod, [weak] {
            if (auto self = weak.lock()) self->sweep();
        });
        std::lock_guard lock(mu);
        if (closed) timer->cancel();
        else sweeper = std::move(timer);
    }
};

Wanting::~Wanting() {
    // Handed a connection after its caller went: the next one gets it.
    if (!slot) return;
    if (auto p = pool.lock()) p->hand_over(std::move(slot));
}

namespace {

// A statement that only reads: run again on a new connection when its own
// turned out gone, it cannot have written anything twice.
bool only_reads(std::string_view sql) {
    std::size_t at = 0;
    while (at < sql.size() && (sql[at] == ' ' || sql[at] == '\n' || sql[at] == '\t' || sql[at] == '(')) ++at;
    auto starts = [&](std::string_view word) {
        if (sql.size() - at < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k) {
            char c = sql[at + k];
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (c != word[k]) return false;
        }
        return true;
    };
    return starts("SELECT") || starts("SHOW");
}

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
};

Task<OpenAttempt> try_open(std::shared_ptr<PoolShared> p, Timeouts timeouts) {
    OpenAttempt a;
    try {
        a.slot = co_await p->blocking([&] { return open_connection(p->connect, timeouts); });
    } catch (const DbError& e) {
        a.failure = std::current_exception();
        a.code = e.code();
        a.what = e.what();
    } catch (...) {
        a.failure = std::current_exception();
    }
    co_return a;
}

// A new connection of the caller's own (a run again on a connection opened
// for it). One the database refuses is tried again every kReconnectStep for
// up to reconnect_wait (within the acquire time-out, and by `by`), unless
// the pool closes or the request's client goes meanwhile.
Task<std::shared_ptr<ConnSlot>> open_slot(std::shared_ptr<PoolShared> p, const Event* gone,
                                          std::optional<Clock::time_point> by) {
    const auto wait = std::min(p->options.reconnect_wait, p->options.acquire_timeout);
    const auto start = Clock::now();
    for (int attempt = 1;; ++attempt) {
        bool cut = false;
        const Timeouts timeouts = timeouts_by(*p, by, cut);
        auto a = co_await try_open(p, timeouts);
        if (a.slot) {
            a.slot->one_use = cut;
            if (attempt > 1) log_accepting(*p, start);
            co_return std::move(a.slot);
        }
        const auto next = Clock::now() + kReconnectStep;
        if (!refused_connect(a.code, a.what) || next - start > wait || (by && next >= *by) || p->closing.load() ||
            (gone && gone->is_set()))
            std::rethrow_exception(a.failure);
        log_refusal(*p, a.code, a.what, wait);
        co_await p->rt.sleep(kReconnectStep);
    }
}

// The pool's one opener: opens connections one at a time while callers
// wait for one, each handed to the caller that has waited longest unless a
// caller done with its own came first (then it goes idle). So a pool grows
// by what its callers need, and a database that comes back from a restart
// is not met by one connection per caller that waited for it. A refusal is
// tried again every kReconnectStep while some caller's wait for it lasts;
// any other failure goes to every caller waiting.
Task<void> open_for_wanting(std::shared_ptr<PoolShared> p) {
    std::optional<Clock::time_point> refused_since;
    for (;;) {
        {
            std::lock_guard lock(p->mu);
            if (p->wanting.empty() || p->closed) {
                p->opening = false;
                co_return;
            }
            ++p->open;
        }
        auto a = co_await try_open(p, p->timeouts());
        if (a.slot) {
            if (refused_since) log_accepting(*p, *refused_since);
            refused_since.reset();
            p->hand_over(std::move(a.slot));
            continue;
        }
        p->forget(nullptr);
        const auto now = Clock::now();
        const bool refused = refused_connect(a.code, a.what) && !p->closing.load();
        if (refused) {
            if (!refused_since) refused_since = now;
            log_refusal(*p, a.code, a.what, std::min(p->options.reconnect_wait, p->options.acquire_timeout));
        }
        p->fail_wanting(a.failure, refused ? now + kReconnectStep : Clock::time_point::max());
        if (refused) co_await p->rt.sleep(kReconnectStep);
    }
}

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

[[noreturn]] void throw_closed() { throw DbError("attempted to acquire a connection on a closed pool"); }

// `gone`: the client-gone event of the request the statement serves; `by`:
// when a run again must end (its wait and its connection's time-outs).
Task<std::shared_ptr<ConnSlot>> acquire_slot(std::shared_ptr<PoolShared> p, const Event* gone, Use use,
                                             std::optional<Clock::time_point> by = std::nullopt) {
    if (p->closing.load()) throw_closed();
    if (gone && gone->is_set()) throw ClientGoneFailure("the request's client has gone");
    const WorkOwner* owner = co_await current_owner();
    auto limit = std::chrono::duration_cast<Clock::duration>(p->options.acquire_timeout);
    if (by) limit = std::clamp<Clock::duration>(*by - Clock::now(), Clock::duration::zero(), limit);
    OwnerKey key;
    if (owner) key = owner->owner_key();
    auto lease = co_await p->permits.acquire_for(p->rt, std::move(key), limit, 1, gone);
    if (!lease && p->closing.load()) throw_closed();
    if (!lease && gone && gone->is_set()) throw ClientGoneFailure("the request's client has gone");
    if (!lease) throw DbError("pool timed out while waiting for an open connection");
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
                wait->until = Clock::now() + std::min(p->options.reconnect_wait, p->options.acquire_timeout);
                p->wanting.push_back(wait);
                start_opener = !std::exchange(p->opening, true);
            }
        }
        if (start_opener) start_detached(open_for_wanting(p), [](std::exception_ptr) {});
        if (own) {
            if (idle) p->retire(std::move(idle));  // its place in the count is ours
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

struct BusyGuard {
    ConnSlot& c;
    explicit BusyGuard(ConnSlot& s) : c(s) {
        if (c.busy.exchange(true))
            throw DbError("the connection is already running a statement");
    }
    ~BusyGuard() { c.busy.store(false); }
};

// `once`: prepared for this run alone (a text that will not come again).
Task<QueryResult> query_on(std::shared_ptr<PoolShared> p, std::shared_ptr<ConnSlot> slot,
                           std::string sql, Params params, bool once = false) {
    if (!slot) throw DbError("the connection has already been returned to the pool");
    BusyGuard busy(*slot);
    co_return co_await p->blocking(
        [&] { return once ? run_statement_once_only(*slot, sql, params) : run_statement(*slot, sql, params); });
}

// Whether a failed statement that wrote nothing may run again on a new
// connection (once: `fresh` is the retry). The failed one is forgotten when
// it goes back, for its failure broke it.
// Whether a failed statement that wrote nothing may run again on a new
// connection (once: `fresh` is the retry), and by when that must end: what
// is left of the first try's read time-out (it began at `began`), so a
// database that hangs costs a request that time-out and not a connect's
// time-out more. Less than the second the client's time-outs are counted
// in is no time to run again. The failed connection is forgotten when it
// goes back, for its failure broke it.
bool run_again(const PoolShared& p, const DbError& e, bool fresh, std::string_view what, Clock::time_point began,
               std::optional<Clock::time_point>& by) {
    if (fresh || !gone_error(e)) return false;
    const char* met = node_not_ready(e) ? "a database node not ready" : "a closed database connection";
    by = began + p.options.read_timeout;
    if (*by - Clock::now() < std::chrono::seconds(1)) {
        db_log().info("{} met {} ({}) with no time left of its {} s; it fails", what, met, e.what(),
                      p.options.read_timeout.count());
        return false;
    }
    db_log().info("{} met {} ({}); running it again on a new one", what, met, e.what());
    return true;
}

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

bool connection_gone(const DbError& error) noexcept { return gone_error(error); }

// ---- Connection ----

Connection::Connection(std::shared_ptr<PoolShared> pool, std::shared_ptr<ConnSlot> slot)
    : pool_(std::move(pool)), slot_(std::move(slot)) {}

Connection::Connection(Connection&& o) noexcept
    : pool_(std::move(o.pool_)), slot_(std::move(o.slot_)), note_writes_(o.note_writes_), hold_(o.hold_) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        release();
        pool_ = std::move(o.pool_);
        slot_ = std::move(o.slot_);
        note_writes_ = o.note_writes_;
        hold_ = o.hold_;
    }
    return *this;
}

Connection::~Connection() { release(); }

void Connection::release() noexcept {
    if (slot_ && pool_) {
        try {
            pool_->release(std::move(slot_));
        } catch (...) {
        }
    }
    slot_.reset();
    pool_.reset();
}

Task<QueryResult> Connection::query(std::string sql, Params params) {
    if constexpr (kCheckNoteWrites)
        if (!note_writes_ && pool_) check_note_write(sql, params, hold_, pool_->note_writes_refused);
    return query_on(pool_, slot_, std::move(sql), std::move(params));
}

Task<QueryResult> Connection::run(const std::string& sql, std::string sent, Params params, bool once) {
    if constexpr (kCheckNoteWrites)
        if (!note_writes_ && pool_) check_note_write(sql, params, hold_, pool_->note_writes_refused);
    return query_on(pool_, slot_, std::move(sent), std::move(params), once);
}

Task<void> Connection::execute_script(std::string sql) {
    auto p = pool_;
    auto slot = slot_;
    if (!slot) throw DbError("the connection has already been returned to the pool");
    if constexpr (kCheckNoteWrites)
        if (!note_writes_) refuse_note_script(sql, p->note_writes_refused);
    BusyGuard busy(*slot);
    co_await p->blocking([&] { run_script(*slot, sql); });
}

// ---- Transaction ----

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
        co_await p->blocking([&] {
            if ((commit ? mysql_commit(slot->m) : mysql_rollback(slot->m)) != 0) throw_conn_error(*slot);
        });
    }
    slot->in_tx = false;
    conn_.release();
}

// ---- Pool ----

Task<Connection> Pool::acquire() {
    auto p = shared_;
    if (!p) throw DbError("the pool is not open");
    auto slot = co_await acquire_slot(p, gone_, fresh_ ? Use::fresh : Use::once);
    Connection c(p, std::move(slot));
    c.note_writes_ = note_writes_;
    co_return c;
}

Task<QueryResult> Pool::query(std::string sql, Params params) {
    auto p = shared_;
    if (!p) throw DbError("the pool is not open");
    if constexpr (kCheckNoteWrites)
        if (!note_writes_) check_note_write(sql, params, nullptr, p->note_writes_refused);
    const bool reads = only_reads(sql);
    std::optional<Clock::time_point> by;
    for (bool fresh = fresh_;; fresh = true) {
        Connection c(p, co_await acquire_slot(p, gone_, fresh ? Use::fresh : reads ? Use::rerun : Use::once, by));
        const auto began = Clock::now();
        try {
            co_return co_await query_on(p, c.slot_, sql, params);
        } catch (const DbError& e) {
            // A write runs again only where the database ran none of it.
            if (!reads && !node_not_ready(e)) throw;
            if (!run_again(*p, e, fresh, reads ? "a read" : "a write", began, by)) throw;
        }
    }
}

Task<Transaction> Pool::begin() { co_return co_await begin_with("START TRANSACTION"); }

Task<Transaction> Pool::begin_bounded(Transaction::Clock::time_point deadline) {
    co_return co_await begin_with("START TRANSACTION", deadline);
}

Task<Transaction> Pool::begin_read_snapshot() {
    co_return co_await begin_with("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
}

Task<Transaction> Pool::begin_with(const char* start, std::optional<Transaction::Clock::time_point> deadline) {
    auto p = shared_;
    if (!p) throw DbError("the pool is not open");
    std::optional<Clock::time_point> by;
    for (bool fresh = fresh_;; fresh = true) {
        Connection c(p, co_await acquire_slot(p, gone_, fresh ? Use::fresh : Use::rerun, by));
        c.note_writes_ = note_writes_;
        auto slot = c.slot_;
        const auto began = Clock::now();
        try {
            BusyGuard busy(*slot);
            co_await p->blocking([&] {
                run_plain(*slot, start);
                slot->in_tx = true;
            });
        } catch (const DbError& e) {
            if (!run_again(*p, e, fresh, "the start of a transaction", began, by)) throw;
            continue;
        }
        co_return Transaction(std::move(c), deadline);
    }
}

Task<ColumnPieces> Pool::read_column_pieces(std::string sql, Params params, unsigned column, std::size_t piece_bytes,
                                            std::function<void(std::string_view)> piece) {
    auto p = shared_;
    if (!p) throw DbError("the pool is not open");
    if constexpr (kCheckNoteWrites)
        if (!note_writes_) check_note_write(sql, params, nullptr, p->note_writes_refused);
    // Until a piece has gone out, the read may run again on a new connection.
    bool sent = false;
    auto counted = [&](std::string_view bytes) {
        sent = true;
        piece(bytes);
    };
    std::optional<Clock::time_point> by;
    for (bool fresh = fresh_;; fresh = true) {
        Connection c(p, co_await acquire_slot(p, gone_, fresh ? Use::fresh : Use::rerun, by));
        auto slot = c.slot_;
        const auto began = Clock::now();
        try {
            BusyGuard busy(*slot);
            co_return co_await p->blocking(
                [&] { return read_pieces(*slot, sql, params, column, piece_bytes, counted); });
        } catch (const DbError& e) {
            if (sent || !run_again(*p, e, fresh, "a read", began, by)) throw;
        }
    }
}

PoolStats Pool::stats() const {
    PoolStats s;
    if (!shared_) return s;
    std::lock_guard lock(shared_->mu);
    s.open = shared_->open;
    s.idle = static_cast<unsigned>(shared_->idle.size());
    s.waiting = static_cast<unsigned>(shared_->permits.waiting() + shared_->wanting.size());
    s.max = shared_->options.max_connections;
    return s;
}

Runtime& Pool::runtime() const { return shared_->rt; }

std::uint64_t Pool::note_writes_refused() const {
    return shared_ ? shared_->note_writes_refused.load(std::memory_order_relaxed) : 0;
}

unsigned Pool::threads() const { return shared_ ? shared_->exec.threads() : 0; }

Task<void> Pool::close() {
    auto p = shared_;
    if (!p) co_return;
    std::deque<std::shared_ptr<ConnSlot>> idle;
    Runtime::TimerPtr sweeper;
    {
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

// ---------------------------------------------------------------------------
// Start-up

Task<Pool> open_mysql_pool(Runtime& rt, PoolOptions options) {
    library_init();
    ConnectOptions connect = build_mysql_connect_options(options.database_url, options.ssl_mode);
    const std::string mode_text = options.ssl_mode;
    const unsigned max = options.max_connections;

    if (options.lazy) {
        db_log().info(
            "MySQL lazy pool configured (DB_LAZY_BOOT=1, max_connections={}, ssl={}, tz=+08:00)", max,
            mode_text);
        auto shared = std::make_shared<PoolShared>(rt, std::move(connect), std::move(options));
        shared->schedule_sweep();
        co_return Pool(std::move(shared));
    }

    const std::uint64_t wait = options.connect_wait_secs;
    const auto deadline = Clock::now() + std::chrono::seconds(wait == 0 ? 1 : wait);
    std::uint64_t attempt = 0;
    for (;;) {
        ++attempt;
        std::string last_error;
        bool ok = false;
        try {
            co_await rt.blocking([&] {
                auto slot = open_connection(connect, {std::min<std::chrono::milliseconds>(options.probe_timeout,
                                                                                          options.connect_timeout),
                                                      options.read_timeout, options.write_timeout});
                run_plain(*slot, "SELECT 1");
            });
            ok = true;
        } catch (const std::exception& e) {
            last_error = e.what();
        }
        if (ok) break;
        if (Clock::now() >= deadline)
            throw PoolOpenError(
                fmt::format("MySQL 连接超时（等待 {}s 后失败）: {}", wait, last_error));
        if (attempt == 1 || attempt % 3 == 0)
            db_log().warn("Waiting for MySQL (attempt {}): {}", attempt, last_error);
        co_await rt.sleep(options.retry_delay);
    }

    auto shared = std::make_shared<PoolShared>(rt, std::move(connect), std::move(options));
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
        co_await shared->blocking([&] { opened.clear(); });
        throw PoolOpenError("建立 MySQL 连接池失败: " + failure);
    }
    {
        std::lock_guard lock(shared->mu);
        for (auto& s : opened) {
            shared->idle.push_back(std::move(s));
            ++shared->open;
        }
    }
    shared->schedule_sweep();
    db_log().info("MySQL pool ready (max_connections={}, ssl={}, tz=+08:00)", max, mode_text);
    co_return Pool(std::move(shared));
}

}  // namespace pagelark::db
