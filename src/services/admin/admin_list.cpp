/*
 * Reads the query strings of the console's list routes into typed inputs and fetches pages of
 * rows. Each from_query parses the raw text through the same AdminListQuery record and picks the
 * fields it needs, with parse_query_int handling the numbers. fetch_admin_page takes such a page
 * and search text and runs a count and a row query from the given SQL pieces.
 */
#include "services/admin/admin_list.hpp"

#include <algorithm>
#include <charconv>
#include <variant>

#include "core/query.hpp"
#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"

namespace pagelark::services::admin {

namespace {

// `text` trimmed of Unicode white space; none when absent or blank.
std::optional<std::string> trimmed_search(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = utf8::trim(*text, true);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

// Text that fails integer validation throws, while a number out of range is clamped: with bounds 1
// and 100, "500" gives 100 and "0" gives 1. The comparison is done in 128 bits, so narrowing comes
// only after the value is known to fit.
std::int64_t parse_query_int(std::string_view field, const std::string& text, std::int64_t lo, std::int64_t hi) {
    auto parsed = validate_int_field(field, PyValue(text));
    if (auto* issue = std::get_if<Issue>(&parsed)) throw validation_issues({*issue});
    Int128 v = std::get<Int128>(parsed);
    if (v < lo) return lo;
    if (v > hi) return hi;
    return static_cast<std::int64_t>(v);
}

// Absent fields keep AdminPage's defaults. The caps also keep the offset in fetch_admin_page far
// below the 64-bit limit.
AdminPage read_admin_page(const AdminListQuery& q) {
    AdminPage out;
    if (q.page) out.page = parse_query_int("page", *q.page, 1, 1'000'000'000);
    if (q.page_size) out.page_size = parse_query_int("page_size", *q.page_size, 1, 100);
    return out;
}

AdminSearchPageIn AdminSearchPageIn::from_query(std::string_view raw_query) {
    auto q = read_query<AdminListQuery>(raw_query);
    return {read_admin_page(q), trimmed_search(q.query)};
}

AdminPointLogsIn AdminPointLogsIn::from_query(std::string_view raw_query) {
    auto q = read_query<AdminListQuery>(raw_query);
    AdminPointLogsIn out{read_admin_page(q), std::nullopt, trimmed_search(q.reason)};
    // An empty user_id means no filter and is not reported as a bad number.
    if (q.user_id && !q.user_id->empty()) out.user = UserId{parse_query_int("user_id", *q.user_id, INT64_MIN, INT64_MAX)};
    return out;
}

AdminMonthIn AdminMonthIn::from_query(std::string_view raw_query) {
    return {read_query<AdminListQuery>(raw_query).month};
}

AdminVisitLogsIn AdminVisitLogsIn::from_query(std::string_view raw_query) {
    auto q = read_query<AdminListQuery>(raw_query);
    // Only an absent ip is refused; its text is not checked here.
    if (!q.ip) throw validation_issues({Issue{"missing", {PyValue("query"), PyValue("ip")}, "Field required", PyValue(), {}}});
    AdminVisitLogsIn out{std::move(*q.ip)};
    if (q.limit) out.limit = parse_query_int("limit", *q.limit, 1, 200);
    return out;
}

void write_json_text(const QuotedCount& count, JsonSink& out) {
    // The count is written as a JSON string, 42 as "42". A signed 64-bit number needs at most 20
    // characters, and to_chars adds no terminator, so the length comes from its end pointer.
    char digits[24];
    out.string(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, count.value).ptr));
}

Task<AdminPageRows> fetch_admin_page(Process& state, const AdminPageQuery& query, AdminPage page,
                                     const std::optional<std::string>& search) {
    const std::int64_t page_size = page.page_size;
    // Pages count from 1: page 3 of size 20 skips 40 rows.
    const std::int64_t offset = (page.page - 1) * page_size;
    AdminPageRows out;
    if (!search) {
        out.total = co_await state.pool.fetch_one<std::int64_t>(query.count_from);
        out.rows = co_await state.pool.fetch_all<db::Row>(query.rows(""), page_size, offset);
        co_return out;
    }
    std::string pattern = db::like_contains_pattern(*search);
    // Column names are joined into the SQL text, so they must be fixed strings from the code; the
    // search text travels only as a bound parameter. The raw literals keep both backslashes, which
    // MySQL reads as one escape character.
    std::string filter = " WHERE ";
    filter += query.column_a;
    filter += R"( LIKE ? ESCAPE '\\' OR )";
    filter += query.column_b;
    filter += R"( LIKE ? ESCAPE '\\')";
    out.total = co_await state.pool.fetch_one<std::int64_t>(std::string(query.count_from) + filter, pattern, pattern);
    // Binding order follows the statement: one pattern for each column, then page size and offset,
    // so the text from query.rows must place those two after the filter.
    out.rows = co_await state.pool.fetch_all<db::Row>(query.rows(filter), pattern, pattern, page_size, offset);
    co_return out;
}

const PyValue* py_object_get(const PyValue& value, std::string_view key) { return value.find(key); }

}  // namespace pagelark::services::admin
