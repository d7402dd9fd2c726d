#include "services/admin/admin_users.hpp"

#include <cstdlib>
#include <cstring>

#include "core/py_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "error.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/access_session.hpp"
#include "services/accounts/signed_in_channels.hpp"
#include "services/accounts/users.hpp"
#include "services/admin/admin_list.hpp"
#include "state.hpp"

namespace pagelark::services::admin {

namespace {

constexpr std::string_view kTempAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";

constexpr std::string_view kOverviewSql =
    "SELECT "
    "(SELECT COUNT(*) FROM users) AS users_total, "
    "(SELECT COUNT(*) FROM users WHERE created_at >= CURRENT_DATE) AS users_today, "
    "(SELECT COUNT(*) FROM notes WHERE deleted_at IS NULL) AS notes_total, "
    "(SELECT COUNT(*) FROM notes WHERE deleted_at IS NOT NULL) AS notes_trashed, "
    "(SELECT COUNT(*) FROM notes WHERE created_at >= CURRENT_DATE AND deleted_at IS NULL) AS notes_today, "
    "(SELECT COUNT(*) FROM categories) AS categories_total, "
    "(SELECT COUNT(*) FROM uploaded_images) AS images_total, "
    "(SELECT CAST(COALESCE(SUM(size), 0) AS SIGNED) FROM uploaded_images) AS image_bytes, "
    "(SELECT COUNT(*) FROM notes n JOIN users u ON u.id = n.user_id "
    "WHERE n.deleted_at IS NULL AND u.username = ?) AS demo_notes, "
    "(SELECT COUNT(*) FROM email_verifications WHERE created_at >= CURRENT_DATE) AS emails_today, "
    "(SELECT COUNT(*) FROM feedbacks) AS feedbacks_total, "
    "(SELECT COUNT(*) FROM feedbacks WHERE status = 'pending') AS feedbacks_pending, "
    "(SELECT COUNT(*) FROM feedbacks WHERE created_at >= CURRENT_DATE) AS feedbacks_today, "
    "(SELECT CAST(COALESCE(SUM(data_length + index_length), 0) AS SIGNED) FROM information_schema.TABLES "
    "WHERE table_schema = DATABASE()) AS db_bytes";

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

constexpr std::string_view kUsersSql =
    "SELECT u.id, u.username, u.nickname, u.email, u.email_verified, u.created_at, "
    "(SELECT COUNT(*) FROM notes n WHERE n.user_id = u.id AND n.deleted_at IS NULL) AS note_count, "
    "(SELECT COUNT(*) FROM notes n WHERE n.user_id = u.id AND n.deleted_at IS NOT NULL) AS trash_count, "
    "(SELECT CAST(COALESCE(SUM(i.size), 0) AS SIGNED) FROM uploaded_images i WHERE i.user_id = u.id) "
    "AS storage_bytes, "
    "(SELECT MAX(n.updated_at) FROM notes n WHERE n.user_id = u.id) AS last_active "
    "FROM users u ORDER BY u.created_at ASC, u.id ASC";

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

enum class FigureKind { Int, Bytes, Time };

struct Figure {
    const char* key;
    FigureKind kind;
    const char* sql;  // one scalar sub-query bound to the user id
};

constexpr Figure kProfileFigures[] = {
    {"note_count", FigureKind::Int, "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL"},
    {"trash_count", FigureKind::Int, "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NOT NULL"},
    {"pinned_count", FigureKind::Int,
     "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND is_pinned = 1"},
    {"collected_count", FigureKind::Int,
     "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND origin IS NOT NULL AND origin <> ''"},
    {"collect_pending", FigureKind::Int,
     "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND origin IS NOT NULL AND origin <> '' "
     "AND process_status = ''"},
    {"later_unread", FigureKind::Int,
     "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND read_status = 'later'"},
    {"archived_count", FigureKind::Int,
     "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND archived_at IS NOT NULL"},
    {"version_count", FigureKind::Int, "SELECT COUNT(*) FROM note_versions WHERE user_id = ?"},
    {"snapshot_count", FigureKind::Int, "SELECT COUNT(*) FROM note_source_snapshots WHERE user_id = ?"},
    {"folder_count", FigureKind::Int, "SELECT COUNT(DISTINCT id) FROM categories WHERE user_id = ?"},
    {"image_count", FigureKind::Int, "SELECT COUNT(*) FROM uploaded_images WHERE user_id = ?"},
    {"image_bytes", FigureKind::Bytes,
     "SELECT CAST(COALESCE(SUM(size), 0) AS SIGNED) FROM uploaded_images WHERE user_id = ?"},
    {"attachment_count", FigureKind::Int, "SELECT COUNT(*) FROM note_attachments WHERE user_id = ?"},
    {"attachment_bytes", FigureKind::Bytes,
     "SELECT CAST(COALESCE(SUM(size), 0) AS SIGNED) FROM note_attachments WHERE user_id = ?"},
    {"plugin_sub_total", FigureKind::Int, "SELECT COUNT(*) FROM user_plugins WHERE user_id = ?"},
    {"plugin_sub_active", FigureKind::Int,
     "SELECT COUNT(*) FROM user_plugins WHERE user_id = ? AND (expires_at IS NULL OR expires_at > NOW())"},
    {"trial_claimed", FigureKind::Int, "SELECT COUNT(*) FROM plugin_trial_claims WHERE user_id = ?"},
    {"plugin_installed", FigureKind::Int, "SELECT COUNT(*) FROM user_plugin_installs WHERE user_id = ?"},
    {"ai_calls", FigureKind::Int, "SELECT COUNT(*) FROM ai_calls WHERE user_id = ?"},
    {"ai_tokens", FigureKind::Int,
     "SELECT CAST(COALESCE(SUM(total_tokens), 0) AS SIGNED) FROM ai_calls WHERE user_id = ?"},
    {"ai_prompt_tokens", FigureKind::Int,
     "SELECT CAST(COALESCE(SUM(prompt_tokens), 0) AS SIGNED) FROM ai_calls WHERE user_id = ?"},
    {"ai_completion_tokens", FigureKind::Int,
     "SELECT CAST(COALESCE(SUM(completion_tokens), 0) AS SIGNED) FROM ai_calls WHERE user_id = ?"},
    {"share_count", FigureKind::Int, "SELECT COUNT(*) FROM note_shares WHERE owner_id = ?"},
    {"share_views", FigureKind::Int,
     "SELECT CAST(COALESCE(SUM(view_count), 0) AS SIGNED) FROM note_shares WHERE owner_id = ?"},
    {"share_likes", FigureKind::Int,
     "SELECT CAST(COALESCE(SUM(like_count), 0) AS SIGNED) FROM note_shares WHERE owner_id = ?"},
    {"collab_joined", FigureKind::Int, "SELECT COUNT(*) FROM note_collaborators WHERE user_id = ?"},
    {"following", FigureKind::Int, "SELECT COUNT(*) FROM user_follows WHERE follower_id = ?"},
    {"followers", FigureKind::Int, "SELECT COUNT(*) FROM user_follows WHERE following_id = ?"},
    {"books_done", FigureKind::Int, "SELECT COUNT(*) FROM reading_status WHERE user_id = ? AND status = 'done'"},
    {"reading_total", FigureKind::Int, "SELECT COUNT(*) FROM reading_status WHERE user_id = ?"},
    {"habit_count", FigureKind::Int, "SELECT COUNT(*) FROM habits WHERE user_id = ?"},
    {"habit_checkins", FigureKind::Int,
     "SELECT COUNT(*) FROM habit_days WHERE user_id = ? AND recorded_at IS NOT NULL AND skipped = 0"},
    {"book_sources", FigureKind::Int, "SELECT COUNT(*) FROM book_sources WHERE user_id = ?"},
    {"login_count", FigureKind::Int, "SELECT COUNT(*) FROM login_sessions WHERE user_id = ?"},
    {"first_login", FigureKind::Time, "SELECT MIN(created_at) FROM login_sessions WHERE user_id = ?"},
    {"last_note_active", FigureKind::Time, "SELECT MAX(updated_at) FROM notes WHERE user_id = ?"},
    {"last_ai_active", FigureKind::Time, "SELECT MAX(created_at) FROM ai_calls WHERE user_id = ?"},
    {"active_days_30d", FigureKind::Int,
     "SELECT COUNT(DISTINCT DATE(updated_at)) FROM notes WHERE user_id = ? "
     "AND updated_at >= CURRENT_DATE - INTERVAL 30 DAY"},
};

const std::string& profile_sql() {
    static const std::string sql = [] {
        std::string s = "SELECT ";
        bool first = true;
        for (const auto& f : kProfileFigures) {
            if (!first) s += ", ";
            first = false;
            s += "(";
            s += f.sql;
            s += ") AS ";
            s += f.key;
        }
        return s;
    }();
    return sql;
}

template <class T>
std::optional<T> lenient(const db::Row& row, std::string_view name) {
    try {
        return row.get<std::optional<T>>(name);
    } catch (const db::DbError&) {
        return std::nullopt;
    }
}

}  // namespace

Task<std::string> admin_overview_json(AppState& state) {
    auto counts = co_await state.pool.fetch_one<OverviewCounts>(kOverviewSql, "__demo__");
    OverviewOut out{counts, false, std::nullopt, {}};
    const char* smtp = std::getenv("SMTP_HOST");
    if (smtp != nullptr && std::strlen(smtp) > 0 && utf8::is_valid(smtp)) out.smtp_host = std::string(smtp);
    out.smtp_configured = out.smtp_host.has_value();
    out.generated_at = now_cst(state.clock);
    co_return admin_json(out);
}

Task<std::string> admin_users_json(AppState& state) {
    auto rows = co_await state.pool.fetch_all<AdminUserOut>(kUsersSql);
    for (auto& r : rows) r.email_verified = r.email_verified != 0 ? 1 : 0;
    co_return admin_json(rows);
}

Task<std::string> admin_user_profile_json(AppState& state, PathId user) {
    const std::int64_t user_id = user.value;
    auto points = co_await state.pool.fetch_optional<std::int64_t>("SELECT points FROM users WHERE id = ? LIMIT 1",
                                                                   user_id);
    if (!points) throw not_found("用户不存在");
    db::Params params;
    for (std::size_t i = 0; i < std::size(kProfileFigures); ++i) params.emplace_back(user_id);
    auto row = co_await state.pool.fetch_one<db::Row>(profile_sql(), std::move(params));
    std::string out = "{";
    for (const auto& f : kProfileFigures) {
        write_json_string(f.key, out);
        out += ':';
        switch (f.kind) {
            case FigureKind::Int: out += std::to_string(lenient<std::int64_t>(row, f.key).value_or(0)); break;
            case FigureKind::Bytes:
                out += '"' + std::to_string(lenient<std::int64_t>(row, f.key).value_or(0)) + '"';
                break;
            case FigureKind::Time: {
                auto t = lenient<db::DateTime>(row, f.key);
                out += t ? '"' + t->to_string() + '"' : std::string("null");
                break;
            }
        }
        out += ',';
    }
    write_json_string("points", out);
    out += ':' + std::to_string(*points) + '}';
    co_return out;
}

std::string make_temporary_password() {
    std::string bytes = random_bytes(8 * sizeof(std::uint64_t));
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint64_t v = 0;
        std::memcpy(&v, bytes.data() + i * sizeof v, sizeof v);
        out += kTempAlphabet[v % kTempAlphabet.size()];
    }
    return out;
}

Task<std::string> admin_reset_password_json(AppState& state, PathId user) {
    const std::int64_t user_id = user.value;
    using NameRow = std::tuple<std::string, std::optional<std::string>>;
    auto names = co_await state.pool.fetch_optional<NameRow>(
        "SELECT username, nickname FROM users WHERE id = ? LIMIT 1", user_id);
    if (!names) throw not_found("用户不存在");
    std::string password = make_temporary_password();
    std::string hash = co_await hash_password(state.runtime, password);

    // The new hash only counts together with the revoked sessions: a
    // failure in between must leave the old password in force.
    auto tx = co_await state.pool.begin();
    co_await tx.execute(
        "UPDATE users SET password_hash = ?, token_version = token_version + 1, updated_at = NOW() WHERE id = ?",
        hash, user_id);
    co_await tx.execute("UPDATE login_sessions SET revoked_at = NOW() WHERE user_id = ? AND revoked_at IS NULL",
                        user_id);
    co_await tx.commit();
    invalidate_user_cache(state, user_id);
    clear_session_cache(state);
    state.accounts->signed_in_channels.cut_user(user_id, "password reset by the administrator");

    std::string name = db::display_name(std::get<1>(*names), std::get<0>(*names));
    co_return admin_json(ResetPasswordOut{"已重置 " + name + " 的密码", name, std::move(password)});
}

}  // namespace pagelark::services::admin
