#pragma once
// Points and invites: a user's balance and point log, the display label of
// every stored reason, and the invite codes users hand to friends.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "db/models.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

struct PointsBalance {
    std::int64_t adopted_count = 0;  // point_logs with reason feedback_adopted
    std::int32_t balance = 0;
};
PAGELARK_RECORD(PointsBalance, adopted_count, balance)
Task<PointsBalance> load_points_balance(Process& state, CallerId caller);

struct PointLogRow {
    std::int64_t id = 0;
    std::int32_t amount = 0;
    std::string reason;
    std::optional<std::int64_t> feedback_id;
    std::optional<std::string> plugin_id;
    std::optional<std::string> note;
    db::OptTime created_at;
};
PAGELARK_RECORD(PointLogRow, id, amount, reason, feedback_id, plugin_id, note, created_at)
struct PointLogPage {
    std::int64_t total = 0;
    std::vector<PointLogRow> rows;  // newest first
};
Task<PointLogPage> load_point_logs(Process& state, CallerId caller, std::int64_t limit, std::int64_t offset);

struct InvitedFriend {
    std::optional<std::string> nickname;
    std::optional<std::string> username;
    db::OptTime created_at;
};
PAGELARK_RECORD(InvitedFriend, nickname, username, created_at)
struct InviteSummary {
    std::string invite_code;
    std::int64_t invited_count = 0;
    std::int64_t total_reward = 0;       // points earned by inviting
    std::vector<InvitedFriend> friends;  // the latest 50, newest first
};
// Gives the user an invite code first when they have none; Internal when
// no free code could be stored.
Task<InviteSummary> load_invite_summary(Process& state, CallerId caller);

// ---- answers

struct PointLogOut {
    std::int32_t amount = 0;
    db::OptTime created_at;
    std::optional<std::int64_t> feedback_id;
    std::int64_t id = 0;
    std::optional<std::string> note;
    std::optional<std::string> plugin_id;
    std::string reason;
    std::string reason_label;
};
PAGELARK_RECORD(PointLogOut, amount, created_at, feedback_id, id, note, plugin_id, reason, reason_label)

struct PointLogsOut {
    std::vector<PointLogOut> items;
    std::int64_t page = 0;
    std::int64_t page_size = 0;
    std::int64_t total = 0;
};
PAGELARK_RECORD(PointLogsOut, items, page, page_size, total)

struct FriendOut {
    db::OptTime created_at;
    std::string name;
};
PAGELARK_RECORD(FriendOut, created_at, name)

struct InviteOut {
    std::vector<FriendOut> friends;
    std::string invite_code;
    std::int64_t invited_count = 0;
    std::int64_t invitee_reward = 0;
    std::int64_t reward_per_invite = 0;
    std::int64_t total_reward = 0;
};
PAGELARK_RECORD(InviteOut, friends, invite_code, invited_count, invitee_reward, reward_per_invite, total_reward)

// ?page= (from 1) and ?page_size= (1 to 50) of the user's point log, each
// key given at most once; the bounds are checked by my_point_logs (422).
struct PointLogsQuery {
    std::int64_t page = 1;
    std::int64_t page_size = 20;
    static PointLogsQuery from_query(std::string_view raw_query);
};
Task<PointLogsOut> my_point_logs(Process& state, CallerId caller, PointLogsQuery query);
Task<InviteOut> my_invite(Process& state, CallerId caller);

// Upper-case letters without I and O, digits 2 to 9: 32 characters.
inline constexpr std::string_view kInviteCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// "注册赠送", "分享获赞破 100", ...; an unknown reason is shown as it is.
std::string point_reason_label(std::string_view reason);

// Eight characters drawn uniformly from kInviteCodeAlphabet.
std::string generate_invite_code();

}  // namespace pagelark::services
