// A statement on one connection: prepared (or taken from the connection's
// cache of prepared statements), its parameters bound, run, and its rows
// read into values (long texts fetched whole, or a column handed on in
// pieces); and the plain texts and scripts that run unprepared. Blocking:
// the pool runs these on its own threads.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "db/pool_parts.hpp"

namespace pagelark::db {

namespace {

// Counted per connection. Adding a text when 128 are held first closes the one unused for longest.
constexpr std::size_t kStatementCacheLimit = 128;
// First buffer size for columns read as text. A value of up to 256 bytes lands at the fetch
// itself; a longer one costs a second fetch of that column.
constexpr unsigned long kInitialTextBuffer = 256;

}  // namespace

// Gives null when the text is not cached. The order list runs from the latest used to the longest
// unused, and splice moves a node without invalidating iterators, so the index entry stays right
// after the move.
MYSQL_STMT* PreparedStatements::find(const std::string& sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

// Takes over the statement handle: from here on the cache closes it. The text must not be in the
// cache already, for emplace would leave the old index entry in place and the new node could not
// be found; `prepared` adds only after `find` has missed.
void PreparedStatements::add(const std::string& sql, MYSQL_STMT* st) {
    if (order_.size() >= kStatementCacheLimit) {
        mysql_stmt_close(order_.back().second);
        // Out of the index before the list node goes, because the key refers to the text held in
        // that node.
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(sql, st);
    // The key comes from the list's own copy of the text, not from the caller's string, which may
    // be gone by the next lookup.
    index_.emplace(order_.front().first, order_.begin());
}

// A text that is not cached is no error, so a statement may be forgotten twice: once when it fails
// and again by `run_statement_once_only`.
void PreparedStatements::forget(const std::string& sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return;
    // Copied out, since erasing the index entry destroys the iterator stored in it.
    const auto at = it->second;
    index_.erase(it);  // while the key it points at is still there
    mysql_stmt_close(at->second);
    order_.erase(at);
}

// Handles given out by `find` or `prepared` are closed by this and must not be used afterwards.
void PreparedStatements::clear() {
    for (auto& [_, st] : order_) mysql_stmt_close(st);
    order_.clear();
    index_.clear();
}

// For texts without parameters whose rows nobody wants. The length is taken with strlen, so the
// text ends at its first NUL byte.
void run_plain(ConnSlot& c, const char* sql) {
    if (mysql_real_query(c.m, sql, std::strlen(sql)) != 0) throw_conn_error(c);
    // Drain whatever the statement produced.
    do {
        // No result set is normal for a statement that gives no rows, and its field count is 0. A
        // field count above 0 means that rows were due but could not be read.
        if (MYSQL_RES* res = mysql_store_result(c.m)) mysql_free_result(res);
        else if (mysql_field_count(c.m) != 0) throw_conn_error(c);
        // 0 means another result follows, -1 that there is none, and above 0 an error. Results
        // left unread would make the next command on this connection fail as out of sync.
        int next = mysql_next_result(c.m);
        if (next > 0) throw_conn_error(c);
        if (next < 0) break;
    } while (true);
}

namespace {

// The type's name as shown to callers. Character set 63 is MySQL's "binary", which alone tells
// VARBINARY from VARCHAR or BLOB from TEXT, as the protocol uses the same type code for both.
// Signedness is not in the name; `kind_of` carries it.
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

// Chooses how a column travels: `bind_out` picks the buffer by this kind and `take_value` the type
// of the value, so a new kind has to be handled in both or it is read as a string.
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
        // Strings, blobs, enums, sets and JSON end here, and the character set alone decides
        // between bytes and text.
        default: return f.charsetnr == 63 ? ColumnKind::Bytes : ColumnKind::Text;
    }
}

// Per-column output buffers of one result set.
struct OutColumn {
    ColumnKind kind;
    // Holds signed and unsigned integers alike; for UInt the same 64 bits are read back as
    // unsigned.
    std::int64_t i = 0;
    double d = 0;
    MYSQL_TIME t{};
    std::string text;
    // The value's full length as the client library reports it, which can be larger than the
    // buffer. That is how a cut-off text is noticed.
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
};

// The bind keeps raw pointers into `c`, so the column must not move while bound, and must be bound
// again whenever its text is resized or moved out.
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
            // Integers of all widths are fetched as 64 bits and the client library widens them, so
            // a TINYINT needs no buffer of its own.
            into(MYSQL_TYPE_LONGLONG, &c.i, sizeof c.i);
            b.is_unsigned = c.kind == ColumnKind::UInt;
            break;
        case ColumnKind::Float: into(MYSQL_TYPE_DOUBLE, &c.d, sizeof c.d); break;
        case ColumnKind::Date: into(MYSQL_TYPE_DATE, &c.t, sizeof c.t); break;
        case ColumnKind::DateTime: into(MYSQL_TYPE_DATETIME, &c.t, sizeof c.t); break;
        // Decimals and times come as strings too, so a DECIMAL keeps its exact digits instead of
        // passing through a double.
        default:
            // Only an empty text gets the initial size. One already resized to a long value's
            // length keeps it, which the second fetch of a long text relies on.
            if (c.text.empty()) c.text.resize(kInitialTextBuffer);
            into(MYSQL_TYPE_STRING, c.text.data(), c.text.size());
            break;
    }
}

Value take_value(const OutColumn& c) {
    // Looked at first, because on a NULL the buffers may still hold the value of an earlier row.
    if (c.is_null) return std::monostate{};
    switch (c.kind) {
        case ColumnKind::Int: return c.i;
        // The largest BIGINT UNSIGNED is stored as -1 in `i`; the cast turns it back into
        // 18446744073709551615.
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
        // Needs `length` to be no more than the buffer's size; longer values are taken by the
        // caller without coming through here.
        default: return std::string(c.text.data(), c.length);
    }
}

// Storage for bound parameters; MYSQL_BIND points into it.
struct InParam {
    std::int64_t i = 0;
    double d = 0;
    signed char b = 0;
    MYSQL_TIME t{};
    // The bind of a string parameter points at this, so it has to live as long as the bind.
    unsigned long length = 0;
};

// Strings are not copied: their binds point into `params`, the other values' into `store`. Both
// must stay unchanged until the statement has been executed.
void bind_params(MYSQL_STMT* st, const Params& params, std::vector<MYSQL_BIND>& binds,
                 std::vector<InParam>& store) {
    binds.assign(params.size(), MYSQL_BIND{});
    // Sized in full before the loop; growing it later would move the elements and leave earlier
    // binds pointing at freed memory.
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
                    // The same bits in a signed field; `is_unsigned` below makes the server read
                    // them right. Without it, 9223372036854775808 would arrive as a negative
                    // number.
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
                    // The bind's buffer pointer is not const, but an input parameter is only read
                    // through it.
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

// The returned handle belongs to the connection's cache, so callers must not close it. A text that
// fails to prepare never gets into the cache.
MYSQL_STMT* prepared(ConnSlot& c, const std::string& sql) {
    if (MYSQL_STMT* st = c.statements.find(sql)) return st;
    MYSQL_STMT* st = mysql_stmt_init(c.m);
    if (!st) throw_conn_error(c);
    if (mysql_stmt_prepare(st, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        // Copied before the close below, since the error text lives in the statement.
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
    // Code and message are taken before the statement is forgotten, as that closes it and may
    // overwrite the connection's error as well. The caller must not touch `st` after this.
    unsigned code = mysql_stmt_errno(st);
    std::string message = code != 0 ? mysql_stmt_error(st) : "";
    if (code == 0) {
        code = mysql_errno(c.m);
        message = mysql_error(c.m);
    }
    forget_statement(c, sql);
    // A failure that neither the statement nor the connection can explain: the connection's state
    // is unknown, so it is marked broken and not used again.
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
    // The library's bind call takes an array without its length and reads as many entries as the
    // statement has placeholders; two values for three placeholders would be read past the end.
    // Nothing was sent yet, so the statement stays cached.
    if (want != params.size())
        throw DbError(fmt::format("the statement expects {} parameters but {} were given", want,
                                  params.size()));
    // Both must outlive the execute below, which reads the parameter values through the pointers
    // in them.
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
    // No metadata means either an error or a statement without a result set, such as an INSERT;
    // the statement's error number tells which.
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
    // One description of the columns, shared by all rows of the result. The names are copied, as
    // the originals go with the metadata.
    auto columns = std::make_shared<Columns>();
    columns->list.reserve(n);
    // Sized once and never grown, since the binds point into its elements.
    std::vector<OutColumn> cols(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned k = 0; k < n; ++k) {
        columns->list.push_back(Column{std::string(fields[k].name, fields[k].name_length),
                                       kind_of(fields[k]), type_name(fields[k])});
        // Set before `bind_out`, which picks the buffer by it.
        cols[k].kind = columns->list.back().kind;
        bind_out(binds[k], cols[k]);
    }
    if (mysql_stmt_bind_result(st, binds.data())) fail_statement(c, st, sql);

    for (;;) {
        // Rows are not stored on the client first but come in as they are fetched, so an error can
        // still turn up after some rows were read. The rows gathered so far are then dropped with
        // the exception.
        int rc = mysql_stmt_fetch(st);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) fail_statement(c, st, sql);
        if (rc == MYSQL_DATA_TRUNCATED) {
            std::vector<bool> long_text(n, false);
            bool regrow = false;
            for (unsigned k = 0; k < n; ++k) {
                auto& col = cols[k];
                // Truncation can be reported for a number or a date as well; those have no longer
                // buffer to offer, and the converted value is taken as it is.
                if (col.is_null || binds[k].buffer_type != MYSQL_TYPE_STRING)
                    continue;
                // A text of exactly 256 bytes fits its first buffer. One of 1000 has length 1000
                // against a buffer of 256, so it is resized to 1000 and fetched again from offset
                // 0.
                if (col.length <= binds[k].buffer_length) continue;
                // Long texts: fetch the whole column into a buffer of its
                // exact size, which then becomes the value (no second copy).
                col.text.resize(col.length);
                // The resize may have moved the text, so the bind needs its new address and size.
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
                // A moved-from string has no certain content; cleared, it gets the initial 256
                // bytes again from `bind_out`, so one long value does not keep a large buffer for
                // the rows after it.
                cols[k].text.clear();
                bind_out(binds[k], cols[k]);
            }
            out.rows.emplace_back(columns, std::move(values));
            // The statement still holds the buffer addresses of the earlier bind, which the resize
            // and the move made stale. The next fetch would write through them.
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

}  // namespace

// At most two tries. `fail_statement` has dropped the stale handle by the time the error arrives
// here, so the second try prepares the text anew; an error of that try goes to the caller.
QueryResult run_statement(ConnSlot& c, const std::string& sql, const Params& params) {
    try {
        return run_statement_once(c, sql, params);
    } catch (const DbError& e) {
        // The server may ask for a re-prepare after a schema change.
        if (e.code() == 1615 && !c.broken) return run_statement_once(c, sql, params);
        throw;
    }
}

// The statement does not stay in the cache, so a text unlikely to come again does not hold a place
// there. It may still run twice when a re-prepare is asked for.
QueryResult run_statement_once_only(ConnSlot& c, const std::string& sql, const Params& params) {
    struct Forget {
        ConnSlot& c;
        const std::string& sql;
        // Runs on an exception too. The result was copied into values before this, so closing the
        // statement takes nothing from it.
        ~Forget() { forget_statement(c, sql); }
    } forget{c, sql};
    return run_statement(c, sql, params);
}

namespace {

// Reads one column, counted from 0, of the first row. The view passed to `piece` points into a
// buffer that the next piece overwrites, so a callee that keeps the bytes must copy them. An
// exception from `piece` ends the reading, and the guard clears the result.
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
        // `fail_statement` closes the statement, so the guard must not free a result through it
        // afterwards. The metadata is a separate object and is still freed.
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
    // With no buffer to fill, the fetch still reports each value's full length here, which gives
    // the size before any byte is copied.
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
    // A truncated row is the expected outcome with empty buffers, so that code is not treated as a
    // failure.
    const int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) return out;
    if (rc == 1) fail();
    out.found = true;
    out.is_null = nulls[column] != 0;
    out.bytes = out.is_null ? 0 : lengths[column];
    // Neither a NULL nor an empty value leads to a call of `piece`; `is_null` tells the two apart.
    if (out.is_null || out.bytes == 0) return out;
    // A piece size of 0 becomes 1, for with a step of 0 the loop below would not advance.
    const std::size_t step = std::max<std::size_t>(1, piece_bytes);
    std::string buffer(static_cast<std::size_t>(std::min<std::uint64_t>(step, out.bytes)), '\0');
    // A value of 10 bytes with a step of 4 is fetched at offsets 0, 4 and 8 and handed on as 4, 4
    // and 2 bytes.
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
        // The size comes from what is left, not from the buffer: after a short last piece the
        // buffer's end still holds bytes of the piece before.
        piece(std::string_view(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(step, out.bytes - at))));
    }
    return out;
}

}  // namespace

// An exception can come after some pieces were handed on, so the caller has the whole value only
// when this returns.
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

// Several statements in one text are allowed just for the length of this call. When one fails, the
// statements before it have already run, and nothing here undoes them.
void run_script(ConnSlot& c, const std::string& sql) {
    if (mysql_set_server_option(c.m, MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) throw_conn_error(c);
    try {
        if (mysql_real_query(c.m, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
            throw_conn_error(c);
        for (;;) {
            if (MYSQL_RES* res = mysql_store_result(c.m)) mysql_free_result(res);
            else if (mysql_field_count(c.m) != 0) throw_conn_error(c);
            // An error in the second or a later statement shows up here and not at the query call,
            // so the loop has to go through all results to learn whether the whole script ran.
            int next = mysql_next_result(c.m);
            if (next > 0) throw_conn_error(c);
            if (next < 0) break;
        }
    } catch (...) {
        // A failed script leaves the connection in an unknown state.
        c.broken = true;
        throw;
    }
    // Comes after the results are drained, as the connection takes no new command while any are
    // pending.
    if (mysql_set_server_option(c.m, MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0) throw_conn_error(c);
}

}  // namespace pagelark::db
