/*
 * Answers a year's holidays by validating the year, asking the in-memory cache, and on a miss
 * reading and reducing the year's JSON file. The file work runs through the runtime's blocking
 * call, and its outcome decides what is remembered: an answer or a missing file is cached, a
 * broken file is not. HolidayCache guards its map with a mutex that is held only inside get and
 * put, so no lock spans the file read.
 */
#include "services/calendar/holidays.hpp"

#include <charconv>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/query.hpp"
#include "core/record_json.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "path_settings.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/calendar/calendar_state.hpp"
#include "state.hpp"

namespace pagelark::services::calendar {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Applies to missing files as well, so a file added after its year was asked for can go unnoticed
// for up to a day.
constexpr auto kLifetime = std::chrono::seconds(86400);

// Accepts blanks around the text, one sign and leading zeros: " +02025 " gives 2025. Empty text, a
// lone sign or any other character gives nullopt.
std::optional<std::int32_t> parse_year(std::string_view text) {
    std::string_view t = utf8::trim(text);
    bool negative = false;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    for (char c : t)
        if (c < '0' || c > '9') return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
        v = v * 10 + (c - '0');
        // Stopping here keeps v from overflowing on long digit strings. The bound is one above the
        // int32 maximum because -2147483648 is still valid; the test after the sign is applied
        // refuses the positive case.
        if (v > 2147483648LL) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > 2147483647LL || v < -2147483648LL) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

[[noreturn]] void not_published(std::int32_t year) { throw not_found(fmt::format("{} 年节假日安排尚未发布", year)); }

enum class FileRead { Missing, Broken, Ok };

// The answer's days: the file's members of the right type, else defaults.
struct HolidayDay {
    std::string date;
    bool isOffDay = false;
    std::string name;
};
PAGELARK_RECORD(HolidayDay, date, isOffDay, name)

struct HolidayAnswer {
    std::vector<HolidayDay> days;
    value year;  // the file's own, else the year asked for
};
PAGELARK_RECORD(HolidayAnswer, days, year)

}  // namespace

std::filesystem::path holidays_dir(const Process& state) {
    return state.config.paths->repo_root / "backend" / "app" / "data" / "holidays";
}

// Tolerates any JSON shape. A root that is no object gives empty days and the requested year, and
// an element of days that is no object still yields an entry with defaults, so the list keeps its
// length.
value holiday_answer(const value& file, std::int32_t year) {
    HolidayAnswer out;
    const object* root = file.if_object();
    if (root) {
        auto it = root->find("days");
        if (it != root->end() && it->value().is_array()) {
            for (const auto& d : it->value().get_array()) {
                HolidayDay entry;
                if (const object* o = d.if_object()) {
                    if (auto n = o->find("name"); n != o->end() && n->value().is_string())
                        entry.name = n->value().get_string();
                    if (auto x = o->find("date"); x != o->end() && x->value().is_string())
                        entry.date = x->value().get_string();
                    if (auto b = o->find("isOffDay"); b != o->end() && b->value().is_bool())
                        entry.isOffDay = b->value().get_bool();
                }
                out.days.push_back(std::move(entry));
            }
        }
    }
    const value* y = nullptr;
    if (root)
        if (auto it = root->find("year"); it != root->end()) y = &it->value();
    // The file's year is copied whatever its type, even null; only an absent member falls back to
    // the argument.
    out.year = y ? *y : value(year);
    return to_json(out);
}

Task<std::string> get_holidays(AppState& state, CallerId caller, HolidayQuery q) {
    check_rate_limit(*state.rate_limiter, "calendar_holiday:u:" + std::to_string(caller.value), 60, 600);
    if (!q.year) throw unprocessable("缺少必填参数 year");
    auto year = parse_year(*q.year);
    if (!year) throw unprocessable("year 必须是整数");
    if (*year < 2000 || *year > 2100) throw unprocessable("year 需在 2000~2100 之间");

    auto& cache = state.calendar->holidays;
    if (auto hit = cache.get(*year)) {
        // A hit without an answer records that the file was missing, and repeats the not-found
        // error without touching the disk.
        if (!*hit) not_published(*year);
        co_return json::write_sorted(**hit);
    }

    // The name is built from the parsed number, not the caller's text, so "02025" reads 2025.json.
    auto path = holidays_dir(state) / (std::to_string(*year) + ".json");
    value parsed;
    // Captures by reference: path and parsed live in the coroutine frame and must outlast the
    // blocking read awaited below.
    auto read = [&path, &parsed]() {
        std::error_code ec;
        // With an error code, exists answers false on failure, so a path that cannot be examined
        // counts as missing.
        if (!std::filesystem::exists(path, ec)) return FileRead::Missing;
        auto text = read_whole_file(path);
        if (!text) return FileRead::Broken;
        boost::system::error_code jec;
        parsed = boost::json::parse(boost::json::string_view(text->data(), text->size()), jec);
        return jec ? FileRead::Broken : FileRead::Ok;
    };
    FileRead outcome = co_await state.runtime.blocking(read);
    if (outcome == FileRead::Missing) {
        cache.put(*year, std::nullopt);
        not_published(*year);
    }
    // Nothing is cached here, so a repaired file is picked up by the next request.
    if (outcome == FileRead::Broken) throw bad_gateway("节假日数据文件损坏");
    value answer = holiday_answer(parsed, *year);
    cache.put(*year, answer);
    co_return json::write_sorted(answer);
}

// The outer optional is empty when there is no live entry; the inner one is empty when the year is
// known to have no file. Expired entries stay in the map until put overwrites them.
std::optional<std::optional<value>> HolidayCache::get(std::int32_t year) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(year);
    if (it == entries_.end() || clock_.now() >= it->second.expires_at) return std::nullopt;
    return it->second.answer;
}

// Nothing is evicted; the range check in get_holidays limits its entries to the 101 years from
// 2000 to 2100.
void HolidayCache::put(std::int32_t year, std::optional<value> answer) {
    std::lock_guard lock(mu_);
    entries_[year] = Entry{clock_.now() + kLifetime, std::move(answer)};
}

}  // namespace pagelark::services::calendar
