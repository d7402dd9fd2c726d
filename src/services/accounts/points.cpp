/*
 * Turns stored point reasons into display labels, reads a user's balance and point log, and hands
 * out invite codes with a summary of what inviting earned. The load functions query the database
 * for one caller; my_point_logs and my_invite build the client answers from them, adding labels,
 * configured rewards and display names. No state is kept here beyond the compiled patterns: the
 * data lives in the users and point_logs tables. Loading an invite summary can write, since a user
 * without a code is given one on that read.
 */
#include "services/accounts/points.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <regex>
#include <utility>

#include "core/query.hpp"
#include "core/record_copy.hpp"
#include "error.hpp"
#include "process.hpp"
#include "services/accounts/account_settings.hpp"
#include "services/accounts/crypto.hpp"
#include "services/accounts/users.hpp"

namespace pagelark::services {
namespace {

// The label is a view, so it must point at text that outlives the table, as the string literals
// below do.
struct PatternLabel {
    std::regex re;
    std::string_view label;
};

// ECMAScript \d matches ASCII digits only, as the reasons are written.
const std::array<PatternLabel, 3>& point_reason_labels() {
    // Compiling a regex is costly, so the table is built once, on the first call; the language
    // makes that initialisation safe between threads.
    static const std::array<PatternLabel, 3> table{{
        {std::regex(R"(^activity:(\d+)$)"), "话题活动参与"},
        {std::regex(R"(^book_done:(\d+)$)"), "读完一本书"},
        {std::regex(R"(^vocab_checkin:(\d{4}-\d{2}-\d{2})$)"), "记单词打卡"},
    }};
    return table;
}

const std::regex& milestone_reason_re() {
    // Group 1 is the kind and group 2 the number reached; point_reason_label reads both by
    // position, so the groups must keep their order.
    static const std::regex re(R"(^(like|save|follower)_m(\d+)$)");
    return re;
}

}  // namespace

std::string point_reason_label(std::string_view reason) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> fixed{{
        {"signup", "注册赠送"},
        {"admin_adjust", "管理员调整"},
        {"invite_inviter", "邀请好友注册"},
        {"invite_invitee", "受邀注册奖励"},
        {"feedback_adopted", "反馈被采纳"},
        {"plugin_subscribe", "兑换插件"},
        {"template_featured", "模板被收录精选"},
    }};
    // Fixed reasons are compared whole and first, which spares them the regex work.
    for (const auto& [key, label] : fixed) {
        if (reason == key) return std::string(label);
    }
    // The match results hold iterators into the text they matched, so this copy must live until
    // the groups are read.
    const std::string text(reason);
    for (const auto& row : point_reason_labels()) {
        if (std::regex_match(text, row.re)) return std::string(row.label);
    }
    std::smatch m;
    if (std::regex_match(text, m, milestone_reason_re())) {
        std::string kind = m[1].str();
        // The pattern admits only three kinds, so the last branch is `follower`. For `save_m50`
        // the kind is `save` and the result is "分享被保存破 50". A kind added to the pattern needs its
        // own branch here, or it would be labelled as followers.
        std::string prefix = kind == "like" ? "分享获赞破 " : kind == "save" ? "分享被保存破 " : "粉丝数破 ";
        return prefix + m[2].str();
    }
    return text;
}

// Byte 227, for example, gives 227 & 31 = 3, the letter D. Nothing here checks whether the code is
// already in use; load_invite_summary does that.
std::string generate_invite_code() {
    std::string out;
    out.reserve(8);
    // 256 is a multiple of 32, so the low five bits of a random byte are uniform.
    for (unsigned char b : random_bytes(8)) out += kInviteCodeAlphabet[b & 31u];
    return out;
}

Task<PointsBalance> load_points_balance(Process& state, CallerId caller) {
    PointsBalance out;
    out.balance = co_await state.pool.fetch_one<std::int32_t>("SELECT points FROM users WHERE id = ? LIMIT 1", caller);
    out.adopted_count = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT COUNT(*) FROM point_logs WHERE user_id = ? AND reason = 'feedback_adopted'", caller);
    co_return out;
}

// The total counts the user's whole log, not the page. Rows of the same time are ordered by id, so
// that paging does not depend on an arbitrary order among them. The limit and offset are used as
// given; my_point_logs checks the range.
Task<PointLogPage> load_point_logs(Process& state, CallerId caller, std::int64_t limit, std::int64_t offset) {
    PointLogPage out;
    out.total =
        co_await state.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM point_logs WHERE user_id = ?", caller);
    out.rows = co_await state.pool.fetch_all<PointLogRow>(
        "SELECT id, amount, reason, feedback_id, plugin_id, note, created_at FROM point_logs WHERE user_id = ? "
        "ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?",
        caller, limit, offset);
    co_return out;
}

namespace {

Task<std::optional<std::string>> read_invite_code(Process& state, CallerId caller) {
    co_return co_await state.pool.fetch_one<std::optional<std::string>>(
        "SELECT invite_code FROM users WHERE id = ? LIMIT 1", caller);
}

}  // namespace

Task<InviteSummary> load_invite_summary(Process& state, CallerId caller) {
    auto code = co_await read_invite_code(state, caller);
    // NULL and the empty string both mean no code yet, here and in the UPDATE's condition.
    if (!code || code->empty()) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::string candidate = generate_invite_code();
            // A candidate some user already holds is dropped and another drawn, five draws at
            // most.
            auto taken = co_await state.pool.fetch_optional<std::int64_t>(
                "SELECT id FROM users WHERE invite_code = ? LIMIT 1", candidate);
            if (taken) continue;
            // A code that is shown must work, so a failed store is not passed over.
            co_await state.pool.execute(
                "UPDATE users SET invite_code = ?, updated_at = NOW() WHERE id = ? AND (invite_code IS NULL OR "
                "invite_code = '')",
                candidate, caller);
            break;
        }
        // Read again instead of using the candidate: if a concurrent request stored a code first,
        // the UPDATE changed nothing and that other code is the one to show. After five taken
        // candidates there is still none, and the check below throws.
        code = co_await read_invite_code(state, caller);
        invalidate_user_cache(state, caller);
        if (!code || code->empty()) throw internal_error("no free invite code could be stored");
    }

    InviteSummary out;
    out.invite_code = std::move(*code);
    out.invited_count =
        co_await state.pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM users WHERE invited_by = ?", caller);
    // SUM over no rows is NULL, hence the 0, and MySQL sums integers as DECIMAL, hence the cast to
    // read a 64-bit integer.
    out.total_reward = co_await state.pool.fetch_one<std::int64_t>(
        "SELECT CAST(COALESCE(SUM(amount), 0) AS SIGNED) FROM point_logs WHERE user_id = ? AND reason = "
        "'invite_inviter'",
        caller);
    out.friends = co_await state.pool.fetch_all<InvitedFriend>(
        "SELECT nickname, username, created_at FROM users WHERE invited_by = ? ORDER BY created_at DESC, id DESC "
        "LIMIT 50",
        caller);
    co_return out;
}

// A key that is absent leaves its default in place, page 1 or size 20.
PointLogsQuery PointLogsQuery::from_query(std::string_view raw_query) {
    PointLogsQuery out;
    if (auto page = query_single_value(raw_query, "page")) out.page = parse_query_i64(*page);
    if (auto size = query_single_value(raw_query, "page_size")) out.page_size = parse_query_i64(*size);
    return out;
}

Task<PointLogsOut> my_point_logs(Process& state, CallerId caller, PointLogsQuery query) {
    const std::int64_t page = query.page, page_size = query.page_size;
    // Checked before the offset is worked out: with page at least 1 the offset cannot be negative.
    // Page 3 of size 20 skips 40 rows.
    if (page < 1 || page_size < 1 || page_size > 50) throw unprocessable("page 需 >= 1，page_size 需在 1~50 之间");
    // A huge page number must not overflow: any offset past the end is empty.
    __int128 offset128 = static_cast<__int128>(page - 1) * page_size;
    auto offset =
        static_cast<std::int64_t>(std::min<__int128>(offset128, std::numeric_limits<std::int64_t>::max()));

    auto logs = co_await load_point_logs(state, caller, page_size, offset);
    PointLogsOut out{.items = {}, .page = page, .page_size = page_size, .total = logs.total};
    out.items.reserve(logs.rows.size());
    for (auto& r : logs.rows) {
        auto& item = out.items.emplace_back();
        // The label is made before the row is moved from on the next line, which may leave its
        // reason empty.
        item.reason_label = point_reason_label(r.reason);
        copy_fields<"reason_label">(std::move(r), item);
    }
    co_return out;
}

// The two per-invite rewards are the configured values of now, while the total is summed from the
// log, so it need not equal the count times the reward.
Task<InviteOut> my_invite(Process& state, CallerId caller) {
    auto invite = co_await load_invite_summary(state, caller);
    InviteOut out{.friends = {},
                  .invite_code = std::move(invite.invite_code),
                  .invited_count = invite.invited_count,
                  .invitee_reward = state.config.accounts->invite_reward_invitee_points,
                  .reward_per_invite = state.config.accounts->invite_reward_inviter_points,
                  .total_reward = invite.total_reward};
    out.friends.reserve(invite.friends.size());
    for (const auto& f : invite.friends)
        out.friends.push_back({f.created_at, std::string(db::display_name(f.nickname, f.username))});
    co_return out;
}

}  // namespace pagelark::services
