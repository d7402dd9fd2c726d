/*
 * Answers three read-only requests about a user's writing: daily word counts, the notes of one
 * day, and a broad set of insights. Each handler checks or bounds its query, awaits its SQL reads
 * one after another, and combines the rows in memory. Dates come from the process clock through
 * today_of, and midnight turns them into the bounds of half-open time ranges. The queries on notes
 * skip those with deleted_at set.
 */
#include "services/writing_stats/writing_stats.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/notes/note_tags.hpp"

namespace pagelark::services::writing_stats {
namespace {

using namespace std::chrono;

constexpr std::string_view kDefaultColor = "#6c757d";
constexpr std::string_view kUncategorised = "未分类";
constexpr std::size_t kKeywordLimit = 30;
constexpr std::size_t kPickLimit = 3;

Date today_of(const Process& state) { return Date{floor<days>(now_cst(state.clock))}; }

// Carries the day number over unchanged into local time, with no zone conversion, to match the
// wall-clock values bound in the queries.
WallTime midnight(sys_days d) { return WallTime{local_days{d.time_since_epoch()}}; }

struct CategoryEntry {
    std::string color;
    std::int64_t count = 0;
};

}  // namespace

Task<WritingStats> get_writing_stats(Process& state, CallerId caller, WritingStatsQuery query) {
    // Out-of-range values are pulled to the nearest bound, so 3 becomes 7 and 1000 becomes 366;
    // compute_writing_insights refuses them instead.
    std::int64_t n = std::clamp<std::int64_t>(query.days.value_or(60), 7, 366);
    auto today = today_of(state);
    // Both ends count, hence n - 1: with n = 7 and today the 10th, the window starts on the 4th.
    sys_days first = sys_days{today} - days{n - 1};
    auto rows = co_await state.pool.fetch_all<DayWords>(
        "SELECT day, words FROM writing_daily WHERE user_id = ? AND day >= ? ORDER BY day ASC", caller,
        format_date(Date{first}));

    WritingStats out;
    std::unordered_map<std::string, std::int64_t> words_by_day;
    for (const auto& row : rows) {
        out.total_words += row.words;
        // Among equal maxima the earliest day stays.
        if (!out.best || row.words > out.best->words) out.best = row;
        words_by_day[row.day] = row.words;
    }
    // Looks days up by their text, so row.day must have the form format_date writes. A date
    // without a row counts as 0.
    auto words_on = [&](sys_days d) -> std::int64_t {
        auto it = words_by_day.find(format_date(Date{d}));
        return it == words_by_day.end() ? 0 : it->second;
    };

    out.days.reserve(static_cast<std::size_t>(n));
    for (sys_days d = first; d <= sys_days{today}; d += days{1}) out.days.push_back({format_date(Date{d}), words_on(d)});
    // Days before the window were not fetched and read as 0, so this streak cannot exceed n.
    out.streak = current_streak([&](sys_days d) { return words_on(d) > 0; }, today);
    out.today_words = words_on(sys_days{today});
    co_return out;
}

Task<WritingDay> get_writing_day(Process& state, CallerId caller, WritingDayQuery query) {
    // A missing date becomes empty text, which parse_date_text refuses, so it ends in the same
    // error as a malformed one.
    auto date = parse_date_text(utf8::trim(query.date.value_or("")));
    if (!date) throw bad_request("日期不合法");
    auto start = midnight(sys_days{*date});
    // The end is exclusive: a note stamped at the next midnight belongs to the next day. A note
    // both created and last updated within the range appears in both lists.
    auto end = start + seconds{86'400};
    WritingDay out;
    out.created = co_await state.pool.fetch_all<NoteRef>(
        "SELECT id, title, icon FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at >= ? AND "
        "created_at < ? ORDER BY created_at ASC",
        caller, start, end);
    out.edited = co_await state.pool.fetch_all<NoteRef>(
        "SELECT id, title, icon FROM notes WHERE user_id = ? AND deleted_at IS NULL AND updated_at >= ? AND "
        "updated_at < ? ORDER BY updated_at ASC",
        caller, start, end);
    out.day = format_date(*date);
    co_return out;
}

Task<WritingInsights> compute_writing_insights(Process& state, CallerId caller, WritingInsightsQuery query) {
    const std::int64_t window = query.days.value_or(364);
    if (window < 30 || window > 366) throw unprocessable("days 需在 30~366 之间");
    auto today = today_of(state);
    sys_days first = sys_days{today} - days{window - 1};

    // The left join keeps notes that have no word count row. COALESCE covers a user without notes,
    // whose sum is NULL, and the cast turns MySQL's decimal sum into an integer.
    auto [total_notes, total_words] = co_await state.pool.fetch_one<std::tuple<std::int64_t, std::int64_t>>(
        "SELECT COUNT(n.id), CAST(COALESCE(SUM(w.words), 0) AS SIGNED) FROM notes n LEFT JOIN note_word_counts w ON "
        "w.note_id = n.id AND w.user_id = n.user_id WHERE n.user_id = ? AND n.deleted_at IS NULL",
        caller);

    using DayCountRow = std::tuple<std::optional<Date>, std::int64_t>;
    // Not limited to the window, because active_days and the streak below use the whole history.
    auto created_rows = co_await state.pool.fetch_all<DayCountRow>(
        "SELECT DATE(created_at), COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at IS NOT "
        "NULL GROUP BY DATE(created_at)",
        caller);
    // A note has one updated_at, so it counts on the day of its latest change and not on earlier
    // ones.
    auto edited_rows = co_await state.pool.fetch_all<DayCountRow>(
        "SELECT DATE(updated_at), COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND updated_at IS NOT "
        "NULL GROUP BY DATE(updated_at)",
        caller);
    DayCounts created, edited, activity;
    for (const auto& [d, c] : created_rows)
        if (d) created[sys_days{*d}] += c;
    for (const auto& [d, c] : edited_rows)
        if (d) edited[sys_days{*d}] += c;
    // Merges both maps so that a date is present if anything happened on it. Later steps read just
    // its dates; the heatmap takes its counts from created and edited.
    for (const auto* m : {&created, &edited})
        for (const auto& [d, c] : *m) activity[d] += c;

    // Categories: linked notes under their categories, then the unlinked
    // ones under their category text; a name keeps the colour it came with.
    std::unordered_map<std::string, CategoryEntry> categories;
    // A note in two categories is counted under both, so these counts can add up to more than
    // total_notes.
    auto linked = co_await state.pool.fetch_all<std::tuple<std::string, std::optional<std::string>, std::int64_t>>(
        "SELECT c.name, c.color, COUNT(*) FROM notes n JOIN note_categories nc ON nc.note_id = n.id JOIN categories "
        "c ON c.id = nc.category_id WHERE n.user_id = ? AND n.deleted_at IS NULL GROUP BY c.name, c.color",
        caller);
    for (const auto& [name, color, count] : linked) {
        auto [it, added] = categories.try_emplace(name);
        // The same name can arrive in several rows with different colours. Rows (Work, red, 2) and
        // (Work, blue, 3), in that order, give Work in red with 5.
        if (added) it->second.color = color ? *color : std::string(kDefaultColor);
        it->second.count += count;
    }
    // NOT EXISTS keeps linked notes out, so their category text is not counted on top of their
    // links.
    auto unlinked = co_await state.pool.fetch_all<std::tuple<std::optional<std::string>, std::int64_t>>(
        "SELECT n.category, COUNT(*) FROM notes n WHERE n.user_id = ? AND n.deleted_at IS NULL AND NOT EXISTS "
        "(SELECT 1 FROM note_categories nc WHERE nc.note_id = n.id) GROUP BY n.category",
        caller);
    for (const auto& [category, count] : unlinked) {
        // NULL and empty text share one entry, which also merges with a category that really bears
        // that name.
        std::string name = category && !category->empty() ? *category : std::string(kUncategorised);
        auto [it, added] = categories.try_emplace(std::move(name));
        if (added) it->second.color = std::string(kDefaultColor);
        it->second.count += count;
    }
    std::vector<std::pair<std::string, CategoryEntry>> category_list(categories.begin(), categories.end());
    // The map's order is unspecified; names are unique, so breaking ties by name makes the order
    // fully determined.
    std::sort(category_list.begin(), category_list.end(), [](const auto& a, const auto& b) {
        if (a.second.count != b.second.count) return a.second.count > b.second.count;
        return a.first < b.first;
    });

    auto tag_texts = co_await state.pool.fetch_all<std::string>(
        "SELECT tags FROM notes WHERE user_id = ? AND deleted_at IS NULL AND tags IS NOT NULL AND tags != ''", caller);
    std::map<std::string, std::int64_t> tag_counts;
    for (const auto& text : tag_texts) {
        // One set per note, so a tag repeated in a note, or written both as "#a" and "a", counts
        // once.
        std::unordered_set<std::string> seen;
        for (const auto& tag : parse_tag_list(text)) {
            std::string_view t = utf8::trim(tag);
            while (!t.empty() && t.front() == '#') t.remove_prefix(1);
            // A tag made up of nothing but "#" signs ends up empty and is skipped.
            if (t.empty()) continue;
            if (seen.emplace(t).second) ++tag_counts[std::string(t)];
        }
    }
    std::vector<std::pair<std::string, std::int64_t>> keywords(tag_counts.begin(), tag_counts.end());
    // The ordered map supplies the tags by name, and the stable sort keeps that order among equal
    // counts, so the cut below is repeatable.
    std::stable_sort(keywords.begin(), keywords.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (keywords.size() > kKeywordLimit) keywords.resize(kKeywordLimit);

    // iso_encoding runs from 1 for Monday to 7 for Sunday, so a Thursday goes back three days and
    // a Monday none.
    sys_days this_monday = sys_days{today} - days{weekday{sys_days{today}}.iso_encoding() - 1};
    auto week_start = midnight(this_monday);
    auto last_week_start = midnight(this_monday - days{7});

    auto week_new_notes = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at >= ?", caller, week_start);

    auto week_notes = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::optional<std::string>>>(
        "SELECT n.id, n.category FROM notes n WHERE n.user_id = ? AND n.deleted_at IS NULL AND n.created_at >= ?",
        caller, week_start);
    auto week_links = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::string>>(
        "SELECT n.id, c.name FROM notes n JOIN note_categories nc ON nc.note_id = n.id JOIN categories c ON c.id = "
        "nc.category_id WHERE n.user_id = ? AND n.deleted_at IS NULL AND n.created_at >= ?",
        caller, week_start);
    // Gathers the linked names per note, so the loop below can prefer them over the note's own
    // category text. A note with neither adds nothing to the weekly counts.
    std::unordered_map<std::int64_t, std::vector<std::string>> names_by_note;
    for (auto& [id, name] : week_links) names_by_note[id].push_back(std::move(name));
    std::map<std::string, std::int64_t> weekly_counts;
    for (const auto& [id, category] : week_notes) {
        if (auto it = names_by_note.find(id); it != names_by_note.end()) {
            for (const auto& name : it->second) ++weekly_counts[name];
        } else if (category && !category->empty()) {
            ++weekly_counts[*category];
        }
    }
    // Ties go to the smallest name, so the answer does not change between requests.
    const std::string* top_category = nullptr;
    // Counts in the map are at least 1, so starting at 0 lets the first entry win; with no entries
    // top_category stays null and the answer's field is left unset.
    std::int64_t top_count = 0;
    for (const auto& [name, count] : weekly_counts) {
        if (count > top_count) {
            top_count = count;
            // Points at a key inside weekly_counts, which must stay untouched until the name is
            // copied into the answer.
            top_category = &name;
        }
    }

    auto last_week = co_await state.pool.fetch_all<
        std::tuple<std::int64_t, std::string, std::optional<std::string>, db::OptTime>>(
        "SELECT id, title, icon, created_at FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at >= ? "
        "AND created_at < ? ORDER BY created_at DESC",
        caller, last_week_start, week_start);
    // The user and the date make up the seed, so the picks hold steady for a day while last week's
    // notes stay the same, and are drawn anew the next day.
    std::string seed = std::to_string(caller.value) + "|" + format_date(today);
    std::vector<std::pair<std::uint64_t, std::size_t>> ranked;
    ranked.reserve(last_week.size());
    for (std::size_t i = 0; i < last_week.size(); ++i)
        ranked.emplace_back(seeded_rank_key(seed, static_cast<std::uint64_t>(std::get<0>(last_week[i]))), i);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    WritingInsights out;
    // With fewer than three notes last week, all of them are picked.
    for (std::size_t i = 0; i < ranked.size() && i < kPickLimit; ++i) {
        const auto& [id, title, icon, created_at] = last_week[ranked[i].second];
        out.weekly.picks.push_back({id, title, icon});
    }

    // Here the window does apply: dates before first are passed over, and dates without activity
    // yield no cell.
    DailyActivityWalk walk(activity, Date{first}, created, edited);
    while (auto cell = walk.next_daily_activity_entry()) out.heatmap.push_back(std::move(*cell));

    out.categories.reserve(category_list.size());
    for (auto& [name, entry] : category_list) out.categories.push_back({entry.color, entry.count, name});
    for (auto& [word, count] : keywords) out.keywords.push_back({count, word});

    out.weekly.new_notes = week_new_notes;
    if (top_category) out.weekly.top_category = *top_category;
    out.active_days = static_cast<std::int64_t>(activity.size());
    // Tests the full history, so unlike the streak in get_writing_stats it can reach back past the
    // window.
    out.streak = current_streak([&](sys_days d) { return activity.contains(d); }, today);
    out.total_notes = total_notes;
    out.total_words = total_words;
    out.week_new_notes = week_new_notes;
    co_return out;
}

}  // namespace pagelark::services::writing_stats
