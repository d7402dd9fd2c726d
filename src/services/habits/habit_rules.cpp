/*
 * Decides what a habit asks of a given day and turns stored rows and plan versions into the
 * records that are answered. Data runs from a version list through pick_schedule_in_force to
 * build_habit_def, whose HabitDef then serves is_due_on and month_kind_and_target as the current
 * plan. The functions share no mutable state: the date and today's date come in as arguments, and
 * version lists must already be ordered by effective_from. Pauses, weekday lists and plan
 * snapshots are stored as text; most readers drop or replace what they cannot read, while
 * habit_day_out throws on a snapshot that is not JSON.
 */
#include "services/habits/habit_rules.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/py_format.hpp"
#include "core/record.hpp"
#include "core/utf8.hpp"
#include "error.hpp"
#include "services/accounts/crypto.hpp"
#include "services/habits/habit_input.hpp"

namespace pagelark::services::habits {
namespace {

using namespace std::chrono;

// Reads exactly 16 bytes; a hyphen goes before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12
// grouping and 36 characters.
std::string uuid_text(const unsigned char* b) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[b[i] >> 4];
        out += hex[b[i] & 15];
    }
    return out;
}

bool empty_or_null(const std::optional<std::string>& s) { return !s || s->empty(); }

}  // namespace

std::optional<Ymd> row_get_end_date(const db::Row& r) { return r.get<std::optional<Ymd>>("end_date"); }

// Zero padding gives the ten characters YYYY-MM-DD for years 1 to 9999, the form parse_habit_date
// reads back in is_paused_on.
std::string format_habit_date(Ymd d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return buf;
}

// Counts on the serial day line, so month ends and leap days need no care: 2024-02-28 plus 2 is
// 2024-03-01. A step past either bound stays on the bound, so a caller looping until a later date
// must not expect 9999-12-31 to advance.
Ymd add_days(Ymd d, int n) {
    static const sys_days lo{year_month_day{year(1), January, day(1)}};
    static const sys_days hi{kLastDate};
    sys_days s = sys_days(d) + days(n);
    return Ymd(std::clamp(s, lo, hi));
}

unsigned weekday_number(Ymd d) { return weekday(sys_days(d)).c_encoding(); }

// Takes the last version whose first day is on or before the date, which is the newest one only if
// the list ascends by effective_from. With versions from 1 January and 1 March, 10 February gives
// January as current and March as pending. The pointers refer into the caller's vector, which must
// outlive the result and stay unmodified.
InForce pick_schedule_in_force(const std::vector<PlanVersion>& versions, Ymd date) {
    if (versions.empty()) throw internal_error("a habit has no schedule version");
    std::optional<std::size_t> current;
    for (std::size_t i = 0; i < versions.size(); ++i)
        if (versions[i].effective_from <= date) current = i;
    // A date before the first version falls back to that version, with nothing pending.
    if (!current) return {&versions.front(), nullptr};
    InForce out{&versions[*current], nullptr};
    // Only the version directly after the current one can be pending, and only when its plan
    // differs; one that changes just the pauses is not announced.
    if (*current + 1 < versions.size() && !same_plan_key(versions[*current], versions[*current + 1]))
        out.pending = &versions[*current + 1];
    return out;
}

// Makes the same choice as pick_schedule_in_force, but as an index: it scans from the end and
// stops at the first match, or returns 0 when the date precedes every version.
std::size_t schedule_index_in_force(const std::vector<PlanVersion>& versions, Ymd date) {
    if (versions.empty()) throw internal_error("a habit has no schedule version");
    for (std::size_t i = versions.size(); i-- > 0;)
        if (versions[i].effective_from <= date) return i;
    return 0;
}

// A null unit or weekday list equals an empty one. effective_from and pauses are left out, so
// versions that differ only there count as the same plan.
bool same_plan_key(const PlanVersion& a, const PlanVersion& b) {
    return a.kind == b.kind && a.target == b.target && a.unit.value_or("") == b.unit.value_or("") &&
           a.plan_type == b.plan_type && a.weekdays.value_or("") == b.weekdays.value_or("");
}

// Text that is not a JSON array yields no pauses, and an item without a usable "from" and "to" is
// dropped. Kept items stay whole objects, so further members survive a round trip through
// pauses_to_text.
std::vector<PyValue> parse_pauses(const std::optional<std::string>& text) {
    std::vector<PyValue> out;
    if (!text || text->empty()) return out;
    auto parsed = parse_py_json(*text);
    if (!parsed.ok() || !parsed.value.is_arr()) return out;
    for (auto& item : parsed.value.as_arr()) {
        if (!item.is_obj()) continue;
        const PyValue* from = item.find("from");
        const PyValue* to = item.find("to");
        if (from && to && py_value_truthy(*from) && py_value_truthy(*to)) out.push_back(std::move(item));
    }
    return out;
}

// No pauses are stored as null rather than "[]"; parse_pauses reads null back as an empty list.
std::optional<std::string> pauses_to_text(const std::vector<PyValue>& pauses) {
    if (pauses.empty()) return std::nullopt;
    return py_json_dumps(PyValue(PyValue::Array(pauses)));
}

// Both ends belong to the pause: 2024-03-01 to 2024-03-03 covers three days. A range whose ends do
// not parse as dates is passed over, and a reversed one matches no day.
bool is_paused_on(const std::vector<PyValue>& pauses, Ymd date) {
    for (const auto& p : pauses) {
        const PyValue* from = p.find("from");
        const PyValue* to = p.find("to");
        if (!from || !to) continue;
        auto f = parse_habit_date(py_value_to_str(*from));
        auto t = parse_habit_date(py_value_to_str(*to));
        if (f && t && *f <= date && date <= *t) return true;
    }
    return false;
}

namespace {

// The members bear the names that parse_pauses and is_paused_on look up.
struct PauseRange {
    std::string from, to;
};
PAGELARK_RECORD(PauseRange, from, to)

// The stored plan of a day: what the habit asked on it.
struct PlanOfDay {
    std::string type;
    std::optional<std::string> weekdays;  // left out when none
};
PAGELARK_RECORD(PlanOfDay, type, weekdays)
PAGELARK_OMIT_EMPTY(PlanOfDay, weekdays)

struct PlanSnapshot {
    std::string kind;
    double target = 0;
    std::string unit;
    PlanOfDay plan;
};
PAGELARK_RECORD(PlanSnapshot, kind, target, unit, plan)

}  // namespace

PyValue pause_range_value(Ymd from, Ymd to) { return to_py(PauseRange{format_habit_date(from), format_habit_date(to)}); }

// Splits at commas and trims each piece; empty or non-digit pieces are skipped, so "1, 3,x,5"
// gives 1, 3 and 5. Order and duplicates are kept, and values are not limited to 0..6.
std::vector<int> parse_weekday_set(std::string_view text) {
    std::vector<int> out;
    std::size_t start = 0;
    // The bound is inclusive because a trailing comma leaves start equal to the size; substr then
    // yields an empty piece instead of throwing.
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        std::string_view piece = utf8::trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                                : comma - start));
        bool digits = !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
        // Up to eight digits always fit an int, so stoi cannot throw. Longer runs become the
        // largest int, which matches no weekday.
        if (digits && piece.size() < 9) out.push_back(std::stoi(std::string(piece)));
        else if (digits) out.push_back(std::numeric_limits<int>::max());
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

// Compares against 0 for Sunday to 6 for Saturday, so a listed 7 matches no day. A null or empty
// list matches none either.
bool weekday_listed(const std::optional<std::string>& weekdays, Ymd date) {
    if (empty_or_null(weekdays)) return false;
    auto set = parse_weekday_set(*weekdays);
    return std::find(set.begin(), set.end(), static_cast<int>(weekday_number(date))) != set.end();
}

// Filled by position, so the order here must follow the declaration of HabitHead. Absent texts
// become empty strings.
HabitHead habit_head(const HabitRow& row) {
    return {row.id, row.name, row.icon.value_or(""), row.color.value_or(""), row.group_name.value_or(""),
            row.prompt.value_or(""), row.favorite, row.show_in_todo, row.sort_order, row.start_date, row.end_date};
}

HabitDef build_habit_def(const HabitRow& row, const PlanVersion& current, const PlanVersion* pending) {
    HabitDef d;
    // HabitDef has three bases; each cast assigns one base part and leaves the others alone.
    static_cast<HabitHead&>(d) = habit_head(row);
    static_cast<HabitStanding&>(d) = {row.archived_at.has_value(), row.from_template_id, row.revision};
    static_cast<SchedulePlan&>(d) = schedule_plan(current);
    if (pending) d.pending_schedule = schedule_out(*pending);
    return d;
}

SchedulePlan schedule_plan(const PlanVersion& v) {
    return {v.kind, v.target, v.unit.value_or(""), v.plan_type, v.weekdays, parse_pauses(v.pauses)};
}

// The inner braces fill the ScheduleStart base, and the second value fills the SchedulePlan base.
ScheduleOut schedule_out(const PlanVersion& v) { return {{v.effective_from}, schedule_plan(v)}; }

// The order of the tests decides the answer: a paused day next week is "paused" and an unplanned
// one "unplanned", not "future". The version passed must be the one that applies to the date.
std::string_view habit_day_status(const HabitRow& habit, const PlanVersion& version, Ymd date, Ymd today) {
    if (date < habit.start_date) return "before-start";
    std::optional<Ymd> end = habit.end_date;
    if (habit.archived_at) {
        // The time of day is dropped, and the earlier of archive day and end date closes the
        // habit. That day itself still counts: archived on 10 May, the habit gives "after-end"
        // from 11 May.
        Ymd archived{year(habit.archived_at->year), month(static_cast<unsigned>(habit.archived_at->month)),
                     day(static_cast<unsigned>(habit.archived_at->day))};
        if (!end || archived < *end) end = archived;
    }
    if (end && date > *end) return "after-end";
    if (is_paused_on(parse_pauses(version.pauses), date)) return "paused";
    if (version.plan_type == "weekly" && !weekday_listed(version.weekdays, date)) return "unplanned";
    if (date > today) return "future";
    return "planned";
}

// Applies the one plan held in def to whatever date is given, and does not consult def.archived,
// whereas habit_day_status ends a habit at its archive day. Future dates are not due.
bool is_due_on(const HabitDef& def, Ymd date, Ymd today) {
    if (date < def.start_date) return false;
    if (def.end_date && date > *def.end_date) return false;
    if (is_paused_on(def.pauses, date)) return false;
    if (def.plan_type == "weekly" && !weekday_listed(def.weekdays, date)) return false;
    return date <= today;
}

// Writes kind, target and unit at the top level and the plan type and weekdays under "plan". An
// empty weekday list is turned into none first, so that the member is omitted.
std::string build_plan_snapshot(std::string_view kind, double target, std::string_view unit,
                                std::string_view plan_type, const std::optional<std::string>& weekdays) {
    PlanOfDay plan{std::string(plan_type), std::nullopt};
    if (!empty_or_null(weekdays)) plan.weekdays = *weekdays;
    return record_text<record_style::py_spaced>(
        PlanSnapshot{std::string(kind), target, std::string(unit), std::move(plan)});
}

namespace {

// Works on the decimal text of a big integer; a leading minus sign is ignored, so "-0" is zero
// too.
bool only_zeros(std::string_view digits) {
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; });
}

// A usable target member, or none.
std::optional<double> target_member(const PyValue* t) {
    // False, zero, empty text, lists, objects and null all count as no target, which lets the
    // callers apply their own default.
    if (!t) return std::nullopt;
    switch (t->kind()) {
        case PyValue::Kind::Bool:
            if (t->as_bool()) return 1.0;
            return std::nullopt;
        case PyValue::Kind::Int:
            if (t->as_int() == 0) return std::nullopt;
            return static_cast<double>(t->as_int());
        case PyValue::Kind::Float:
            if (t->as_float() == 0.0) return std::nullopt;
            return t->as_float();
        case PyValue::Kind::Big:
            if (only_zeros(t->as_big())) return std::nullopt;
            return parse_float_text(t->as_big());
        case PyValue::Kind::Str:
            if (t->as_str().empty()) return std::nullopt;
            // Only empty text is refused as such; other text is parsed as a number, and its result
            // is not tested for zero.
            return parse_float_text(utf8::trim(t->as_str(), true));
        default: return std::nullopt;
    }
}

}  // namespace

// Without a usable kind the target is ignored too, and the day reads as "once" with target 1. With
// a kind but no usable target, the target is 1.
KindTarget snapshot_kind_and_target(const std::optional<std::string>& plan_json) {
    auto parsed = parse_py_json(plan_json.value_or("{}"));
    if (!parsed.ok() || !parsed.value.is_obj()) return {"once", 1};
    const PyValue* kind = parsed.value.find("kind");
    if (!kind || !py_value_truthy(*kind)) return {"once", 1};
    return {py_value_to_str(*kind), target_member(parsed.value.find("target")).value_or(1.0)};
}

// Kind and target fall back separately: for a habit of kind "count" with target 8, a snapshot
// holding only the kind "count" still gives 8.
KindTarget month_kind_and_target(const PyValue& plan, const HabitDef& def) {
    KindTarget out{def.kind, def.target};
    if (plan.is_obj()) {
        if (const PyValue* k = plan.find("kind"); k && py_value_truthy(*k)) out.kind = py_value_to_str(*k);
        if (auto t = target_member(plan.find("target"))) out.target = *t;
    }
    // Runs after both fallbacks, so a "once" day has target 1 even if the snapshot or the habit
    // holds another number.
    if (out.kind == "once") out.target = 1;
    return out;
}

// Refuses negative and non-finite values. "once" takes just 0 or 1, "count" is capped at the
// target (10 against 8 stores 8), and other kinds keep the value uncapped.
std::optional<double> check_set_value(std::string_view kind, double target, double value) {
    if (!std::isfinite(value) || value < 0) return std::nullopt;
    if (kind == "once") {
        if (value == 0 || value == 1) return value;
        return std::nullopt;
    }
    if (kind == "count") return std::isnan(target) ? value : std::min(value, target);
    return value;
}

HabitDayOut habit_day_out(HabitDayRow row) {
    // The move empties only the HabitDayFields part of row; plan_json belongs to the derived part
    // and is still intact below.
    HabitDayOut out{std::move(static_cast<HabitDayFields&>(row)), PyValue()};
    if (row.plan_json && !row.plan_json->empty()) {
        auto parsed = parse_py_json(*row.plan_json);
        if (!parsed.ok()) throw internal_error("a day's plan snapshot is not JSON");
        out.plan = std::move(parsed.value);
    }
    return out;
}

// ---- import readers ----

namespace {
// Digits of exactly `min`..`max` characters at s[i..].
std::optional<int> take_num(std::string_view s, std::size_t& i, std::size_t min, std::size_t max) {
    // The position advances past the digits read even when there are too few, so a caller must
    // give up on failure. Callers ask for at most four digits, which keeps the sum far from
    // overflow.
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && i - start < max && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
    if (i - start < min) return std::nullopt;
    return v;
}

std::optional<db::DateTime> parse_import_datetime(std::string_view s) {
    std::size_t i = 0;
    auto y = take_num(s, i, 4, 4);
    // The size test must precede the read, and the increment in the condition steps over the
    // separator.
    if (!y || i >= s.size() || s[i++] != '-') return std::nullopt;
    auto mo = take_num(s, i, 1, 2);
    if (!mo || i >= s.size() || s[i++] != '-') return std::nullopt;
    auto d = take_num(s, i, 1, 2);
    if (!d) return std::nullopt;
    Ymd ymd{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
    if (*y < 1 || !ymd.ok()) return std::nullopt;
    db::DateTime dt{*y, *mo, *d, 0, 0, 0, 0};
    // A date alone is accepted and means midnight; once a separator follows, hours, minutes and
    // seconds are all required.
    if (i == s.size()) return dt;
    if (s[i] != 'T' && s[i] != ' ') return std::nullopt;
    ++i;
    auto h = take_num(s, i, 1, 2);
    if (!h || i >= s.size() || s[i++] != ':') return std::nullopt;
    auto mi = take_num(s, i, 1, 2);
    if (!mi || i >= s.size() || s[i++] != ':') return std::nullopt;
    auto se = take_num(s, i, 1, 2);
    // Second 60 is let through; the sum below carries it into the next minute.
    if (!se || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    bool round_up = false;
    if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start || i - start > 9) return std::nullopt;
        // The first fraction digit settles the rounding: .5 goes up, .49 does not.
        round_up = s[start] >= '5';
    }
    if (i != s.size()) return std::nullopt;
    // Adding on the day line carries through every unit: 2023-12-31 23:59:59.7 becomes 2024-01-01
    // 00:00:00.
    auto t = local_days(ymd) + hours(*h) + minutes(*mi) + seconds(*se) + seconds(round_up ? 1 : 0);
    auto day_part = floor<days>(t);
    Ymd out_day{day_part};
    // Rounding can carry the last second of 9999 into year 10000, which is refused.
    if (out_day.year() > year(9999)) return std::nullopt;
    hh_mm_ss<seconds> hms{floor<seconds>(t - day_part)};
    return db::DateTime{static_cast<int>(out_day.year()),
                        static_cast<int>(static_cast<unsigned>(out_day.month())),
                        static_cast<int>(static_cast<unsigned>(out_day.day())),
                        static_cast<int>(hms.hours().count()),
                        static_cast<int>(hms.minutes().count()),
                        static_cast<int>(hms.seconds().count()),
                        0};
}

}  // namespace

std::string import_value_text(const PyValue& v) {
    if (v.is_arr() || v.is_obj()) return render_json_as_yaml_value(v);
    return py_value_to_str(v);
}

std::optional<std::string> import_scalar_text(const PyValue* v) {
    if (!v || v->is_null()) return std::nullopt;
    if (v->is_arr() || v->is_obj()) throw internal_error("a scalar was expected");
    return py_value_to_str(*v);
}

// Trailing Z letters and a numeric offset are cut off, not applied, so the clock time stays as
// written: "2024-03-05T08:30:00+02:00" gives 08:30:00.
std::optional<db::DateTime> import_timestamp(const PyValue* v) {
    if (!json_value_truthy(v) || !v->is_str()) return std::nullopt;
    std::string_view s = v->as_str();
    while (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) s.remove_suffix(1);
    auto sign = s.find_last_of("+-");
    if (sign != std::string_view::npos) {
        std::string_view before = s.substr(0, sign);
        std::string_view after = s.substr(sign + 1);
        bool offset = std::all_of(after.begin(), after.end(), [](char c) { return (c >= '0' && c <= '9') || c == ':'; });
        // The text before the sign must hold a date-time separator; otherwise the last hyphen of a
        // plain "2024-03-05" would be taken for an offset.
        if (offset && before.find_first_of(" Tt") != std::string_view::npos) s = before;
    }
    return parse_import_datetime(s);
}

void import_shape_error() { throw internal_error("an import document of an unexpected shape"); }

std::string new_habit_id() {
    std::string raw = random_bytes(16);
    auto* b = reinterpret_cast<unsigned char*>(raw.data());
    // The high half of byte 6 carries the version and the top two bits of byte 8 the variant; the
    // other 122 bits stay random.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    return uuid_text(b);
}

// The same name always gives the same id, since nothing random enters.
std::string uuid_v5_url(std::string_view name) {
    static constexpr unsigned char ns[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                             0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    std::string data(reinterpret_cast<const char*>(ns), 16);
    data += name;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    // Version and variant overwrite digest bits after hashing; uuid_text then uses the first 16 of
    // the 20 digest bytes.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
    return uuid_text(digest);
}

}  // namespace pagelark::services::habits
