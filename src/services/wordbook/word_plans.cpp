#include "services/wordbook/word_plans.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/py_format.hpp"
#include "core/py_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "error.hpp"
#include "services/wordbook/word_cards.hpp"
#include "services/wordbook/word_csv.hpp"
#include "services/wordbook/word_rules.hpp"
#include "state.hpp"

namespace pagelark::services::wordbook {
namespace {

using namespace std::chrono;

std::chrono::year_month_day date_or_fail(std::string_view text) {
    auto d = parse_ymd_date(text);
    if (!d) throw internal_error(fmt::format("time data '{}' does not match format '%Y-%m-%d'", text));
    return *d;
}

year_month_day today_date(AppState& state) { return year_month_day{floor<days>(now_cst(state.clock))}; }

void str(std::string& out, std::string_view s) { write_json_string(s, out); }

void opt_str(std::string& out, const std::optional<std::string>& s) {
    if (s) write_json_string(*s, out);
    else out += "null";
}

void push_language(SqlBuild& q, const std::optional<std::string>& language) {
    if (language) q.bind(" AND language = ", *language);
}

}  // namespace

std::string shift_date(year_month_day d, std::int64_t n) {
    return format_date(year_month_day{sys_days{d} + days{n}});
}

std::vector<ForecastDay> simulate_word_forecast(ForecastQueue queue, std::int64_t new_pool, std::int64_t new_limit,
                                                year_month_day today) {
    std::vector<ForecastDay> out;
    std::int64_t remaining = new_pool;
    for (int i = 1; i <= 7; ++i) {
        auto& pairs = queue[i];
        std::int64_t scheduled = 0;
        for (const auto& p : pairs) scheduled += p.second;
        std::int64_t new_cards = std::min(new_limit, remaining);
        out.push_back({shift_date(today, i), scheduled, new_cards, scheduled + new_cards});
        auto current = pairs;  // appends below may touch later days only
        for (const auto& [interval, count] : current) {
            int target = interval >= 2 ? i + static_cast<int>(std::min<std::int64_t>(interval, 8)) : i + 1;
            if (target <= 7) queue[target].emplace_back(interval, count);
        }
        if (new_cards > 0 && i < 7) queue[i + 1].emplace_back(1, new_cards);
        remaining -= new_cards;
    }
    return out;
}

std::optional<std::pair<int, std::int64_t>> forecast_slot(year_month_day due, std::optional<std::int32_t> interval,
                                                          year_month_day today) {
    auto offset = (sys_days{due} - sys_days{today}).count();
    if (offset < 1 || offset > 7) return std::nullopt;
    std::int64_t iv = interval && *interval >= 2 ? *interval : 1;
    return std::pair<int, std::int64_t>{static_cast<int>(offset), iv};
}

TodayShare today_share(std::int64_t due_total, std::int64_t new_total, std::int64_t introduced_today,
                       std::int64_t minutes, std::int64_t new_limit) {
    TodayShare s;
    s.new_remaining = std::max<std::int64_t>(new_limit - introduced_today, 0);
    std::int64_t budget = minutes * 60;
    s.today_due = std::min(due_total, budget / 8);
    s.today_new = std::min({new_total, s.new_remaining, std::max<std::int64_t>(budget - 8 * s.today_due, 0) / 20});
    return s;
}

BacklogPlan plan_backlog_days(std::int64_t deferred_due, std::int64_t deferred_new, std::int64_t budget,
                              std::int64_t new_limit, year_month_day today) {
    BacklogPlan plan;
    if (deferred_due <= 0 && deferred_new <= 0) return plan;
    std::int64_t due_left = std::max<std::int64_t>(deferred_due, 0), new_left = std::max<std::int64_t>(deferred_new, 0);
    std::int64_t due_cap = budget / 8;
    for (int i = 1; i <= 60; ++i) {
        std::int64_t d = std::min(due_left, due_cap);
        std::int64_t n = std::min({new_left, new_limit, std::max<std::int64_t>(budget - 8 * d, 0) / 20});
        plan.days.push_back({shift_date(today, i), d, n});
        due_left -= d;
        new_left -= n;
        if (due_left <= 0 && new_left <= 0) break;
    }
    plan.est_days = (due_left <= 0 && new_left <= 0) ? static_cast<std::int64_t>(plan.days.size()) : -1;
    return plan;
}

ResumeState classify_resume(std::string_view due, bool reviewed, std::string_view today) {
    if (!reviewed) return {"not_learned", 0};
    if (due < today) {
        auto d = date_or_fail(due);
        auto t = date_or_fail(today);
        return {"overdue", (sys_days{t} - sys_days{d}).count()};
    }
    if (due == today) return {"today", 0};
    return {"future", 0};
}

std::string_view mode_dimension(std::string_view mode) {
    if (mode == "ce") return "spell";
    if (mode == "listen") return "listen";
    return "recognize";
}

std::vector<std::string> dimension_modes(std::string_view dim) {
    if (dim == "recognize") return {"flip", "ec"};
    if (dim == "spell") return {"ce"};
    if (dim == "listen") return {"listen"};
    return {};
}

Task<std::int64_t> count_user_words(AppState& state, std::int64_t user_id, const std::vector<CountPiece>& pieces,
                                    const std::optional<std::string>& language) {
    SqlBuild q{"", {}};
    q.bind("SELECT COUNT(*) FROM words WHERE user_id = ", user_id);
    for (const auto& p : pieces) {
        if (p.value) q.bind(p.sql, *p.value);
        else q.sql += p.sql;
    }
    push_language(q, language);
    co_return co_await state.pool.fetch_one<std::int64_t>(q.sql, std::move(q.params));
}

// ---- forecast

Task<std::string> preview_word_forecast(AppState& state, std::int64_t user_id, std::int64_t new_limit,
                                        std::optional<std::string> language) {
    auto today = today_date(state);
    auto today_text = format_date(today);
    auto horizon = shift_date(today, 7);
    SqlBuild q{"", {}};
    q.bind("SELECT due, `interval`, COUNT(*) FROM words WHERE user_id = ", user_id);
    q.bind(" AND due > ", today_text);
    q.bind(" AND due <= ", horizon);
    q.sql += " AND suspended_at IS NULL";
    push_language(q, language);
    q.sql += " GROUP BY due, `interval`";
    auto rows = co_await state.pool.fetch_all(q.sql, std::move(q.params));
    std::vector<CountPiece> pool_pieces = {{" AND (repetitions = 0 OR repetitions IS NULL) AND last_review_at IS NULL", {}}};
    auto new_pool = co_await count_user_words(state, user_id, pool_pieces, language);
    ForecastQueue queue;
    for (const auto& r : rows) {
        auto due = date_or_fail(r.get<std::string>(std::size_t{0}));
        auto slot = forecast_slot(due, r.get<std::optional<std::int32_t>>(1), today);
        if (slot) queue[slot->first].emplace_back(slot->second, r.get<std::int64_t>(2));
    }
    auto days = simulate_word_forecast(std::move(queue), new_pool, new_limit, today);
    std::string out = fmt::format(R"({{"new_limit":{},"new_pool":{},"days":[)", new_limit, new_pool);
    for (std::size_t i = 0; i < days.size(); ++i) {
        const auto& d = days[i];
        out += fmt::format(R"({}{{"day":"{}","scheduled":{},"new_cards":{},"total":{}}})", i ? "," : "", d.day,
                           d.scheduled, d.new_cards, d.total);
    }
    out += "]}";
    co_return out;
}

// ---- recovery plan

Task<std::string> plan_word_recovery(AppState& state, std::int64_t user_id, std::int64_t minutes,
                                     std::int64_t new_limit, std::optional<std::string> language) {
    auto today = today_cst_string(state.clock);
    std::vector<CountPiece> due_pieces = {
        {" AND due <= ", today}, {" AND last_review_at IS NOT NULL", {}}, {" AND suspended_at IS NULL", {}}};
    auto due_total = co_await count_user_words(state, user_id, due_pieces, language);
    std::vector<CountPiece> new_pieces = {
        {" AND (repetitions = 0 OR repetitions IS NULL) AND last_review_at IS NULL", {}},
        {" AND suspended_at IS NULL", {}}};
    auto new_total = co_await count_user_words(state, user_id, new_pieces, language);
    std::vector<CountPiece> intro_pieces = {{" AND first_reviewed_on = ", today}, {" AND suspended_at IS NULL", {}}};
    auto introduced_today = co_await count_user_words(state, user_id, intro_pieces, language);
    auto share = today_share(due_total, new_total, introduced_today, minutes, new_limit);

    std::optional<std::string> oldest_due, cover_until;
    if (due_total >= 1) {
        // Only the two texts answered are read, not the whole backlog.
        auto due_query = [&](std::int64_t offset) -> Task<std::optional<std::string>> {
            SqlBuild q{"", {}};
            q.bind("SELECT due FROM words WHERE user_id = ", user_id);
            q.bind(" AND due <= ", today);
            q.sql += " AND last_review_at IS NOT NULL AND suspended_at IS NULL";
            push_language(q, language);
            q.sql += " ORDER BY due ASC, id ASC LIMIT 1";
            q.bind(" OFFSET ", offset);
            co_return co_await state.pool.fetch_optional<std::string>(q.sql, std::move(q.params));
        };
        oldest_due = co_await due_query(0);
        if (share.today_due >= 1) cover_until = co_await due_query(share.today_due - 1);
    }
    std::int64_t deferred_due = std::max<std::int64_t>(due_total - share.today_due, 0);
    std::int64_t deferred_new = std::max<std::int64_t>(new_total - share.today_new, 0);
    auto plan = plan_backlog_days(deferred_due, deferred_new, minutes * 60, new_limit, date_or_fail(today));

    std::string out = fmt::format(
        R"({{"minutes":{},"due_total":{},"new_total":{},"today_due":{},"today_new":{},"new_remaining":{},)"
        R"("introduced_today":{},"deferred_due":{},"deferred_new":{},"today_cover_until":)",
        minutes, due_total, new_total, share.today_due, share.today_new, share.new_remaining, introduced_today,
        deferred_due, deferred_new);
    opt_str(out, cover_until);
    out += ",\"oldest_due\":";
    opt_str(out, oldest_due);
    out += fmt::format(R"(,"est_days":{},"days":[)", plan.est_days);
    for (std::size_t i = 0; i < plan.days.size(); ++i) {
        const auto& d = plan.days[i];
        out += fmt::format(R"({}{{"day":"{}","due":{},"new":{}}})", i ? "," : "", d.day, d.due, d.fresh);
    }
    out += "]}";
    co_return out;
}

// ---- resume preview

Task<std::string> preview_word_resume(AppState& state, std::int64_t user_id,
                                      std::optional<std::vector<std::int64_t>> word_ids,
                                      std::optional<std::string> language) {
    auto today = today_cst_string(state.clock);
    date_or_fail(today);
    SqlBuild q{"", {}};
    q.bind("SELECT id, word, due, last_review_at FROM words WHERE user_id = ", user_id);
    q.sql += " AND suspended_at IS NOT NULL";
    push_language(q, language);
    if (word_ids && !word_ids->empty()) {
        q.sql += " AND id IN (" + db::placeholders(word_ids->size()) + ")";
        for (auto id : *word_ids) q.params.emplace_back(id);
    } else if (word_ids) {
        q.sql += " AND 1 != 1";
    }
    q.sql += " ORDER BY due ASC, id ASC";
    auto rows = co_await state.pool.fetch_all(q.sql, std::move(q.params));
    std::int64_t overdue = 0, due_today = 0, future = 0, not_learned = 0, max_days = 0;
    std::string items;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        auto due = r.get<std::string>(2);
        auto st = classify_resume(due, r.get<db::OptTime>(3).has_value(), today);
        if (st.state == "overdue") ++overdue, max_days = std::max(max_days, st.overdue_days);
        else if (st.state == "today") ++due_today;
        else if (st.state == "future") ++future;
        else ++not_learned;
        items += fmt::format(R"({}{{"id":{},"word":)", i ? "," : "", r.get<std::int64_t>(std::size_t{0}));
        str(items, r.get<std::string>(1));
        items += ",\"due\":";
        str(items, due);
        items += fmt::format(R"(,"state":"{}","overdue_days":{}}})", st.state, st.overdue_days);
    }
    co_return fmt::format(
        R"({{"total":{},"overdue":{},"due_today":{},"future":{},"not_learned":{},"overdue_max_days":{},)"
        R"("today_reviews":{},"items":[{}]}})",
        rows.size(), overdue, due_today, future, not_learned, max_days, overdue + due_today, items);
}

// ---- attempt details

Task<std::string> compute_attempt_details(AppState& state, std::int64_t user_id, AttemptFilter f) {
    auto start = shift_date(today_date(state), -(f.days - 1));
    std::optional<std::vector<std::string>> modes;
    if (f.dim) {
        auto all = dimension_modes(*f.dim);
        if (!f.mode || std::find(all.begin(), all.end(), *f.mode) != all.end()) modes = all;
        else modes = std::vector<std::string>{};
    }
    SqlBuild q{"", {}};
    q.bind("SELECT rl.id, rl.rating, rl.word_id, rl.mode, rl.hint_used, rl.created_at, w.word, w.definition FROM "
           "review_logs rl LEFT JOIN words w ON w.id = rl.word_id WHERE rl.user_id = ",
           user_id);
    q.bind(" AND DATE(rl.created_at) >= ", start);
    if (f.day) q.bind(" AND DATE(rl.created_at) = ", *f.day);
    if (!modes) {
        if (f.mode) q.bind(" AND rl.mode = ", *f.mode);
    } else if (!modes->empty()) {
        q.sql += " AND rl.mode IN (" + db::placeholders(modes->size()) + ")";
        for (const auto& m : *modes) q.params.emplace_back(m);
    } else {
        q.sql += " AND 1 != 1";
    }
    if (f.hint == "free") q.sql += " AND rl.hint_used = 0";
    else if (f.hint == "used") q.sql += " AND rl.hint_used != 0";
    if (f.language) q.bind(" AND w.language = ", *f.language);
    q.sql += " ORDER BY rl.id DESC";
    auto rows = co_await state.pool.fetch_all(q.sql, std::move(q.params));
    std::int64_t n = 0, ok = 0;
    std::string items;
    for (const auto& r : rows) {
        auto rating = r.get<std::optional<std::int32_t>>(1).value_or(0);
        auto word_id = r.get<std::int64_t>(2);
        auto mode = r.get<std::optional<std::string>>(3);
        if (!mode || mode->empty()) mode = "flip";
        auto hint = r.get<std::optional<std::int64_t>>(4).value_or(0) != 0;
        auto created = r.get<db::OptTime>(5);
        auto word = r.get<std::optional<std::string>>(6);
        if (!word || word->empty()) word = "#" + std::to_string(word_id);
        if (n) items += ',';
        ++n;
        if (rating >= 3) ++ok;
        items += fmt::format(R"({{"id":{},"word_id":{},"word":)", r.get<std::int64_t>(std::size_t{0}), word_id);
        str(items, *word);
        items += ",\"definition\":";
        opt_str(items, r.get<std::optional<std::string>>(7));
        items += fmt::format(R"(,"rating":{},"mode":)", rating);
        str(items, *mode);
        items += fmt::format(R"(,"dim":"{}","hint_used":{},"created_at":)", mode_dimension(*mode), hint);
        if (created) items += "\"" + format_datetime(*created) + "\"";
        else items += "null";
        items += '}';
    }
    std::string accuracy =
        n ? format_float_py_repr(round_float_py(static_cast<double>(ok) / static_cast<double>(n), 4)) : "null";
    co_return fmt::format(R"({{"n":{},"ok":{},"accuracy":{},"insufficient":{},"items":[{}]}})", n, ok, accuracy,
                          n >= 1 && n <= 4, items);
}

// ---- reading week

Task<std::string> get_reading_week(AppState& state, std::int64_t user_id, std::int64_t days_in) {
    auto today = today_date(state);
    auto week_end = format_date(today);
    auto week_start = shift_date(today, -(days_in - 1));
    std::string out = fmt::format(R"({{"week_start":"{}","week_end":"{}","new_by_source":{{)", week_start, week_end);

    auto by_source = co_await state.pool.fetch_all(
        "SELECT source, COUNT(*) FROM words WHERE user_id = ? AND DATE(created_at) >= ? GROUP BY source", user_id,
        week_start);
    std::int64_t new_total = 0;
    for (std::size_t i = 0; i < by_source.size(); ++i) {
        if (i) out += ',';
        str(out, by_source[i].get<std::string>(std::size_t{0}));
        auto c = by_source[i].get<std::int64_t>(1);
        out += ':' + std::to_string(c);
        new_total += c;
    }
    out += fmt::format(R"(}},"new_total":{},"sources":[)", new_total);

    auto sources = co_await state.pool.fetch_all(
        "SELECT words.note_id, notes.title, COUNT(*) FROM words JOIN notes ON words.note_id = notes.id WHERE "
        "words.user_id = ? AND DATE(words.created_at) >= ? AND words.note_id IS NOT NULL AND notes.deleted_at IS NULL "
        "GROUP BY words.note_id, notes.title ORDER BY COUNT(*) DESC LIMIT 10",
        user_id, week_start);
    for (std::size_t i = 0; i < sources.size(); ++i) {
        out += fmt::format(R"({}{{"note_id":{},"title":)", i ? "," : "", sources[i].get<std::int64_t>(std::size_t{0}));
        str(out, sources[i].get<std::optional<std::string>>(1).value_or(""));
        out += fmt::format(R"(,"count":{}}})", sources[i].get<std::int64_t>(2));
    }
    out += "],\"error_prone\":[";

    static constexpr std::string_view kMissFilter =
        " FROM words JOIN review_logs ON review_logs.word_id = words.id WHERE words.user_id = ? AND "
        "review_logs.user_id = ? AND DATE(review_logs.created_at) >= ? AND review_logs.rating <= 2 AND (words.source = "
        "? OR words.note_id IS NOT NULL OR words.context IS NOT NULL)";
    static const std::string kMisses =
        "SELECT words.id, words.word, words.definition, words.lapses, COUNT(review_logs.id) AS misses" +
        std::string(kMissFilter) + " GROUP BY words.id ORDER BY COUNT(review_logs.id) DESC LIMIT 10";
    static const std::string kMissTotal = "SELECT COUNT(DISTINCT words.id)" + std::string(kMissFilter);
    std::string reader = "reader";
    auto prone = co_await state.pool.fetch_all(kMisses, user_id, user_id, week_start, reader);
    for (std::size_t i = 0; i < prone.size(); ++i) {
        const auto& r = prone[i];
        out += fmt::format(R"({}{{"id":{},"word":)", i ? "," : "", r.get<std::int64_t>(std::size_t{0}));
        str(out, r.get<std::string>(1));
        out += ",\"definition\":";
        opt_str(out, r.get<std::optional<std::string>>(2));
        out += fmt::format(R"(,"lapses":{},"misses":{}}})", r.get<std::int64_t>(3), r.get<std::int64_t>(4));
    }
    auto prone_total = co_await state.pool.fetch_one<std::int64_t>(kMissTotal, user_id, user_id, week_start, reader);
    out += fmt::format(R"(],"error_prone_total":{},"unresolved_comments":[)", prone_total);

    auto comments = co_await state.pool.fetch_all(
        "SELECT note_comments.id, note_comments.note_id, note_comments.quote, note_comments.body, "
        "note_comments.page_index, note_comments.created_at, notes.title FROM note_comments JOIN notes ON "
        "note_comments.note_id = notes.id WHERE note_comments.user_id = ? AND note_comments.parent_id IS NULL AND "
        "note_comments.resolved = 0 AND notes.deleted_at IS NULL ORDER BY note_comments.created_at DESC LIMIT 5",
        user_id);
    for (std::size_t i = 0; i < comments.size(); ++i) {
        const auto& r = comments[i];
        out += fmt::format(R"({}{{"id":{},"note_id":{},"note_title":)", i ? "," : "", r.get<std::int64_t>(std::size_t{0}),
                           r.get<std::int64_t>(1));
        str(out, r.get<std::optional<std::string>>(6).value_or(""));
        out += ",\"quote\":";
        str(out, utf8::take_chars(r.get<std::optional<std::string>>(2).value_or(""), 80));
        out += ",\"body\":";
        str(out, utf8::take_chars(r.get<std::optional<std::string>>(3).value_or(""), 80));
        out += fmt::format(R"(,"page_index":{},"created_at":)", r.get<std::optional<std::int64_t>>(4).value_or(0));
        auto created = r.get<db::OptTime>(5);
        if (created) out += "\"" + format_datetime(*created) + "\"";
        else out += "null";
        out += '}';
    }
    auto unresolved = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(note_comments.id) FROM note_comments JOIN notes ON note_comments.note_id = notes.id WHERE "
        "note_comments.user_id = ? AND note_comments.parent_id IS NULL AND note_comments.resolved = 0 AND "
        "notes.deleted_at IS NULL",
        user_id);
    std::vector<CountPiece> due_pieces = {
        {" AND due <= ", week_end}, {" AND last_review_at IS NOT NULL", {}}, {" AND suspended_at IS NULL", {}}};
    std::optional<std::string> no_language;
    auto due_count = co_await count_user_words(state, user_id, due_pieces, no_language);
    out += fmt::format(R"(],"unresolved_total":{},"due_count":{}}})", unresolved, due_count);
    co_return out;
}

}  // namespace pagelark::services::wordbook
