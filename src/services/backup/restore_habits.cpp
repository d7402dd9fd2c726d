/*
 * Merges the habits, their schedules, the day records and the time zone of a backup package into a
 * user's library without overwriting what is already there. Habits go first, because a day record
 * is accepted only if its habit is in the set of ids the user owns, which grows as habits are
 * inserted. An id that another account holds is replaced by a derived one, and a map carries that
 * change over to the day records. The helpers turn loosely typed JSON members into column values,
 * with a default or NULL where a member is unusable.
 */
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "db/sql_text.hpp"
#include "services/backup/restore_preview.hpp"
#include "services/backup/restore_steps.hpp"
#include "services/backup/yaml_value.hpp"
#include "services/habits/habit_rules.hpp"

namespace pagelark::services::backup {

namespace {

// Reads one part of a date: an optional plus, then digits only. The plus is stripped by hand
// because from_chars does not accept it. An empty part, a stray character or a number too large
// for T gives nullopt, so "+05" reads as 5 while "05T10" is refused.
template <class T>
std::optional<T> date_part(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    T v{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Truthy members only, then read as a date.
std::optional<std::chrono::year_month_day> member_date(const PyValue& object, std::string_view key) {
    const PyValue* v = object.find(key);
    if (!json_value_truthy(v)) return std::nullopt;
    return json_value_as_date(v);
}

// Missing or null: NULL; a string as it is; anything else its text.
std::optional<std::string> loose_text(const PyValue& object, std::string_view key) {
    const PyValue* v = object.find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_str()) return v->as_str();
    return json_value_to_front_matter_text(*v);
}

std::optional<std::string> rendered_if_truthy(const PyValue& object, std::string_view key) {
    const PyValue* v = object.find(key);
    if (!json_value_truthy(v)) return std::nullopt;
    return render_json_as_yaml_value(*v);
}

// The newline keeps the two parts apart. A date holds none, so two different pairs cannot run
// together into the same key.
std::string day_key(std::string_view habit_id, std::string_view date) {
    std::string k(habit_id);
    k += '\n';
    k += date;
    return k;
}

// Goes through db::Date so that a package date is spelled exactly like the dates read from
// habit_days; day_key compares them as text.
std::string date_text(std::chrono::year_month_day d) {
    return db::Date{static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
                    static_cast<int>(static_cast<unsigned>(d.day()))}
        .to_string();
}

}  // namespace

// The limit applies only to text taken from the package; the fallback is returned uncut, so it
// must fit the column by itself.
std::string json_member_text_or(const PyValue& object, std::string_view key, std::string_view fallback,
                                std::size_t limit) {
    const PyValue* v = object.find(key);
    if (!json_value_truthy(v)) return std::string(fallback);
    return std::string(utf8::take_chars(json_value_to_front_matter_text(*v), limit));
}

// Needs exactly two hyphens, which also rules out negative years. Zero padding is optional:
// "2024-1-5" gives 5 January 2024, while "2024-01-05T10:00" fails on its day part.
std::optional<std::chrono::year_month_day> json_value_as_date(const PyValue* value) {
    if (!value) return std::nullopt;
    const std::string text = json_value_to_front_matter_text(*value);
    std::string_view t = text;
    auto a = t.find('-');
    if (a == std::string_view::npos) return std::nullopt;
    auto b = t.find('-', a + 1);
    if (b == std::string_view::npos || t.find('-', b + 1) != std::string_view::npos) return std::nullopt;
    auto y = date_part<std::int32_t>(t.substr(0, a));
    auto m = date_part<std::uint32_t>(t.substr(a + 1, b - a - 1));
    auto d = date_part<std::uint32_t>(t.substr(b + 1));
    // Bounds are checked before the chrono types are built, since month and day keep their number
    // in an unsigned char and a larger one would not survive. A zero month or day, or 30 February,
    // gets past this and is caught by ok().
    if (!y || !m || !d || *m > 12 || *d > 31 || *y < -32767 || *y > 32767) return std::nullopt;
    std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(*m), std::chrono::day(*d)};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// The same package id and caller give the same result each time, so a repeated restore finds the
// habit it made before instead of adding another. The caller is part of the name so that two
// accounts restoring one package get different ids.
std::string derived_habit_id(std::string_view package_id, CallerId caller) {
    return habits::uuid_v5_url("pagelark-micro-habit:" + std::string(package_id) + ":" + std::to_string(caller.value));
}

// The counts cover inserted and already present entries; a habit that is not an object or lacks a
// usable id or start date is passed over uncounted. The statements run on the caller's executor,
// and nothing is committed here.
Task<HabitRestoreCounts> restore_habits_section(db::Executor& tx, CallerId caller, const PyValue& habits,
                                                const std::vector<PyValue>& habit_days) {
    HabitRestoreCounts counts;
    auto own_list = co_await tx.fetch_all<std::string>("SELECT id FROM habits WHERE user_id = ?", caller);
    std::unordered_set<std::string> own(own_list.begin(), own_list.end());

    const PyValue* list = habits.find("habits");
    const PyValue::Array empty;
    const PyValue::Array& items = list && list->is_arr() ? list->as_arr() : empty;

    // Ids other accounts hold: only the package's are looked up.
    std::vector<std::string> package_ids;
    for (const auto& item : items)
        if (const PyValue* id = item.find("habitId"); item.is_obj() && json_value_truthy(id))
            package_ids.push_back(json_value_to_front_matter_text(*id));
    // May also hold the caller's own ids, as the query does not filter by user. That does no harm,
    // because the loop below tests own first, so a hit in taken then means another account.
    std::unordered_set<std::string> taken;
    for (std::size_t start = 0; start < package_ids.size(); start += kRestoreChunk) {
        std::size_t n = std::min(kRestoreChunk, package_ids.size() - start);
        db::Params params(package_ids.begin() + static_cast<std::ptrdiff_t>(start),
                          package_ids.begin() + static_cast<std::ptrdiff_t>(start + n));
        auto rows = co_await tx.fetch_all<std::string>(
            "SELECT id FROM habits WHERE id IN (" + db::placeholders(n) + ")", std::move(params));
        taken.insert(rows.begin(), rows.end());
    }

    std::unordered_map<std::string, std::string> id_map;
    for (const auto& item : items) {
        if (!item.is_obj()) continue;
        const PyValue* id_value = item.find("habitId");
        if (!json_value_truthy(id_value)) continue;
        const std::string package_id = json_value_to_front_matter_text(*id_value);
        if (package_id.empty()) continue;
        if (own.contains(package_id)) {
            ++counts.habits_skipped;
            continue;
        }
        auto start_date = member_date(item, "startDate");
        if (!start_date) continue;
        std::string new_id = package_id;
        if (taken.contains(package_id)) {
            new_id = derived_habit_id(package_id, caller);
            // Recorded before the test for an earlier restore, so that day records still find
            // their habit when the habit itself is skipped.
            id_map[package_id] = new_id;
            if (own.contains(new_id)) {
                ++counts.habits_skipped;
                continue;
            }
        }
        const PyValue* show = item.find("showInTodo");
        // A missing member counts as shown; only a member that is present and falsy hides the
        // habit.
        const bool show_in_todo = !show || json_value_truthy(show);
        co_await tx.execute(
            "INSERT INTO habits (id, user_id, name, icon, color, group_name, prompt, favorite, show_in_todo, "
            "sort_order, start_date, end_date, archived_at, deleted_at, from_template_id, revision) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            new_id, caller, json_member_text_or(item, "name", "未命名习惯", 64), json_member_text_or(item, "icon", "", 32),
            json_member_text_or(item, "color", "", 16), json_member_text_or(item, "group", "", 64),
            json_member_text_or(item, "prompt", "", 64), json_value_truthy(item.find("favorite")),
            show_in_todo, json_value_as_i64_or(item.find("sortOrder"), 0), *start_date,
            member_date(item, "endDate"), json_value_as_datetime(item.find("archivedAt")),
            json_value_as_datetime(item.find("deletedAt")), loose_text(item, "fromTemplateId"),
            json_value_as_i64_or(item.find("revision"), 1));
        if (const PyValue* schedules = item.find("schedules"); schedules && schedules->is_arr()) {
            for (const auto& s : schedules->as_arr()) {
                if (!s.is_obj()) continue;
                auto from = json_value_as_date(s.find("effectiveFrom"));
                // A schedule without a readable start date is dropped alone; the habit and its
                // other schedules stay.
                if (!from) continue;
                co_await tx.execute(
                    "INSERT INTO habit_schedules (habit_id, effective_from, kind, target, unit, plan_type, weekdays, "
                    "pauses) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    new_id, *from, json_member_text_or(s, "kind", "once", 8), json_value_as_f64_or(s.find("target"), 1.0),
                    json_member_text_or(s, "unit", "", 16), json_member_text_or(s, "planType", "daily", 8),
                    loose_text(s, "weekdays"), rendered_if_truthy(s, "pauses"));
            }
        }
        // Makes a repeat of this habit later in the package count as skipped, and lets its day
        // records through below.
        own.insert(new_id);
        ++counts.habits_created;
    }

    auto day_rows = co_await tx.fetch_all<std::tuple<std::string, db::Date>>(
        "SELECT habit_id, local_date FROM habit_days WHERE user_id = ?", caller);
    std::unordered_set<std::string> day_keys;
    for (const auto& [habit_id, date] : day_rows) day_keys.insert(day_key(habit_id, date.to_string()));

    for (const auto& day : habit_days) {
        std::string habit_id;
        if (const PyValue* v = day.find("habitId"); day.is_obj() && json_value_truthy(v))
            habit_id = json_value_to_front_matter_text(*v);
        // Day records still carry the package's id, so it is translated before the ownership test.
        // Ids that were not replaced are absent from the map and stay as they are.
        if (auto it = id_map.find(habit_id); it != id_map.end()) habit_id = it->second;
        auto date = day.is_obj() ? json_value_as_date(day.find("localDate")) : std::nullopt;
        std::string key = date ? day_key(habit_id, date_text(*date)) : std::string();
        // A day already in the library wins over the package's. The missing date is tested before
        // the key, which is empty in that case and means nothing.
        if (habit_id.empty() || !own.contains(habit_id) || !date || day_keys.contains(key)) {
            ++counts.days_skipped;
            continue;
        }
        // If the package lists the same habit and date twice, the first is inserted and the second
        // is skipped.
        day_keys.insert(key);
        std::optional<std::string> note;
        if (json_value_truthy(day.find("note"))) note = json_value_to_front_matter_text(*day.find("note"));
        co_await tx.execute(
            "INSERT INTO habit_days (user_id, habit_id, local_date, plan_json, value, skipped, note, backfill, "
            "recorded_at, revision) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            caller, habit_id, *date, rendered_if_truthy(day, "plan"), json_value_as_f64_or(day.find("value"), 0.0),
            json_value_truthy(day.find("skipped")),
            note,
            json_value_truthy(day.find("backfill")), json_value_as_datetime(day.find("recordedAt")),
            json_value_as_i64_or(day.find("revision"), 0));
        ++counts.days_created;
    }

    if (const PyValue* prefs = habits.find("preferences"); prefs && prefs->is_obj()) {
        const PyValue* tz = prefs->find("timezone");
        if (json_value_truthy(tz)) {
            std::string zone(utf8::take_chars(json_value_to_front_matter_text(*tz), 64));
            auto row = co_await tx.fetch_optional<std::optional<std::string>>(
                "SELECT timezone FROM habit_preferences WHERE user_id = ? LIMIT 1", caller);
            // The outer optional tells whether a row exists, the inner one whether its column is
            // NULL. A time zone the user already has is kept; the package's only fills a missing
            // row or a NULL or empty value.
            if (!row)
                co_await tx.execute("INSERT INTO habit_preferences (user_id, timezone) VALUES (?, ?)", caller, zone);
            else if (!*row || (*row)->empty())
                co_await tx.execute("UPDATE habit_preferences SET timezone = ?, updated_at = NOW() WHERE user_id = ?",
                                    zone, caller);
        }
    }
    co_return counts;
}

}  // namespace pagelark::services::backup
