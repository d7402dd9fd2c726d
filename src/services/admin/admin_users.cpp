/*
 * Answers the admin console's overview, user list, user profile and password reset. The three
 * reading calls run SQL whose column aliases are the field names of the records in the header, and
 * the profile statement is assembled from a table with one sub-query per figure. The reset looks
 * the user up, draws and hashes a password, writes the hash and the session revocations in one
 * transaction, and touches the in-memory caches and open channels after the commit. An unknown
 * user ends the profile and the reset with a 404 before anything else is read or written.
 */
#include "services/admin/admin_users.hpp"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "core/py_json.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/models.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/access_session.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/signed_in_channels.hpp"
#include "services/accounts/users.hpp"
#include "services/admin/admin_list.hpp"

namespace pagelark::services::admin {

namespace {

// Leaves out i, l, o, I, L, O, 0 and 1, which are easily confused when a password is read aloud or
// copied by hand. That leaves 23 lower-case letters, 23 upper-case letters and 8 digits, 54
// characters in all.
constexpr std::string_view kTempAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789";

// One row of scalar sub-queries, aliased like the fields of OverviewCounts and in their order. The
// single placeholder is the demo account's username. SUM gives NULL over no rows and a DECIMAL
// otherwise, so COALESCE and the CAST turn both into a plain signed integer.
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

// Notes and images are counted in separate sub-queries because joining both would multiply the
// rows: 3 notes and 2 images would yield 6. last_active also takes trashed notes into account and
// is NULL for a user without notes. The id settles the order of accounts created at the same time.
constexpr std::string_view kUsersSql =
    "SELECT u.id, u.username, u.nickname, u.email, u.email_verified, u.created_at, "
    "(SELECT COUNT(*) FROM notes n WHERE n.user_id = u.id AND n.deleted_at IS NULL) AS note_count, "
    "(SELECT COUNT(*) FROM notes n WHERE n.user_id = u.id AND n.deleted_at IS NOT NULL) AS trash_count, "
    "(SELECT CAST(COALESCE(SUM(i.size), 0) AS SIGNED) FROM uploaded_images i WHERE i.user_id = u.id) "
    "AS storage_bytes, "
    "(SELECT MAX(n.updated_at) FROM notes n WHERE n.user_id = u.id) AS last_active "
    "FROM users u ORDER BY u.created_at ASC, u.id ASC";

// One figure of the profile: a member of UserProfileOut, in its order.
struct Figure {
    // Serves as the column alias in profile_sql and as the field name looked up in
    // admin_user_profile, so it must match the record's field exactly.
    const char* key;
    const char* sql;  // one scalar sub-query bound to the user id
};

// Each query holds exactly one placeholder, because admin_user_profile binds the user id once per
// entry; a second one would break the parameter count. A new figure needs an entry here and a
// field of the same name in UserProfileOut. In active_days_30d a note counts for the day of its
// latest update, so five notes last updated on one day give 1.
constexpr Figure kProfileFigures[] = {
    {"note_count", "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL"},
    {"trash_count", "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NOT NULL"},
    {"pinned_count", "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND is_pinned = 1"},
    {"collected_count", "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND origin IS NOT NULL AND origin <> ''"},
    {"collect_pending", "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND origin IS NOT NULL AND origin <> '' "
     "AND process_status = ''"},
    {"later_unread", "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND read_status = 'later'"},
    {"archived_count", "SELECT COUNT(*) FROM notes WHERE user_id = ? AND deleted_at IS NULL AND archived_at IS NOT NULL"},
    {"version_count", "SELECT COUNT(*) FROM note_versions WHERE user_id = ?"},
    {"snapshot_count", "SELECT COUNT(*) FROM note_source_snapshots WHERE user_id = ?"},
    {"folder_count", "SELECT COUNT(DISTINCT id) FROM categories WHERE user_id = ?"},
    {"image_count", "SELECT COUNT(*) FROM uploaded_images WHERE user_id = ?"},
    {"image_bytes", "SELECT CAST(COALESCE(SUM(size), 0) AS SIGNED) FROM uploaded_images WHERE user_id = ?"},
    {"attachment_count", "SELECT COUNT(*) FROM note_attachments WHERE user_id = ?"},
    {"attachment_bytes", "SELECT CAST(COALESCE(SUM(size), 0) AS SIGNED) FROM note_attachments WHERE user_id = ?"},
    {"plugin_sub_total", "SELECT COUNT(*) FROM user_plugins WHERE user_id = ?"},
    {"plugin_sub_active", "SELECT COUNT(*) FROM user_plugins WHERE user_id = ? AND (expires_at IS NULL OR expires_at > NOW())"},
    {"trial_claimed", "SELECT COUNT(*) FROM plugin_trial_claims WHERE user_id = ?"},
    {"plugin_installed", "SELECT COUNT(*) FROM user_plugin_installs WHERE user_id = ?"},
    {"ai_calls", "SELECT COUNT(*) FROM ai_calls WHERE user_id = ?"},
    {"ai_tokens", "SELECT CAST(COALESCE(SUM(total_tokens), 0) AS SIGNED) FROM ai_calls WHERE user_id = ?"},
    {"ai_prompt_tokens", "SELECT CAST(COALESCE(SUM(prompt_tokens), 0) AS SIGNED) FROM ai_calls WHERE user_id = ?"},
    {"ai_completion_tokens", "SELECT CAST(COALESCE(SUM(completion_tokens), 0) AS SIGNED) FROM ai_calls WHERE user_id = ?"},
    {"share_count", "SELECT COUNT(*) FROM note_shares WHERE owner_id = ?"},
    {"share_views", "SELECT CAST(COALESCE(SUM(view_count), 0) AS SIGNED) FROM note_shares WHERE owner_id = ?"},
    {"share_likes", "SELECT CAST(COALESCE(SUM(like_count), 0) AS SIGNED) FROM note_shares WHERE owner_id = ?"},
    {"collab_joined", "SELECT COUNT(*) FROM note_collaborators WHERE user_id = ?"},
    {"following", "SELECT COUNT(*) FROM user_follows WHERE follower_id = ?"},
    {"followers", "SELECT COUNT(*) FROM user_follows WHERE following_id = ?"},
    {"books_done", "SELECT COUNT(*) FROM reading_status WHERE user_id = ? AND status = 'done'"},
    {"reading_total", "SELECT COUNT(*) FROM reading_status WHERE user_id = ?"},
    {"habit_count", "SELECT COUNT(*) FROM habits WHERE user_id = ?"},
    {"habit_checkins", "SELECT COUNT(*) FROM habit_days WHERE user_id = ? AND recorded_at IS NOT NULL AND skipped = 0"},
    {"book_sources", "SELECT COUNT(*) FROM book_sources WHERE user_id = ?"},
    {"login_count", "SELECT COUNT(*) FROM login_sessions WHERE user_id = ?"},
    {"first_login", "SELECT MIN(created_at) FROM login_sessions WHERE user_id = ?"},
    {"last_note_active", "SELECT MAX(updated_at) FROM notes WHERE user_id = ?"},
    {"last_ai_active", "SELECT MAX(created_at) FROM ai_calls WHERE user_id = ?"},
    {"active_days_30d", "SELECT COUNT(DISTINCT DATE(updated_at)) FROM notes WHERE user_id = ? "
     "AND updated_at >= CURRENT_DATE - INTERVAL 30 DAY"},
};

// Joins the table into one statement of the form SELECT (query) AS note_count, (query) AS
// trash_count and so on, which fetches the whole profile in a single round trip. The text is built
// on the first call and kept for the life of the process, so the returned reference stays valid.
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

// Reads one column so that NULL and a database conversion error both come back as none. One
// unreadable figure then costs that figure and not the whole profile; other exceptions still pass
// through.
template <class T>
std::optional<T> lenient(const db::Row& row, std::string_view name) {
    try {
        return row.get<std::optional<T>>(name);
    } catch (const db::DbError&) {
        return std::nullopt;
    }
}

}  // namespace

Task<OverviewOut> admin_overview(Process& state) {
    auto counts = co_await state.pool.fetch_one<OverviewCounts>(kOverviewSql, "__demo__");
    // The counts fill the base part of the record; the SMTP fields and the time start empty and
    // are set below.
    OverviewOut out{counts, false, std::nullopt, {}};
    const char* smtp = std::getenv("SMTP_HOST");
    // An unset variable, an empty one and one that is not valid UTF-8 all leave the host empty,
    // and smtp_configured follows from that.
    if (smtp != nullptr && std::strlen(smtp) > 0 && utf8::is_valid(smtp)) out.smtp_host = std::string(smtp);
    out.smtp_configured = out.smtp_host.has_value();
    out.generated_at = now_cst(state.clock);
    co_return out;
}

Task<std::vector<AdminUserOut>> admin_users(Process& state) {
    auto rows = co_await state.pool.fetch_all<AdminUserOut>(kUsersSql);
    // Folds any non-zero stored value into 1, which keeps the field's promise of 0 or 1; a stored
    // 2 would be sent as 1.
    for (auto& r : rows) r.email_verified = r.email_verified != 0 ? 1 : 0;
    co_return rows;
}

Task<UserProfileOut> admin_user_profile(Process& state, UserId user) {
    // This lookup decides whether the user exists. The figures statement cannot: it has no outer
    // FROM, so it returns one row, mostly zeros, for an unknown id too.
    auto points =
        co_await state.pool.fetch_optional<std::int64_t>("SELECT points FROM users WHERE id = ? LIMIT 1", user);
    if (!points) throw not_found("用户不存在");
    db::Params params;
    // One copy of the id per sub-query, since the placeholders are positional and each takes its
    // own value.
    for (std::size_t i = 0; i < std::size(kProfileFigures); ++i) params.emplace_back(user);
    auto row = co_await state.pool.fetch_one<db::Row>(profile_sql(), std::move(params));
    UserProfileOut out;
    // A figure that cannot be read shows as none (0, "0", null).
    for_each_field(out, [&](std::string_view key, auto& member) {
        using M = std::remove_cvref_t<decltype(member)>;
        if constexpr (std::is_same_v<M, std::int64_t>) {
            // The balance has no column in this row; it comes from the first query and is filled
            // in after the loop.
            if (key != "points") member = lenient<std::int64_t>(row, key).value_or(0);
        } else if constexpr (std::is_same_v<M, QuotedCount>) {
            member.value = lenient<std::int64_t>(row, key).value_or(0);
        } else {
            // A field of any other type stops the build here, so it cannot be added to the profile
            // without deciding how it is read.
            static_assert(std::is_same_v<M, OptStoredTime>);
            if (auto t = lenient<db::DateTime>(row, key)) member = StoredTime{*t};
        }
    });
    out.points = *points;
    co_return out;
}

// Draws 64 random bytes and turns each group of eight into one character by taking the number
// modulo the alphabet's size. A value of 100 gives 100 % 54 = 46, which is the character '2', the
// first after the 46 letters.
std::string make_temporary_password() {
    std::string bytes = random_bytes(8 * sizeof(std::uint64_t));
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        std::uint64_t v = 0;
        // Copying the bytes avoids reading the string through a pointer of the wrong type or
        // alignment.
        std::memcpy(&v, bytes.data() + i * sizeof v, sizeof v);
        out += kTempAlphabet[v % kTempAlphabet.size()];
    }
    return out;
}

Task<ResetPasswordOut> admin_reset_password(Process& state, UserId user) {
    using NameRow = std::tuple<std::string, std::optional<std::string>>;
    auto names =
        co_await state.pool.fetch_optional<NameRow>("SELECT username, nickname FROM users WHERE id = ? LIMIT 1", user);
    if (!names) throw not_found("用户不存在");
    std::string password = make_temporary_password();
    // Hashing is finished before the transaction begins, so no transaction stays open while it
    // runs.
    std::string hash = co_await hash_password(state.runtime, password);

    // The new hash only counts together with the revoked sessions: a
    // failure in between must leave the old password in force.
    auto tx = co_await state.pool.begin();
    // The token version rises in the same statement as the hash. It is also the value
    // console_access.cpp passes along when it issues and checks console tokens.
    co_await tx.execute(
        "UPDATE users SET password_hash = ?, token_version = token_version + 1, updated_at = NOW() WHERE id = ?", hash,
        user);
    // Sessions revoked earlier are skipped and so keep their original revocation time.
    co_await tx.execute("UPDATE login_sessions SET revoked_at = NOW() WHERE user_id = ? AND revoked_at IS NULL", user);
    co_await tx.commit();
    // These steps wait for the commit: a cache emptied earlier could be refilled from the old row
    // by a concurrent request, and channels would be cut even if the transaction failed.
    invalidate_user_cache(state, user);
    clear_session_cache(state);
    state.accounts->signed_in_channels.cut_user(user, "password reset by the administrator");

    std::string name = db::display_name(std::get<1>(*names), std::get<0>(*names));
    // The plain password leaves through this result, while the database received its hash, so it
    // cannot be looked up again later. The display name goes into both the message and the
    // username field.
    co_return ResetPasswordOut{"已重置 " + name + " 的密码", name, std::move(password)};
}

}  // namespace pagelark::services::admin
