#pragma once
// Points once per reason, the share milestones, and notifications. None of
// these reports a failure: they follow an action that already succeeded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::sharing {

struct NoteShareRow;

// Grants `amount` points for (reason, user, share) unless already granted
// (the user is the caller, for a reward of their own action, or another):
// the count, the ledger row and the balance in one transaction under the
// user's row lock, the notification after the commit. True only when this
// call committed the grant.
Task<bool> award_points_once(Process& state, AnyUserId user, std::int32_t amount, std::string reason,
                             std::optional<ShareId> share, std::string note);

// The same without the notification; with any_share the reason counts
// once per user whatever share it came with.
Task<bool> grant_points_once(Process& state, AnyUserId user, std::int32_t amount, std::string reason,
                             std::optional<ShareId> share, std::string note, bool any_share);

// Every like and save milestone the share's counters have reached.
Task<void> check_share_milestones(Process& state, const NoteShareRow& share);

struct NotificationIn {
    AnyUserId user;  // whom it is for
    std::string type;
    std::optional<CallerId> actor;  // the caller whose action it tells of
    std::string title;
    std::optional<std::string> body;
    std::optional<std::string> link;
    std::optional<std::int32_t> points;
    bool merge = false;
};

// One notification row, or with merge the newest unread one of the same
// kind refreshed. Nobody is notified of their own action.
Task<void> upsert_notification(Process& state, NotificationIn n);

}  // namespace pagelark::services::sharing
