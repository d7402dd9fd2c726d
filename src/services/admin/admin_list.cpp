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

AdminListQuery read_admin_list_query(std::string_view raw_query) { return read_query<AdminListQuery>(raw_query); }

std::int64_t parse_query_int(std::string_view field, const std::string& text, std::int64_t lo, std::int64_t hi) {
    auto parsed = validate_int_field(field, PyValue(text));
    if (auto* issue = std::get_if<Issue>(&parsed)) throw validation_issues({*issue});
    Int128 v = std::get<Int128>(parsed);
    if (v < lo) return lo;
    if (v > hi) return hi;
    return static_cast<std::int64_t>(v);
}

std::int64_t parse_admin_page(const std::optional<std::string>& text) {
    if (!text) return 1;
    return parse_query_int("page", *text, 1, 1'000'000'000);
}

std::int64_t parse_admin_page_size(const std::optional<std::string>& text) {
    if (!text) return 20;
    return parse_query_int("page_size", *text, 1, 100);
}

void write_json_text(const QuotedCount& count, JsonSink& out) {
    char digits[24];
    out.string(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, count.value).ptr));
}

Task<AdminPageRows> fetch_admin_page(Process& state, const AdminPageQuery& query, std::int64_t page,
                                     std::int64_t page_size, const std::optional<std::string>& search) {
    const std::int64_t offset = (page - 1) * page_size;
    AdminPageRows out;
    if (!search) {
        out.total = co_await state.pool.fetch_one<std::int64_t>(query.count_from);
        out.rows = co_await state.pool.fetch_all<db::Row>(query.rows(""), page_size, offset);
        co_return out;
    }
    std::string pattern = "%" + db::escape_like_pattern(*search) + "%";
    std::string filter = " WHERE ";
    filter += query.column_a;
    filter += R"( LIKE ? ESCAPE '\\' OR )";
    filter += query.column_b;
    filter += R"( LIKE ? ESCAPE '\\')";
    out.total = co_await state.pool.fetch_one<std::int64_t>(std::string(query.count_from) + filter, pattern, pattern);
    out.rows = co_await state.pool.fetch_all<db::Row>(query.rows(filter), pattern, pattern, page_size, offset);
    co_return out;
}

const PyValue* py_object_get(const PyValue& value, std::string_view key) { return value.find(key); }

std::optional<std::string> trimmed_search(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view t = utf8::trim(*text, true);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace pagelark::services::admin
