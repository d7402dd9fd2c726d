#pragma once
// Points administration: the economy's totals, the holders, the ledger and
// the manual adjustment of one balance.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ids.hpp"
#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "services/admin/admin_list.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::admin {

// Label of one ledger entry's reason code; unknown codes come back as they are.
std::string point_reason_label(std::string_view reason);
// The overview's grouping key of a reason, and that key's label.
std::string point_reason_group(std::string_view reason);
std::string point_reason_group_label(std::string_view group);
// The LIKE pattern of a reason family name, none for anything else.
std::optional<std::string_view> point_reason_family_pattern(std::string_view name);

// A reason's count and amount: a GROUP BY row, or the group the rows of
// one reason fold into.
struct PointReasonRow {
    std::string reason;
    std::int64_t count = 0;
    std::int64_t amount = 0;
};
PAGELARK_RECORD(PointReasonRow, reason, count, amount)
using PointGroup = PointReasonRow;
// Folds the GROUP BY rows into groups and sorts them by count, then amount,
// both descending, keeping first-seen order among equals.
std::vector<PointGroup> fold_point_groups(const std::vector<PointReasonRow>& rows);

struct PointsCounts {
    std::int64_t circulating = 0, holders = 0, issued = 0, spent = 0, today_delta = 0, subs_active = 0,
                 subs_total = 0;
};
PAGELARK_RECORD(PointsCounts, circulating, holders, issued, spent, today_delta, subs_active, subs_total)

struct PointGroupOut {
    std::string reason, label;
    std::int64_t count = 0, amount = 0;
};
PAGELARK_RECORD(PointGroupOut, reason, label, count, amount)

struct PointsOverviewOut : PointsCounts {
    std::vector<PointGroupOut> by_reason;
};
PAGELARK_DERIVED_RECORD(PointsOverviewOut, PointsCounts, by_reason)

struct PointHolderOut {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::string> nickname, email;
    std::int64_t points = 0;
    QuotedCount earned, spent;
    std::int64_t subs_active = 0;
    OptStoredTime last_change;
};
PAGELARK_RECORD(PointHolderOut, id, username, nickname, email, points, earned, spent, subs_active, last_change)

struct PointHolderPage : AdminPageHead {
    std::vector<PointHolderOut> items;
};
PAGELARK_DERIVED_RECORD(PointHolderPage, AdminPageHead, items)

struct PointLogRow {
    std::int64_t id = 0, user_id = 0;
    std::optional<std::string> username, nickname;
    std::int64_t amount = 0;
    std::string reason;
    std::optional<std::int64_t> feedback_id;
    std::optional<std::string> plugin_id, note;
    OptStoredTime created_at;
};
PAGELARK_RECORD(PointLogRow, id, user_id, username, nickname, amount, reason, feedback_id, plugin_id, note, created_at)

// The row with the name shown for the user (null for a user that is gone).
struct PointLogOut : PointLogRow {
    std::string reason_label;
};
PAGELARK_DERIVED_RECORD(PointLogOut, PointLogRow, reason_label)

struct PointLogPage : AdminPageHead {
    std::vector<PointLogOut> items;
};
PAGELARK_DERIVED_RECORD(PointLogPage, AdminPageHead, items)

struct AdjustPointsOut {
    std::string message, username;
    std::int64_t points = 0;
};
PAGELARK_RECORD(AdjustPointsOut, message, username, points)

Task<PointsOverviewOut> admin_points_overview(Process& state);
Task<PointHolderPage> admin_points_users(Process& state, AdminSearchPageIn in);
// user 0 or none: no user filter; a reason family name its LIKE pattern.
Task<PointLogPage> admin_point_logs(Process& state, AdminPointLogsIn in);

struct AdjustPointsIn {
    UserId user_id{0};
    std::int64_t amount = 0;
    std::optional<std::string> note;
};
// The body as the route reads it: 422 with the first issue, in the order
// user_id, amount, note.
AdjustPointsIn parse_adjust_points_body(const PyValue& body);

// Balance change and ledger row in one transaction (400/404 refusals as the
// route answers them).
Task<AdjustPointsOut> admin_adjust_points(Process& state, const AdjustPointsIn& in);

}  // namespace pagelark::services::admin
