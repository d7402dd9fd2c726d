/*
 * Checks calendar events in two stages. validate_calendar_event takes a request body field by
 * field and builds a new object from the known members, so unknown ones never reach the stored
 * event. check_calendar_event_dates then looks at how the dates and times of a whole event fit
 * together, which is why an update has to be merged into its stored event before that call. A
 * failed check in either stage throws through refuse, so there is no partial result to handle.
 */
#include "services/calendar/event_checks.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/regex.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "error.hpp"

namespace pagelark::services::calendar {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// "$" only at the very end: "2024-01-01\n" is no date.
const Regex& date_pattern() {
    static const Regex p(R"(^\d{4}-\d{2}-\d{2}$)");
    return p;
}

// Hours need two digits and end at 23: "09:05" passes, "9:05" and "24:00" do not.
const Regex& time_pattern() {
    static const Regex p(R"(^([01]\d|2[0-3]):[0-5]\d$)");
    return p;
}

// Being noreturn, it lets the code after `if (!x) refuse(...)` use `x` without another test.
[[noreturn]] void refuse(std::string_view message) { throw unprocessable(message); }

// The value must be a string, since get_string throws otherwise. The view borrows the value's
// text.
std::string_view text_of(const value& v) {
    const auto& s = v.get_string();
    return {s.data(), s.size()};
}

// A null pointer means the member is absent; a JSON null comes back as a pointer to a null value.
// Updates depend on the difference: absent leaves a field alone, null overwrites it.
const value* member(const object& o, std::string_view name) {
    auto it = o.find(name);
    return it == o.end() ? nullptr : &it->value();
}

// A member that may be null (kept as null); any other value must be of
// `kind`, else "<name> <wrong_kind>" is refused, and `check` gives what is kept.
template <class Check>
value nullable_field(const value& v, boost::json::kind kind, std::string_view name, std::string_view wrong_kind,
                     Check&& check) {
    // Null returns before the kind test, so `check` is called only with a value of `kind`.
    if (v.is_null()) return nullptr;
    if (v.kind() != kind) refuse(fmt::format("{} {}", name, wrong_kind));
    return check(v);
}

value check_text_field(const value& v, std::string_view name, std::size_t maximum) {
    return nullable_field(v, boost::json::kind::string, name, "必须是字符串", [&](const value& s) -> value {
        // Counted in characters, so a three-byte Chinese character uses one place of `maximum`. An
        // empty string passes.
        if (utf8::char_count(text_of(s)) > maximum) refuse(fmt::format("{} 不能超过 {} 字符", name, maximum));
        return s;
    });
}

value check_pattern_field(const value& v, std::string_view name, const Regex& pattern) {
    return nullable_field(v, boost::json::kind::string, name, "必须是字符串", [&](const value& s) -> value {
        // An empty string does not match either pattern and is refused; a field is cleared with
        // null.
        if (!pattern.matches(text_of(s))) refuse(fmt::format("{} 格式无效", name));
        return s;
    });
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> options) {
    for (auto o : options)
        if (s == o) return true;
    return false;
}

// Takes two shapes: a bare word, or an object with "when" and an optional "leadMinutes". The bare
// form does not accept "custom", as it has no place for the minutes that "custom" needs.
value check_remind(const value& v) {
    if (v.is_null()) return nullptr;
    if (v.is_string()) {
        if (!one_of(text_of(v), {"D0", "D1", "none", "both"})) refuse("remind 值无效");
        return v;
    }
    if (!v.is_object()) refuse("remind 格式无效");
    const object& o = v.get_object();
    const value* when = member(o, "when");
    if (!when || !when->is_string()) refuse("remind.when 必填");
    if (!one_of(text_of(*when), {"D0", "D1", "none", "both", "custom"})) refuse("remind.when 值无效");
    const value* lead = member(o, "leadMinutes");
    if (lead && !lead->is_null()) {
        // Only a JSON integer passes; 10.0 is parsed as a double and refused.
        if (!lead->is_int64()) refuse("leadMinutes 必须是整数");
        auto n = lead->get_int64();
        if (n < 0 || n > 10080) refuse("leadMinutes 需在 0~10080 之间");
    }
    // The range test above lets 0 through, which is fine for "D1" but not for "custom", where a
    // lead of at least 1 must be present.
    if (text_of(*when) == "custom" && !(lead && lead->is_int64() && lead->get_int64() >= 1)) {
        refuse("when=custom 时必须提供 1-10080 的 leadMinutes");
    }
    // Built anew, so other members of the object are dropped. A null leadMinutes is kept as null.
    object out;
    out["when"] = *when;
    if (lead) out["leadMinutes"] = *lead;
    return out;
}

// The keys are taken as they come here; check_calendar_event_dates later requires each to be a
// real date.
value check_overrides(const value& v) {
    return nullable_field(v, boost::json::kind::object, "overrides", "必须是对象", [](const value& o) -> value {
        std::vector<const object::value_type*> entries;
        for (const auto& kv : o.get_object()) entries.push_back(&kv);
        // Sorting by key makes the first refusal, and the order of the result, independent of the
        // order in the body. The pointers stay valid because `o` is not changed.
        std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        object out;
        for (const auto* kv : entries) {
            if (!kv->value().is_object()) refuse("overrides 项必须是对象");
            const object& item = kv->value().get_object();
            // Only these five members survive, each just when the entry has it. An entry with none
            // of them is kept as an empty object.
            object clean;
            if (auto* x = member(item, "title")) clean["title"] = check_text_field(*x, "overrides.title", 200);
            if (auto* x = member(item, "startTime"))
                clean["startTime"] = check_pattern_field(*x, "overrides.startTime", time_pattern());
            if (auto* x = member(item, "endTime"))
                clean["endTime"] = check_pattern_field(*x, "overrides.endTime", time_pattern());
            if (auto* x = member(item, "color")) clean["color"] = check_text_field(*x, "overrides.color", 32);
            if (auto* x = member(item, "note")) clean["note"] = check_text_field(*x, "overrides.note", 2000);
            out[kv->key()] = std::move(clean);
        }
        return out;
    });
}

// Absent, null and "" all count as not set in the date checks below.
bool non_empty_text(const value* v) { return v && v->is_string() && !v->get_string().empty(); }

}  // namespace

bool matches_calendar_date_pattern(std::string_view text) { return date_pattern().matches(text); }
bool matches_calendar_time_pattern(std::string_view text) { return time_pattern().matches(text); }

std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text) {
    return parse_date_exact(text);
}

// `out` receives only members present in the body, and a null is copied as null. For an update
// this makes the result a patch that can be laid over the stored event.
object validate_calendar_event(const object& body, EventMode mode) {
    object out;
    const bool create = mode == EventMode::Create;

    const value* title = member(body, "title");
    // On create a null title fails here as missing; on update it is accepted and stored as null.
    if (create && (!title || !title->is_string())) refuse("缺少必填字段 title");
    if (title) {
        if (title->is_null()) {
            out["title"] = nullptr;
        } else if (!title->is_string()) {
            refuse("title 必须是字符串");
        } else {
            auto n = utf8::char_count(text_of(*title));
            if (n < 1 || n > 200) refuse("title 长度需在 1~200 字符之间");
            out["title"] = *title;
        }
    }

    const value* date = member(body, "date");
    // An update may carry a null date past this point, but check_calendar_event_dates refuses it
    // once the patch is merged.
    if (create) {
        if (!date || !date->is_string()) refuse("缺少必填字段 date");
        if (!matches_calendar_date_pattern(text_of(*date))) refuse("date 格式无效");
        out["date"] = *date;
    } else if (date) {
        out["date"] = check_pattern_field(*date, "date", date_pattern());
    }

    if (auto* v = member(body, "endDate")) out["endDate"] = check_pattern_field(*v, "endDate", date_pattern());
    if (auto* v = member(body, "rrule")) out["rrule"] = check_text_field(*v, "rrule", 32);
    if (auto* v = member(body, "color")) out["color"] = check_text_field(*v, "color", 32);
    if (auto* v = member(body, "location"))
        out["location"] =
            nullable_field(*v, boost::json::kind::string, "location", "必须是字符串", [](const value& s) -> value {
                // Trimmed before it is measured and stored: "  Room 4 " is kept as "Room 4", and
                // blank text becomes null.
                std::string_view t = utf8::trim(text_of(s));
                if (t.empty()) return nullptr;
                if (utf8::char_count(t) > 200) refuse("location 不能超过 200 字符");
                return boost::json::string(t);
            });
    if (auto* v = member(body, "note")) out["note"] = check_text_field(*v, "note", 2000);
    if (auto* v = member(body, "startTime")) out["startTime"] = check_pattern_field(*v, "startTime", time_pattern());
    if (auto* v = member(body, "endTime")) out["endTime"] = check_pattern_field(*v, "endTime", time_pattern());
    if (auto* v = member(body, "remind")) out["remind"] = check_remind(*v);
    if (auto* v = member(body, "until")) out["until"] = check_pattern_field(*v, "until", date_pattern());
    if (auto* v = member(body, "count"))
        out["count"] = nullable_field(*v, boost::json::kind::int64, "count", "必须是整数", [](const value& n) -> value {
            // The bounds are tested after the kind, so 5.0 is refused as no integer before its
            // size matters.
            if (n.get_int64() < 1 || n.get_int64() > 1000) refuse("count 需在 1~1000 之间");
            return n;
        });
    if (auto* v = member(body, "exdates"))
        out["exdates"] =
            nullable_field(*v, boost::json::kind::array, "exdates", "必须是字符串数组", [](const value& a) -> value {
                // Only the element type is checked here; whether each is a real date, and how many
                // there are, is left to check_calendar_event_dates.
                for (const auto& e : a.get_array())
                    if (!e.is_string()) refuse("exdates 元素必须是字符串");
                return a;
            });
    if (auto* v = member(body, "overrides")) out["overrides"] = check_overrides(*v);
    if (auto* v = member(body, "kind"))
        out["kind"] =
            nullable_field(*v, boost::json::kind::string, "kind", "必须是字符串", [](const value& s) -> value {
                if (!one_of(text_of(s), {"custom", "birthday", "anniversary"})) refuse("kind 值无效");
                return s;
            });
    if (auto* v = member(body, "v")) {
        if (!v->is_null() && !v->is_int64()) refuse("v 必须是整数");
        out["v"] = *v;
    }
    return out;
}

// Takes a whole event because a patch can break a rule with a field it does not mention: moving
// only `date` to 2024-05-10 fails if the stored endDate is 2024-05-08. The event may hold older
// stored values, so types are tested again.
void check_calendar_event_dates(const object& event) {
    const value* date = member(event, "date");
    std::optional<std::chrono::year_month_day> start;
    if (date && date->is_string()) start = parse_calendar_date(text_of(*date));
    // An absent, null or impossible date all end here; 2024-02-30 fits the pattern but is no real
    // day.
    if (!start) refuse("日期格式无效");

    bool multi_day = false;
    const value* end_date = member(event, "endDate");
    if (non_empty_text(end_date)) {
        auto end = parse_calendar_date(text_of(*end_date));
        if (!end) refuse("日期格式无效");
        if (*end < *start) refuse("结束日期不能早于开始日期");
        // An endDate equal to the start leaves this a one-day event, so its times must still be in
        // order.
        multi_day = *end != *start;
    }

    const value* start_time = member(event, "startTime");
    const value* end_time = member(event, "endTime");
    bool has_start = non_empty_text(start_time);
    // Clearing only startTime of an event that has an endTime is refused here too.
    if (non_empty_text(end_time) && !has_start) refuse("设置结束时间前请先设置开始时间");
    // Two "HH:MM" texts compare in time order because of their fixed width. 22:00 to 01:00 is
    // refused within one day but allowed when endDate is later; equal times pass.
    if (has_start && non_empty_text(end_time) && !multi_day && text_of(*end_time) < text_of(*start_time)) {
        refuse("结束时间不能早于开始时间");
    }

    const value* until = member(event, "until");
    if (non_empty_text(until)) {
        auto u = parse_calendar_date(text_of(*until));
        if (!u) refuse("重复结束日期格式无效");
        // A repetition may end on the start day itself.
        if (*u < *start) refuse("重复结束日期不能早于开始日期");
    }

    const value* exdates = member(event, "exdates");
    if (exdates && exdates->is_array() && !exdates->get_array().empty()) {
        const array& list = exdates->get_array();
        // The cap comes first, so an oversized list is refused before its dates are parsed.
        if (list.size() > 400) refuse("单次例外过多（上限 400）");
        for (const auto& e : list)
            if (!parse_calendar_date(e.is_string() ? text_of(e) : std::string_view())) refuse("单次例外日期格式无效");
    }

    const value* overrides = member(event, "overrides");
    if (overrides && overrides->is_object() && !overrides->get_object().empty()) {
        const object& o = overrides->get_object();
        if (o.size() > 400) refuse("单次覆盖过多（上限 400）");
        std::vector<std::string_view> keys;
        // The views point into the keys of `o`, which is not changed while they are in use.
        for (const auto& kv : o) keys.emplace_back(kv.key().data(), kv.key().size());
        std::sort(keys.begin(), keys.end());
        for (auto k : keys)
            if (!parse_calendar_date(k)) refuse("单次覆盖日期格式无效");
    }
}

}  // namespace pagelark::services::calendar
