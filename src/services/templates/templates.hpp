#pragma once
// Templates: use counts, the featured list with its plain-text excerpts, and
// the administrator's featuring of a plaza share with a once-only reward.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/ids.hpp"
#include "core/py_fields.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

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
    Process& state, std::optional<std::vector<std::string>> ids);
// The answers (to_py). counts: template id to uses, in the query's order.
struct TemplateStats {
    PyValue counts;
};
PAGELARK_RECORD(TemplateStats, counts)
Task<TemplateStats> template_stats(Process& state);

struct FeaturedTemplateOut {
    std::string token;
    std::string title;
    std::string summary;
    std::vector<std::string> tags;
    std::string sharer;
    std::int64_t owner_id = 0;
    std::optional<std::string> sharer_avatar;
    std::int64_t like_count = 0;
    std::int64_t view_count = 0;
    db::OptTime featured_at;  // the share's creation time when never featured
    std::int64_t usage_count = 0;
};
PAGELARK_RECORD(FeaturedTemplateOut, token, title, summary, tags, sharer, owner_id, sharer_avatar, like_count,
                view_count, featured_at, usage_count)

struct FeaturedTemplates {
    std::vector<FeaturedTemplateOut> items;
};
PAGELARK_RECORD(FeaturedTemplates, items)
Task<FeaturedTemplates> featured_templates(Process& state);

// The bodies of these routes refuse with the list as the general writer
// writes it (keys sorted, the input's too). A body that is no JSON object is
// refused before anything else is checked.
struct TemplateBody {
    static constexpr PyRules kRules{.answer = IssueAnswer::general_sorted};
    static PyValue document(const PyBodyText& body);
};

struct TemplateUseIn : TemplateBody {
    std::string template_id;
    std::string source = "center";
    static TemplateUseIn read(PyFields& in);
};

struct TemplateFeatureIn : TemplateBody {
    bool featured = false;
    static TemplateFeatureIn read(PyFields& in);
};

// 429 past 30 uses a minute from one address.
void check_template_use_rate(Process& state, std::string_view client_ip);
// Records one use; NotFound "未知的模板标识" for an unknown identifier.
Task<void> record_template_use(Process& state, CallerId caller, TemplateUseIn in);

struct FeatureOut {
    std::string token;
    bool is_featured = false;
    std::optional<std::string> featured_at;
    bool rewarded = false;
    std::int64_t reward_points = 0;
};
PAGELARK_RECORD(FeatureOut, token, is_featured, featured_at, rewarded, reward_points)
Task<FeatureOut> feature_template(Process& state, std::string token, TemplateFeatureIn in);

}  // namespace pagelark::services
