#include "path_settings.hpp"
#include "services/accounts/account_deletion.hpp"

#include <array>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/issue_ctx.hpp"
#include "core/lenient.hpp"
#include "core/utf8.hpp"
#include "core/validation.hpp"
#include "error.hpp"
#include "extractors/json_body.hpp"
#include "process.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/accounts_state.hpp"
#include "services/accounts/own_account.hpp"
#include "services/accounts/signed_in_channels.hpp"
#include "services/accounts/users.hpp"

namespace pagelark::services {

namespace fs = std::filesystem;

namespace {

// Rows of other tables that point at the user, its notes or its batches.
// Identifiers are fixed here, never taken from input.
constexpr std::array<std::pair<std::string_view, int>, 16> kAccountLinkDeletes{{
    {"DELETE FROM note_share_likes WHERE share_id IN (SELECT id FROM note_shares WHERE owner_id = ?) OR user_id = ?", 2},
    {"DELETE FROM note_shares WHERE owner_id = ?", 1},
    {"DELETE FROM note_comments WHERE note_id IN (SELECT id FROM notes WHERE user_id = ?) OR user_id = ?", 2},
    {"DELETE FROM feedback_likes WHERE feedback_id IN (SELECT id FROM feedbacks WHERE user_id = ?) OR user_id = ?", 2},
    // Other users' items merged into the user's go back to unmerged (else
    // they could never be liked again); the items' sub-tasks and records go.
    {"UPDATE feedbacks s JOIN feedbacks t ON t.id = s.merged_into_id SET s.merged_into_id = NULL, s.merged_at = NULL "
     "WHERE t.user_id = ?",
     1},
    {"DELETE FROM feedback_refs WHERE feedback_id IN (SELECT id FROM feedbacks WHERE user_id = ?)", 1},
    {"DELETE FROM feedback_subtasks WHERE feedback_id IN (SELECT id FROM feedbacks WHERE user_id = ?)", 1},
    {"DELETE FROM user_follows WHERE follower_id = ? OR following_id = ?", 2},
    {"DELETE FROM content_reports WHERE reporter_id = ?", 1},
    {"DELETE FROM skins WHERE author_id = ?", 1},
    {"DELETE FROM note_categories WHERE note_id IN (SELECT id FROM notes WHERE user_id = ?) OR category_id IN "
     "(SELECT id FROM categories WHERE user_id = ?)",
     2},
    // Without these, journal items, flowchart shares and other users'
    // collaborator rows would be left pointing at deleted rows.
    {"DELETE FROM batch_operation_items WHERE batch_id IN (SELECT id FROM batch_operations WHERE user_id = ?)", 1},
    {"DELETE FROM import_batch_items WHERE batch_id IN (SELECT id FROM import_batches WHERE user_id = ?)", 1},
    {"DELETE FROM flowchart_shares WHERE note_id IN (SELECT id FROM notes WHERE user_id = ?) OR owner_id = ?", 2},
    {"DELETE FROM note_collaborators WHERE note_id IN (SELECT id FROM notes WHERE user_id = ?)", 1},
    // Plan versions carry no user_id; a later import of the same habit id
    // would otherwise inherit them.
    {"DELETE FROM habit_schedules WHERE habit_id IN (SELECT id FROM habits WHERE user_id = ?)", 1},
}};

constexpr std::array<std::string_view, 62> kAccountOwnedTables{
    "notes", "note_versions", "batch_operations", "import_batches", "categories", "uploaded_images",
    "note_attachments", "attachment_trash", "user_note_locks", "user_backups", "login_sessions", "feedbacks",
    "feedback_likes", "point_logs", "note_share_likes", "note_collaborators", "user_plugins", "plugin_trial_claims",
    "user_plugin_installs", "snippets", "note_comments", "note_source_snapshots", "template_usage", "reading_status",
    "vocab_entries", "vocab_occurrences", "writing_daily", "note_word_counts", "version_backups", "study_logs",
    "notifications", "user_data", "vault_items", "vault_meta", "habits", "habit_days", "habit_operations",
    "habit_preferences", "writing_dict_operations", "writing_dict_operations_items", "writing_dict",
    "english_lessons", "ai_calls", "ai_guard_events", "ai_prompt_templates", "quote_topics", "quote_topic_items",
    "quote_topic_relations", "reading_questions", "reading_question_steps", "recall_attempts", "recall_cards",
    "words", "word_senses", "word_groups", "review_logs", "reading_completions", "reading_wrapups",
    "reading_plans", "book_sources", "diagram_trash", "user_settings",
};

}  // namespace

PyValue DeleteAccountIn::document(const PyBodyText& body) {
    if (body.bytes.empty()) return PyValue();  // "missing"
    if (media_type_of(body.content_type) && !is_json_content_type(body.content_type))
        return PyValue(utf8::lossy(body.bytes));
    if (!utf8::is_valid(body.bytes)) throw bad_request("There was an error parsing the body");
    auto parsed = parse_py_json(body.bytes);
    if (!parsed) {
        auto pos = std::min(parsed.error->pos, body.bytes.size());
        auto chars = static_cast<std::int64_t>(utf8::char_count(body.bytes.substr(0, pos)));
        throw validation_issues({Issue{"json_invalid",
                                       {PyValue("body"), PyValue(chars)},
                                       "JSON decode error",
                                       PyValue::object(),
                                       to_py(issue_ctx::Error{std::string(parsed.error->message())})}});
    }
    PyValue value = non_finite_as_null(std::move(parsed.value));
    if (value.is_null()) throw validation_issues(model_attributes_type_error(PyValue()));
    return value;
}

DeleteAccountIn DeleteAccountIn::read(PyFields& in) { return {in.text("password", {1, 64}).value_or("")}; }

Task<AccountDeleted> delete_account(Process& s, CallerId caller, const db::UserRow& signed_in, DeleteAccountIn in) {
    if (s.config.accounts->ridizizo_desktop) throw bad_request("本地模式无云端账号，无需注销");
    const auto& name = signed_in.username;
    if (name == "local" || name == "__demo__" || name == s.config.accounts->admin_username)
        throw forbidden("系统账号不允许注销");
    check_password_attempts(s, caller);
    auto row = co_await load_current_user_row(s, caller);
    co_await verify_own_password(s, caller, std::move(in.password), row.password_hash, "密码错误");
    auto deleted = co_await delete_account_rows(s, row);
    invalidate_user_cache(s, caller);
    s.accounts->signed_in_channels.cut_user(caller, "account deleted");
    co_await remove_user_upload_dir(s, caller);
    co_return AccountDeleted{"账号已注销，全部数据已彻底删除", deleted};
}

// The account deletion's pass: its transaction, whose notes go without their
// turns; the exempt handle it begins on goes no further.
struct AccountRowsPass {
    static Task<db::Transaction> begin_beside_note_turns(const db::Pool& pool) {
        db::Pool exempt = pool.exempt_from_note_turns(db::NoteWritePass());
        co_return co_await exempt.begin();
    }
};

Task<std::uint64_t> delete_account_rows(Process& s, const db::UserRow& row) {
    // Its notes go without their turns: the account and every row of it go in
    // this one transaction, and nothing of it is written or pulled after. The
    // user's row is locked first: a create of theirs that comes meanwhile
    // waits for it and then finds its owner gone (insert_note).
    auto tx = co_await AccountRowsPass::begin_beside_note_turns(s.pool);
    co_await tx.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? FOR UPDATE", row.id);
    for (const auto& [sql, binds] : kAccountLinkDeletes) {
        if (binds == 2)
            co_await tx.execute(sql, row.id, row.id);
        else
            co_await tx.execute(sql, row.id);
    }
    if (row.email) co_await tx.execute("DELETE FROM email_verifications WHERE email = ?", *row.email);
    std::uint64_t deleted = 0;
    for (auto table : kAccountOwnedTables) {
        auto r = co_await tx.execute("DELETE FROM " + std::string(table) + " WHERE user_id = ?", row.id);
        deleted += r.rows_affected;
    }
    co_await tx.execute("DELETE FROM users WHERE id = ?", row.id);
    co_await tx.commit();
    co_return deleted;
}

Task<void> remove_user_upload_dir(Process& s, CallerId caller) {
    fs::path users_dir = s.config.paths->upload_dir / "users";
    fs::path user_dir = users_dir / std::to_string(caller.value);
    auto job = [users_dir, user_dir] {
        std::error_code ec;
        // A symbolic link is not followed: only a real directory goes.
        if (!fs::is_directory(fs::symlink_status(user_dir, ec))) return;
        if (user_dir.parent_path() != users_dir) return;
        fs::remove_all(user_dir, ec);
    };
    co_await s.runtime.blocking(std::move(job));
}

}  // namespace pagelark::services
