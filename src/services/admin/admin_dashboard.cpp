/*
 * Builds the console dashboard from a run of database queries and a listing of backup files.
 * admin_dashboard derives its day boundaries in +08:00 time, awaits the queries one after another,
 * merges the per-day results into a zero-filled table and lists the backups before it assembles
 * the answer. SQL and C++ are tied by position: the number of bound times must match the
 * placeholders, and the order of the series must match DailyRow's counters. The other functions
 * work on their arguments and share no mutable state.
 */
#include "services/admin/admin_dashboard.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <system_error>

#include "core/py_json.hpp"
#include "core/utf8.hpp"
#include "path_settings.hpp"
#include "process.hpp"

namespace pagelark::services::admin {

namespace fs = std::filesystem;

namespace {

// One (uid, ts) row per user action since a given time. It has eight placeholders, all for that
// same time. The cross join with kinds 1 and 2 lets a note appear twice, once for its creation and
// once for its last update: a note created last month and edited today yields only the update row
// for today's window. UNION ALL keeps duplicates, so the queries around it count DISTINCT uid.
constexpr std::string_view kActivitySource =
    "SELECT uid, ts FROM ( SELECT n.user_id AS uid, CASE WHEN k.kind = 1 THEN n.created_at ELSE n.updated_at END "
    "AS ts FROM notes n CROSS JOIN (SELECT 1 AS kind UNION ALL SELECT 2 AS kind) k WHERE (k.kind = 1 AND "
    "n.created_at >= ?) OR (k.kind = 2 AND n.updated_at >= ?) ) u\n"
    "UNION ALL SELECT user_id, created_at FROM note_versions WHERE created_at >= ?\n"
    "UNION ALL SELECT user_id, created_at FROM point_logs WHERE created_at >= ?\n"
    "UNION ALL SELECT user_id, created_at FROM note_comments WHERE created_at >= ?\n"
    "UNION ALL SELECT user_id, created_at FROM feedbacks WHERE created_at >= ?\n"
    "UNION ALL SELECT owner_id, created_at FROM note_shares WHERE created_at >= ?\n"
    "UNION ALL SELECT user_id, updated_at FROM snippets WHERE updated_at >= ?";

// Counter index 1.. of DailyRow, in merge order.
constexpr std::string_view kSeries[] = {
    "SELECT DATE(created_at) AS d, COUNT(*) AS c FROM users WHERE created_at >= ? GROUP BY DATE(created_at)",
    "SELECT DATE(created_at) AS d, COUNT(*) AS c FROM notes WHERE created_at >= ? GROUP BY DATE(created_at)",
    "SELECT DATE(created_at) AS d, COUNT(*) AS c FROM note_versions WHERE reason = 'sync' AND created_at >= ? "
    "GROUP BY DATE(created_at)",
    "SELECT DATE(created_at) AS d, COUNT(*) AS c FROM error_events WHERE created_at >= ? GROUP BY DATE(created_at)",
    "SELECT DATE(created_at) AS d, COUNT(*) AS c FROM feedbacks WHERE created_at >= ? GROUP BY DATE(created_at)",
    "SELECT DATE(created_at) AS d, CAST(COALESCE(SUM(amount), 0) AS SIGNED) AS c FROM point_logs WHERE amount > 0 "
    "AND created_at >= ? GROUP BY DATE(created_at)",
    "SELECT DATE(created_at) AS d, COUNT(*) AS c FROM note_shares WHERE created_at >= ? GROUP BY DATE(created_at)",
    "SELECT DATE(created_at) AS d, COUNT(*) AS c FROM note_share_likes WHERE created_at >= ? "
    "GROUP BY DATE(created_at)",
    "SELECT DATE(created_at) AS d, COUNT(*) AS c FROM note_comments WHERE created_at >= ? GROUP BY DATE(created_at)",
};

// Yields exactly one row: fb, pl, ns, img and db are aggregates without GROUP BY, so each has one
// row and joining them multiplies nothing. The five placeholders all take the start of today.
// MySQL's SUM returns DECIMAL, hence the casts to SIGNED for columns read as integers, and adding
// 0e0 turns the average into a double. AVG skips feedback without a reply time and is NULL when
// none has one.
constexpr std::string_view kSummarySql =
    "SELECT (SELECT COUNT(*) FROM users WHERE created_at >= ?) AS new_users_today, (SELECT COUNT(*) FROM notes "
    "WHERE created_at >= ?) AS new_notes_today, (SELECT COUNT(*) FROM note_versions WHERE reason = 'sync' AND "
    "created_at >= ?) AS syncs_today, (SELECT COUNT(*) FROM error_events WHERE created_at >= ?) AS errors_today, "
    "fb.total AS fb_total, CAST(fb.pending AS SIGNED) AS fb_pending, CAST(fb.processing AS SIGNED) AS "
    "fb_processing, CAST(fb.resolved AS SIGNED) AS fb_resolved, CAST(fb.closed AS SIGNED) AS fb_closed, "
    "(fb.avg_resp + 0e0) AS fb_avg_resp, CAST(pl.issued AS SIGNED) AS pts_issued, CAST(pl.adopted AS SIGNED) AS "
    "pts_adopted, ns.total AS shares_total, CAST(ns.today AS SIGNED) AS shares_today, (SELECT COUNT(*) FROM "
    "note_share_likes) AS likes_total, (SELECT COUNT(*) FROM note_comments) AS comments_total, CAST(img.total AS "
    "SIGNED) AS image_bytes, img.cnt AS images_total, CAST(db.bytes AS SIGNED) AS db_bytes FROM (SELECT COUNT(*) "
    "AS total, COALESCE(SUM(status = 'pending'), 0) AS pending, COALESCE(SUM(status = 'processing'), 0) AS "
    "processing, COALESCE(SUM(status = 'resolved'), 0) AS resolved, COALESCE(SUM(status = 'closed'), 0) AS "
    "closed, AVG(TIMESTAMPDIFF(SECOND, created_at, replied_at)) AS avg_resp FROM feedbacks) fb, (SELECT "
    "COALESCE(SUM(CASE WHEN amount > 0 THEN amount ELSE 0 END), 0) AS issued, COALESCE(SUM(CASE WHEN reason = "
    "'feedback_adopted' THEN amount ELSE 0 END), 0) AS adopted FROM point_logs) pl, (SELECT COUNT(*) AS total, "
    "COALESCE(SUM(created_at >= ?), 0) AS today FROM note_shares) ns, (SELECT COALESCE(SUM(size), 0) AS total, "
    "COUNT(*) AS cnt FROM uploaded_images) img, (SELECT COALESCE(SUM(data_length + index_length), 0) AS bytes "
    "FROM information_schema.TABLES WHERE table_schema = DATABASE()) db";

using SeriesRows = std::vector<std::tuple<db::Date, std::int64_t>>;

// Matches days by their text, so the database date and format_date must render alike. Table days
// without a row keep 0, and rows for days outside the table are dropped. `counter` must be below
// 10, the size of DailyRow's array.
void merge_daily_series(std::vector<DailyRow>& table, const SeriesRows& rows, std::size_t counter) {
    for (const auto& [day, count] : rows) {
        std::string text = day.to_string();
        for (auto& r : table) {
            if (r.date == text) {
                r.counters[counter] = count;
                break;
            }
        }
    }
}

// NULL and a failed read both become 0, so one unreadable figure does not fail the whole
// dashboard. A 0 in the answer can therefore also mean that the value could not be read.
std::int64_t int_or_zero(const db::Row& row, std::string_view name) {
    try {
        return row.get<std::optional<std::int64_t>>(name).value_or(0);
    } catch (const db::DbError&) {
        return 0;
    }
}

// Unlike int_or_zero this keeps "no value" apart from 0, which matters for an average over no
// replies.
std::optional<double> double_or_none(const db::Row& row, std::string_view name) {
    try {
        return row.get<std::optional<double>>(name);
    } catch (const db::DbError&) {
        return std::nullopt;
    }
}

// Case-sensitive, and a leading dot does not start an extension: "a.tar.zip" passes, while
// "A.ZIP", ".zip" and "zip" do not.
bool has_zip_extension(const std::string& name) {
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot != 0 && name.compare(dot + 1, std::string::npos, "zip") == 0;
}

}  // namespace

// Counting in sys_days carries over month and year ends: 2023-03-01 with 3 days gives 2023-02-27,
// 2023-02-28 and 2023-03-01. Zero or negative `days` gives an empty table.
std::vector<DailyRow> build_daily_table(std::chrono::year_month_day today, int days) {
    std::vector<DailyRow> out;
    std::chrono::sys_days end{today};
    for (int i = days - 1; i >= 0; --i) {
        DailyRow r;
        r.date = format_date(std::chrono::year_month_day(end - std::chrono::days(i)));
        out.push_back(std::move(r));
    }
    return out;
}

// Splits each text into pieces, cleans them and counts them across all texts. "#a, b;#a" gives a =
// 2 and b = 1, so a tag repeated within one note counts each time. Tags differing in case are
// counted apart.
std::vector<std::pair<std::string, std::int64_t>> count_hot_tags(const std::vector<std::string>& tag_texts) {
    std::map<std::string, std::int64_t> counts;
    auto take = [&](std::string_view piece) {
        std::string_view t = utf8::trim(piece, true);
        while (!t.empty() && t.front() == '#') t.remove_prefix(1);
        // Removing "#" can expose more white space, as in "# go", so the piece is trimmed again.
        // Pieces left empty, as between the commas of "a,,b", are not counted.
        t = utf8::trim(t, true);
        if (!t.empty()) counts[std::string(t)] += 1;
    };
    static constexpr std::string_view kWide[] = {"\xEF\xBC\x8C", "\xEF\xBC\x9B"};  // U+FF0C, U+FF1B
    for (const auto& text : tag_texts) {
        std::size_t start = 0, i = 0;
        while (i < text.size()) {
            std::size_t sep = 0;
            char c = text[i];
            if (c == ',' || c == ';' || c == '|') {
                sep = 1;
            } else {
                // The full-width separators take three bytes each. Stepping byte by byte cannot
                // match inside another character of valid UTF-8, because both begin with a lead
                // byte.
                for (auto w : kWide)
                    if (std::string_view(text).substr(i, w.size()) == w) sep = w.size();
            }
            if (sep == 0) {
                ++i;
                continue;
            }
            take(std::string_view(text).substr(start, i - start));
            i += sep;
            start = i;
        }
        // The text after the last separator, or the whole text when there is none, has no
        // separator to trigger the call in the loop.
        take(std::string_view(text).substr(start));
    }
    std::vector<std::pair<std::string, std::int64_t>> out(counts.begin(), counts.end());
    // The map is in byte order already; a stable sort by count keeps it among equals.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > 12) out.resize(12);
    return out;
}

// Works on a best-effort basis: a directory that cannot be opened gives an empty list, and an
// error while advancing ends the scan with the entries gathered so far.
std::vector<BackupEntry> list_recent_backups(const fs::path& dir) {
    std::vector<BackupEntry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // A separate code per entry keeps a failure on one file, such as its removal during the
        // scan, from ending the whole listing; that file is just skipped.
        std::error_code eec;
        if (!it->is_regular_file(eec) || eec) continue;
        std::string name = it->path().filename().string();
        if (!has_zip_extension(name)) continue;
        auto size = it->file_size(eec);
        if (eec) continue;
        auto mtime = it->last_write_time(eec);
        if (eec) continue;
        auto sys = std::chrono::file_clock::to_sys(mtime);
        BackupEntry e;
        // A name that is not valid UTF-8 is replaced by an empty one to keep bad bytes out of the
        // answer; the file's size and time are still listed.
        e.name = utf8::is_valid(name) ? name : std::string();
        e.size_bytes = size;
        e.modified_at = format_datetime(to_cst(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys)));
        out.push_back(std::move(e));
    }
    // Compares the formatted times as text, which relies on a format that runs from year down to
    // second in fixed-width fields. Sorting has to precede the cut, or the thirty kept would not
    // be the newest.
    std::stable_sort(out.begin(), out.end(),
                     [](const BackupEntry& a, const BackupEntry& b) { return a.modified_at > b.modified_at; });
    if (out.size() > 30) out.resize(30);
    return out;
}

// Flooring happens on +08:00 wall time, so the day changes at local midnight, not at UTC midnight.
// At 2024-05-10 09:30 with 6 days the result is 2024-05-04 00:00.
WallTime day_start_days_ago(const Clock& clock, int days) {
    auto day = std::chrono::floor<std::chrono::days>(now_cst(clock)) - std::chrono::days(days);
    return WallTime(std::chrono::duration_cast<std::chrono::microseconds>(day.time_since_epoch()));
}

// The database queries have no fallback here: if one throws, no document is returned. Only single
// summary columns and the backup listing tolerate errors.
Task<DashboardOut> admin_dashboard(Process& state) {
    auto& db = state.pool;
    // The windows include today, so 13 days back spans fourteen dates, the same as the table built
    // below, and 6 days back spans seven.
    const WallTime fortnight = day_start_days_ago(state.clock, 13);
    const WallTime week = day_start_days_ago(state.clock, 6);
    const WallTime today_start = day_start_days_ago(state.clock, 0);
    const WallTime month = day_start_days_ago(state.clock, 30);
    const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now_cst(state.clock)));

    const std::string active_count = "SELECT COUNT(DISTINCT uid) FROM (" + std::string(kActivitySource) + ") t";
    auto eight = [](WallTime t) { return db::Params(8, db::Param(t)); };
    auto dau = co_await db.fetch_one<std::int64_t>(active_count, eight(today_start));
    auto wau = co_await db.fetch_one<std::int64_t>(active_count, eight(week));

    // A series' position in this vector becomes its counter index. Activity is pushed first as 0
    // and the nine kSeries queries follow as 1 to 9, so a reordering here would put figures in the
    // wrong columns.
    std::vector<SeriesRows> series;
    {
        db::Params p = eight(fortnight);
        // The ninth time belongs to the outer WHERE, which follows the eight placeholders of the
        // activity source.
        p.emplace_back(fortnight);
        series.push_back(co_await db.fetch_all<std::tuple<db::Date, std::int64_t>>(
            "SELECT DATE(ts) AS d, COUNT(DISTINCT uid) AS c FROM (" + std::string(kActivitySource) +
                ") t WHERE ts >= ? GROUP BY DATE(ts)",
            std::move(p)));
    }
    for (auto sql : kSeries) series.push_back(co_await db.fetch_all<std::tuple<db::Date, std::int64_t>>(sql, fortnight));

    auto summary = co_await db.fetch_one<db::Row>(kSummarySql, db::Params(5, db::Param(today_start)));

    using Count = std::tuple<std::optional<std::string>, std::int64_t>;
    // The path can be NULL; GROUP BY collects such events in one group, which the answer shows
    // with an empty path. NULL template ids are treated the same way below.
    auto errors = co_await db.fetch_all<Count>(
        "SELECT path, COUNT(*) AS c FROM error_events WHERE created_at >= ? GROUP BY path ORDER BY c DESC LIMIT 5",
        week);
    auto tag_texts = co_await db.fetch_all<std::string>(
        "SELECT tags FROM notes WHERE deleted_at IS NULL AND tags IS NOT NULL AND tags <> '' AND created_at >= ?",
        month);
    auto tpl_total = co_await db.fetch_one<std::int64_t>("SELECT COUNT(*) FROM template_usage");
    auto tpl_today =
        co_await db.fetch_one<std::int64_t>("SELECT COUNT(*) FROM template_usage WHERE created_at >= ?", today_start);
    auto tpl_recent =
        co_await db.fetch_one<std::int64_t>("SELECT COUNT(*) FROM template_usage WHERE created_at >= ?", fortnight);
    auto tpl_featured = co_await db.fetch_one<std::int64_t>("SELECT COUNT(*) FROM note_shares WHERE is_featured = 1");
    auto tpl_users = co_await db.fetch_one<std::int64_t>("SELECT COUNT(DISTINCT user_id) FROM template_usage");
    auto tpl_top = co_await db.fetch_all<Count>(
        "SELECT template_id, COUNT(*) AS c FROM template_usage WHERE created_at >= ? GROUP BY template_id "
        "ORDER BY c DESC LIMIT 10",
        fortnight);

    auto table = build_daily_table(today, 14);
    for (std::size_t i = 0; i < series.size(); ++i) merge_daily_series(table, series[i], i);

    fs::path backups_dir = state.config.paths->data_dir / "backups";
    // Scanning the directory blocks, so it is handed to runtime.blocking instead of running in
    // this coroutine. The job holds its own copy of the path.
    auto list_job = [backups_dir] { return list_recent_backups(backups_dir); };
    std::vector<BackupEntry> backups = co_await state.runtime.blocking(std::move(list_job));
    const std::string generated_at = format_datetime(now_cst(state.clock));
    auto hot_tags = count_hot_tags(tag_texts);

    std::optional<std::int64_t> avg_resp;
    if (auto avg = double_or_none(summary, "fb_avg_resp")) {
        // Drops the fraction, so 90.7 seconds becomes 90. The range tests come before the cast
        // because converting an out-of-range double to an integer is undefined in C++. The upper
        // literal rounds to 2^63 as a double, hence >= and not >. No average at all leaves the
        // field empty.
        double t = std::trunc(*avg);
        if (std::isnan(t))
            avg_resp = 0;
        else if (t >= 9223372036854775807.0)
            avg_resp = std::numeric_limits<std::int64_t>::max();
        else if (t <= -9223372036854775808.0)
            avg_resp = std::numeric_limits<std::int64_t>::min();
        else
            avg_resp = static_cast<std::int64_t>(t);
    }
    auto s = [&](std::string_view col) { return int_or_zero(summary, col); };

    DashboardOut out;
    out.generated_at = generated_at;
    // These braces fill members by position, so reordering fields of the output structs in the
    // header would swap figures without a compile error.
    out.health = {dau, wau, s("new_users_today"), s("new_notes_today"), s("syncs_today"), s("errors_today")};
    out.cocreation = {{s("fb_total"), s("fb_pending"), s("fb_processing"), s("fb_resolved"), s("fb_closed")},
                      avg_resp,
                      s("pts_issued"),
                      s("pts_adopted")};
    out.templates = {tpl_total, tpl_today, tpl_recent, tpl_featured, tpl_users, {}};
    for (auto& [id, c] : tpl_top) out.templates.top.push_back({id.value_or(""), c});
    out.content = {s("shares_total"), s("shares_today"), s("likes_total"), s("comments_total"), {}};
    for (auto& [tag, c] : hot_tags) out.content.hot_tags.push_back({std::move(tag), c});
    out.resources = {s("image_bytes"), s("images_total"), s("db_bytes"), std::move(backups)};
    for (auto& [path, c] : errors) out.top_errors.push_back({path.value_or(""), c});
    for (auto& r : table) {
        const auto& n = r.counters;
        // Moving the date out leaves the counters intact, so `n` can still be read. The indexes
        // follow the order listed at DailyRow, from active to comments.
        out.daily.push_back({std::move(r.date), n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], n[9]});
    }
    co_return out;
}

}  // namespace pagelark::services::admin
