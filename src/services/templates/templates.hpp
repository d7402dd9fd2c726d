#pragma once
// Templates: use counts, the featured list with its plain-text excerpts, and
// the administrator's featuring of a plaza share with a once-only reward.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/task.hpp"

namespace pagelark {
struct AppState;
}

namespace pagelark::services {

// The plain-text summary of a note's Markdown: at most 120 characters, then "…".
std::string markdown_excerpt(std::optional<std::string_view> content);
// Nickname, else the username (11 characters masked as abc****hijk), else "用户".
std::string sharer_display_name(const std::optional<std::string>& nickname, const std::optional<std::string>& username);
// TEMPLATE_FEATURED_POINTS as text: trimmed signed decimal, else 20.
std::int64_t parse_featured_points(const char* text) noexcept;
// The setting, read from the environment once.
std::int64_t template_featured_points();

// (template_id, count) pairs; all ids when `ids` is none.
Task<std::vector<std::pair<std::string, std::int64_t>>> count_template_usage(
    AppState& state, std::optional<std::vector<std::string>> ids);
// {"counts":{...}}
Task<std::string> template_stats_json(AppState& state);
// {"items":[...]}
Task<std::string> featured_templates_json(AppState& state);

// Records one use; NotFound "未知的模板标识" for an unknown identifier.
Task<void> record_template_use(AppState& state, std::int64_t user_id, std::string_view template_id,
                               const std::string& source);

struct FeatureResult {
    std::optional<std::string> featured_at;
    bool rewarded = false;
    std::int64_t reward_points = 0;
};
Task<FeatureResult> feature_template(AppState& state, const std::string& token, bool featured);

}  // namespace pagelark::services
