/*
 * Reduces a client's skin object to the parts that match fixed lists and patterns, working on
 * copies and never raising an error for a refused value. The entry point, sanitize_skin_spec,
 * sends the light and dark maps through sanitize_css_vars, which asks is_valid_css_var_value about
 * each listed variable, and checks the other sections itself. Members are written in ascending key
 * order, so equal skins come out in the same shape. The pattern functions hold no state beyond
 * their compiled expressions and can be called on their own.
 */
#include "services/settings/skin_sanitizer.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/regex.hpp"
#include "core/utf8.hpp"

namespace pagelark::services {
namespace {

// A font value must equal one of these entries byte for byte, so a changed space or quote makes it
// fail. The first entry is two adjacent literals that join into one string.
constexpr std::array<std::string_view, 7> kFontStacks = {
    "-apple-system, BlinkMacSystemFont, 'SF Pro Display', 'SF Pro Text', 'Helvetica Neue', 'PingFang SC', 'Microsoft "
    "YaHei', Arial, sans-serif",
    "Georgia, 'Times New Roman', 'Songti SC', STSong, SimSun, serif",
    "'Kaiti SC', STKaiti, KaiTi, DFKai-SB, serif",
    "'PingFang SC', 'HarmonyOS Sans SC', 'MiSans', 'Microsoft YaHei', sans-serif",
    "'Yuanti SC', YouYuan, 'Hiragino Maru Gothic ProN', 'Microsoft YaHei', sans-serif",
    "ui-monospace, 'Cascadia Code', Consolas, Menlo, 'Courier New', monospace",
    "'FangSong', 'STFangsong', 'SimSun', serif",
};
constexpr std::array<std::string_view, 3> kShadowSm = {"none", "0 1px 3px rgba(0, 0, 0, 0.10)",
                                                       "0 3px 10px rgba(0, 0, 0, 0.22)"};
constexpr std::array<std::string_view, 3> kShadowMd = {
    "none", "0 0 0 1px rgba(0, 0, 0, 0.05), 0 3px 8px rgba(0, 0, 0, 0.10)",
    "0 0 0 1px rgba(0, 0, 0, 0.06), 0 8px 20px rgba(0, 0, 0, 0.22)"};

// Splits at commas and checks each trimmed part as a number from 0 to 255: "12, 300, 5" fails at
// its second part. The limit of three characters per part keeps n at 999 or below, so it cannot
// overflow. The number of parts is not checked here; matches_rgb_triple does that first.
bool rgb_triple_in_range(std::string_view v) {
    std::size_t start = 0;
    while (true) {
        std::size_t comma = v.find(',', start);
        std::string_view part = utf8::trim(v.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (part.empty() || part.size() > 3) return false;
        int n = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;  // a non-ASCII digit passed the pattern only
            n = n * 10 + (c - '0');
        }
        if (n > 255) return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// A missing value or one of another kind gives the fallback, while an integer outside the range
// moves to the nearest bound. With bounds 0 and 30 and fallback 0, 45 becomes 30 and the string
// "12" becomes 0.
std::int64_t clamp_int(const PyValue* v, std::int64_t lo, std::int64_t hi, std::int64_t fallback) {
    if (!v || !v->is_int()) return fallback;
    return std::clamp(v->as_int(), lo, hi);
}

const std::string* str_member(const PyValue& obj, std::string_view key) {
    const PyValue* v = obj.find(key);
    return v ? v->if_str() : nullptr;
}

}  // namespace

bool matches_upload_path(std::string_view text) {
    // The expression is compiled on the first call and kept for later ones, as in the other
    // pattern functions.
    static const Regex p(R"(^/uploads/[A-Za-z0-9_][A-Za-z0-9_./\-]*$)");
    if (!p.matches(text)) return false;
    // Walks the slash-separated segments, since the pattern alone would let dots through.
    // "/uploads/a/../b" is refused at its fourth segment, while "/uploads/a..b" passes because
    // only a whole segment of two dots counts. The last segment sets start past the end, which
    // stops the loop.
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string_view::npos) slash = text.size();
        if (text.substr(start, slash - start) == "..") return false;
        start = slash + 1;
    }
    return true;
}
bool matches_iso_week(std::string_view text) {
    static const Regex p(R"(^\d{4}-W\d{2}$)");
    return p.matches(text);
}
bool matches_clock_time(std::string_view text) {
    static const Regex p(R"(^(\d{1,2}):([0-5]\d)$)");
    return p.matches(text);
}

// The result points into the object given, so that object must outlive it and stay unchanged
// meanwhile.
std::vector<const PyValue::Member*> sorted_members(const PyValue& obj) {
    std::vector<const PyValue::Member*> out;
    out.reserve(obj.as_obj().size());
    for (const auto& m : obj.as_obj()) out.push_back(&m);
    // Stable, so the last of equal keys ends its run; a linear scan per key
    // would be quadratic on large client objects.
    std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Skips an entry while the next one has the same key, so the last of each run is kept.
        // Keys b, a, b sort to a, b, b and leave a and the later b.
        if (i + 1 < out.size() && out[i + 1]->first == out[i]->first) continue;
        out[kept++] = out[i];
    }
    out.resize(kept);
    return out;
}

bool matches_rgb_triple(std::string_view text) {
    static const Regex p(R"(^\d{1,3}(?:,\s*\d{1,3}){2}$)");
    return p.matches(text);
}
// The alpha part is optional and may be 0, 1 or a fraction such as 0.5 or .5; "1.0" does not
// match.
bool matches_css_color(std::string_view text) {
    static const Regex p(
        R"(^#[0-9a-fA-F]{3,8}$|^rgba?\(\s*(\d{1,3}%?\s*,\s*){2}\d{1,3}%?\s*(,\s*(0|1|0?\.\d+))?\s*\)$)");
    return p.matches(text);
}
// A unit is required and no sign is allowed: "12.5px" passes, while "0", "-4px" and "1.125rem" do
// not.
bool matches_css_length(std::string_view text) {
    static const Regex p(R"(^\d{1,4}(\.\d{1,2})?(px|rem|%)$)");
    return p.matches(text);
}

// Does not ask whether the name is an allowed variable; sanitize_css_vars checks that before
// calling.
bool is_valid_css_var_value(std::string_view name, std::string_view value) {
    std::string_view v = utf8::trim(value);
    if (v.empty() || v.size() > 200) return false;
    // Variables with rules of their own return here, so a font or shadow can never be accepted as
    // a colour or length. Every other name falls through to the two general patterns.
    if (name == "--font-ui" || name == "--font-editor") return one_of(kFontStacks, v);
    if (name == "--shadow-sm") return one_of(kShadowSm, v);
    if (name == "--shadow-md") return one_of(kShadowMd, v);
    if (name == "--skin-tex-ink") return matches_rgb_triple(v) && rgb_triple_in_range(v);
    return matches_css_color(v) || matches_css_length(v);
}

PyValue sanitize_css_vars(const PyValue* value) {
    PyValue out = PyValue::object();
    if (!value || !value->is_obj()) return out;
    for (const auto* m : sorted_members(*value)) {
        if (out.size() >= 40) break;
        const std::string* s = m->second.if_str();
        if (!s || !one_of(kAllowedCssVars, m->first) || !is_valid_css_var_value(m->first, *s)) continue;
        // Stores the trimmed text, the same form that was checked.
        out.append(m->first, PyValue(std::string(utf8::trim(*s))));
    }
    return out;
}

PyValue sanitize_skin_spec(const PyValue* value) {
    // A null result means there is no skin, which callers can tell apart from an object with
    // content.
    if (!value || !value->is_obj()) return PyValue();
    PyValue light = sanitize_css_vars(value->find("light"));
    PyValue dark = sanitize_css_vars(value->find("dark"));

    std::optional<PyValue> wallpaper;
    if (const PyValue* w = value->find("wallpaper"); w && w->is_obj()) {
        if (const std::string* url = str_member(*w, "url")) {
            std::string_view u = utf8::trim(*url);
            // A refused url drops the whole wallpaper, whereas a bad number only falls back. A
            // blur of 45 becomes 30, and an opacity that is not an integer becomes 20.
            if (u.size() <= 300 && matches_upload_path(u))
                wallpaper = PyValue::object()
                                .append("blur", PyValue(clamp_int(w->find("blur"), 0, 30, 0)))
                                .append("dim", PyValue(clamp_int(w->find("dim"), 0, 80, 0)))
                                .append("opacity", PyValue(clamp_int(w->find("opacity"), 0, 100, 20)))
                                .append("url", PyValue(std::string(u)));
        }
    }
    std::optional<PyValue> texture;
    if (const PyValue* t = value->find("texture"); t && t->is_obj()) {
        const std::string* pattern = str_member(*t, "pattern");
        if (pattern && one_of(kTexturePatterns, *pattern)) texture = PyValue::object().append("pattern", PyValue(*pattern));
    }
    std::optional<PyValue> layout;
    if (const PyValue* l = value->find("layout"); l && l->is_obj()) {
        PyValue out = PyValue::object();
        const std::string* density = str_member(*l, "density");
        const std::string* side = str_member(*l, "sidebar_side");
        bool has_density = density && (*density == "cozy" || *density == "compact");
        bool has_side = side && (*side == "left" || *side == "right");
        if (has_density) out.append("density", PyValue(*density));
        if (has_side) out.append("sidebar_side", PyValue(*side));
        // A layout of only "cozy" or "left" is left out. Once one value is "compact" or "right",
        // both valid members are kept, so cozy with right stores the two.
        if ((has_side && *side == "right") || (has_density && *density == "compact")) layout = std::move(out);
    }
    std::optional<PyValue> graph;
    if (const PyValue* g = value->find("graph"); g && g->is_obj()) {
        PyValue out = PyValue::object();
        const std::string* animation = str_member(*g, "animation");
        const std::string* icon = str_member(*g, "icon");
        if (animation && one_of(kGraphAnimations, *animation)) out.append("animation", PyValue(*animation));
        if (icon && one_of(kGraphIcons, *icon)) out.append("icon", PyValue(*icon));
        if (out.size() > 0) graph = std::move(out);
    }
    // If nothing survived, the answer is null instead of an object holding only empty maps and a
    // version.
    if (light.size() == 0 && dark.size() == 0 && !wallpaper && !texture && !layout && !graph) return PyValue();

    PyValue out = PyValue::object();
    // The appends follow ascending key order; a new section belongs at its alphabetical place.
    // Dark and light are written even when empty, the others only when set.
    out.append("dark", std::move(dark));
    if (graph) out.append("graph", std::move(*graph));
    if (layout) out.append("layout", std::move(*layout));
    out.append("light", std::move(light));
    if (texture) out.append("texture", std::move(*texture));
    out.append("version", PyValue(1));
    if (wallpaper) out.append("wallpaper", std::move(*wallpaper));
    return out;
}

}  // namespace pagelark::services
