/*
 * Stores users' habits, their dated plan versions and per-day records in SQL, and answers list,
 * edit, check-in, calendar, statistics, export and import requests. A habit row keeps identity and
 * looks, its schedule rows say which plan holds from which date, and a day row freezes the plan it
 * was recorded under. Much of the work starts by finding the caller's local date from the stored
 * time zone, since plans, pauses and backfills are judged against it. Edits lock the habit row and
 * compare the client's base revision before writing, and the lock also puts check-ins on one habit
 * in order. An operation log keyed by the client's operation id makes a repeated check-in answer
 * without being applied twice.
 */
#include "services/habits/habit_service.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/py_format.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "services/habits/habit_input.hpp"
#include "services/habits/habit_rules.hpp"
#include "services/accounts/rate_limit.hpp"
#include "services/habits/zones.hpp"
#include "state.hpp"

namespace pagelark::services::habits {
namespace {

using namespace std::chrono;
using db::Executor;

// Ids per statement of the version look-up (the client's placeholder limit
// is 65,535).
constexpr std::size_t kInChunk = 1000;

// The tail is joined on directly after the column list, so it has to begin with a space.
std::string habit_select(std::string_view tail) { return "SELECT " + std::string(kHabitColumns) + std::string(tail); }

// Supplies archived_at, deleted_at and recorded_at from the process clock, while created_at and
// updated_at take the database's NOW(). The two sources can differ.
db::DateTime now_wall(const Process& s) { return db::DateTime::from_local(now_cst_secs(s.clock)); }

// Functions that need the caller's local date take AppState for the sake of this lookup. Those
// that can do without it take the plainer Process.
ZoneDb& zones(AppState& s) { return *s.habit_zones; }

// Ordering by id after sort_order keeps the list steady when habits share a position, as freshly
// created ones do at 0. The stable sorts further down lean on this for their ties.
Task<std::vector<HabitRow>> load_habits(Executor& ex, CallerId caller, bool include_deleted) {
    static const std::string live = habit_select(" FROM habits WHERE user_id = ? AND deleted_at IS NULL ORDER BY sort_order, id");
    static const std::string all = habit_select(" FROM habits WHERE user_id = ? ORDER BY sort_order, id");
    co_return co_await ex.fetch_all<HabitRow>(include_deleted ? all : live, caller);
}

// The caller's habit, locked for the rest of the transaction when asked.
Task<HabitRow> load_habit(Executor& ex, const std::string& id, CallerId caller, bool for_update) {
    // Filtering on user_id as well as id makes another user's habit look just like a missing one.
    // The later UPDATE statements name only the id, so they depend on this load having settled
    // ownership.
    static const std::string plain = habit_select(" FROM habits WHERE id = ? AND user_id = ?");
    static const std::string locked = plain + " FOR UPDATE";
    auto row = co_await ex.fetch_optional<HabitRow>(for_update ? locked : plain, id, caller);
    if (!row) throw not_found("习惯不存在");
    if (row->deleted_at) throw not_found("习惯已删除");
    co_return std::move(*row);
}

// Plans come oldest first, and two that start on the same date come in id order. Code that picks
// the plan in force is handed the list in this order.
Task<std::vector<PlanVersion>> load_habit_schedules(Executor& ex, const std::string& habit_id) {
    static const std::string sql =
        "SELECT " + std::string(kScheduleColumns) + " FROM habit_schedules WHERE habit_id = ? ORDER BY effective_from, id";
    co_return co_await ex.fetch_all<PlanVersion>(sql, habit_id);
}

using VersionMap = std::unordered_map<std::string, std::vector<PlanVersion>>;

// Fetches the plans of many habits in batches instead of one query per habit: 2,500 habits take
// three statements of 1,000, 1,000 and 500 ids. A habit's id falls in one batch, so its plans keep
// the statement's order. With no habits the loop does not run, which avoids an empty IN () that
// SQL would reject. Habits without plans have no entry in the map.
Task<VersionMap> load_schedules_for_habits(Executor& ex, const std::vector<HabitRow>& habits) {
    VersionMap out;
    for (std::size_t start = 0; start < habits.size(); start += kInChunk) {
        std::size_t end = std::min(habits.size(), start + kInChunk);
        std::string sql = "SELECT " + std::string(kScheduleColumns) + " FROM habit_schedules WHERE habit_id IN (";
        db::Params params;
        for (std::size_t i = start; i < end; ++i) {
            if (i > start) sql += ", ";
            sql += '?';
            params.emplace_back(habits[i].id);
        }
        sql += ") ORDER BY effective_from, id";
        auto rows = co_await ex.fetch_all<PlanVersion>(sql, std::move(params));
        // operator[] copies the id into the map as its key before push_back moves the row away.
        for (auto& v : rows) out[v.habit_id].push_back(std::move(v));
    }
    co_return out;
}

// A missing preferences row and a NULL zone both come out as an empty string, so callers have one
// form of "no zone set" to handle.
Task<std::string> load_habit_timezone(Executor& ex, CallerId caller) {
    auto tz = co_await ex.fetch_optional<std::string>(
        "SELECT COALESCE(timezone, '') FROM habit_preferences WHERE user_id = ?", caller);
    co_return tz.value_or("");
}

// The day in the override zone if one is given and not empty, otherwise in the stored zone. The
// check-in path passes the client's zone here; the other callers pass nullopt.
Task<Ymd> habit_local_today(AppState& s, Executor& ex, CallerId caller, std::optional<std::string> override_zone) {
    std::string stored = co_await load_habit_timezone(ex, caller);
    // Both branches are std::string lvalues, so the reference binds without a copy. They live in
    // the coroutine frame until the function ends.
    const std::string& zone = override_zone && !override_zone->empty() ? *override_zone : stored;
    co_return zones(s).today_in(zone, s.clock);
}

// Joins each habit with the plan in force on the given date and the pending one, keeping the order
// of the habits. The static empty list gives the reference something to bind to when the map has
// no entry for a habit.
std::vector<HabitDef> collect_habit_defs(const std::vector<HabitRow>& habits, const VersionMap& versions, Ymd date) {
    static const std::vector<PlanVersion> none;
    std::vector<HabitDef> out;
    out.reserve(habits.size());
    for (const auto& h : habits) {
        auto it = versions.find(h.id);
        const auto& list = it == versions.end() ? none : it->second;
        auto in_force = pick_schedule_in_force(list, date);
        out.push_back(build_habit_def(h, *in_force.current, in_force.pending));
    }
    return out;
}

Task<std::vector<HabitDef>> load_habit_views(Executor& ex, CallerId caller, bool include_deleted, Ymd date) {
    auto habits = co_await load_habits(ex, caller, include_deleted);
    auto versions = co_await load_schedules_for_habits(ex, habits);
    co_return collect_habit_defs(habits, versions, date);
}

Task<std::optional<HabitDayRow>> load_habit_day(Executor& ex, CallerId caller, const std::string& habit_id, Ymd date) {
    static const std::string sql = "SELECT " + std::string(kDayColumns) +
                                   " FROM habit_days WHERE user_id = ? AND habit_id = ? AND local_date = ?";
    co_return co_await ex.fetch_optional<HabitDayRow>(sql, caller, habit_id, date);
}

// Accepts the two ends in either order and includes both. A difference of 399 days is therefore a
// span of 400: 2024-01-01 to 2025-02-03 passes, and 2025-02-04 as the end is refused.
Task<std::vector<HabitDayOut>> load_habit_days_between(Executor& ex, CallerId caller, Ymd a, Ymd b) {
    if (b < a) std::swap(a, b);
    if ((sys_days(b) - sys_days(a)).count() > 399) throw unprocessable("日期区间过大（最多 400 天）");
    static const std::string sql = "SELECT " + std::string(kDayColumns) +
                                   " FROM habit_days WHERE user_id = ? AND local_date >= ? AND local_date <= ? ORDER BY local_date";
    auto rows = co_await ex.fetch_all<HabitDayRow>(sql, caller, a, b);
    std::vector<HabitDayOut> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back(habit_day_out(std::move(r)));
    co_return out;
}

DefOut def_answer(HabitDef def) { return DefOut{std::move(def)}; }

// Ends the habit's change: its plans read back, the transaction committed,
// the habit answered with the plan in force today.
Task<DefOut> commit_def_answer(db::Transaction& tx, const HabitRow& habit, Ymd today) {
    // Read inside the transaction, so the answer includes the plan rows just written and, with the
    // habit still locked, no plan from an update that comes after.
    auto versions = co_await load_habit_schedules(tx, habit.id);
    co_await tx.commit();
    auto in_force = pick_schedule_in_force(versions, today);
    co_return def_answer(build_habit_def(habit, *in_force.current, in_force.pending));
}

// Checks rules that span several fields: weekly needs at least one weekday, and count and value
// need a unit that is not blank. A habit of kind once may leave the unit out.
void check_habit_plan(const HabitIn& in) {
    if (in.plan_type == "weekly" && in.weekdays.empty()) throw unprocessable("每周频率至少选择一天");
    bool no_unit = utf8::trim(in.unit, true).empty();
    if (in.kind == "count" && no_unit) throw unprocessable("计数型需要单位（如「次」）");
    if (in.kind == "value" && no_unit) throw unprocessable("数值型需要单位（如「分钟」）");
}

// Absent, empty and unparseable text all give no date. Create then starts the habit today, and
// update leaves the start date as it was but clears the end date.
std::optional<Ymd> body_date(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return parse_habit_date(*text);
}

std::string conflict_text(std::int64_t revision) {
    return "保存冲突：习惯已被其他端修改（当前版本 " + std::to_string(revision) + "），请刷新后重试";
}

}  // namespace

// ---- list, create, update, archive, delete, reorder ------------------------

Task<HabitListOut> list_habits(AppState& s, CallerId caller) {
    auto conn = co_await s.pool.acquire();
    // The zone is loaded here instead of through habit_local_today because the answer returns it
    // next to the date it produced.
    std::string zone = co_await load_habit_timezone(conn, caller);
    Ymd today = zones(s).today_in(zone, s.clock);
    auto defs = co_await load_habit_views(conn, caller, false, today);
    co_return HabitListOut{std::move(defs), today, {std::move(zone)}};
}

// Writes the habit and its first plan in one transaction, so neither is committed without the
// other. The answer is built from the values in memory, not read back, which means they must match
// what the SQL stores.
Task<DefOut> create_habit(AppState& s, CallerId caller, HabitCreateIn in) {
    auto tx = co_await s.pool.begin();
    Ymd today = co_await habit_local_today(s, tx, caller, std::nullopt);
    check_habit_plan(in);
    Ymd start = body_date(in.start_date).value_or(today);
    std::optional<Ymd> end = body_date(in.end_date);
    // An end equal to the start is allowed and makes a one-day habit.
    if (end && *end < start) throw unprocessable("结束日期不能早于开始日期");

    HabitRow row;
    row.id = new_habit_id();
    row.name = trim_and_cut_text(in.name, 64);
    row.icon = trim_and_cut_text(in.icon, 32);
    row.color = trim_and_cut_text(in.color, 16);
    row.group_name = trim_and_cut_text(in.group, 64);
    row.prompt = trim_and_cut_text(in.prompt, 64);
    row.favorite = false;
    row.show_in_todo = in.show_in_todo;
    row.start_date = start;
    row.end_date = end;
    if (in.from_template_id) row.from_template_id = trim_and_cut_text(*in.from_template_id, 64);
    // Must agree with the literal 1 in the INSERT, because a client sends the revision it was
    // given back as base_revision on its next edit.
    row.revision = 1;

    PlanVersion v;
    v.habit_id = row.id;
    // The first plan begins on the habit's own start date rather than today, so a habit that
    // starts in the past has a plan for those earlier days too.
    v.effective_from = start;
    v.kind = in.kind;
    v.target = habit_target_value(in);
    v.unit = habit_unit_text(in);
    v.plan_type = in.plan_type;
    v.weekdays = habit_weekdays_text(in);

    co_await tx.execute(
        "INSERT INTO habits (id, user_id, name, icon, color, group_name, prompt, favorite, show_in_todo, sort_order, "
        "start_date, end_date, from_template_id, revision, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, 0, "
        "?, ?, ?, 1, NOW(), NOW())",
        row.id, caller, row.name, row.icon, row.color, row.group_name, row.prompt, row.show_in_todo, row.start_date,
        row.end_date, row.from_template_id);
    auto ins = co_await tx.execute(
        "INSERT INTO habit_schedules (habit_id, effective_from, kind, target, unit, plan_type, weekdays, pauses, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, NOW())",
        v.habit_id, v.effective_from, v.kind, v.target, v.unit, v.plan_type, v.weekdays);
    v.id = static_cast<std::int64_t>(ins.last_insert_id);
    co_await tx.commit();
    // No pending plan is passed, since this is the one version the habit has.
    co_return def_answer(build_habit_def(row, v, nullptr));
}

// Replaces the habit's fields, then handles the plan and the pause separately. Past records must
// keep their meaning, so a changed plan is written in place while the habit has no day records,
// and otherwise added as a version starting tomorrow. Pausing or resuming edits the date ranges
// stored with the plan in force today.
Task<DefOut> update_habit(AppState& s, CallerId caller, std::string habit_id, HabitUpdateIn in) {
    auto tx = co_await s.pool.begin();
    Ymd today = co_await habit_local_today(s, tx, caller, std::nullopt);
    // Locked, so that two writers holding one revision cannot both pass.
    HabitRow habit = co_await load_habit(tx, habit_id, caller, true);
    if (in.base_revision != habit.revision) throw conflict(conflict_text(habit.revision));
    check_habit_plan(in);
    auto versions = co_await load_habit_schedules(tx, habit.id);
    // Only existence matters here, hence LIMIT 1. The result decides both whether the start date
    // may move and how a plan change is stored.
    auto any_day = co_await tx.fetch_optional<std::int64_t>("SELECT id FROM habit_days WHERE habit_id = ? LIMIT 1",
                                                            habit.id);
    const bool has_days = any_day.has_value();

    if (auto start = body_date(in.start_date); start && *start != habit.start_date) {
        // Sending the unchanged start date is fine at any time. Moving it needs a habit with no
        // day records and fewer than two plan versions.
        if (has_days || versions.size() >= 2) throw conflict("已有打卡记录，开始日期不可再修改");
        habit.start_date = *start;
    }
    // Unlike the start date, the end date is replaced each time, so a request without one makes
    // the habit open-ended. The comparison comes after the start date was updated and so uses the
    // new start.
    habit.end_date = body_date(in.end_date);
    if (habit.end_date && *habit.end_date < habit.start_date) throw unprocessable("结束日期不能早于开始日期");
    habit.name = trim_and_cut_text(in.name, 64);
    habit.icon = trim_and_cut_text(in.icon, 32);
    habit.color = trim_and_cut_text(in.color, 16);
    habit.group_name = trim_and_cut_text(in.group, 64);
    habit.prompt = trim_and_cut_text(in.prompt, 64);
    habit.favorite = in.favorite;
    habit.show_in_todo = in.show_in_todo;
    // Raised on each accepted update, even when the fields come out the same, so another client
    // still holding the old revision gets a conflict.
    habit.revision += 1;
    co_await tx.execute(
        "UPDATE habits SET name = ?, icon = ?, color = ?, group_name = ?, prompt = ?, favorite = ?, show_in_todo = ?, "
        "start_date = ?, end_date = ?, revision = ?, updated_at = NOW() WHERE id = ?",
        habit.name, habit.icon, habit.color, habit.group_name, habit.prompt, habit.favorite, habit.show_in_todo,
        habit.start_date, habit.end_date, habit.revision, habit.id);

    // A copy of the plan that applies today. Its id is the row rewritten below, and its pauses are
    // carried into a new version.
    const PlanVersion current = versions.at(schedule_index_in_force(versions, today));
    const std::string kind = in.kind;
    const double target = habit_target_value(in);
    const std::string unit = habit_unit_text(in);
    const std::optional<std::string> weekdays = habit_weekdays_text(in);
    // A NULL unit counts as equal to an empty one, so that difference alone does not create a new
    // version. Weekdays are compared as optional text, where NULL and empty differ.
    const bool same = current.kind == kind && current.target == target && current.unit.value_or("") == unit &&
                      current.plan_type == in.plan_type && current.weekdays == weekdays;
    if (!same && has_days) {
        // With a change made on 2024-05-10 the new version starts on 2024-05-11, and today and
        // earlier days stay under the old plan. The pauses are copied along because they are
        // stored per version and would otherwise end with the old one.
        Ymd tomorrow = add_days(today, 1);
        co_await tx.execute(
            "INSERT INTO habit_schedules (habit_id, effective_from, kind, target, unit, plan_type, weekdays, pauses, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())",
            habit.id, tomorrow, kind, target, unit, in.plan_type, weekdays, current.pauses);
    } else if (!same) {
        // Nothing has been recorded yet, so no day depends on the old plan and its row can be
        // overwritten without adding a version.
        co_await tx.execute("UPDATE habit_schedules SET kind = ?, target = ?, unit = ?, plan_type = ?, weekdays = ? WHERE id = ?",
                            kind, target, unit, in.plan_type, weekdays, current.id);
    }

    // An absent flag leaves the pauses alone. True adds a range from today to kLastDate, the end
    // that marks a pause as open, unless today is already paused, in which case nothing is
    // written.
    if (in.paused) {
        auto pauses = parse_pauses(current.pauses);
        bool write = true;
        if (*in.paused) {
            if (is_paused_on(pauses, today))
                write = false;
            else
                pauses.push_back(pause_range_value(today, kLastDate));
        } else {
            std::vector<PyValue> kept;
            for (const auto& p : pauses) {
                auto from = parse_habit_date(py_value_to_str(*p.find("from")));
                auto to = parse_habit_date(py_value_to_str(*p.find("to")));
                if (!from || !to) continue;
                // Ranges with a real end date and ranges that begin after today are kept
                // unchanged. What remains is an open pause that has already begun, and this is the
                // one that resuming ends.
                if (*to != kLastDate || today < *from) {
                    kept.push_back(pause_range_value(*from, *to));
                    continue;
                }
                // Today counts as active again, so the pause is cut at yesterday. Resuming on
                // 05-10, a pause open since 05-01 becomes 05-01 to 05-09. One begun on 05-10
                // itself would end before it starts, so it is dropped.
                Ymd yesterday = add_days(today, -1);
                if (!(yesterday < *from)) kept.push_back(pause_range_value(*from, yesterday));
            }
            pauses = std::move(kept);
        }
        if (write) co_await tx.execute("UPDATE habit_schedules SET pauses = ? WHERE id = ?", pauses_to_text(pauses), current.id);
    }
    co_return co_await commit_def_answer(tx, habit, today);
}

// Sets archived_at to the current time or clears it, following in.archived. Archiving a habit that
// is already archived replaces its earlier time. The revision goes up either way, so the client
// must take the new one from the answer.
Task<DefOut> archive_habit(AppState& s, CallerId caller, std::string habit_id, HabitArchiveIn in) {
    auto tx = co_await s.pool.begin();
    Ymd today = co_await habit_local_today(s, tx, caller, std::nullopt);
    HabitRow habit = co_await load_habit(tx, habit_id, caller, true);
    if (in.base_revision != habit.revision) throw conflict(conflict_text(habit.revision));
    std::optional<db::DateTime> archived_at;
    if (in.archived) archived_at = now_wall(s);
    habit.archived_at = archived_at;
    habit.revision += 1;
    co_await tx.execute("UPDATE habits SET archived_at = ?, revision = ?, updated_at = NOW() WHERE id = ?", archived_at,
                        habit.revision, habit.id);
    co_return co_await commit_def_answer(tx, habit, today);
}

Task<OkOut> delete_habit(Process& s, CallerId caller, std::string habit_id, HabitDeleteIn in) {
    auto tx = co_await s.pool.begin();
    HabitRow habit = co_await load_habit(tx, habit_id, caller, true);
    if (in.base_revision != habit.revision) throw conflict("保存冲突：习惯已被其他端修改，请刷新后重试");
    // The row is only marked, and its plans and day records stay in place. Loading it through
    // load_habit then fails as deleted, while export still includes it.
    co_await tx.execute("UPDATE habits SET deleted_at = ?, updated_at = NOW() WHERE id = ?", now_wall(s), habit.id);
    co_await tx.commit();
    co_return OkOut{};
}

// Gives the habits named in the request their index in it and puts the rest behind them in their
// present order. With A, B, C, D at 0 to 3 and the request [C, A], C gets 0, A gets 1, B gets 2
// and D stays at 3, so three rows are written.
Task<HabitDefsOut> reorder_habits(AppState& s, CallerId caller, HabitOrderIn in) {
    auto tx = co_await s.pool.begin();
    auto habits = co_await load_habits(tx, caller, false);
    std::unordered_map<std::string, std::size_t> index_of;
    for (std::size_t i = 0; i < habits.size(); ++i) index_of.emplace(habits[i].id, i);
    std::unordered_map<std::size_t, std::int64_t> requested;
    const auto& ids = in.ids;
    // Ids that are not among the caller's live habits are ignored. If an id is repeated, its last
    // index wins.
    for (std::size_t i = 0; i < ids.size(); ++i)
        if (auto it = index_of.find(ids[i]); it != index_of.end()) requested[it->second] = static_cast<std::int64_t>(i);
    const auto named = static_cast<std::int64_t>(requested.size());
    const db::DateTime now = db::DateTime::from_local(now_cst(s.clock));
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < habits.size(); ++i)
        if (!requested.count(i)) others.push_back(i);
    std::stable_sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = habits[a];
        const auto& y = habits[b];
        if (x.sort_order != y.sort_order) return x.sort_order < y.sort_order;
        // A missing created_at sorts as the current time, after older habits. Taking now once
        // before the sort keeps the comparison consistent from call to call.
        return x.created_at.value_or(now) < y.created_at.value_or(now);
    });
    std::vector<std::int64_t> position(habits.size());
    for (auto [i, pos] : requested) position[i] = pos;
    for (std::size_t k = 0; k < others.size(); ++k) position[others[k]] = named + static_cast<std::int64_t>(k);
    // Rows already in the right place are not written and keep their updated_at. The revision is
    // left alone as well, so reordering does not put a client that is editing a habit into
    // conflict.
    for (std::size_t i = 0; i < habits.size(); ++i)
        if (position[i] != habits[i].sort_order)
            co_await tx.execute("UPDATE habits SET sort_order = ?, updated_at = NOW() WHERE id = ?", position[i], habits[i].id);
    co_await tx.commit();
    auto conn = co_await s.pool.acquire();
    Ymd today = co_await habit_local_today(s, conn, caller, std::nullopt);
    auto defs = co_await load_habit_views(conn, caller, false, today);
    co_return HabitDefsOut{std::move(defs)};
}

// ---- day operations --------------------------------------------------------

namespace {

// A replayed answer has its day loaded from the table, which may find none, so the day is optional
// here.
DayOpOut day_op_answer(bool replayed, bool applied, std::optional<HabitDayRow> day) {
    DayOpOut out{replayed, applied, std::nullopt};
    if (day) out.day = habit_day_out(std::move(*day));
    return out;
}

// What an operation asked, kept with it.
struct OperationParams {
    // Kept as optionals so that the stored parameters show which ones the client left out.
    std::optional<double> value, previous_value;
    std::optional<bool> skipped;
    std::optional<std::string> note;
};
PAGELARK_RECORD(OperationParams, value, previous_value, skipped, note)

void check_day_base_revision(const HabitDayRow& day, const std::optional<std::int64_t>& base) {
    // A day row is inserted with revision 0, and get_habits_today reports 0 for a day that has no
    // row, so the first operation on an untouched day can send 0 as its base.
    if (!base) throw conflict("此操作需要携带版本号（base_revision）");
    if (*base != day.revision)
        throw conflict("保存冲突：该日记录已被更新（当前版本 " + std::to_string(day.revision) + "），请刷新后重试");
}

// Applies the action to the day in memory; true when it changed.
bool apply_action(const HabitDayOpIn& in, HabitDayRow& day, const KindTarget& kt) {
    // The rules differ by action: increment and set_note need no base revision, while set_value,
    // set_skipped and undo do, since they rest on what the client last saw. A false return means
    // the request was valid but changed nothing. It is still logged, with applied set to 0.
    const std::string& a = in.action;
    if (a == "increment") {
        if (day.skipped) throw unprocessable("跳过日不可打卡，请先取消跳过");
        if (kt.kind == "value") throw unprocessable("数值型习惯请直接录入数值");
        // A habit of kind once has a goal of 1 whatever its target says. With a count target of 3,
        // increments give 1, 2, 3 and a fourth returns false. With a target of 2.5 the step from 2
        // stops at 2.5.
        double goal = kt.kind == "once" ? 1.0 : kt.target;
        if (day.value >= goal) return false;
        day.value = kt.kind == "once" ? 1.0 : std::min(day.value + 1, kt.target);
        return true;
    }
    if (a == "set_value") {
        check_day_base_revision(day, in.base_revision);
        if (day.skipped) throw unprocessable("跳过日不可打卡，请先取消跳过");
        // An absent value is passed as -1, which leaves the decision to check_set_value along with
        // the other values. What it returns is stored, not the raw input.
        auto v = check_set_value(kt.kind, kt.target, in.value.value_or(-1));
        if (!v) throw unprocessable("数值不合法");
        if (*v == day.value) return false;
        day.value = *v;
        return true;
    }
    if (a == "set_skipped") {
        check_day_base_revision(day, in.base_revision);
        if (!in.skipped) throw unprocessable("缺少 skipped 参数");
        if (*in.skipped == day.skipped) return false;
        // The value is left as it is, so cancelling the skip brings the earlier progress back.
        day.skipped = *in.skipped;
        return true;
    }
    if (a == "set_note") {
        // An empty note clears the stored one. This branch reports a change even for identical
        // text, so the day's revision rises each time, and it works on skipped days too.
        std::string note = trim_and_cut_text(in.note.value_or(""), 500);
        day.note = note.empty() ? std::nullopt : std::optional<std::string>(note);
        return true;
    }
    // undo
    check_day_base_revision(day, in.base_revision);
    const auto& p = in.previous_value;
    // Undo can only lower the value: from 3, a previous value of 2 is accepted, while 3 or 4 is
    // refused. The negated comparisons also turn away NaN, which fails both of them. For count the
    // result may not exceed the target.
    if (!p || !(*p >= 0) || !(*p < day.value) || (kt.kind == "count" && *p > kt.target))
        throw conflict("撤销已过期，请刷新后重试");
    day.value = *p;
    return true;
}

}  // namespace

void check_habit_day_op_rate(Process& s, CallerId caller) {
    // The key holds only the user id, so check-ins on different habits draw on one allowance.
    // apply_habit_day_op does not call this itself, so its caller has to.
    s.rate_limiter->check("habitop:u:" + std::to_string(caller.value), 120, 60);
}

// Applies one check-in at most once per operation id. An early look-up answers a repeat that is
// already logged. Otherwise a transaction locks the habit, makes sure the day row exists, logs the
// operation and then changes the day. A repeat that slips past the look-up while its twin is still
// running is caught by the duplicate key on the log insert.
Task<DayOpOut> apply_habit_day_op(AppState& s, CallerId caller, HabitDayOpIn in) {
    auto date = parse_habit_date(in.local_date);
    if (!date) throw unprocessable("日期不合法：" + in.local_date);
    Ymd today;
    {
        // The block ends the connection's life before the transaction below asks the pool for one,
        // so a request does not hold two at once.
        auto conn = co_await s.pool.acquire();
        auto seen = co_await conn.fetch_optional<std::tuple<std::string, Ymd, bool>>(
            "SELECT habit_id, local_date, applied FROM habit_operations WHERE user_id = ? AND operation_id = ?", caller,
            in.operation_id);
        if (seen) {
            // The habit and date come from the log, not from the repeated request. The day is
            // answered as it stands now, which can include later operations, while the applied
            // flag is the one recorded at the time.
            auto day = co_await load_habit_day(conn, caller, std::get<0>(*seen), std::get<1>(*seen));
            co_return day_op_answer(true, std::get<2>(*seen), day);
        }
        today = co_await habit_local_today(s, conn, caller, in.tz);
    }

    bool duplicate = false;
    DayOpOut answer;
    {
        auto tx = co_await s.pool.begin();
        // Operations on one habit queue here, so no two read the same day.
        HabitRow habit = co_await load_habit(tx, in.habit_id, caller, true);
        auto versions = co_await load_habit_schedules(tx, habit.id);
        // The plan is chosen for the day being recorded, not for today, so a backfill is judged by
        // the plan that held then. This is a reference into versions, which must stay unchanged
        // while it is used.
        const PlanVersion& version = versions.at(schedule_index_in_force(versions, *date));
        auto status = habit_day_status(habit, version, *date, today);
        if (status != "planned") throw unprocessable("此日期不可打卡（" + std::string(status) + "）");

        // A plain read: the habit's lock already orders the operations, and
        // the transaction's snapshot is taken after that lock (a locking read
        // of a missing day would take a gap lock that deadlocks the inserts
        // of other habits' days).
        auto found = co_await load_habit_day(tx, caller, habit.id, *date);
        HabitDayRow day;
        if (found) {
            day = std::move(*found);
        } else {
            // The plan is frozen into the day row when the row is created, so later plan changes
            // do not alter the goal the day is measured against.
            std::string snap =
                build_plan_snapshot(version.kind, version.target, version.unit.value_or(""), version.plan_type, version.weekdays);
            auto ins = co_await tx.execute(
                "INSERT INTO habit_days (user_id, habit_id, local_date, plan_json, value, skipped, backfill, revision, "
                "updated_at) VALUES (?, ?, ?, ?, 0, 0, 0, 0, NOW())",
                caller, habit.id, *date, snap);
            // Only these fields are filled in. The others keep HabitDayRow's defaults, which have
            // to match the zeros in the INSERT, because the action works on this copy.
            day.id = static_cast<std::int64_t>(ins.last_insert_id);
            day.habit_id = habit.id;
            day.local_date = *date;
            day.plan_json = std::move(snap);
        }
        // Taken from the snapshot and not from version: a day first recorded with a target of 3
        // keeps that goal even if the plan for its date now says 5.
        const KindTarget kt = snapshot_kind_and_target(day.plan_json);
        const bool backfill = *date < today;

        const OperationParams params{in.value, in.previous_value, in.skipped, in.note};
        std::string source = in.source && !in.source->empty() ? *in.source : "web";
        std::uint64_t op_id = 0;
        // The log row goes in before the action, so a duplicate id is found before the day is
        // changed. Its applied and result_value are provisional and are set after the action.
        // previous_value needs the value from before the action, another reason for this order.
        try {
            auto op = co_await tx.execute(
                "INSERT INTO habit_operations (user_id, operation_id, habit_id, local_date, action, params, base_revision, "
                "previous_value, applied, result_value, client_tz, source, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, "
                "NULL, ?, ?, NOW())",
                caller, in.operation_id, habit.id, *date, in.action, record_text<record_style::py_spaced>(params),
                in.base_revision, day.value, in.tz, source);
            op_id = op.last_insert_id;
        } catch (const db::DbError& e) {
            if (!e.is_duplicate_key()) throw;
            // C++ does not allow co_await inside a catch handler, so the handler only sets a flag
            // and the rollback is awaited after it. Other database errors are passed on.
            duplicate = true;
        }
        if (!duplicate) {
            const bool changed = apply_action(in, day, kt);
            if (changed) {
                // The revision moves only on a real change, so an increment at the goal does not
                // outdate what other clients hold. backfill is set but not cleared here, and
                // recorded_at keeps the time of the first change.
                day.revision += 1;
                if (backfill) day.backfill = true;
                if (!day.recorded_at) day.recorded_at = now_wall(s);
                co_await tx.execute(
                    "UPDATE habit_days SET value = ?, skipped = ?, note = ?, backfill = ?, recorded_at = ?, revision = ?, "
                    "updated_at = NOW() WHERE id = ?",
                    day.value, day.skipped, day.note, day.backfill, day.recorded_at, day.revision, day.id);
            }
            // Stores the real outcome, which the early look-up returns if the same operation is
            // sent again.
            co_await tx.execute("UPDATE habit_operations SET applied = ?, result_value = ? WHERE id = ?", changed, day.value,
                                op_id);
            co_await tx.commit();
            answer = day_op_answer(false, changed, day);
        } else {
            // Also undoes the day row if this attempt had inserted it.
            co_await tx.rollback();
        }
    }
    if (duplicate) {
        // The same operation id was logged by a request that just committed.
        auto day = co_await load_habit_day(s.pool, caller, in.habit_id, *date);
        co_return day_op_answer(true, true, day);
    }
    co_return answer;
}

// ---- views -----------------------------------------------------------------

Task<DaysOut> list_habit_days(Process& s, CallerId caller, HabitDaysQuery query) {
    // Each bound is parsed and checked on its own so that the error names the one at fault. Their
    // order does not matter, as the range loader swaps them if needed.
    auto a = parse_habit_date(query.from);
    if (!a) throw unprocessable("from 不合法（需 YYYY-MM-DD）");
    auto b = parse_habit_date(query.to);
    if (!b) throw unprocessable("to 不合法（需 YYYY-MM-DD）");
    auto days = co_await load_habit_days_between(s.pool, caller, *a, *b);
    co_return DaysOut{std::move(days)};
}

// Counts due and completed habits for each day of a month. Every day gets a cell, and days after
// today stay at 0 and 0.
Task<MonthOut> get_habit_month(AppState& s, CallerId caller, HabitMonthQuery query) {
    auto conn = co_await s.pool.acquire();
    Ymd today = co_await habit_local_today(s, conn, caller, std::nullopt);
    auto defs = co_await load_habit_views(conn, caller, false, today);
    const std::chrono::year yy(static_cast<int>(query.year));
    const std::chrono::month mm(static_cast<unsigned>(query.month));
    Ymd first{yy, mm, std::chrono::day(1)};
    // month_day_last resolves the length of the month, leap years included: February 2024 ends on
    // the 29th.
    Ymd last{year_month_day_last(yy, month_day_last(mm))};
    auto days = co_await load_habit_days_between(conn, caller, first, last);
    // The map points into days, so that vector must not grow or be moved while the map is in use.
    // Keys join the date and the habit id, as the prefix below does.
    std::unordered_map<std::string, const HabitDayOut*> by_key;
    for (const auto& d : days) by_key.emplace(format_habit_date(d.local_date) + '|' + d.habit_id, &d);
    MonthOut out;
    for (sys_days d = sys_days(first); d <= sys_days(last); d += std::chrono::days(1)) {
        Ymd date(d);
        int expected = 0, done = 0;
        if (!(date > today)) {
            const std::string prefix = format_habit_date(date) + '|';
            for (const auto& def : defs) {
                if (!is_due_on(def, date, today)) continue;
                // Counted before the skip test, so a skipped habit is still expected but not done.
                // With three due, one skipped and one at its goal, the cell reads 3 expected and 1
                // done.
                ++expected;
                auto it = by_key.find(prefix + def.habit_id);
                if (it == by_key.end() || it->second->skipped) continue;
                // The goal is worked out from the plan stored with the day, with the current
                // definition passed in beside it.
                auto kt = month_kind_and_target(it->second->plan, def);
                if (it->second->value >= kt.target) ++done;
            }
        }
        out.cells.push_back({date, expected, done});
    }
    co_return out;
}

Task<TodayOut> get_habits_today(AppState& s, CallerId caller) {
    auto conn = co_await s.pool.acquire();
    Ymd today = co_await habit_local_today(s, conn, caller, std::nullopt);
    auto defs = co_await load_habit_views(conn, caller, false, today);
    auto days = co_await load_habit_days_between(conn, caller, today, today);
    std::unordered_map<std::string, const HabitDayOut*> by_habit;
    for (const auto& d : days) by_habit.emplace(d.habit_id, &d);
    // Pointers into defs and days avoid copying while sorting. Both vectors must outlive the list
    // and stay unchanged.
    std::vector<std::pair<const HabitDef*, const HabitDayOut*>> items;
    for (const auto& def : defs) {
        if (def.archived || !is_due_on(def, today, today)) continue;
        auto it = by_habit.find(def.habit_id);
        items.emplace_back(&def, it == by_habit.end() ? nullptr : it->second);
    }
    // Favorites come first, then sort_order. The stable sort leaves equal entries in the order the
    // query gave them, which is by id.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        if (a.first->favorite != b.first->favorite) return a.first->favorite;
        return a.first->sort_order < b.first->sort_order;
    });
    TodayOut out{today, {}};
    out.items.reserve(items.size());
    // A habit without a day row today is shown with value 0, not skipped and at revision 0, the
    // same state a new row is inserted with.
    for (const auto& [def, day] : items)
        out.items.push_back({def->habit_id, def->name, def->icon, def->kind, def->target, def->unit,
                             day ? day->value : 0.0, def->favorite, day && day->skipped, day ? day->revision : 0,
                             def->sort_order});
    co_return out;
}

// ---- preferences, statistics ---------------------------------------------

namespace {
PreferencesOut preferences_answer(std::string_view zone, Ymd today) {
    return PreferencesOut{std::string(zone), today};
}
}  // namespace

Task<PreferencesOut> get_habit_preferences(AppState& s, CallerId caller) {
    std::string zone = co_await load_habit_timezone(s.pool, caller);
    co_return preferences_answer(zone, zones(s).today_in(zone, s.clock));
}

// An empty zone is accepted and stored, which removes the user's choice. Trimming and cutting come
// before the name check, so what is checked is exactly what is stored.
Task<PreferencesOut> put_habit_preferences(AppState& s, CallerId caller, HabitZoneIn in) {
    std::string zone = trim_and_cut_text(in.timezone, 64);
    if (!zone.empty() && !zones(s).is_zone_name(zone)) throw unprocessable("时区名不合法（需 IANA 名称，如 Asia/Shanghai）");
    // One statement, so two first writes cannot make two rows.
    co_await s.pool.execute(
        "INSERT INTO habit_preferences (user_id, timezone, updated_at) VALUES (?, ?, NOW()) "
        "ON DUPLICATE KEY UPDATE timezone = VALUES(timezone), updated_at = NOW()",
        caller, zone);
    co_return preferences_answer(zone, zones(s).today_in(zone, s.clock));
}

// Deleted habits are left out of the first count, but their day records still count in the second.
Task<StatsOut> get_habit_stats(Process& s, CallerId caller) {
    auto habits = co_await s.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM habits WHERE user_id = ? AND deleted_at IS NULL", caller);
    auto days = co_await s.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM habit_days WHERE user_id = ?", caller);
    co_return StatsOut{habits, days};
}

// ---- export and import -----------------------------------------------------

Task<ExportOut> export_habits(Process& s, CallerId caller) {
    auto conn = co_await s.pool.acquire();
    std::string zone = co_await load_habit_timezone(conn, caller);
    // Deleted habits are exported too, with deleted_at set, so the exported days still have the
    // habits they belong to.
    auto habits = co_await load_habits(conn, caller, true);
    auto versions = co_await load_schedules_for_habits(conn, habits);
    static const std::string days_sql =
        "SELECT " + std::string(kDayColumns) + " FROM habit_days WHERE user_id = ? ORDER BY local_date";
    auto rows = co_await conn.fetch_all<HabitDayRow>(days_sql, caller);
    ExportOut out;
    out.habits.reserve(habits.size());
    for (auto& h : habits) {
        // Braced initializers run from left to right, so habit_head reads the row before
        // from_template_id is moved out of it.
        ExportHabitOut e{habit_head(h), h.archived_at, h.deleted_at, std::move(h.from_template_id), h.revision, {}};
        if (auto it = versions.find(e.habit_id); it != versions.end())
            for (const auto& v : it->second) e.schedules.push_back(schedule_out(v));
        out.habits.push_back(std::move(e));
    }
    out.preferences.timezone = std::move(zone);
    out.days.reserve(rows.size());
    for (auto& r : rows) out.days.push_back(habit_day_out(std::move(r)));
    co_return out;
}

namespace {

// Falsy members, an empty string among them, take the fallback, so a habit with an empty name gets
// the default name. Other values are turned into text and cut to n characters; the fallback is not
// cut.
std::string field_text(const PyValue& item, std::string_view member, std::size_t n, std::string_view fallback) {
    const PyValue* v = item.find(member);
    if (!json_value_truthy(v)) return std::string(fallback);
    return cut_to_chars(import_value_text(*v), n);
}

std::optional<Ymd> import_date(const PyValue* v) {
    if (!json_value_truthy(v)) return std::nullopt;
    return parse_habit_date(import_value_text(*v));
}

// A falsy value becomes NULL in the column instead of its JSON text.
std::optional<std::string> json_text_of_truthy(const PyValue* v) {
    if (!json_value_truthy(v)) return std::nullopt;
    return render_json_as_yaml_value(*v);
}

// Owners of habit ids, looked up by primary key once each.
class HabitOwners {
public:
    // Keeps a reference to the executor, so the transaction passed in has to outlive this object.
    HabitOwners(Executor& ex, CallerId caller) : ex_(ex), caller_(caller) {}
    Task<std::optional<std::int64_t>> owner(const std::string& id) {
        if (auto it = cache_.find(id); it != cache_.end()) co_return it->second;
        auto o = co_await ex_.fetch_optional<std::int64_t>("SELECT user_id FROM habits WHERE id = ?", id);
        // An id with no owner is cached as well, so unknown ids are not queried again either. That
        // answer goes stale once the habit is inserted, which is why add_mine exists.
        cache_[id] = o;
        co_return o;
    }
    // The look-up does not filter on deleted_at, so a habit the caller has deleted still counts as
    // theirs.
    Task<bool> is_mine(const std::string& id) {
        auto o = co_await owner(id);
        co_return o&&* o == caller_.value;
    }
    // Has to follow the insertion of a habit, because the cache may still hold the answer that its
    // id has no owner.
    void add_mine(const std::string& id) { cache_[id] = caller_.value; }

private:
    Executor& ex_;
    CallerId caller_;
    std::unordered_map<std::string, std::optional<std::int64_t>> cache_;
};

}  // namespace

// Loads an exported document for the caller by adding what is missing, without overwriting habits
// or days already there. Habits go first, since days are accepted only for habits the caller owns
// by then. The single commit at the end means a malformed document that throws halfway commits
// nothing.
Task<ImportOut> import_habits(Process& s, CallerId caller, HabitImportIn in) {
    const PyValue& doc = in.document;
    const PyValue* days_member = doc.find("days");
    const PyValue::Array* days = days_member ? days_member->if_arr() : nullptr;

    std::int64_t habits_created = 0, habits_skipped = 0, days_created = 0, days_skipped = 0;
    auto tx = co_await s.pool.begin();
    HabitOwners owners(tx, caller);
    // Maps document ids to new ids, holding only the habits that had to be renamed. The days
    // section uses it to follow them.
    std::unordered_map<std::string, std::string> id_map;

    if (const PyValue* habits = doc.find("habits")) {
        if (!habits->is_arr()) import_shape_error();
        for (const auto& item : habits->as_arr()) {
            if (!item.is_obj()) import_shape_error();
            const PyValue* hid = item.find("habitId");
            // Entries without an id or a readable start date are passed over and appear in neither
            // counter.
            if (!json_value_truthy(hid)) continue;
            const std::string doc_id = import_value_text(*hid);
            // A habit the caller already has is left as it is, its plans included. Importing one's
            // own export again therefore adds no habits.
            if (co_await owners.is_mine(doc_id)) {
                ++habits_skipped;
                continue;
            }
            auto start = import_date(item.find("startDate"));
            if (!start) continue;
            std::string id = doc_id;
            if (co_await owners.owner(doc_id)) {
                // The id belongs to another user, so a new one is derived from it and the caller's
                // id. The same input gives the same UUID, so a second import finds that habit as
                // the caller's own and skips it.
                id = uuid_v5_url("pagelark-micro-habit:" + doc_id + ":" + std::to_string(caller.value));
                // Recorded before the skip test, so days of a renamed habit that already exists
                // still find their way to it.
                id_map[doc_id] = id;
                if (co_await owners.is_mine(id)) {
                    ++habits_skipped;
                    continue;
                }
            }
            const PyValue* show = item.find("showInTodo");
            // An absent member means shown, while one that is present but falsy means hidden.
            const bool show_in_todo = show ? json_value_truthy(show) : true;
            co_await tx.execute(
                "INSERT INTO habits (id, user_id, name, icon, color, group_name, prompt, favorite, show_in_todo, "
                "sort_order, start_date, end_date, archived_at, deleted_at, from_template_id, revision, created_at, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW(), NOW())",
                id, caller, field_text(item, "name", 64, "未命名习惯"), field_text(item, "icon", 32, ""),
                field_text(item, "color", 16, ""), field_text(item, "group", 64, ""),
                field_text(item, "prompt", 64, ""), json_value_truthy(item.find("favorite")), show_in_todo,
                json_value_as_i64_or(item.find("sortOrder"), 0), *start, import_date(item.find("endDate")),
                import_timestamp(item.find("archivedAt")), import_timestamp(item.find("deletedAt")),
                import_scalar_text(item.find("fromTemplateId")), json_value_as_i64_or(item.find("revision"), 1));
            if (const PyValue* schedules = item.find("schedules")) {
                if (!schedules->is_arr()) import_shape_error();
                for (const auto& v : schedules->as_arr()) {
                    if (!v.is_obj()) import_shape_error();
                    auto from = import_date(v.find("effectiveFrom"));
                    if (!from) continue;
                    co_await tx.execute(
                        "INSERT INTO habit_schedules (habit_id, effective_from, kind, target, unit, plan_type, weekdays, "
                        "pauses, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, NOW())",
                        id, *from, field_text(v, "kind", 8, "once"), json_value_as_f64_or(v.find("target"), 1),
                        field_text(v, "unit", 16, ""), field_text(v, "planType", 8, "daily"),
                        import_scalar_text(v.find("weekdays")), json_text_of_truthy(v.find("pauses")));
                }
            }
            // Replaces the cached answer from before the insert. Without it the days below would
            // be refused, and a habit repeated in the document would not be recognised as already
            // present.
            owners.add_mine(id);
            ++habits_created;
        }
    }

    if (days) {
        // The caller's existing days are loaded once into a set, so duplicates are found without a
        // query per item.
        auto pairs = co_await tx.fetch_all<std::tuple<std::string, Ymd>>(
            "SELECT habit_id, local_date FROM habit_days WHERE user_id = ?", caller);
        std::unordered_set<std::string> seen;
        for (const auto& [h, d] : pairs) seen.insert(h + '|' + format_habit_date(d));
        for (const auto& item : *days) {
            if (!item.is_obj()) import_shape_error();
            const PyValue* hid = item.find("habitId");
            std::string habit_id = json_value_truthy(hid) ? import_value_text(*hid) : std::string();
            if (auto it = id_map.find(habit_id); it != id_map.end()) habit_id = it->second;
            auto date = import_date(item.find("localDate"));
            std::string key = habit_id + '|' + (date ? format_habit_date(*date) : std::string());
            bool skip = !date || habit_id.empty() || seen.count(key) != 0;
            // Ownership is asked last because it may need a query, and the tests above it settle
            // many items without one.
            if (!skip) skip = !(co_await owners.is_mine(habit_id));
            if (skip) {
                ++days_skipped;
                continue;
            }
            const PyValue* note_member = item.find("note");
            std::optional<std::string> note;
            if (json_value_truthy(note_member)) note = import_scalar_text(note_member);
            co_await tx.execute(
                "INSERT INTO habit_days (user_id, habit_id, local_date, plan_json, value, skipped, note, backfill, "
                "recorded_at, revision, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NOW())",
                caller, habit_id, *date, json_text_of_truthy(item.find("plan")),
                json_value_as_f64_or(item.find("value"), 0), json_value_truthy(item.find("skipped")), note,
                json_value_truthy(item.find("backfill")), import_timestamp(item.find("recordedAt")),
                json_value_as_i64_or(item.find("revision"), 0));
            // Also guards against a day repeated within the document: the first entry is stored
            // and later ones count as skipped.
            seen.insert(key);
            ++days_created;
        }
    }

    if (const PyValue* prefs = doc.find("preferences"); json_value_truthy(prefs)) {
        if (!prefs->is_obj()) import_shape_error();
        const PyValue* tz = prefs->find("timezone");
        std::string zone = json_value_truthy(tz) ? import_value_text(*tz) : std::string();
        if (!zone.empty()) {
            // Only fills an empty zone: the user's own zone wins. updated_at
            // is assigned first, while timezone still holds the old value.
            co_await tx.execute(
                "INSERT INTO habit_preferences (user_id, timezone, updated_at) VALUES (?, ?, NOW()) "
                "ON DUPLICATE KEY UPDATE updated_at = IF(COALESCE(timezone, '') = '', NOW(), updated_at), "
                "timezone = IF(COALESCE(timezone, '') = '', VALUES(timezone), timezone)",
                caller, cut_to_chars(zone, 64));
        }
    }
    co_await tx.commit();
    co_return ImportOut{habits_created, habits_skipped, days_created, days_skipped};
}

}  // namespace pagelark::services::habits
