#include "services/bookstore/sources.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "core/record_copy.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "process.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/fetch/url.hpp"

namespace pagelark::services::bookstore {

// ---- JSON form ---------------------------------------------------------------------------

std::optional<Int128> parse_py_int_text(std::string_view raw) {
    auto t = utf8::trim(raw);
    if (t.empty()) return std::nullopt;
    bool neg = false;
    if (t[0] == '+' || t[0] == '-') {
        neg = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || t[0] < '0' || t[0] > '9') return std::nullopt;
    unsigned __int128 v = 0;
    constexpr unsigned __int128 kLimit = static_cast<unsigned __int128>(kInt128Max) + 1;
    for (std::size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (c == '_') {
            if (i + 1 >= t.size() || t[i + 1] < '0' || t[i + 1] > '9' || t[i - 1] == '_') return std::nullopt;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > kLimit) return std::nullopt;
    }
    if (!neg && v > static_cast<unsigned __int128>(kInt128Max)) return std::nullopt;
    return neg ? -static_cast<Int128>(v - 1) - 1 : static_cast<Int128>(v);
}

std::vector<std::pair<std::string, std::string>> parse_explore_entries(const PyValue* value) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!value || !py_value_truthy(*value)) return out;
    std::string text(utf8::trim(py_str_of_value(*value), true));
    if (text.empty()) return out;
    std::string replaced;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "||") == 0) {
            replaced += '\n';
            ++i;
        } else {
            replaced += text[i];
        }
    }
    std::vector<std::string_view> lines;
    std::string_view s = replaced;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t len = utf8::next_char(s, i, cp);
        bool brk = cp == '\n' || cp == '\r' || cp == 0x0B || cp == 0x0C || cp == 0x1C || cp == 0x1D || cp == 0x1E ||
                   cp == 0x85 || cp == 0x2028 || cp == 0x2029;
        if (brk) {
            lines.push_back(s.substr(start, i - start));
            if (cp == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++len;
            start = i + len;
        }
        i += len;
    }
    if (start < s.size()) lines.push_back(s.substr(start));
    for (auto raw_line : lines) {
        auto line = utf8::trim(raw_line);
        if (line.empty()) continue;
        auto sep = line.find("::");
        std::size_t sep_len = 2;
        if (sep == std::string_view::npos) sep = line.find("##");
        if (sep == std::string_view::npos) {
            out.emplace_back(std::string(line), std::string(line));
            continue;
        }
        std::string title(utf8::trim(line.substr(0, sep)));
        std::string url(utf8::trim(line.substr(sep + sep_len)));
        if (url.empty()) continue;
        if (title.empty()) title = url;
        out.emplace_back(std::move(title), std::move(url));
    }
    return out;
}

namespace {

PyValue last_update_value(const PyValue* v) {
    if (!v) return PyValue(0);
    switch (v->kind()) {
        case PyValue::Kind::Bool: return PyValue(v->as_bool() ? 1 : 0);
        case PyValue::Kind::Int: return PyValue(v->as_int());
        case PyValue::Kind::Big: {
            const auto& d = v->as_big();
            if (d == "0" || d == "-0") return PyValue(0);
            if (auto n = parse_py_int_text(d)) return int128_value(*n);
            std::string_view digits = d;
            if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
            bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
            return ok ? PyValue::big(d) : PyValue(0);
        }
        case PyValue::Kind::Float: {
            double f = v->as_float();
            if (std::isnan(f) || f == 0.0) return PyValue(0);
            if (std::isinf(f)) throw internal_error("lastUpdateTime is infinite");
            double t = std::trunc(f);
            if (t >= -9.2e18 && t <= 9.2e18) return PyValue(static_cast<std::int64_t>(t));
            // The exact integer of a large float, in decimal.
            char buf[400];
            std::snprintf(buf, sizeof buf, "%.0f", t);
            return PyValue::big(buf);
        }
        case PyValue::Kind::Str: {
            auto n = parse_py_int_text(v->as_str());
            return n ? int128_value(*n) : PyValue(0);
        }
        default: return PyValue(0);
    }
}

// Milliseconds since the epoch of the stored +08:00 wall time.
PyValue last_ok_value(const db::OptTime& t) {
    if (!t) return PyValue();
    using namespace std::chrono;
    return PyValue(static_cast<std::int64_t>(floor<milliseconds>(*t).time_since_epoch().count()) - 28'800'000);
}

}  // namespace

std::vector<ExploreEntryOut> explore_entries(const PyValue* explore_url) {
    std::vector<ExploreEntryOut> out;
    for (auto& [title, url] : parse_explore_entries(explore_url)) out.push_back({std::move(title), std::move(url)});
    return out;
}

BookSourceOut book_source_json(const BookSourceRow& row, bool include_explore) {
    auto parsed = parse_py_json(row.json);
    const PyValue* doc = parsed && parsed.value.is_obj() ? &parsed.value : nullptr;
    BookSourceOut out;
    copy_fields<"group, type, sort, explore, explore_count, last_update, last_ok_at, auto_disabled">(row, out);
    if (include_explore && doc) out.explore = explore_entries(doc->find("exploreUrl"));
    std::string type = row.type.value_or("");
    out.group = row.group_name.value_or("");
    out.type = type.empty() ? std::string("0") : type;
    out.sort = row.sort.value_or(0);
    out.explore_count = row.explore_count != 0 ? static_cast<std::int64_t>(row.explore_count)
                                               : static_cast<std::int64_t>(out.explore.size());
    out.last_update = doc ? last_update_value(doc->find("lastUpdateTime")) : PyValue(0);
    out.last_ok_at = last_ok_value(row.last_ok_at);
    out.auto_disabled = row.auto_disabled != 0;
    return out;
}

// ---- list, edit, delete --------------------------------------------------------------------

Task<BookSourcesOut> list_book_sources(Process& state, CallerId caller) {
    auto rows =
        co_await state.pool.fetch_all<BookSourceRow>(book_source_select("user_id = ? ORDER BY sort, id"), caller);
    bool include_explore = rows.size() <= 200;
    BookSourcesOut out;
    out.sources.reserve(rows.size());
    for (const auto& r : rows) out.sources.push_back(book_source_json(r, include_explore));
    co_return out;
}

Task<DeletedCountOut> delete_all_book_sources(Process& state, CallerId caller) {
    auto r = co_await state.pool.execute("DELETE FROM book_sources WHERE user_id = ?", caller);
    co_return DeletedCountOut{static_cast<std::int64_t>(r.rows_affected)};
}

Task<DeletedOut> delete_book_source(Process& state, CallerId caller, BookSourceId source) {
    auto r = co_await state.pool.execute("DELETE FROM book_sources WHERE id = ? AND user_id = ?", source, caller);
    if (r.rows_affected == 0) throw not_found("书源不存在");
    co_return DeletedOut{};
}

Task<BookSourceOut> update_book_source(Process& state, CallerId caller, BookSourceId source, SourceUpdateIn in) {
    std::optional<bool> enabled = in.enabled;
    std::optional<std::string> name = std::move(in.name);
    auto found =
        co_await state.pool.fetch_optional("SELECT id FROM book_sources WHERE id = ? AND user_id = ?", source, caller);
    if (!found) throw not_found("书源不存在");
    if (name) {
        std::string t(utf8::take_chars(utf8::trim(*name), 200));
        name = t.empty() ? std::nullopt : std::optional<std::string>(t);
    }
    std::string set;
    if (name) set += "name = ?, ";
    if (enabled && *enabled) set += "enabled = 1, auto_disabled = 0, fail_streak = 0, health = NULL, last_error = NULL, ";
    if (enabled && !*enabled) set += "enabled = 0, auto_disabled = 0, ";
    if (!set.empty()) {
        std::string sql = "UPDATE book_sources SET " + set + "updated_at = NOW() WHERE id = ?";
        if (name) {
            co_await state.pool.execute(sql, *name, source);
        } else {
            co_await state.pool.execute(sql, source);
        }
    }
    auto row = co_await state.pool.fetch_one<BookSourceRow>(book_source_select("id = ?"), source);
    co_return book_source_json(row, false);
}

Task<ExploreOut> get_source_explore(Process& state, CallerId caller, BookSourceId source) {
    auto row = co_await state.pool.fetch_optional<std::string>(
        "SELECT json FROM book_sources WHERE id = ? AND user_id = ?", source, caller);
    if (!row) throw not_found("书源不存在");
    auto parsed = parse_py_json(*row);
    if (!parsed || !parsed.value.is_obj()) throw bad_gateway("书源数据损坏，请重新导入");
    co_return ExploreOut{explore_entries(parsed.value.find("exploreUrl"))};
}

// ---- rate limits ---------------------------------------------------------------------------

namespace {
// One route's calls of one user within a window, e.g. "bookstore_search:u:7".
void count_call(Process& state, std::string_view route, CallerId caller, std::uint64_t limit, std::uint64_t window) {
    check_rate_limit(*state.rate_limiter, std::string(route) + ":u:" + std::to_string(caller.value), limit, window);
}
}  // namespace

void count_source_import(Process& state, CallerId caller) { count_call(state, "bookstore_import", caller, 30, 3600); }
void count_health_check(Process& state, CallerId caller) { count_call(state, "bookstore_health", caller, 6, 600); }
void count_search(Process& state, CallerId caller) { count_call(state, "bookstore_search", caller, 600, 600); }
void count_search_stream(Process& state, CallerId caller) {
    count_call(state, "bookstore_search_stream", caller, 120, 600);
}
void count_chapter_read(Process& state, CallerId caller) { count_call(state, "bookstore_content", caller, 600, 600); }
void count_chapters_read(Process& state, CallerId caller) { count_call(state, "bookstore_contents", caller, 200, 600); }

// ---- use records ---------------------------------------------------------------------------

Task<void> record_source_success(Process& state, BookSourceId source) {
    // Stored as +08:00 wall time, the zone the list reads it in.
    co_await state.pool.execute(
        "UPDATE book_sources SET fail_streak = 0, health = 'ok', last_error = NULL, last_ok_at = ?, updated_at = NOW() "
        "WHERE id = ?",
        now_cst_secs(state.clock), source);
}

AppError source_error_to_app_error(const SourceFailure& f) {
    switch (f.kind) {
        case SourceFailure::Kind::Blocked: return forbidden("不允许访问内网地址");
        case SourceFailure::Kind::Failed: {
            std::string t = f.text.value_or("");
            return bad_gateway(t.empty() ? std::string("上游站点请求失败") : t);
        }
        case SourceFailure::Kind::NeedsScript: return bad_gateway(f.text.value_or("该书源需要 JS 引擎，暂不支持"));
        case SourceFailure::Kind::RuleFailed: break;
    }
    return bad_gateway("书源规则解析失败");
}

Task<void> record_source_outcome(Process& state, const BookSourceRow& row, const SourceFailure* failure) {
    if (failure) {
        auto c = classify_source_failure(*failure);
        co_await record_source_failure(state, row, c.health, c.message, std::nullopt);
        throw source_error_to_app_error(*failure);
    }
    co_await record_source_success(state, BookSourceId{row.id});
}

}  // namespace pagelark::services::bookstore
