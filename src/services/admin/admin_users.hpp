#pragma once
// The console overview and the user pages: list, profile, password reset.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/task.hpp"
#include "core/time.hpp"
#include "services/admin/admin_list.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::admin {

struct OverviewCounts {
    std::int64_t users_total = 0, users_today = 0, notes_total = 0, notes_trashed = 0, notes_today = 0,
                 categories_total = 0, images_total = 0, image_bytes = 0, demo_notes = 0, emails_today = 0,
                 feedbacks_total = 0, feedbacks_pending = 0, feedbacks_today = 0, db_bytes = 0;
};
PAGELARK_RECORD(OverviewCounts, users_total, users_today, notes_total, notes_trashed, notes_today, categories_total,
                images_total, image_bytes, demo_notes, emails_today, feedbacks_total, feedbacks_pending,
                feedbacks_today, db_bytes)

struct OverviewOut : OverviewCounts {
    bool smtp_configured = false;
    std::optional<std::string> smtp_host;
    WallTime generated_at{};
};
PAGELARK_DERIVED_RECORD(OverviewOut, OverviewCounts, smtp_configured, smtp_host, generated_at)

struct AdminUserOut {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname, email;
    std::int64_t email_verified = 0;  // 0 or 1
    OptStoredTime created_at;
    std::int64_t note_count = 0, trash_count = 0;
    QuotedCount storage_bytes;
    OptStoredTime last_active;
};
PAGELARK_RECORD(AdminUserOut, id, username, nickname, email, email_verified, created_at, note_count, trash_count,
                storage_bytes, last_active)

struct ResetPasswordOut {
    std::string message, username, temporary_password;
};
PAGELARK_RECORD(ResetPasswordOut, message, username, temporary_password)

// The user's figures, in the console's order, then the balance.
struct UserProfileOut {
    std::int64_t note_count = 0, trash_count = 0, pinned_count = 0, collected_count = 0, collect_pending = 0,
                 later_unread = 0, archived_count = 0, version_count = 0, snapshot_count = 0, folder_count = 0,
                 image_count = 0;
    QuotedCount image_bytes;
    std::int64_t attachment_count = 0;
    QuotedCount attachment_bytes;
    std::int64_t plugin_sub_total = 0, plugin_sub_active = 0, trial_claimed = 0, plugin_installed = 0, ai_calls = 0,
                 ai_tokens = 0, ai_prompt_tokens = 0, ai_completion_tokens = 0, share_count = 0, share_views = 0,
                 share_likes = 0, collab_joined = 0, following = 0, followers = 0, books_done = 0, reading_total = 0,
                 habit_count = 0, habit_checkins = 0, book_sources = 0, login_count = 0;
    OptStoredTime first_login, last_note_active, last_ai_active;
    std::int64_t active_days_30d = 0;
    std::int64_t points = 0;
};
PAGELARK_RECORD(UserProfileOut, note_count, trash_count, pinned_count, collected_count, collect_pending, later_unread,
                archived_count, version_count, snapshot_count, folder_count, image_count, image_bytes, attachment_count,
                attachment_bytes, plugin_sub_total, plugin_sub_active, trial_claimed, plugin_installed, ai_calls,
                ai_tokens, ai_prompt_tokens, ai_completion_tokens, share_count, share_views, share_likes, collab_joined,
                following, followers, books_done, reading_total, habit_count, habit_checkins, book_sources, login_count,
                first_login, last_note_active, last_ai_active, active_days_30d, points)

// The site totals; SMTP_HOST is read from the environment at each call.
Task<OverviewOut> admin_overview(Process& state);

// Every account with its usage, oldest first.
Task<std::vector<AdminUserOut>> admin_users(Process& state);

// 404 "用户不存在" for an unknown id.
Task<UserProfileOut> admin_user_profile(Process& state, UserId user);

// Eight characters of the unambiguous alphabet, from the secure random source.
std::string make_temporary_password();

// Sets a temporary password, raises the token version and revokes every open
// session in one transaction; 404 for an unknown id. Nothing changes when any
// statement fails.
Task<ResetPasswordOut> admin_reset_password(Process& state, UserId user);

}  // namespace pagelark::services::admin
