/*
 * Adds study minutes up in one row per user, day and subject, and computes totals, the best day
 * and the streak over a window of days. Days are calendar dates of the app clock, and their
 * formatted text keys the stored rows, the totals map and the streak lookup alike. Logging reads
 * its sums back after the write, while the statistics load the rows once and derive the rest in
 * memory.
 */
#include "services/study/study_log.hpp"

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"

namespace pagelark::services::study {
namespace {

using namespace std::chrono;

year_month_day today_of(Process& state) { return year_month_day{floor<days>(now_cst(state.clock))}; }

std::string day_text(year_month_day d) { return format_date(d); }

}  // namespace

std::optional<year_month_day> parse_study_day(std::string_view t) { return parse_date_exact(t, 1); }

std::int64_t study_streak(const std::map<std::string, std::int64_t, std::less<>>& totals, year_month_day today) {
    auto total = [&](sys_days d) -> std::int64_t {
        auto it = totals.find(day_text(year_month_day{d}));
        return it == totals.end() ? 0 : it->second;
    };
    // Walks back one day at a time until a day has no minutes. With nothing today, 10 minutes
    // yesterday and 5 the day before, cur starts at yesterday and the result is 2; with yesterday
    // empty too, it is 0.
    sys_days cur{today};
    if (total(cur) < 1) cur -= days{1};
    std::int64_t n = 0;
    while (total(cur) >= 1) {
        ++n;
        cur -= days{1};
    }
    return n;
}

Task<LogOut> log_study_minutes(Process& state, CallerId caller, LogIn in) {
    std::string subject(utf8::trim(in.subject));
    // Counted after trimming and in characters, not bytes, so 32 Chinese characters still pass.
    auto chars = utf8::char_count(subject);
    if (chars < 1 || chars > 32) throw unprocessable("subject 长度需在 1~32 之间");
    if (in.minutes < -1440 || in.minutes > 1440) throw unprocessable("minutes 需在 -1440~1440 之间");
    auto today = today_of(state);
    auto day = today;
    // A blank day means today; one that does not parse or lies in the future is refused.
    if (in.day && !utf8::trim(*in.day).empty()) {
        auto parsed = parse_study_day(utf8::trim(*in.day));
        if (!parsed || sys_days{*parsed} > sys_days{today}) throw bad_request("日期不合法");
        day = *parsed;
    }
    auto text = day_text(day);
    // The range check above makes the value fit 32 bits. A negative value takes minutes off, down
    // to 0 at the lowest: 30 stored and -50 logged leaves 0, and a first log of -50 inserts 0.
    auto minutes = static_cast<std::int32_t>(in.minutes);
    // One statement on the unique key: concurrent logs add up in one row. The
    // sum is clamped so that logging never overflows the column.
    co_await state.pool.execute(
        "INSERT INTO study_logs (user_id, day, subject, minutes, created_at, updated_at) VALUES (?, ?, ?, GREATEST(0, "
        "?), NOW(), NOW()) ON DUPLICATE KEY UPDATE minutes = LEAST(2147483647, GREATEST(0, CAST(COALESCE(minutes, 0) "
        "AS SIGNED) + ?)), updated_at = NOW()",
        caller, text, subject, minutes, minutes);
    // Read back because the clamped sum is worked out in the database; a concurrent log may
    // already be included.
    auto subject_minutes = co_await state.pool.fetch_one<std::optional<std::int32_t>>(
        "SELECT minutes FROM study_logs WHERE user_id = ? AND day = ? AND subject = ? LIMIT 1", caller, text, subject);
    auto day_minutes = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT CAST(COALESCE(SUM(minutes), 0) AS SIGNED) FROM study_logs WHERE user_id = ? AND day = ?", caller, text);
    co_return LogOut{text, day_minutes, std::move(subject), subject_minutes.value_or(0)};
}

Task<StudyStats> get_study_stats(Process& state, CallerId caller, StudyStatsQuery query) {
    std::int64_t n = query.days.value_or(182);
    if (n < 7 || n > 366) throw unprocessable("days 需在 7~366 之间");
    auto today = today_of(state);
    // The window includes today, so 7 days start at today minus 6.
    sys_days first = sys_days{today} - days{n - 1};
    StudyStats out;
    out.records = co_await state.pool.fetch_all<StudyRecord>(
        "SELECT day, subject, COALESCE(minutes, 0) AS minutes FROM study_logs WHERE user_id = ? AND day >= ? ORDER BY "
        "day ASC",
        caller, day_text(year_month_day{first}));
    std::map<std::string, std::int64_t, std::less<>> totals;
    for (const auto& r : out.records) {
        totals[r.day] += r.minutes;
        out.total_minutes += r.minutes;
    }
    // Starting at 0 needs the t > 0 test below: without it a day with 0 minutes would become the
    // best. With no positive day, best stays empty.
    std::int64_t best_total = 0;
    for (const auto& [d, t] : totals) {
        // Ascending day order: a later day with the same total wins.
        if (t > 0 && t >= best_total) {
            best_total = t;
            out.best = DayMinutes{d, t};
        }
    }
    auto it = totals.find(day_text(today));
    out.today_minutes = it == totals.end() ? 0 : it->second;
    // Days without a log are filled in with 0, so the answer has exactly n entries, oldest first.
    for (sys_days d = first; d <= sys_days{today}; d += days{1}) {
        auto t = day_text(year_month_day{d});
        auto f = totals.find(t);
        out.days.push_back({std::move(t), f == totals.end() ? 0 : f->second});
    }
    // The totals begin at first, so the window caps the streak: a run of 200 days answers 182
    // under the default.
    out.streak = study_streak(totals, today);
    co_return out;
}

}  // namespace pagelark::services::study
