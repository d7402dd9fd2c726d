/*
 * Turns a settings value tree into a complete document in which known keys hold accepted values.
 * sanitize_settings starts from a copy of the default document, passes the input's members to
 * apply_rule and writes what comes back over the defaults. A rule either refuses a value with
 * nullopt, which leaves the default standing, or repairs it field by field and returns a full
 * replacement. One check across keys runs after the rules, and sorted_deep then puts the members
 * in order at each level. The default document is the one piece of shared state: it is built on
 * first use and not changed afterwards.
 */
#include "services/settings/settings_sanitizer.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/typed_body.hpp"
#include "core/utf8.hpp"
#include "services/settings/skin_sanitizer.hpp"

namespace pagelark::services {
namespace {

// This text is also the list of accepted keys, because sanitize_settings drops a member that has
// no slot here. A new on/off key needs only an entry in this text; a key of another type also
// needs a line in apply_rule, or non-boolean values for it are refused. The text must stay valid
// JSON, since default_settings uses the parse result without testing it.
constexpr std::string_view kDefaultSettingsText = R"({
"theme":"auto","note_sort":"updated","editor_fullscreen":false,"editor_font_size":16,"editor_focus_mode":"off",
"editor_default_view":"preview","editor_typewriter":false,"editor_width_mode":"standard","editor_page_lines":42,
"editor_scroll_sync":true,"editor_click_preview":false,"collab_hide_native_cursor":false,
"collab_show_native_cursor":false,"auto_sync":true,"sync_interval_sec":30,"sync_on_startup":true,"sync_on_exit":true,
"language":"auto","ui_font_scale":1.0,"reduce_motion":"auto","ui_density":"auto","skin":null,"privacy_mode":false,
"ai_enabled":true,"notify_email":"off",
"notify_pref":{"task":true,"study":true,"interaction":true,"update":true,"quiet_enabled":false,
"quiet_start":"22:00","quiet_end":"08:00"},
"mobile_workbench":true,"mobile_icon_rail":false,"mobile_drawer_swipe_zone":"edge","calendar_week_start":1,
"saved_searches":[],"tag_aliases":[],
"reader":{"theme":"follow","font_size":18,"line_height":1.9,"page_width":720,"page_chars":40,
"font_family":"default","tts_rate":1.0,"tts_voice":"","tts_read_code":false,"tts_read_link":false,
"tts_read_fn":false,"reading_speed":420.0,"paged":false,"brightness":1.0,"wrapup_enabled":true,"tag_labels":{},
"progress":{},"bookmarks":{},"toolbar_pins":[]},
"review_reminder":{"enabled":true,"hour":8,"frequency":"daily","rest_days":[]},
"layout_presets":[],"active_layout_preset":null,"collect_week_queue":{"week":"","ids":[]},
"collect_cleanup_reminder":true,"home_quick_entries":{"items":["word","collectBox"],"primary":null},
"goal_profile":{"goal":null},"net_data_saver":false,"net_wifi_only_large_mb":0,"collection_views":{},
"menu_config":{"hidden":{},"order":{},"groups":{},"configured":[],"recentEnabled":[],"updated_at":0},
"toolbar_config":{"selbar":{"order":[],"on":[],"updated_at":0},"ribbon":{"order":[],"on":[],"updated_at":0}},
"updated_at":null})";

using Opt = std::optional<PyValue>;

// False for a null pointer or a non-string, so a caller may dereference v once this has returned
// true.
template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, const PyValue* v) {
    const std::string* s = v ? v->if_str() : nullptr;
    return s && one_of(list, *s);
}

// Passes null through, so a lookup on a missing or non-object parent yields null and the field
// rules below see an absent value. That lets them skip a check of the parent.
const PyValue* member(const PyValue* obj, std::string_view key) {
    return obj && obj->is_obj() ? obj->find(key) : nullptr;
}

// Length limits in this code count characters and not bytes: a two-character Chinese name counts
// as 2, though it takes 6 bytes in UTF-8.
std::size_t chars(std::string_view s) { return utf8::char_count(s); }

bool str_chars(const PyValue* v, std::size_t lo, std::size_t hi) {
    const std::string* s = v ? v->if_str() : nullptr;
    if (!s) return false;
    std::size_t n = chars(*s);
    return n >= lo && n <= hi;
}

// An integer within [lo, hi]; floats and integers beyond 64 bits never pass.
bool int_in(const PyValue* v, std::int64_t lo, std::int64_t hi) {
    return v && v->is_int() && v->as_int() >= lo && v->as_int() <= hi;
}

std::optional<double> as_number(const PyValue* v) {
    if (!v) return std::nullopt;
    if (v->is_int()) return static_cast<double>(v->as_int());
    if (v->is_float()) return v->as_float();
    // An integer too large for a double becomes infinity here, which then fails the upper bound in
    // float_in.
    if (v->is_big()) return std::strtod(v->as_big().c_str(), nullptr);
    return std::nullopt;
}

// A number in [lo, hi] (NaN refused), stored as a float.
Opt float_in(const PyValue* v, double lo, double hi) {
    auto d = as_number(v);
    // The range test is negated as a whole because comparisons with NaN are false. Written as d <
    // lo || d > hi, it would let NaN through.
    if (!d || !(*d >= lo && *d <= hi)) return std::nullopt;
    return PyValue(*d);
}

// A missing or non-integer time reads as 0, so such a record ranks as older than one with a
// positive stamp when a list is cut to its newest entries.
std::int64_t stamp(const PyValue* v) { return v && v->is_int() ? v->as_int() : 0; }
std::int64_t non_negative_stamp(const PyValue* v) { return std::max<std::int64_t>(stamp(v), 0); }

std::string cut_chars(std::string_view s, std::size_t n) { return std::string(utf8::take_chars(s, n)); }

// Gives the form in which tag aliases are compared. Pure ASCII text skips ICU; other text is
// lowered under the root locale, so the result does not change with the locale of the process. The
// size cast cannot overflow for the callers' input, as clean_tag_text limits it to 120 characters.
std::string unicode_lower(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return utf8::to_lower_ascii(text);
    auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// ---- simple keys ------------------------------------------------------------

constexpr std::array<std::string_view, 3> kThemes = {"light", "dark", "auto"};
constexpr std::array<std::string_view, 3> kNoteSorts = {"title", "updated", "created"};
constexpr std::array<std::string_view, 4> kLanguages = {"en", "zh-CN", "zh-TW", "auto"};
constexpr std::array<std::string_view, 3> kReduceMotion = {"on", "off", "auto"};
constexpr std::array<std::string_view, 3> kDensities = {"auto", "cozy", "compact"};
constexpr std::array<std::string_view, 3> kNotifyEmail = {"instant", "daily", "off"};
constexpr std::array<std::string_view, 3> kFocusModes = {"off", "sentence", "paragraph"};
constexpr std::array<std::string_view, 8> kWidthModes = {"standard", "narrow", "wide", "full",
                                                         "fit",      "a4",     "a4l",  "a4paged"};
// Shared by the editor_default_view key and the editor_view of a layout preset, so a change here
// affects both.
constexpr std::array<std::string_view, 4> kEditorViews = {"live", "split", "source", "preview"};
constexpr std::array<std::string_view, 2> kSwipeZones = {"edge", "half"};
constexpr std::array<std::string_view, 4> kGoals = {"writing", "reading", "project", "learning"};

// The match is exact, including case: "Dark" is refused as a theme and the default stays.
template <std::size_t N>
Opt enum_rule(const PyValue* v, const std::array<std::string_view, N>& list) {
    if (in(list, v)) return *v;
    return std::nullopt;
}

Opt int_rule(const PyValue* v, std::int64_t lo, std::int64_t hi) {
    if (int_in(v, lo, hi)) return *v;
    return std::nullopt;
}

// Something other than an object gives the whole default. Within an object each field falls back
// by itself, so one bad flag does not reset the others. The fallbacks repeat the values in
// kDefaultSettingsText and have to be changed together with them.
PyValue sanitize_notify_pref(const PyValue* v) {
    if (!v || !v->is_obj()) return *default_settings().find("notify_pref");
    auto flag = [&](std::string_view key, bool fallback) {
        const PyValue* b = v->find(key);
        return PyValue(b && b->is_bool() ? b->as_bool() : fallback);
    };
    return PyValue::object()
        .append("interaction", flag("interaction", true))
        .append("quiet_enabled", flag("quiet_enabled", false))
        .append("quiet_end", PyValue(normalize_clock_time(v->find("quiet_end"), "08:00")))
        .append("quiet_start", PyValue(normalize_clock_time(v->find("quiet_start"), "22:00")))
        .append("study", flag("study", true))
        .append("task", flag("task", true))
        .append("update", flag("update", true));
}

PyValue sanitize_goal_profile(const PyValue* v) {
    const PyValue* goal = member(v, "goal");
    return PyValue::object().append("goal", in(kGoals, goal) ? *goal : PyValue());
}

// The limit of 20 counts kept searches, so malformed entries use up no place. An entry is rebuilt
// from its name and query, which drops other members. An over-long name or query removes the
// entry; it is not cut.
PyValue sanitize_saved_searches(const PyValue* v) {
    PyValue out = PyValue::array();
    if (!v || !v->is_arr()) return out;
    for (const auto& e : v->as_arr()) {
        if (out.size() >= 20) break;
        const PyValue* name = member(&e, "name");
        const PyValue* query = member(&e, "query");
        if (!str_chars(name, 1, 50) || !str_chars(query, 1, 200)) continue;
        out.push(PyValue::object().append("name", *name).append("query", *query));
    }
    return out;
}

// ---- tag aliases, menus, toolbars ------------------------------------------

std::string clean_tag_text(const PyValue* v) {
    // An empty result means the text was refused, and the caller tests for that.
    const std::string* s = v ? v->if_str() : nullptr;
    if (!s) return {};
    std::string_view t = utf8::trim(*s);
    while (!t.empty() && t.front() == '#') t.remove_prefix(1);
    t = utf8::trim(t);
    if (t.empty() || chars(t) > 120) return {};
    for (std::size_t i = 0; i < t.size();) {
        char32_t cp = 0;
        i += utf8::next_char(t, i, cp);
        // White space still present after trimming lies inside the tag. It refuses the tag, as do
        // the ASCII comma and the full-width comma, so "a b" and "a,b" both give an empty result.
        if (utf8::is_white_space(cp) || cp == U',' || cp == U'\uFF0C') return {};
    }
    return std::string(t);
}

// Keeps the first cap distinct texts in input order. Texts are compared after trimming, so " a"
// and "a" count once, and skipped entries do not use up the cap.
PyValue string_list(const PyValue* v, std::size_t cap) {
    PyValue out = PyValue::array();
    if (!v || !v->is_arr()) return out;
    // Holds views into the strings of v, which outlives the set.
    std::unordered_set<std::string_view> seen;
    for (const auto& e : v->as_arr()) {
        if (out.size() >= cap) break;
        const std::string* s = e.if_str();
        if (!s) continue;
        std::string_view t = utf8::trim(*s);
        if (t.empty() || chars(t) > 64 || !seen.insert(t).second) continue;
        out.push(PyValue(t));
    }
    return out;
}

// Expects text that is already trimmed; a blank key arrives here as empty and is refused.
bool trimmed_key_ok(std::string_view t) { return !t.empty() && chars(t) <= 64; }

// An object of at most `cap` members with trimmed keys, each holding what
// `clean` makes of its value; a value it refuses leaves the member out.
template <class Clean>
PyValue trimmed_key_map(const PyValue* v, std::size_t cap, Clean clean) {
    PyValue out = PyValue::object();
    if (!v || !v->is_obj()) return out;
    for (const auto* m : sorted_members(*v)) {
        if (out.size() >= cap) break;
        std::string_view key = utf8::trim(m->first);
        if (!trimmed_key_ok(key)) continue;
        // Two different raw keys can trim to the same one, so this uses set and not append: with "
        // a" and "a" the object keeps one member "a", holding the later accepted value.
        if (std::optional<PyValue> value = clean(m->second)) out.set(key, std::move(*value));
    }
    return out;
}

// Turns an empty list or object into a refusal, which makes trimmed_key_map leave that member out.
std::optional<PyValue> non_empty(PyValue v) {
    if (v.size() == 0) return std::nullopt;
    return v;
}

PyValue sanitize_menu_map(const PyValue* v) {
    return trimmed_key_map(v, 40, [](const PyValue& list) { return non_empty(string_list(&list, 120)); });
}

// Two nested maps: up to 40 groups, each with up to 120 labels. A group whose labels are all
// refused disappears as well.
PyValue sanitize_menu_groups(const PyValue* v) {
    auto label = [](const PyValue& e) -> std::optional<PyValue> {
        const std::string* s = e.if_str();
        if (!s || !trimmed_key_ok(utf8::trim(*s))) return std::nullopt;
        return PyValue(utf8::trim(*s));
    };
    return trimmed_key_map(v, 40, [&](const PyValue& group) { return non_empty(trimmed_key_map(&group, 120, label)); });
}

// Yields an integer from 0 to kMax. Fractions are cut toward zero, so 12.9 gives 12, while a
// missing or non-numeric value gives 0.
PyValue clamp_change_stamp(const PyValue* v) {
    constexpr std::int64_t kMax = 10'000'000'000'000;
    if (!v) return PyValue(0);
    if (v->is_int()) return PyValue(std::clamp<std::int64_t>(v->as_int(), 0, kMax));
    if (v->is_big()) return PyValue(kMax);
    if (v->is_float()) {
        double d = std::trunc(v->as_float());
        if (std::isnan(d) || d < 0) return PyValue(0);
        // The comparison has to come before the cast, because converting a double outside the
        // 64-bit range to an integer is undefined behaviour.
        return PyValue(d > static_cast<double>(kMax) ? kMax : static_cast<std::int64_t>(d));
    }
    return PyValue(0);
}

// With a value that is not an object, o is null and each field takes its empty form, so the result
// still has all its members.
PyValue sanitize_menu_config(const PyValue* v) {
    const PyValue* o = v && v->is_obj() ? v : nullptr;
    return PyValue::object()
        .append("configured", string_list(member(o, "configured"), 40))
        .append("groups", sanitize_menu_groups(member(o, "groups")))
        .append("hidden", sanitize_menu_map(member(o, "hidden")))
        .append("order", sanitize_menu_map(member(o, "order")))
        .append("recentEnabled", string_list(member(o, "recentEnabled"), 40))
        .append("updated_at", clamp_change_stamp(member(o, "updated_at")));
}

// The order and on lists are cleaned independently of each other: an item may stand in one and be
// absent from the other.
PyValue sanitize_toolbar_bar(const PyValue* v) {
    const PyValue* o = v && v->is_obj() ? v : nullptr;
    return PyValue::object()
        .append("on", string_list(member(o, "on"), 120))
        .append("order", string_list(member(o, "order"), 120))
        .append("updated_at", o ? clamp_change_stamp(o->find("updated_at")) : PyValue(0));
}

PyValue sanitize_toolbar_config(const PyValue* v) {
    return PyValue::object()
        .append("ribbon", sanitize_toolbar_bar(member(v, "ribbon")))
        .append("selbar", sanitize_toolbar_bar(member(v, "selbar")));
}

// ---- layout presets and collection views ------------------------------------

struct Candidate {
    // The key for duplicates, kept beside the finished record so that selection need not look
    // inside it.
    std::string id;
    // The stamp written in the record, held here for comparing and sorting.
    std::int64_t updated_at;
    PyValue record;
};

// Reduces the candidates to one per id, sorts them newest first and keeps 12. For a@5, b@9, a@7
// the second a replaces the first in its place, and the result is b@9, a@7.
PyValue select_newest_by_id(std::vector<Candidate> candidates) {
    std::unordered_map<std::string, std::size_t> index;
    std::vector<Candidate> kept;
    for (auto& c : candidates) {
        auto it = index.find(c.id);
        if (it == index.end()) {
            // The id is copied into the index before the candidate is moved from; the other order
            // would index an emptied string.
            index.emplace(c.id, kept.size());
            kept.push_back(std::move(c));
        } else if (c.updated_at >= kept[it->second].updated_at) {
            kept[it->second] = std::move(c);
        }
    }
    // The stable sort leaves records with equal stamps in the order in which their ids first
    // appeared. The cut to 12 must follow it, or newer records could be lost to older ones.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    PyValue out = PyValue::array();
    for (std::size_t i = 0; i < kept.size() && i < 12; ++i) out.push(std::move(kept[i].record));
    return out;
}

// Gate for make_record, which dereferences id and name without testing them. A record that fails
// here is dropped whole.
bool record_head_ok(const PyValue& e) {
    return e.is_obj() && e.size() > 0 && str_chars(e.find("id"), 1, 40) && str_chars(e.find("name"), 1, 30);
}

PyValue bool_or_false(const PyValue* v) { return PyValue(v && v->is_bool() ? v->as_bool() : false); }

// Builds all eight fields whatever the input. A bad choice falls back to "preview" or "panel", a
// bad switch to false. An over-long dock name is cut to 60 characters, and one that is not a
// string becomes null.
PyValue preset_state(const PyValue* s) {
    const PyValue* o = s && s->is_obj() ? s : nullptr;
    const PyValue* dock = member(o, "plugin_dock_active");
    const PyValue* mode = member(o, "graph_mode");
    const PyValue* view = member(o, "editor_view");
    return PyValue::object()
        .append("editor_fullscreen", bool_or_false(member(o, "editor_fullscreen")))
        .append("editor_view", in(kEditorViews, view) ? *view : PyValue("preview"))
        .append("graph_collapsed", bool_or_false(member(o, "graph_collapsed")))
        .append("graph_mode", PyValue(mode && mode->is_str() && mode->as_str() == "fullscreen" ? "fullscreen" : "panel"))
        .append("graph_open", bool_or_false(member(o, "graph_open")))
        .append("plugin_dock_active", dock && dock->is_str() ? PyValue(cut_chars(dock->as_str(), 60)) : PyValue())
        .append("plugin_dock_open", bool_or_false(member(o, "plugin_dock_open")))
        .append("sidebar_collapsed", bool_or_false(member(o, "sidebar_collapsed")));
}

// Requires that record_head_ok has accepted e. Negative or non-integer times are written as 0, and
// the stamp used for ranking is the same one that goes into the record.
Candidate make_record(const PyValue& e, PyValue state) {
    std::int64_t updated = non_negative_stamp(e.find("updated_at"));
    const std::string& id = e.find("id")->as_str();
    PyValue rec = PyValue::object()
                      .append("created_at", PyValue(non_negative_stamp(e.find("created_at"))))
                      .append("id", PyValue(id))
                      .append("name", *e.find("name"))
                      .append("state", std::move(state))
                      .append("updated_at", PyValue(updated));
    return Candidate{id, updated, std::move(rec)};
}

PyValue sanitize_layout_presets(const PyValue* v) {
    if (!v || !v->is_arr()) return PyValue::array();
    std::vector<Candidate> candidates;
    for (const auto& e : v->as_arr())
        if (record_head_ok(e)) candidates.push_back(make_record(e, preset_state(e.find("state"))));
    return select_newest_by_id(std::move(candidates));
}

constexpr std::array<std::string_view, 8> kFilterOps = {"eq", "neq", "gt", "lt", "contains", "empty", "notEmpty",
                                                        "thisWeek"};

// Here the limits count positions in the input, not kept entries: if two of the first eight
// filters are malformed, six remain even when more follow.
PyValue view_state(const PyValue* s) {
    const PyValue* o = s && s->is_obj() && s->size() > 0 ? s : nullptr;
    PyValue filters = PyValue::array();
    if (const PyValue* f = member(o, "filters"); f && f->is_arr()) {
        for (std::size_t i = 0; i < f->as_arr().size() && i < 8; ++i) {
            const PyValue& e = f->as_arr()[i];
            // The tests cover field and op; an accepted filter is then pushed as a whole, with its
            // other members.
            if (e.is_obj() && str_chars(e.find("field"), 1, 64) && in(kFilterOps, e.find("op"))) filters.push(e);
        }
    }
    PyValue hidden = PyValue::array();
    if (const PyValue* h = member(o, "hidden"); h && h->is_arr()) {
        std::unordered_set<std::string_view> seen;
        for (std::size_t i = 0; i < h->as_arr().size() && i < 60; ++i) {
            const PyValue& e = h->as_arr()[i];
            if (str_chars(&e, 1, 64) && seen.insert(e.as_str()).second) hidden.push(e);
        }
    }
    PyValue widths = PyValue::object();
    if (const PyValue* w = member(o, "widths"); w && w->is_obj()) {
        auto members = sorted_members(*w);
        for (std::size_t i = 0; i < members.size() && i < 60; ++i) {
            const auto* m = members[i];
            std::size_t n = chars(m->first);
            if (n < 1 || n > 64 || !m->second.is_int()) continue;
            // An integer width is pulled into range and not refused: 20 becomes 80 and 900 becomes
            // 480. A non-integer width leaves the column out.
            widths.append(m->first, PyValue(std::clamp<std::int64_t>(m->second.as_int(), 80, 480)));
        }
    }
    const PyValue* key = member(o, "sortKey");
    const PyValue* dir = member(o, "sortDir");
    const PyValue* group = member(o, "group");
    return PyValue::object()
        .append("filters", std::move(filters))
        .append("group", group && group->is_str() ? PyValue(cut_chars(group->as_str(), 64)) : PyValue())
        .append("hidden", std::move(hidden))
        .append("sortDir", PyValue(dir && dir->is_str() && dir->as_str() == "asc" ? "asc" : "desc"))
        .append("sortKey", str_chars(key, 1, 64) ? *key : PyValue("updated"))
        .append("widths", std::move(widths));
}

// Maps a collection name made of ASCII digits to its views, at most 12 for each by way of
// select_newest_by_id. A collection with no acceptable view is left out and does not count toward
// the 50.
PyValue sanitize_collection_views(const PyValue* v) {
    PyValue out = PyValue::object();
    if (!v || !v->is_obj()) return out;
    for (const auto* m : sorted_members(*v)) {
        if (out.size() >= 50) break;
        const std::string& name = m->first;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            !m->second.is_arr())
            continue;
        std::vector<Candidate> candidates;
        for (const auto& e : m->second.as_arr())
            if (record_head_ok(e)) candidates.push_back(make_record(e, view_state(e.find("state"))));
        PyValue views = select_newest_by_id(std::move(candidates));
        if (views.size() > 0) out.append(name, std::move(views));
    }
    return out;
}

// Checks the shape of the id alone. Whether a preset with that id exists is decided later, in
// check_active_layout_preset.
PyValue active_layout_preset(const PyValue* v) { return str_chars(v, 1, 40) ? *v : PyValue(); }

// Resets the active id to null unless a preset in the finished document carries it. It must run
// after all rules: active_layout_preset sorts before layout_presets and is handled first, and a
// preset may still be dropped as malformed or fall outside the newest 12.
void check_active_layout_preset(PyValue& doc) {
    PyValue* active = doc.find("active_layout_preset");
    if (!active || !active->is_str()) return;
    if (const PyValue* presets = doc.find("layout_presets"); presets && presets->is_arr())
        for (const auto& p : presets->as_arr())
            if (const PyValue* id = member(&p, "id"); id && id->is_str() && id->as_str() == active->as_str()) return;
    *active = PyValue();
}

// ---- editor, reminder, week queue, quick entries ---------------------------

PyValue sanitize_review_reminder(const PyValue* v) {
    if (!v || !v->is_obj()) return *default_settings().find("review_reminder");
    const PyValue* enabled = v->find("enabled");
    const PyValue* hour = v->find("hour");
    constexpr std::array<std::string_view, 3> kFrequencies = {"daily", "every2", "workday"};
    const PyValue* freq = v->find("frequency");
    std::vector<std::int64_t> days;
    if (const PyValue* r = v->find("rest_days"); r && r->is_arr())
        for (const auto& e : r->as_arr())
            if (int_in(&e, 0, 6)) days.push_back(e.as_int());
    std::sort(days.begin(), days.end());
    // std::unique removes only neighbouring duplicates, so the sort must come first. Input days 6,
    // 0, 6, 9 end up as 0, 6, the 9 having been refused above.
    days.erase(std::unique(days.begin(), days.end()), days.end());
    PyValue rest = PyValue::array();
    for (auto d : days) rest.push(PyValue(d));
    return PyValue::object()
        .append("enabled", PyValue(enabled && enabled->is_bool() ? enabled->as_bool() : true))
        .append("frequency", in(kFrequencies, freq) ? *freq : PyValue("daily"))
        .append("hour", int_in(hour, 5, 23) ? *hour : PyValue(8))
        .append("rest_days", std::move(rest));
}

// A decimal integer text: optional sign, ASCII digits, signed 64-bit range.
std::optional<std::int64_t> integer_text(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    // The wide type leaves room for one digit beyond the 64-bit range, so the check in the loop
    // sees the excess before anything overflows.
    __int128 n = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        n = n * 10 + (s[i] - '0');
        // Stops as soon as the magnitude passes 2^63, which also bounds n for very long digit
        // texts. 2^63 itself may pass, because with a minus sign it is the smallest 64-bit value;
        // without one, the range check after the loop refuses it.
        if (n > static_cast<__int128>(std::numeric_limits<std::int64_t>::max()) + 1) return std::nullopt;
    }
    if (negative) n = -n;
    if (n > std::numeric_limits<std::int64_t>::max() || n < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(n);
}

// Collects up to 10 distinct positive ids, given as integers or as decimal text: 7, "7", "+7" and
// 0 give the single id 7. A week that does not match becomes an empty string without affecting the
// ids.
PyValue sanitize_collect_week_queue(const PyValue* v) {
    const PyValue* week = member(v, "week");
    PyValue ids = PyValue::array();
    if (const PyValue* list = member(v, "ids"); list && list->is_arr()) {
        std::unordered_set<std::int64_t> seen;
        for (const auto& e : list->as_arr()) {
            if (ids.size() >= 10) break;
            std::optional<std::int64_t> id;
            if (e.is_int()) id = e.as_int();
            else if (e.is_str()) id = integer_text(e.as_str());
            // The insert stands last in the condition, so a refused id never enters the set.
            if (!id || *id < 1 || !seen.insert(*id).second) continue;
            ids.push(PyValue(*id));
        }
    }
    bool week_ok = week && week->is_str() && matches_iso_week(week->as_str());
    return PyValue::object().append("ids", std::move(ids)).append("week", week_ok ? *week : PyValue(""));
}

constexpr std::array<std::string_view, 12> kQuickEntries = {"word",  "tasks",  "later",   "graph",
                                                            "stats", "daily",  "inbox",   "review",
                                                            "archive", "newNote", "bookshelf", "collectBox"};

// A missing or non-array items gives the whole default, whereas an empty array is a valid choice
// and stays empty.
PyValue sanitize_home_quick_entries(const PyValue* v) {
    const PyValue* items = member(v, "items");
    if (!items || !items->is_arr()) return *default_settings().find("home_quick_entries");
    PyValue out = PyValue::array();
    std::unordered_set<std::string_view> seen;
    for (const auto& e : items->as_arr()) {
        if (out.size() >= 5) break;
        if (!in(kQuickEntries, &e) || !seen.insert(e.as_str()).second) continue;
        out.push(e);
    }
    // v cannot be null here, since items was found in it.
    const PyValue* primary = v->find("primary");
    // The set holds exactly the kept items, because the limit of five is tested before an insert.
    // A primary that names an entry past the fifth therefore becomes null.
    bool primary_ok = primary && primary->is_str() && seen.count(primary->as_str()) > 0;
    return PyValue::object().append("items", std::move(out)).append("primary", primary_ok ? *primary : PyValue());
}

// ---- reader -----------------------------------------------------------------

PyValue reader_tag_labels(const PyValue* v) {
    PyValue out = PyValue::object();
    for (std::string_view key : {"action", "point", "question"}) {
        const PyValue* s = member(v, key);
        if (!s || !s->is_str()) continue;
        std::string_view t = utf8::trim(s->as_str());
        if (!t.empty()) out.append(std::string(key), PyValue(cut_chars(t, 16)));
    }
    return out;
}

// Keeps up to 200 entries whose value is an object, without looking at their content beyond
// updated_at. Over that number the newest stay, and equal stamps are decided by key order, since
// the list starts out sorted and the sort is stable.
PyValue reader_progress(const PyValue& v) {
    struct Entry {
        const PyValue::Member* m;
        std::int64_t stamp;
    };
    // The entries point into v, so the chosen values are copied only once the cut has been made.
    std::vector<Entry> entries;
    for (const auto* m : sorted_members(v))
        if (m->second.is_obj()) entries.push_back({m, stamp(m->second.find("updated_at"))});
    if (entries.size() > 200) {
        std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.stamp > b.stamp; });
        entries.resize(200);
    }
    PyValue out = PyValue::object();
    for (const auto& e : entries) out.append(e.m->first, e.m->second);
    return out;
}

PyValue reader_bookmarks(const PyValue& v) {
    PyValue out = PyValue::object();
    auto members = sorted_members(v);
    // Takes the first 200 members in key order, and a member that is not an array uses up a place.
    for (std::size_t i = 0; i < members.size() && i < 200; ++i) {
        const auto* m = members[i];
        if (!m->second.is_arr()) continue;
        std::vector<std::pair<const PyValue*, std::int64_t>> marks;
        for (const auto& e : m->second.as_arr())
            if (e.is_obj()) marks.emplace_back(&e, stamp(e.find("created_at")));
        // A list of up to 50 marks keeps its input order; a longer one is sorted newest first and
        // cut, and that order shows in the answer because sorted_deep does not reorder arrays.
        if (marks.size() > 50) {
            std::stable_sort(marks.begin(), marks.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
            marks.resize(50);
        }
        PyValue list = PyValue::array();
        for (const auto& [p, s] : marks) list.push(*p);
        out.append(m->first, std::move(list));
    }
    return out;
}

// Keeps the first two distinct known pins; unknown or repeated ones are passed over without using
// a place.
PyValue reader_toolbar_pins(const PyValue* v) {
    constexpr std::array<std::string_view, 6> kPins = {"bm", "tts", "ann", "font", "harvest", "question"};
    PyValue out = PyValue::array();
    if (!v || !v->is_arr()) return out;
    std::unordered_set<std::string_view> seen;
    for (const auto& e : v->as_arr()) {
        if (out.size() >= 2) break;
        if (in(kPins, &e) && seen.insert(e.as_str()).second) out.push(e);
    }
    return out;
}

// ---- dispatch ---------------------------------------------------------------

Opt apply_rule(std::string_view key, const PyValue& v) {
    const PyValue* p = &v;
    if (key == "theme") return enum_rule(p, kThemes);
    if (key == "note_sort") return enum_rule(p, kNoteSorts);
    if (key == "language") return enum_rule(p, kLanguages);
    if (key == "reduce_motion") return enum_rule(p, kReduceMotion);
    if (key == "ui_density") return enum_rule(p, kDensities);
    if (key == "notify_email") return enum_rule(p, kNotifyEmail);
    if (key == "editor_focus_mode") return enum_rule(p, kFocusModes);
    if (key == "editor_width_mode") return enum_rule(p, kWidthModes);
    if (key == "editor_default_view") return enum_rule(p, kEditorViews);
    if (key == "mobile_drawer_swipe_zone") return enum_rule(p, kSwipeZones);
    if (key == "editor_font_size") return int_rule(p, 12, 24);
    if (key == "editor_page_lines") return int_rule(p, 20, 80);
    if (key == "sync_interval_sec") return int_rule(p, 10, 86400);
    if (key == "net_wifi_only_large_mb") return int_rule(p, 0, 2048);
    // This rule never refuses: integer 0 gives 0, and everything else gives 1.
    if (key == "calendar_week_start") return PyValue(v.is_int() && v.as_int() == 0 ? 0 : 1);
    if (key == "ui_font_scale") return float_in(p, 0.85, 1.3);
    if (key == "skin") return sanitize_skin_spec(p);
    if (key == "reader") return sanitize_reader_settings(p);
    if (key == "notify_pref") return sanitize_notify_pref(p);
    if (key == "goal_profile") return sanitize_goal_profile(p);
    if (key == "saved_searches") return sanitize_saved_searches(p);
    if (key == "tag_aliases") return sanitize_tag_aliases(p);
    if (key == "menu_config") return sanitize_menu_config(p);
    if (key == "toolbar_config") return sanitize_toolbar_config(p);
    if (key == "layout_presets") return sanitize_layout_presets(p);
    if (key == "active_layout_preset") return active_layout_preset(p);
    if (key == "collection_views") return sanitize_collection_views(p);
    if (key == "review_reminder") return sanitize_review_reminder(p);
    if (key == "collect_week_queue") return sanitize_collect_week_queue(p);
    if (key == "home_quick_entries") return sanitize_home_quick_entries(p);
    if (v.is_bool()) return v;  // every other key of the document is a switch
    return std::nullopt;
}

}  // namespace

// nullopt reports text that does not parse. Valid JSON of another kind, such as a number or an
// array, is returned as it is, so callers that need an object have to test for one.
std::optional<PyValue> parse_json_value(std::string_view text) {
    typed_body::Document doc;
    std::string error;
    if (!doc.parse(text, error)) return std::nullopt;
    typed_body::Context ctx(text);
    PyValue out;
    typed_body::decode(ctx, doc.root(), out);
    return out;
}

// Rebuilds the tree with object members in sorted order on all levels. Arrays keep their element
// order, since it carries meaning, but objects inside them are sorted too.
PyValue sorted_deep(const PyValue& value) {
    if (value.is_arr()) {
        PyValue out = PyValue::array();
        out.as_arr().reserve(value.as_arr().size());
        for (const auto& e : value.as_arr()) out.push(sorted_deep(e));
        return out;
    }
    if (!value.is_obj()) return value;
    PyValue out = PyValue::object();
    out.as_obj().reserve(value.as_obj().size());
    for (const auto* m : sorted_members(value)) out.append(m->first, sorted_deep(m->second));
    return out;
}

const PyValue& default_settings() {
    // Initialised once, on the first call, and thread-safe by the language's rule for local
    // statics. Pointers that callers get from find on it stay valid while the program runs, but
    // they copy the value before changing it.
    static const PyValue doc = sorted_deep(*parse_json_value(kDefaultSettingsText));
    return doc;
}

std::string normalize_clock_time(const PyValue* value, std::string_view fallback) {
    const std::string* s = value ? value->if_str() : nullptr;
    if (!s) return std::string(fallback);
    std::string_view t = utf8::trim(*s);
    if (!matches_clock_time(t)) return std::string(fallback);
    std::size_t colon = t.find(':');
    int hour = 0;
    // The hour is read as a number and written again with two digits, while the part from the
    // colon on is copied unchanged: an accepted "7:30" becomes "07:30", and an hour of 24 gives
    // the fallback.
    for (char c : t.substr(0, colon)) {
        if (c < '0' || c > '9') return std::string(fallback);  // a digit of another script
        hour = hour * 10 + (c - '0');
    }
    if (hour > 23) return std::string(fallback);
    std::string out = hour < 10 ? "0" : "";
    out += std::to_string(hour);
    out += t.substr(colon);
    return out;
}

// Keeps up to 200 alias pairs and drops those that lie on a loop. It needs two passes, because a
// loop can be seen only when all pairs are known. Output keeps the spelling of the input;
// comparison uses the lowered forms.
PyValue sanitize_tag_aliases(const PyValue* v) {
    PyValue out = PyValue::array();
    if (!v || !v->is_arr()) return out;
    struct Pair {
        std::string alias, canonical, alias_lower, canonical_lower;
    };
    std::vector<Pair> pairs;
    std::unordered_set<std::string> seen;
    for (const auto& e : v->as_arr()) {
        if (pairs.size() >= 200) break;
        if (!e.is_obj()) continue;
        std::string alias = clean_tag_text(e.find("alias"));
        std::string canonical = clean_tag_text(e.find("canonical"));
        if (alias.empty() || canonical.empty()) continue;
        std::string al = unicode_lower(alias), cl = unicode_lower(canonical);
        // A pair that maps a tag to itself is skipped before its alias is recorded, so it does not
        // block a later pair for that alias. Among pairs with the same alias the first wins.
        if (al == cl || !seen.insert(al).second) continue;
        pairs.push_back({std::move(alias), std::move(canonical), std::move(al), std::move(cl)});
    }
    // The map holds views into the strings of pairs, so pairs must not grow or change from here
    // on.
    std::unordered_map<std::string_view, std::string_view> map;
    for (const auto& p : pairs) map.emplace(p.alias_lower, p.canonical_lower);
    for (const auto& p : pairs) {
        std::string_view cur = p.canonical_lower;
        bool cycle = false;
        // Follows the chain from the canonical name and looks for a return to this pair's own
        // alias. With a to b, b to c and c to b, the last two are dropped. The pair for a stays:
        // its chain circles without meeting a, and the step limit is what ends that walk.
        for (std::size_t steps = 0; steps <= pairs.size(); ++steps) {
            auto it = map.find(cur);
            if (it == map.end()) break;
            cur = it->second;
            if (cur == p.alias_lower) {
                cycle = true;
                break;
            }
        }
        if (!cycle) out.push(PyValue::object().append("alias", PyValue(p.alias)).append("canonical", PyValue(p.canonical)));
    }
    return out;
}

// Starts from the default reader object and replaces what passes, so a missing or refused field
// keeps its default and members without a rule are dropped.
PyValue sanitize_reader_settings(const PyValue* v) {
    PyValue out = *default_settings().find("reader");
    if (!v || !v->is_obj()) return out;
    // Writes through the result of find without a test, so a key used with take must exist in the
    // reader object of kDefaultSettingsText.
    auto take = [&](std::string_view key, Opt value) {
        if (value) *out.find(key) = std::move(*value);
    };
    constexpr std::array<std::string_view, 4> kReaderThemes = {"paper", "sepia", "night", "follow"};
    constexpr std::array<std::string_view, 3> kFamilies = {"sans", "serif", "default"};
    take("theme", enum_rule(v->find("theme"), kReaderThemes));
    take("font_size", int_rule(v->find("font_size"), 12, 32));
    take("line_height", float_in(v->find("line_height"), 1.2, 2.6));
    take("page_width", int_rule(v->find("page_width"), 480, 1200));
    take("page_chars", int_rule(v->find("page_chars"), 24, 60));
    take("font_family", enum_rule(v->find("font_family"), kFamilies));
    take("tts_rate", float_in(v->find("tts_rate"), 0.5, 2.5));
    if (const PyValue* voice = v->find("tts_voice"); voice && voice->is_str())
        take("tts_voice", PyValue(cut_chars(voice->as_str(), 200)));
    for (std::string_view key : {"tts_read_code", "tts_read_link", "tts_read_fn", "paged", "wrapup_enabled"})
        if (const PyValue* b = v->find(key); b && b->is_bool()) take(key, *b);
    take("reading_speed", float_in(v->find("reading_speed"), 120, 1200));
    take("brightness", float_in(v->find("brightness"), 0.2, 1.0));
    take("tag_labels", reader_tag_labels(v->find("tag_labels")));
    if (const PyValue* p = v->find("progress"); p && p->is_obj()) take("progress", reader_progress(*p));
    if (const PyValue* b = v->find("bookmarks"); b && b->is_obj()) take("bookmarks", reader_bookmarks(*b));
    take("toolbar_pins", reader_toolbar_pins(v->find("toolbar_pins")));
    return out;
}

// A refused value falls back to the default, not to an earlier stored value: put_settings merges
// before it calls this, so with 20 stored, sending 99 as editor_font_size gives 16.
PyValue sanitize_settings(const PyValue& input) {
    PyValue doc = default_settings();
    if (input.is_obj()) {
        for (const auto* m : sorted_members(input)) {
            // The input's updated_at is ignored and the slot stays null. The callers in
            // settings.cpp fill it from the table column and rely on the member being there.
            if (m->first == "updated_at") continue;
            PyValue* slot = doc.find(m->first);
            if (!slot) continue;
            if (auto value = apply_rule(m->first, m->second)) *slot = std::move(*value);
        }
    }
    check_active_layout_preset(doc);
    // Sorting comes last because rules may return members in another order, such as reader
    // progress ranked by time, and stored_settings_text writes them in the order it finds.
    return sorted_deep(doc);
}

}  // namespace pagelark::services
