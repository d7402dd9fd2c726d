#pragma once
// The console dashboard: one document of today's activity, the feedback
// funnel, templates, shared content, resources and a fourteen-day series.
#include <cstdint>
#include <filesystem>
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

Task<std::string> admin_dashboard_json(AppState& state);

}  // namespace pagelark::services::admin
