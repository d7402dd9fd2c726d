// Habit routes benchmark helper, driven by bench/habits.sh:
//   habits_bench setup <admin-url> <database> <secret> <schema-dir> <op-users>
//       creates the database from schema/, one user with 50 habits (daily
//       and weekly, several plan versions, pauses) and two years of day
//       records up to today, plus <op-users> users with one habit each for
//       the day-operation runs (so the per-user limit of 120 a minute is not
//       what is measured). Prints USER_ID and TOKEN, and writes the op users'
//       "token habit-id" lines to ./habits-op-users.txt.
//   habits_bench bare <database-url> <case> <connections> <seconds> <user-id> [op-users file]
//       runs the statements of one route (today, month, list, op) in a loop
//       over the pool with that many concurrent callers and prints
//       "rate p50_ms p99_ms".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "services/habits/habit_rules.hpp"
#include "services/habits/zones.hpp"

using namespace pagelark;
using namespace pagelark::services::habits;

namespace {

// Setup uses this as the last seeded day and bare as the day it queries. A bare run made on a
// later date than setup therefore finds no seeded row for today.
Ymd today() { return machine_local_date(std::chrono::system_clock::now()); }

// Shared by the list, today and month cases, which differ only in the day query that follows. Rows
// marked as deleted are left out.
const std::string kHabitSql = "SELECT " + std::string(kHabitColumns) +
                              " FROM habits WHERE user_id = ? AND deleted_at IS NULL ORDER BY sort_order, id";
// Both bounds are inclusive, so one day is read by passing the same date twice.
const std::string kDaysSql = "SELECT " + std::string(kDayColumns) +
                             " FROM habit_days WHERE user_id = ? AND local_date >= ? AND local_date <= ? ORDER BY local_date";

// Runs the reads that the list, today and month cases have in common: time zone, habits, then the
// plan versions of all those habits in one query. The time zone and the versions are fetched for
// their cost and then dropped; only the habits are returned.
Task<std::vector<HabitRow>> habits_and_versions(db::Executor& ex, std::int64_t uid) {
    co_await ex.fetch_optional<std::string>("SELECT COALESCE(timezone, '') FROM habit_preferences WHERE user_id = ?", uid);
    auto habits = co_await ex.fetch_all<HabitRow>(kHabitSql, uid);
    // Without habits the query below would end in an empty IN (), so the function returns early.
    if (habits.empty()) co_return habits;
    std::string sql = "SELECT " + std::string(kScheduleColumns) + " FROM habit_schedules WHERE habit_id IN (";
    db::Params ids;
    for (std::size_t i = 0; i < habits.size(); ++i) {
        // Adds one placeholder per habit while ids gains the matching value, so three habits give
        // "?, ?, ?" with three ids.
        sql += i ? ", ?" : "?";
        ids.emplace_back(habits[i].id);
    }
    // The id settles the order of versions of a habit that start on the same day.
    sql += ") ORDER BY effective_from, id";
    co_await ex.fetch_all<PlanVersion>(sql, std::move(ids));
    co_return habits;
}

// A user for the op case, read from the file that setup writes. The token in that file is not
// kept, because the bare statements do not go through HTTP.
struct OpUser {
    std::int64_t uid = 0;
    std::string habit;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: habits_bench setup|bare ...\n");
        return 2;
    }
    db::library_init();
    unsigned cores = bench::cores();
    http::IoRuntime rt(cores, std::max(64u, cores * 4));
    std::string cmd = argv[1];
    try {
        if (cmd == "setup" && argc == 7) {
            std::string admin = argv[2], database = argv[3], secret = argv[4];
            int op_users = std::stoi(argv[6]);
            auto bench_db = bench::create_database(rt, admin, database, argv[5], 8);
            auto& pool = bench_db.pool;
            const Ymd end = today();
            // Both ends are included, so the range covers 731 dates.
            const Ymd start = add_days(end, -730);
            // A fixed seed gives every setup the same pattern of missing days and values, although
            // the dates themselves move with today.
            std::mt19937_64 rng(20240320);
            auto uid = bench::add_user(pool, "bench_habits");
            for (int h = 0; h < 50; ++h) {
                std::string id = new_habit_id();
                // Habits 0, 3, 6 and so on up to 48 are weekly, which makes 17 weekly and 33 daily
                // ones.
                bool weekly = h % 3 == 0;
                sync_wait(pool.execute(
                    "INSERT INTO habits (id, user_id, name, icon, favorite, show_in_todo, sort_order, start_date, revision, "
                    "created_at, updated_at) VALUES (?, ?, ?, '✅', ?, 1, ?, ?, 1, NOW(), NOW())",
                    id, uid, "习惯 " + std::to_string(h), h % 7 == 0, h, start));
                // Versions: the first plan, a change a year ago, and for some a pause.
                std::optional<std::string> wd = weekly ? std::optional<std::string>("1,3,5") : std::nullopt;
                // Every fifth habit gets one pause, from 40 to 30 days before today. For the
                // others this stays empty and is stored as NULL.
                std::optional<std::string> pauses;
                if (h % 5 == 0)
                    pauses = "[{\"from\": \"" + format_habit_date(add_days(end, -40)) + "\", \"to\": \"" +
                             format_habit_date(add_days(end, -30)) + "\"}]";
                // Inserts two versions of the plan in one statement: a target of 3 from the start
                // date and a target of 5 from 365 days before today. Only the second takes the
                // pauses as a bound value, so the first row has four placeholders and the second
                // five.
                sync_wait(pool.execute("INSERT INTO habit_schedules (habit_id, effective_from, kind, target, unit, plan_type, "
                                       "weekdays, pauses, created_at) VALUES (?, ?, 'count', 3, '次', ?, ?, NULL, NOW()), "
                                       "(?, ?, 'count', 5, '次', ?, ?, ?, NOW())",
                                       id, start, weekly ? "weekly" : "daily", wd, id, add_days(end, -365),
                                       weekly ? "weekly" : "daily", wd, pauses));
                // All days of a habit go into one INSERT, which saves a round trip per day. Five
                // values are bound per row, so a full range of 731 days would need 3,655.
                std::string sql =
                    "INSERT INTO habit_days (user_id, habit_id, local_date, plan_json, value, skipped, backfill, recorded_at, "
                    "revision, updated_at) VALUES ";
                db::Params params;
                int rows = 0;
                // Built once per habit from the first plan, with target 3, and stored on every day
                // row of that habit.
                std::string snap = build_plan_snapshot("count", 3, "次", weekly ? "weekly" : "daily", wd);
                for (Ymd d = start; d <= end; d = add_days(d, 1)) {
                    // Leaves out about one day in four, so a habit ends up with roughly 550 rows.
                    // A second number is drawn only for days that are kept, so changing this test
                    // shifts all later values.
                    if (rng() % 4 == 0) continue;
                    // The counter also serves as the separator test: it is 0 for the first row,
                    // which gets no comma.
                    sql += rows++ ? ", " : "";
                    sql += "(?, ?, ?, ?, ?, 0, 0, NOW(), 1, NOW())";
                    params.emplace_back(uid);
                    params.emplace_back(id);
                    params.emplace_back(d);
                    params.emplace_back(snap);
                    params.emplace_back(static_cast<double>(rng() % 4));
                }
                // Skips the statement when no day was kept, since VALUES with nothing after it is
                // not valid SQL.
                if (rows) sync_wait(pool.query(sql, std::move(params)));
            }
            // Written to the working directory, replacing the file of an earlier setup.
            std::ofstream ops("habits-op-users.txt");
            for (int i = 0; i < op_users; ++i) {
                auto ouid = bench::add_user(pool, "bench_op_" + std::to_string(i));
                std::string id = new_habit_id();
                sync_wait(pool.execute(
                    "INSERT INTO habits (id, user_id, name, favorite, show_in_todo, sort_order, start_date, revision, "
                    "created_at, updated_at) VALUES (?, ?, 'op', 0, 1, 0, ?, 1, NOW(), NOW())",
                    id, ouid, start));
                // These habits get a plan but no day rows, so the first operation on each one has
                // to create the row for the day.
                sync_wait(pool.execute("INSERT INTO habit_schedules (habit_id, effective_from, kind, target, unit, plan_type, "
                                       "created_at) VALUES (?, ?, 'once', 1, '', 'daily', NOW())",
                                       id, start));
                // The fields are user id, token and habit id, separated by spaces. The bare
                // command reads them back in this order with >>, so the two places must change
                // together.
                ops << ouid << ' ' << bench::access_token(secret, ouid) << ' ' << id << '\n';
            }
            bench::analyze(pool, {"habit_days"});
            bench::print_user(uid, bench::access_token(secret, uid));
            // Printed from the same date that ended the seeding, so a month request built from it
            // covers seeded days. The month has no leading zero.
            std::printf("MONTH_YEAR=%d\nMONTH=%u\n", static_cast<int>(end.year()), static_cast<unsigned>(end.month()));
            return 0;
        }
        if (cmd == "bare" && argc >= 7) {
            std::string url = argv[2], which = argv[3];
            int conns = std::stoi(argv[4]);
            double seconds = std::stod(argv[5]);
            std::int64_t uid = std::stoll(argv[6]);
            std::vector<OpUser> op_users;
            // The file is needed only for the op case; the other cases use the user id from the
            // command line.
            if (argc >= 8) {
                std::ifstream in(argv[7]);
                std::string token;
                OpUser u;
                while (in >> u.uid >> token >> u.habit) op_users.push_back(u);
            }
            auto pool = bench::open_pool(rt, url, static_cast<unsigned>(conns));
            // Shared by all concurrent callers, so it is atomic. It both numbers the operations
            // and picks the user for each one.
            std::atomic<std::uint64_t> counter{0};
            // Operation ids must be new in every run.
            const std::string run = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
            // Taken once, so a run that passes midnight keeps using the same day and month.
            const Ymd now = today();
            const Ymd first{now.year(), now.month(), std::chrono::day(1)};
            // The calendar type works out the length of the month, so February 2024 ends on the
            // 29th.
            const Ymd last{std::chrono::year_month_day_last(now.year(), std::chrono::month_day_last(now.month()))};

            // A coroutine lambda keeps its captures in the lambda object and not in the running
            // task, so op must stay alive until the loop has finished.
            auto op = [&]() -> Task<void> {
                std::uint64_t n = counter.fetch_add(1);
                // Spreads the operations over the users in turn: with 500 users, operation 502
                // goes to index 2. The list must hold at least one user, since its size is the
                // divisor.
                const OpUser& u = op_users[n % op_users.size()];
                std::string op_id = "bare-" + run + "-" + std::to_string(n);
                auto conn = co_await pool.acquire();
                // Looks for an earlier operation with the same id. The id is new each time, so
                // this measures the usual case in which nothing is found.
                co_await conn.fetch_optional<db::Row>(
                    "SELECT habit_id, local_date, applied FROM habit_operations WHERE user_id = ? AND operation_id = ?", u.uid,
                    op_id);
                co_await conn.fetch_optional<std::string>(
                    "SELECT COALESCE(timezone, '') FROM habit_preferences WHERE user_id = ?", u.uid);
                // Gives up the first connection before begin() asks the pool for another. Holding
                // both could leave every caller waiting for a second one, as the pool is opened
                // for as many connections as there are callers.
                conn = db::Connection();
                auto tx = co_await pool.begin();
                // FOR UPDATE locks the habit row until the commit, so two operations on the same
                // habit run one after the other. The day row is read only after this, so both
                // cannot find it missing and insert it twice.
                co_await tx.fetch_optional<HabitRow>(
                    "SELECT " + std::string(kHabitColumns) + " FROM habits WHERE id = ? AND user_id = ? FOR UPDATE", u.habit,
                    u.uid);
                co_await tx.fetch_all<PlanVersion>("SELECT " + std::string(kScheduleColumns) +
                                                       " FROM habit_schedules WHERE habit_id = ? ORDER BY effective_from, id",
                                                   u.habit);
                auto day = co_await tx.fetch_optional<HabitDayRow>(
                    "SELECT " + std::string(kDayColumns) +
                        " FROM habit_days WHERE user_id = ? AND habit_id = ? AND local_date = ?",
                    u.uid, u.habit, now);
                std::int64_t day_id = 0;
                // The first operation of the day for a user takes the insert branch and later ones
                // reuse the row, so a run over many users includes more inserts.
                if (day) {
                    day_id = day->id;
                } else {
                    auto ins = co_await tx.execute(
                        "INSERT INTO habit_days (user_id, habit_id, local_date, plan_json, value, skipped, backfill, revision, "
                        "updated_at) VALUES (?, ?, ?, ?, 0, 0, 0, 0, NOW())",
                        u.uid, u.habit, now, build_plan_snapshot("once", 1, "", "daily", std::nullopt));
                    day_id = static_cast<std::int64_t>(ins.last_insert_id);
                }
                // The log row goes in before the day is changed, with result_value still NULL; the
                // last UPDATE fills it in through the id returned here.
                auto logged = co_await tx.execute(
                    "INSERT INTO habit_operations (user_id, operation_id, habit_id, local_date, action, params, base_revision, "
                    "previous_value, applied, result_value, client_tz, source, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, "
                    "NULL, ?, ?, NOW())",
                    u.uid, op_id, u.habit, now, "set_note",
                    "{\"value\": null, \"previous_value\": null, \"skipped\": null, \"note\": \"n\"}", nullptr, 0.0, nullptr,
                    "web");
                // Writes the same values each time, so after the first operation of the day only
                // updated_at differs.
                co_await tx.execute(
                    "UPDATE habit_days SET value = ?, skipped = ?, note = ?, backfill = ?, recorded_at = ?, revision = ?, "
                    "updated_at = NOW() WHERE id = ?",
                    0.0, false, "n", false, db::DateTime{2024, 1, 1, 0, 0, 0, 0}, 1, day_id);
                co_await tx.execute("UPDATE habit_operations SET applied = ?, result_value = ? WHERE id = ?", true, 0.0,
                                    logged.last_insert_id);
                // Makes the day and its log entry visible together and releases the lock on the
                // habit.
                co_await tx.commit();
            };
            // Runs one iteration of the chosen case. Any name other than op, list or today is
            // handled as month.
            auto one = [&]() -> Task<void> {
                if (which == "op") {
                    co_await op();
                } else if (which == "list") {
                    // One connection is held for all statements of the iteration, so the pool is
                    // asked only once.
                    auto conn = co_await pool.acquire();
                    co_await habits_and_versions(conn, uid);
                } else {
                    auto conn = co_await pool.acquire();
                    co_await habits_and_versions(conn, uid);
                    if (which == "today")
                        co_await conn.fetch_all<HabitDayRow>(kDaysSql, uid, now, now);
                    else
                        co_await conn.fetch_all<HabitDayRow>(kDaysSql, uid, first, last);
                }
            };
            bench::print_loop(bench::bare_loop(rt, conns, seconds, one));
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "habits_bench: %s\n", e.what());
        return 1;
    }
    // Reached when the command is unknown or has the wrong number of arguments. It exits with 2,
    // while a failure during the work exits with 1.
    std::fprintf(stderr, "usage: habits_bench setup <admin-url> <db> <secret> <schema-dir> <op-users> | "
                         "bare <db-url> today|month|list|op <conns> <secs> <user-id> [op-users file]\n");
    return 2;
}
