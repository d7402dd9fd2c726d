#pragma once
// The console dashboard: one document of today's activity, the feedback
// funnel, templates, shared content, resources and a fourteen-day series.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::admin {

struct DailyRow {
    std::string date;
    // active, new_users, new_notes, syncs, errors, fb_new, points, shares, likes, comments
    std::int64_t counters[10] = {};
};

// `days` rows ending with `today`, oldest first, counters 0.
std::vector<DailyRow> build_daily_table(std::chrono::year_month_day today, int days);

// The twelve most used tags (split at , ; | and their full-width forms,
// leading "#" removed), by count then text.
std::vector<std::pair<std::string, std::int64_t>> count_hot_tags(const std::vector<std::string>& tag_texts);

struct BackupEntry {
    std::string name;
    std::uint64_t size_bytes = 0;
    std::string modified_at;
};
PAGELARK_RECORD(BackupEntry, name, size_bytes, modified_at)
// Up to thirty "*.zip" files of the directory, newest first; blocking.
std::vector<BackupEntry> list_recent_backups(const std::filesystem::path& dir);

// 00:00:00 of the +08:00 date n days before now.
WallTime day_start_days_ago(const Clock& clock, int days);

// The answer, members in the console's order.
struct HealthOut {
    std::int64_t dau = 0, wau = 0, new_users_today = 0, new_notes_today = 0, syncs_today = 0, errors_today = 0;
};
PAGELARK_RECORD(HealthOut, dau, wau, new_users_today, new_notes_today, syncs_today, errors_today)

struct FunnelOut {
    std::int64_t total = 0, pending = 0, processing = 0, resolved = 0, closed = 0;
};
PAGELARK_RECORD(FunnelOut, total, pending, processing, resolved, closed)

struct CocreationOut {
    FunnelOut funnel;
    std::optional<std::int64_t> avg_response_seconds;
    std::int64_t points_issued = 0, points_adopted = 0;
};
PAGELARK_RECORD(CocreationOut, funnel, avg_response_seconds, points_issued, points_adopted)

struct TemplateCountOut {
    std::string template_id;
    std::int64_t count = 0;
};
PAGELARK_RECORD(TemplateCountOut, template_id, count)

struct TemplatesOut {
    std::int64_t total = 0, today = 0, recent = 0, featured = 0, users = 0;
    std::vector<TemplateCountOut> top;
};
PAGELARK_RECORD(TemplatesOut, total, today, recent, featured, users, top)

struct TagCountOut {
    std::string tag;
    std::int64_t count = 0;
};
PAGELARK_RECORD(TagCountOut, tag, count)

struct ContentOut {
    std::int64_t shares_total = 0, shares_today = 0, likes_total = 0, comments_total = 0;
    std::vector<TagCountOut> hot_tags;
};
PAGELARK_RECORD(ContentOut, shares_total, shares_today, likes_total, comments_total, hot_tags)

struct ResourcesOut {
    std::int64_t image_bytes = 0, images_total = 0, db_bytes = 0;
    std::vector<BackupEntry> backups;
};
PAGELARK_RECORD(ResourcesOut, image_bytes, images_total, db_bytes, backups)

struct PathCountOut {
    std::string path;
    std::int64_t count = 0;
};
PAGELARK_RECORD(PathCountOut, path, count)

// A DailyRow with its counters by name.
struct DailyOut {
    std::string date;
    std::int64_t active = 0, new_users = 0, new_notes = 0, syncs = 0, errors = 0, fb_new = 0, points = 0, shares = 0,
                 likes = 0, comments = 0;
};
PAGELARK_RECORD(DailyOut, date, active, new_users, new_notes, syncs, errors, fb_new, points, shares, likes, comments)

struct DashboardOut {
    std::string generated_at;
    HealthOut health;
    CocreationOut cocreation;
    TemplatesOut templates;
    ContentOut content;
    ResourcesOut resources;
    std::vector<PathCountOut> top_errors;
    std::vector<DailyOut> daily;
};
PAGELARK_RECORD(DashboardOut, generated_at, health, cocreation, templates, content, resources, top_errors, daily)

Task<DashboardOut> admin_dashboard(Process& state);

}  // namespace pagelark::services::admin
