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
#include <mutex>
#include <unordered_map>

#include "core/event.hpp"
#include "core/log.hpp"
#include "core/semaphore.hpp"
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

struct ConnSlot {
    MYSQL* m = nullptr;
    Clock::time_point created = Clock::now();
    Clock::time_point last_used = Clock::now();
    std::unordered_map<std::string, MYSQL_STMT*> statements;
    bool in_tx = false;
    // A transaction lowered the session's lock wait (Pool::begin_bounded):
    // it is set back before the connection serves anyone else.
    bool lock_wait_lowered = false;
    bool broken = false;
    std::atomic<bool> busy{false};
    // The pool's permit, held while the connection is out of the idle list.
    SemaphoreLease lease;

    ConnSlot() = default;
    ConnSlot(const ConnSlot&) = delete;
    ConnSlot& operator=(const ConnSlot&) = delete;
    // Blocking (sends COM_QUIT): the pool drops slots on its own threads.
    ~ConnSlot() {
        drop_statements();
        if (m) mysql_close(m);
    }
    void drop_statements() {
        for (auto& [_, st] : statements) mysql_stmt_close(st);
        statements.clear();
    }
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

// A connection that failed so is never handed out again.
bool breaks_connection(unsigned code) { return is_client_error(code) || is_connection_gone(code); }

// A call that failed without any error number leaves the connection in a
// state nobody knows: it is not handed out again.
constexpr const char* kNoClientError = "the database call failed without an error from the client";

[[noreturn]] void throw_conn_error(ConnSlot& c) {
    unsigned code = mysql_errno(c.m);
    if (code == 0) {
        c.broken = true;
        throw DbError(kNoClientError);
    }
    if (breaks_connection(code)) c.broken = true;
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
    if (auto it = c.statements.find(sql); it != c.statements.end()) return it->second;
    if (c.statements.size() >= kStatementCacheLimit) c.drop_statements();
    MYSQL_STMT* st = mysql_stmt_init(c.m);
    if (!st) throw_conn_error(c);
    if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        DbError err(mysql_stmt_error(st), mysql_stmt_errno(st));
        if (breaks_connection(err.code())) c.broken = true;
        mysql_stmt_close(st);
        throw err;
    }
    c.statements.emplace(sql, st);
    return st;
}

void forget_statement(ConnSlot& c, const std::string& sql) {
    if (auto it = c.statements.find(sql); it != c.statements.end()) {
        mysql_stmt_close(it->second);
        c.statements.erase(it);
    }
}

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
    if (breaks_connection(code)) c.broken = true;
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

}  // namespace

// ---------------------------------------------------------------------------
// The pool

struct PoolShared : std::enable_shared_from_this<PoolShared> {
    Runtime& rt;
    ConnectOptions connect;
    PoolOptions options;
    DbRuntime exec;
    // One unit per connection in use or being opened; idle ones hold none.
    // A wait for a connection is a wait here, in arrival order. close()
    // takes its capacity to none, which ends the waits, so that a wait's
    // one stop event is free for the client of its request.
    Semaphore permits;
    std::atomic<bool> closing{false};  // close() was called
    std::atomic<std::uint64_t> note_writes_refused{0};

    mutable std::mutex mu;
    std::deque<std::shared_ptr<ConnSlot>> idle;
    unsigned open = 0;  // live connections plus slots being opened
    bool closed = false;

    PoolShared(Runtime& r, ConnectOptions c, PoolOptions o)
        : rt(r),
          connect(std::move(c)),
          options(std::move(o)),
          exec(r, options.max_connections),
          permits(static_cast<std::int64_t>(options.max_connections)) {}

    Timeouts timeouts() const {
        return {std::min<std::chrono::milliseconds>(options.connect_timeout, options.acquire_timeout),
                options.read_timeout, options.write_timeout};
    }

    template <class F>
    auto blocking(F fn) {
        return exec.blocking(std::move(fn));
    }

    // Runs at process end, when no handle is left; closing here is brief.
    ~PoolShared() { idle.clear(); }

    void retire(std::shared_ptr<ConnSlot> slot) {
        exec.post_blocking([slot]() mutable { slot.reset(); });
    }

    // A connection that is gone (broken, too old, failed to open) frees its
    // place in the count; its permit goes back with the lease.
    void forget(std::shared_ptr<ConnSlot> slot) {
        {
            std::lock_guard lock(mu);
            --open;
        }
        if (slot) {
            SemaphoreLease lease = std::move(slot->lease);
            retire(std::move(slot));
        }
    }

    void put_back(std::shared_ptr<ConnSlot> slot) {
        // Idle before the permit goes back, so the waiter it wakes finds it.
        SemaphoreLease lease = std::move(slot->lease);
        {
            std::lock_guard lock(mu);
            if (!closed) {
                slot->last_used = Clock::now();
                idle.push_back(std::move(slot));
                return;
            }
            --open;
        }
        retire(std::move(slot));
    }

    void release(std::shared_ptr<ConnSlot> slot) {
        bool expired = Clock::now() - slot->created >= options.max_lifetime;
        if (slot->broken || expired) {
            forget(std::move(slot));
            return;
        }
        if (slot->in_tx || slot->lock_wait_lowered) {
            // A transaction dropped without commit: roll it back before the
            // connection serves anyone else (it keeps its permit meanwhile),
            // and set its lock wait back.
            auto self = shared_from_this();
            exec.post_blocking([self, slot]() mutable {
                static constexpr std::string_view restore = "SET SESSION innodb_lock_wait_timeout = DEFAULT";
                const char* failed = nullptr;
                if (slot->in_tx && mysql_rollback(slot->m) != 0)
                    failed = "rollback of an abandoned transaction";
                else if (slot->lock_wait_lowered && mysql_real_query(slot->m, restore.data(), restore.size()) != 0)
                    failed = "setting back a connection's lock wait";
                if (!failed) {
                    slot->in_tx = false;
                    slot->lock_wait_lowered = false;
                    self->put_back(std::move(slot));
                } else {
                    db_log().warn("{} failed: {}", failed, mysql_error(slot->m));
                    SemaphoreLease lease = std::move(slot->lease);
                    slot.reset();
                    std::lock_guard lock(self->mu);
                    --self->open;
                }
            });
            return;
        }
        put_back(std::move(slot));
    }
};

namespace {

// What an idle connection's socket tells of it. One in good order has
// nothing to read: a server that closed it (a restart, KILL, wait_timeout)
// left the close there, perhaps after a last error. Bytes alone may also be
// TLS housekeeping, which a ping settles.
enum class IdleSocket { Open, Closed, Unsure };

IdleSocket idle_socket(const ConnSlot& c) {
    const int fd = static_cast<int>(mysql_get_socket(c.m));
    if (fd < 0) return IdleSocket::Closed;
    pollfd watch{fd, POLLIN | POLLRDHUP, 0};
    const int n = ::poll(&watch, 1, 0);
    if (n == 0) return IdleSocket::Open;
    if (n < 0) return IdleSocket::Unsure;
    if (watch.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return IdleSocket::Closed;
    return IdleSocket::Unsure;
}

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

// `gone`: the client-gone event of the request the statement serves.
// `fresh`: a connection opened now, never an idle one (the retry of a
// statement whose connection was found gone).
Task<std::shared_ptr<ConnSlot>> acquire_slot(std::shared_ptr<PoolShared> p, const Event* gone, bool fresh = false) {
    if (p->closing.load()) throw DbError("attempted to acquire a connection on a closed pool");
    if (gone && gone->is_set()) throw ClientGoneFailure("the request's client has gone");
    SemaphoreLease lease = co_await p->permits.acquire_for(p->rt, p->options.acquire_timeout, 1, gone);
    if (!lease && p->closing.load()) throw DbError("attempted to acquire a connection on a closed pool");
    if (!lease && gone && gone->is_set()) throw ClientGoneFailure("the request's client has gone");
    if (!lease) throw DbError("pool timed out while waiting for an open connection");
    std::shared_ptr<ConnSlot> idle;
    {
        std::lock_guard lock(p->mu);
        if (p->closed) throw DbError("attempted to acquire a connection on a closed pool");
        if (!p->idle.empty()) {
            idle = std::move(p->idle.back());
            p->idle.pop_back();
        } else {
            ++p->open;
        }
    }
    if (idle) {
        auto now = Clock::now();
        bool stale = now - idle->last_used >= p->options.idle_timeout ||
                     now - idle->created >= p->options.max_lifetime;
        if (!stale && !fresh) {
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
            db_log().debug("an idle database connection was closed by the server; opening another in its place");
        }
        // Replace it; its place in the count is ours.
        p->retire(std::move(idle));
    }
    std::shared_ptr<ConnSlot> slot;
    std::exception_ptr failure;
    try {
        slot = co_await p->blocking([&] { return open_connection(p->connect, p->timeouts()); });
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

struct BusyGuard {
    ConnSlot& c;
    explicit BusyGuard(ConnSlot& s) : c(s) {
        if (c.busy.exchange(true))
            throw DbError("the connection is already running a statement");
    }
    ~BusyGuard() { c.busy.store(false); }
};

Task<QueryResult> query_on(std::shared_ptr<PoolShared> p, std::shared_ptr<ConnSlot> slot,
                           std::string sql, Params params) {
    if (!slot) throw DbError("the connection has already been returned to the pool");
    BusyGuard busy(*slot);
    co_return co_await p->blocking([&] { return run_statement(*slot, sql, params); });
}

// Whether a failed statement that wrote nothing may run again on a new
// connection (once: `fresh` is the retry). The failed one is forgotten when
// it goes back, for its failure broke it.
bool run_again(const DbError& e, bool fresh, std::string_view what) {
    if (fresh || !is_connection_gone(e.code())) return false;
    db_log().info("{} met a closed database connection ({}); running it again on a new one", what, e.what());
    return true;
}

}  // namespace

bool connection_gone(const DbError& error) noexcept { return is_connection_gone(error.code()); }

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
    return conn_.query(std::move(sql), std::move(params));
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
    auto slot = co_await acquire_slot(p, gone_);
    Connection c(p, std::move(slot));
    c.note_writes_ = note_writes_;
    co_return c;
}

Task<QueryResult> Pool::query(std::string sql, Params params) {
    auto p = shared_;
    if (!p) throw DbError("the pool is not open");
    if constexpr (kCheckNoteWrites)
        if (!note_writes_) check_note_write(sql, params, nullptr, p->note_writes_refused);
    if (!only_reads(sql)) {
        Connection c(p, co_await acquire_slot(p, gone_));
        co_return co_await query_on(p, c.slot_, std::move(sql), std::move(params));
    }
    for (bool fresh = false;; fresh = true) {
        Connection c(p, co_await acquire_slot(p, gone_, fresh));
        try {
            co_return co_await query_on(p, c.slot_, sql, params);
        } catch (const DbError& e) {
            if (!run_again(e, fresh, "a read")) throw;
        }
    }
}

Task<Transaction> Pool::begin() { co_return co_await begin_with("START TRANSACTION"); }

Task<Transaction> Pool::begin_bounded(std::chrono::seconds lock_wait) {
    co_return co_await begin_with("START TRANSACTION", std::max<std::chrono::seconds>(lock_wait, std::chrono::seconds(1)));
}

Task<Transaction> Pool::begin_read_snapshot() {
    co_return co_await begin_with("START TRANSACTION WITH CONSISTENT SNAPSHOT, READ ONLY");
}

Task<Transaction> Pool::begin_with(const char* start, std::optional<std::chrono::seconds> lock_wait) {
    auto p = shared_;
    if (!p) throw DbError("the pool is not open");
    for (bool fresh = false;; fresh = true) {
        Connection c(p, co_await acquire_slot(p, gone_, fresh));
        c.note_writes_ = note_writes_;
        auto slot = c.slot_;
        try {
            BusyGuard busy(*slot);
            co_await p->blocking([&] {
                if (lock_wait) {
                    slot->lock_wait_lowered = true;
                    const auto set = fmt::format("SET SESSION innodb_lock_wait_timeout = {}", lock_wait->count());
                    run_plain(*slot, set.c_str());
                }
                run_plain(*slot, start);
                slot->in_tx = true;
            });
        } catch (const DbError& e) {
            if (!run_again(e, fresh, "the start of a transaction")) throw;
            continue;
        }
        co_return Transaction(std::move(c));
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
    for (bool fresh = false;; fresh = true) {
        Connection c(p, co_await acquire_slot(p, gone_, fresh));
        auto slot = c.slot_;
        try {
            BusyGuard busy(*slot);
            co_return co_await p->blocking(
                [&] { return read_pieces(*slot, sql, params, column, piece_bytes, counted); });
        } catch (const DbError& e) {
            if (sent || !run_again(e, fresh, "a read")) throw;
        }
    }
}

PoolStats Pool::stats() const {
    PoolStats s;
    if (!shared_) return s;
    std::lock_guard lock(shared_->mu);
    s.open = shared_->open;
    s.idle = static_cast<unsigned>(shared_->idle.size());
    s.waiting = static_cast<unsigned>(shared_->permits.waiting());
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
    {
        std::lock_guard lock(p->mu);
        p->closed = true;
        idle.swap(p->idle);
        p->open -= static_cast<unsigned>(idle.size());
    }
    p->closing.store(true);
    p->permits.set_capacity(0);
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
        co_return Pool(std::make_shared<PoolShared>(rt, std::move(connect), std::move(options)));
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
    db_log().info("MySQL pool ready (max_connections={}, ssl={}, tz=+08:00)", max, mode_text);
    co_return Pool(std::move(shared));
}

}  // namespace pagelark::db
