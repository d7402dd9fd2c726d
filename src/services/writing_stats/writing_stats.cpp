#include "services/writing_stats/writing_stats.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "error.hpp"
#include "services/notes/note_tags.hpp"
#include "services/writing_stats/day_services.hpp"
#include "state.hpp"

namespace pagelark::services::writing_stats {
namespace {

namespace bj = boost::json;
using namespace std::chrono;

constexpr std::string_view kDefaultColor = "#6c757d";
constexpr std::string_view kUncategorised = "未分类";
constexpr std::size_t kKeywordLimit = 30;
constexpr std::size_t kPickLimit = 3;

Date today_of(const AppState& state) { return Date{floor<days>(now_cst(state.clock))}; }

WallTime midnight(sys_days d) { return WallTime{local_days{d.time_since_epoch()}}; }

bj::object note_ref(std::int64_t id, const std::string& title, const std::optional<std::string>& icon) {
    bj::object o;
    o["icon"] = icon ? bj::value(*icon) : bj::value(nullptr);
    o["id"] = id;
    o["title"] = title;
    return o;
}

using NoteRefRow = std::tuple<std::int64_t, std::string, std::optional<std::string>>;

bj::array note_refs_to_json(const std::vector<NoteRefRow>& rows) {
    bj::array out;
    out.reserve(rows.size());
    for (const auto& [id, title, icon] : rows) out.push_back(note_ref(id, title, icon));
    return out;
}

struct CategoryEntry {
    std::string color;
    std::int64_t count = 0;
};

}  // namespace

Task<std::string> get_writing_stats(AppState& state, std::int64_t user_id, WritingStatsQuery query) {
    std::int64_t n = std::clamp<std::int64_t>(query.days.value_or(60), 7, 366);
    auto today = today_of(state);
    sys_days first = sys_days{today} - days{n - 1};
    auto rows = co_await state.pool.fetch_all<std::tuple<std::string, std::int32_t>>(
        "SELECT day, words FROM writing_daily WHERE user_id = ? AND day >= ? ORDER BY day ASC", user_id,
        format_date(Date{first}));

    std::int64_t total = 0;
    const std::tuple<std::string, std::int32_t>* best = nullptr;
    std::unordered_map<std::string, std::int64_t> words_by_day;
    for (const auto& row : rows) {
        const auto& [day, words] = row;
        total += words;
        // Among equal maxima the earliest day stays.
        if (!best || words > std::get<1>(*best)) best = &row;
        words_by_day[day] = words;
    }
    auto words_on = [&](sys_days d) -> std::int64_t {
        auto it = words_by_day.find(format_date(Date{d}));
        return it == words_by_day.end() ? 0 : it->second;
    };

    bj::array day_list;
    day_list.reserve(static_cast<std::size_t>(n));
    for (sys_days d = first; d <= sys_days{today}; d += days{1}) {
        bj::object o;
        o["day"] = format_date(Date{d});
        o["words"] = words_on(d);
        day_list.push_back(std::move(o));
    }

    bj::object out;
    if (best) {
        bj::object b;
        b["day"] = std::get<0>(*best);
        b["words"] = std::get<1>(*best);
        out["best"] = std::move(b);
    } else {
        out["best"] = nullptr;
    }
    out["days"] = std::move(day_list);
    out["streak"] = current_streak([&](sys_days d) { return words_on(d) > 0; }, today);
    out["today_words"] = words_on(sys_days{today});
    out["total_words"] = total;
    co_return json::write_sorted(out);
}

Task<std::string> get_writing_day(AppState& state, std::int64_t user_id, WritingDayQuery query) {
    auto date = parse_date_text(utf8::trim(query.date.value_or("")));
    if (!date) throw bad_request("日期不合法");
    auto start = midnight(sys_days{*date});
    auto end = start + seconds{86'400};
    auto created = co_await state.pool.fetch_all<NoteRefRow>(
        "SELECT id, title, icon FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at >= ? AND "
        "created_at < ? ORDER BY created_at ASC",
        user_id, start, end);
    auto edited = co_await state.pool.fetch_all<NoteRefRow>(
        "SELECT id, title, icon FROM notes WHERE user_id = ? AND deleted_at IS NULL AND updated_at >= ? AND "
        "updated_at < ? ORDER BY updated_at ASC",
        user_id, start, end);
    bj::object out;
    out["created"] = note_refs_to_json(created);
    out["day"] = format_date(*date);
    out["edited"] = note_refs_to_json(edited);
    co_return json::write_sorted(out);
}

Task<std::string> compute_writing_insights(AppState& state, std::int64_t user_id, std::int64_t window) {
    if (window < 30 || window > 366) throw unprocessable("days 需在 30~366 之间");
    auto today = today_of(state);
    sys_days first = sys_days{today} - days{window - 1};

    auto [total_notes, total_words] = co_await state.pool.fetch_one<std::tuple<std::int64_t, std::int64_t>>(
        "SELECT COUNT(n.id), CAST(COALESCE(SUM(w.words), 0) AS SIGNED) FROM notes n LEFT JOIN note_word_counts w ON "
        "w.note_id = n.id AND w.user_id = n.user_id WHERE n.user_id = ? AND n.deleted_at IS NULL",
        user_id);

    using DayCountRow = std::tuple<std::optional<Date>, std::int64_t>;
    auto created_rows = co_await state.pool.fetch_all<DayCountRow>(
        "SELECT DATE(created_at), COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at IS NOT "
        "NULL GROUP BY DATE(created_at)",
        user_id);
    auto edited_rows = co_await state.pool.fetch_all<DayCountRow>(
        "SELECT DATE(updated_at), COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND updated_at IS NOT "
        "NULL GROUP BY DATE(updated_at)",
        user_id);
    DayCounts created, edited, activity;
    for (const auto& [d, c] : created_rows)
        if (d) created[sys_days{*d}] += c;
    for (const auto& [d, c] : edited_rows)
        if (d) edited[sys_days{*d}] += c;
    for (const auto* m : {&created, &edited})
        for (const auto& [d, c] : *m) activity[d] += c;

    // Categories: linked notes under their categories, then the unlinked
    // ones under their category text; a name keeps the colour it came with.
    std::unordered_map<std::string, CategoryEntry> categories;
    auto linked = co_await state.pool.fetch_all<std::tuple<std::string, std::optional<std::string>, std::int64_t>>(
        "SELECT c.name, c.color, COUNT(*) FROM notes n JOIN note_categories nc ON nc.note_id = n.id JOIN categories "
        "c ON c.id = nc.category_id WHERE n.user_id = ? AND n.deleted_at IS NULL GROUP BY c.name, c.color",
        user_id);
    for (const auto& [name, color, count] : linked) {
        auto [it, added] = categories.try_emplace(name);
        if (added) it->second.color = color ? *color : std::string(kDefaultColor);
        it->second.count += count;
    }
    auto unlinked = co_await state.pool.fetch_all<std::tuple<std::optional<std::string>, std::int64_t>>(
        "SELECT n.category, COUNT(*) FROM notes n WHERE n.user_id = ? AND n.deleted_at IS NULL AND NOT EXISTS "
        "(SELECT 1 FROM note_categories nc WHERE nc.note_id = n.id) GROUP BY n.category",
        user_id);
    for (const auto& [category, count] : unlinked) {
        std::string name = category && !category->empty() ? *category : std::string(kUncategorised);
        auto [it, added] = categories.try_emplace(std::move(name));
        if (added) it->second.color = std::string(kDefaultColor);
        it->second.count += count;
    }
    std::vector<std::pair<std::string, CategoryEntry>> category_list(categories.begin(), categories.end());
    std::sort(category_list.begin(), category_list.end(), [](const auto& a, const auto& b) {
        if (a.second.count != b.second.count) return a.second.count > b.second.count;
        return a.first < b.first;
    });

    auto tag_texts = co_await state.pool.fetch_all<std::string>(
        "SELECT tags FROM notes WHERE user_id = ? AND deleted_at IS NULL AND tags IS NOT NULL AND tags != ''", user_id);
    std::map<std::string, std::int64_t> tag_counts;
    for (const auto& text : tag_texts) {
        std::unordered_set<std::string> seen;
        for (const auto& tag : parse_tag_list(text)) {
            std::string_view t = utf8::trim(tag);
            while (!t.empty() && t.front() == '#') t.remove_prefix(1);
            if (t.empty()) continue;
            if (seen.emplace(t).second) ++tag_counts[std::string(t)];
        }
    }
    std::vector<std::pair<std::string, std::int64_t>> keywords(tag_counts.begin(), tag_counts.end());
    std::stable_sort(keywords.begin(), keywords.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (keywords.size() > kKeywordLimit) keywords.resize(kKeywordLimit);

    sys_days this_monday = sys_days{today} - days{weekday{sys_days{today}}.iso_encoding() - 1};
    auto week_start = midnight(this_monday);
    auto last_week_start = midnight(this_monday - days{7});

    auto week_new_notes = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at >= ?", user_id, week_start);

    auto week_notes = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::optional<std::string>>>(
        "SELECT n.id, n.category FROM notes n WHERE n.user_id = ? AND n.deleted_at IS NULL AND n.created_at >= ?",
        user_id, week_start);
    auto week_links = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::string>>(
        "SELECT n.id, c.name FROM notes n JOIN note_categories nc ON nc.note_id = n.id JOIN categories c ON c.id = "
        "nc.category_id WHERE n.user_id = ? AND n.deleted_at IS NULL AND n.created_at >= ?",
        user_id, week_start);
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
    std::int64_t top_count = 0;
    for (const auto& [name, count] : weekly_counts) {
        if (count > top_count) {
            top_count = count;
            top_category = &name;
        }
    }

    auto last_week = co_await state.pool.fetch_all<std::tuple<std::int64_t, std::string, std::optional<std::string>, db::OptTime>>(
        "SELECT id, title, icon, created_at FROM notes WHERE user_id = ? AND deleted_at IS NULL AND created_at >= ? "
        "AND created_at < ? ORDER BY created_at DESC",
        user_id, last_week_start, week_start);
    std::string seed = std::to_string(user_id) + "|" + format_date(today);
    std::vector<std::pair<std::uint64_t, std::size_t>> ranked;
    ranked.reserve(last_week.size());
    for (std::size_t i = 0; i < last_week.size(); ++i)
        ranked.emplace_back(seeded_rank_key(seed, static_cast<std::uint64_t>(std::get<0>(last_week[i]))), i);
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    bj::array picks;
    for (std::size_t i = 0; i < ranked.size() && i < kPickLimit; ++i) {
        const auto& [id, title, icon, created_at] = last_week[ranked[i].second];
        picks.push_back(note_ref(id, title, icon));
    }

    bj::array heatmap;
    DailyActivityWalk walk(activity, Date{first}, created, edited);
    while (auto cell = walk.next_daily_activity_entry()) heatmap.push_back(std::move(*cell));

    bj::array category_json;
    category_json.reserve(category_list.size());
    for (auto& [name, entry] : category_list) {
        bj::object o;
        o["color"] = entry.color;
        o["count"] = entry.count;
        o["name"] = name;
        category_json.push_back(std::move(o));
    }
    bj::array keyword_json;
    for (auto& [word, count] : keywords) {
        bj::object o;
        o["count"] = count;
        o["word"] = word;
        keyword_json.push_back(std::move(o));
    }

    bj::object weekly;
    weekly["new_notes"] = week_new_notes;
    weekly["picks"] = std::move(picks);
    weekly["top_category"] = top_category ? bj::value(*top_category) : bj::value(nullptr);

    bj::object out;
    out["active_days"] = static_cast<std::int64_t>(activity.size());
    out["categories"] = std::move(category_json);
    out["heatmap"] = std::move(heatmap);
    out["keywords"] = std::move(keyword_json);
    out["streak"] = current_streak([&](sys_days d) { return activity.contains(d); }, today);
    out["total_notes"] = total_notes;
    out["total_words"] = total_words;
    out["week_new_notes"] = week_new_notes;
    out["weekly"] = std::move(weekly);
    co_return json::write_sorted(out);
}

}  // namespace pagelark::services::writing_stats
