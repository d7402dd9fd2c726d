/*
 * Books point rewards once per reason, turns a share's counters into such rewards, and writes
 * notifications. A milestone check calls award_points_once for each threshold reached; that goes
 * through grant_points_once into the transaction in grant, and notifies only after a commit. The
 * point_logs table is both the ledger and the memory of what was paid, so a repeated call finds
 * its earlier row and pays nothing. Database errors end in a log line here.
 */
#include "services/sharing/share_points.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/log.hpp"
#include "db/pool.hpp"
#include "process.hpp"
#include "services/sharing/share_records.hpp"
#include "services/sharing/share_text.hpp"

namespace pagelark::services::sharing {
namespace {

// Pairs of threshold and points. Each threshold pays separately, so a share with 200 likes has
// earned 10 + 30 + 100 = 140 points. The threshold is also part of the stored reason, so changing
// one creates a new reason that shares already past it can be paid for.
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 3> kLikeMilestones{{{10, 10}, {50, 30}, {200, 100}}};
constexpr std::array<std::pair<std::int32_t, std::int32_t>, 3> kSaveMilestones{{{5, 10}, {20, 30}, {50, 100}}};

// The grant itself; throws on a database failure.
Task<bool> grant(Process& state, AnyUserId user, std::int32_t amount, const std::string& reason,
                 const std::optional<ShareId>& share, const std::string& note, bool any_share) {
    auto tx = co_await state.pool.begin();
    // The user's row orders concurrent grants of one user, so the count
    // below cannot be passed by a parallel call.
    auto found = co_await tx.fetch_optional<std::int64_t>("SELECT id FROM users WHERE id = ? FOR UPDATE", user);
    if (!found) co_return false;
    std::int64_t count = 0;
    if (any_share) {
        count = co_await tx.fetch_one<std::int64_t>("SELECT COUNT(*) FROM point_logs WHERE reason = ? AND user_id = ?",
                                                    reason, user);
    } else {
        // The null-safe `<=>` lets a grant without a share find its earlier row. With `=` a null
        // share would match nothing, and the reward would be paid on every call.
        count = co_await tx.fetch_one<std::int64_t>(
            "SELECT COUNT(*) FROM point_logs WHERE reason = ? AND user_id = ? AND share_id <=> ?", reason, user,
            share);
    }
    if (count > 0) co_return false;
    co_await tx.execute(
        "INSERT INTO point_logs (user_id, amount, reason, share_id, note, created_at) VALUES (?, ?, ?, ?, ?, NOW())",
        user, amount, reason, share, note);
    // Must stay in the same transaction as the ledger row, or the balance and the log could drift
    // apart. A null balance counts as 0.
    co_await tx.execute("UPDATE users SET points = COALESCE(points, 0) + ?, updated_at = NOW() WHERE id = ?", amount,
                        user);
    co_await tx.commit();
    co_return true;
}

}  // namespace

Task<bool> grant_points_once(Process& state, AnyUserId user, std::int32_t amount, std::string reason,
                             std::optional<ShareId> share, std::string note, bool any_share) {
    try {
        // The await has to be inside the try: returning the task unawaited would let its exception
        // pass this handler.
        co_return co_await grant(state, user, amount, reason, share, note, any_share);
    } catch (const std::exception& e) {
        // A grant follows an action that has succeeded: it is withheld, not failed.
        log::get("pagelark_backend::services::sharing")
            .warn("points grant {} for user {} withheld: {}", reason, user_number(user), e.what());
    }
    co_return false;
}

Task<bool> award_points_once(Process& state, AnyUserId user, std::int32_t amount, std::string reason,
                             std::optional<ShareId> share, std::string note) {
    // With any_share false, the same reason can be paid again for a different share.
    bool granted = co_await grant_points_once(state, user, amount, reason, share, note, false);
    if (!granted) co_return false;
    NotificationIn n;
    n.user = user;
    n.type = "milestone";
    n.title = "达成里程碑：" + milestone_label(reason);
    n.body = note;
    if (share) n.link = "plaza";
    n.points = amount;
    co_await upsert_notification(state, std::move(n));
    co_return true;
}

Task<void> check_share_milestones(Process& state, const NoteShareRow& share) {
    const UserId owner{share.owner_id};
    const ShareId id{share.id};
    for (auto [threshold, points] : kLikeMilestones) {
        // Nothing records which thresholds were passed before, so every reached one is tried on
        // each call. With 60 likes, 10 and 50 are tried and 200 is skipped.
        if (share.like_count < threshold) continue;
        co_await award_points_once(state, owner, points, fmt::format("like_m{}", threshold), id,
                                   fmt::format("分享 {} 获赞达 {}", share.token, threshold));
    }
    for (auto [threshold, points] : kSaveMilestones) {
        if (share.save_count < threshold) continue;
        co_await award_points_once(state, owner, points, fmt::format("save_m{}", threshold), id,
                                   fmt::format("分享 {} 被保存达 {} 次", share.token, threshold));
    }
}

Task<void> upsert_notification(Process& state, NotificationIn n) {
    if (n.actor && n.actor->value == user_number(n.user)) co_return;
    std::optional<std::string> link;
    // Cut before the merge lookup, because rows are stored with the cut link; comparing the full
    // text would miss the row of a longer link.
    if (n.link) link = first_chars(*n.link, 200);
    std::string title = first_chars(n.title, 160);
    try {
        if (n.merge) {
            std::optional<std::int64_t> existing;
            try {
                existing = co_await state.pool.fetch_optional<std::int64_t>(
                    "SELECT id FROM notifications WHERE user_id = ? AND `type` = ? AND actor_id <=> ? AND link <=> ? "
                    "AND is_read = 0 ORDER BY id DESC LIMIT 1",
                    n.user, n.type, n.actor, link);
            } catch (const std::exception&) {
                // A failed lookup is treated as no match, so the notification is still inserted,
                // at worst as a second row.
                existing.reset();
            }
            if (existing) {
                // The row keeps its id, and created_at is not set here. Once a notification has
                // been read it no longer matches, and the next one becomes a new row.
                co_await state.pool.execute("UPDATE notifications SET title = ?, body = ?, points = ? WHERE id = ?",
                                            title, n.body, n.points, *existing);
                co_return;
            }
        }
        co_await state.pool.execute(
            "INSERT INTO notifications (user_id, `type`, actor_id, title, body, link, points, mentioned, is_read, "
            "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0, NOW())",
            n.user, n.type, n.actor, title, n.body, link, n.points);
    } catch (const std::exception& e) {
        log::get("pagelark_backend::services::sharing")
            .warn("notification for user {} not written: {}", user_number(n.user), e.what());
    }
}

}  // namespace pagelark::services::sharing
