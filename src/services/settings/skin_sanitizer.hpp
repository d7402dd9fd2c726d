#pragma once
// The skin vocabulary of the appearance settings: which CSS variables a skin
// may set and with what values, and the rebuilding of a whole skin object.
// Pure and never failing: whatever does not pass is left out. The shared
// skin gallery checks submitted skins against the same rules.
#include <array>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"

namespace pagelark::services {

inline constexpr std::array<std::string_view, 36> kAllowedCssVars = {
    "--accent",        "--accent-hover",    "--accent-soft",      "--accent-soft-strong", "--success",
    "--danger",        "--danger-hover",    "--warning",          "--bg-app",             "--bg-primary",
    "--bg-secondary",  "--bg-sidebar",      "--bg-tertiary",      "--hover-bg",           "--active-bg",
    "--text-primary",  "--text-secondary",  "--text-tertiary",    "--text-placeholder",   "--editor-bg",
    "--editor-text",   "--border-color",    "--border-strong",    "--glass-bg",           "--glass-bg-strong",
    "--shadow-sm",     "--shadow-md",       "--radius-sm",        "--radius-md",          "--radius-lg",
    "--radius-xl",     "--font-ui",         "--font-editor",      "--sidebar-width",      "--editor-max-width",
    "--skin-tex-ink",
};
inline constexpr std::array<std::string_view, 15> kTexturePatterns = {
    "grid",      "dots",       "star",       "ruled",      "plaid",      "paper",      "pixel",       "vertical",
    "diagonal",  "blueprint",  "rice-paper", "pixel-grid", "pixel-scan", "pixel-wave", "pixel-dither",
};
inline constexpr std::array<std::string_view, 20> kGraphIcons = {
    "gem",     "atom",    "star",     "fire",       "bolt",        "leaf",        "moon",
    "globe",   "heart",   "crown",    "sitemap",    "braille",     "infinity",    "hat-wizard",
    "share-nodes", "code-branch", "circle-nodes", "network-wired", "diagram-project", "wand-magic-sparkles",
};
inline constexpr std::array<std::string_view, 7> kGraphAnimations = {"spin",  "glow",   "pulse",    "swing",
                                                                      "float", "bounce", "heartbeat"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view v) noexcept {
    for (auto x : list)
        if (x == v) return true;
    return false;
}

// The shared patterns ("\d" and "\s" in their Unicode meaning; a trailing
// line break fails).
// ^/uploads/[A-Za-z0-9_][A-Za-z0-9_./\-]*$ with no ".." segment, so the path
// cannot climb out of the upload area.
bool matches_upload_path(std::string_view text);
bool matches_rgb_triple(std::string_view text);   // ^\d{1,3}(?:,\s*\d{1,3}){2}$
bool matches_css_color(std::string_view text);
bool matches_css_length(std::string_view text);   // ^\d{1,4}(\.\d{1,2})?(px|rem|%)$
bool matches_iso_week(std::string_view text);     // ^\d{4}-W\d{2}$
bool matches_clock_time(std::string_view text);   // ^(\d{1,2}):([0-5]\d)$

// Members of an object in ascending byte order of their keys (the last of
// a repeated key).
std::vector<const PyValue::Member*> sorted_members(const PyValue& obj);

// Whether the value (trimmed here) may be given to the variable.
bool is_valid_css_var_value(std::string_view name, std::string_view value);
// The allowed variables of an object with their trimmed values.
PyValue sanitize_css_vars(const PyValue* value);
// The normalised skin object (members in ascending key order), or null.
PyValue sanitize_skin_spec(const PyValue* value);

}  // namespace pagelark::services
