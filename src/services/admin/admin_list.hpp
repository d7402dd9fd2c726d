#pragma once
// Shared pieces of the administrator's list pages: the query record, the
// page readers and the answer columns the console writes its own way.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/record.hpp"
#include "core/record_writer.hpp"
#include "core/task.hpp"
#include "core/ids.hpp"
#include "core/time.hpp"
#include "db/row.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::admin {

// A date-time column of an answer record, written as stored
// ("%Y-%m-%dT%H:%M:%S"), zero dates included: a wall time cannot hold those.
struct StoredTime {
    db::DateTime value;
};
inline void write_json_text(const StoredTime& time, JsonSink& out) { db::write_json_text(time.value, out); }
using OptStoredTime = std::optional<StoredTime>;

// An integer column the answers write as quoted digits (byte and point totals).
struct QuotedCount {
    std::int64_t value = 0;
};
void write_json_text(const QuotedCount& count, JsonSink& out);

}  // namespace pagelark::services::admin

namespace pagelark::db {
template <>
struct Decode<services::admin::StoredTime> {
    static services::admin::StoredTime decode(const Column& col, const Value& v) {
        return {Decode<DateTime>::decode(col, v)};
    }
};
template <>
struct Decode<services::admin::QuotedCount> {
    static services::admin::QuotedCount decode(const Column& col, const Value& v) {
        return {Decode<std::int64_t>::decode(col, v)};
    }
};
}  // namespace pagelark::db

namespace pagelark::services::admin {

// Every field stays text until a page reads it; a field given twice is
// refused by read_query with the plain-text 400, whichever page asks.
struct AdminListQuery {
    std::optional<std::string> query;
    std::optional<std::string> page;
    std::optional<std::string> page_size;
    std::optional<std::string> user_id;
    std::optional<std::string> reason;
    std::optional<std::string> ip;
    std::optional<std::string> limit;
    std::optional<std::string> month;
};
PAGELARK_RECORD(AdminListQuery, query, page, page_size, user_id, reason, ip, limit, month)

// An integer field of the query read with the lax integer rules (422 with
// the one issue otherwise), clamped into [lo, hi].
std::int64_t parse_query_int(std::string_view field, const std::string& text, std::int64_t lo, std::int64_t hi);

// The page of a list: ?page= (1 when absent, else clamped to 1..1e9), then
// ?page_size= (20 when absent, else clamped to 1..100), each refused in turn.
struct AdminPage {
    std::int64_t page = 1;
    std::int64_t page_size = 20;
};
AdminPage read_admin_page(const AdminListQuery& q);

// The queries of the console's lists, each read from the raw query as
// above (read_query first, then the fields in the order listed).
// A list narrowed by ?query=, trimmed of Unicode white space (none when blank).
struct AdminSearchPageIn {
    AdminPage page;
    std::optional<std::string> search;
    static AdminSearchPageIn from_query(std::string_view raw_query);
};
// The points ledger: ?user_id= (none when empty; 0 is no filter) and
// ?reason=, trimmed as the search is.
struct AdminPointLogsIn {
    AdminPage page;
    std::optional<UserId> user;
    std::optional<std::string> reason;
    static AdminPointLogsIn from_query(std::string_view raw_query);
};
// ?month= "YYYY-MM"; none (or empty) is the current month.
struct AdminMonthIn {
    std::optional<std::string> month;
    static AdminMonthIn from_query(std::string_view raw_query);
};
// ?ip= (required: the 422 "missing" issue) and ?limit= (50, clamped to 1..200).
struct AdminVisitLogsIn {
    std::string ip;
    std::int64_t limit = 50;
    static AdminVisitLogsIn from_query(std::string_view raw_query);
};

// The head of the paged lists' answers: {"total":..,"page":..,"page_size":..,"items":[..]},
// each list's page record adding its `items`.
struct AdminPageHead {
    std::int64_t total = 0, page = 1, page_size = 20;
};
PAGELARK_RECORD(AdminPageHead, total, page, page_size)

// One page of a list, narrowed by `search` to the rows that hold it in
// either of two columns ("%" and "_" in it match themselves).
struct AdminPageQuery {
    std::string_view count_from;                         // "SELECT COUNT(..) FROM .."
    std::function<std::string(std::string_view)> rows;  // the rows' SELECT around a filter, ending in LIMIT ? OFFSET ?
    std::string_view column_a, column_b;
};
struct AdminPageRows {
    std::int64_t total = 0;
    std::vector<db::Row> rows;

    template <Record T>
    std::vector<T> records() const {
        std::vector<T> out;
        out.reserve(rows.size());
        for (const auto& r : rows) out.push_back(db::decode_record<T>(r));
        return out;
    }
};
Task<AdminPageRows> fetch_admin_page(Process& state, const AdminPageQuery& query, AdminPage page,
                                     const std::optional<std::string>& search);

// The first member of an object with exactly this key; none otherwise.
const PyValue* py_object_get(const PyValue& value, std::string_view key);


}  // namespace pagelark::services::admin
