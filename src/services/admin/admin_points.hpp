#pragma once
// Points administration: the economy's totals, the holders, the ledger and
// the manual adjustment of one balance.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/py_json.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services::admin {

// Label of one ledger entry's reason code; unknown codes come back as they are.
std::string point_reason_label(std::string_view reason);
// The overview's grouping key of a reason, and that key's label.
std::string point_reason_group(std::string_view reason);
std::string point_reason_group_label(std::string_view group);
// The LIKE pattern of a reason family name, none for anything else.
std::optional<std::string_view> point_reason_family_pattern(std::string_view name);

struct PointGroup {
    std::string reason;
    std::int64_t count = 0;
    std::int64_t amount = 0;
};
struct PointReasonRow {
    std::string reason;
    std::int64_t count = 0;
    std::int64_t amount = 0;
};
PAGELARK_RECORD(PointReasonRow, reason, count, amount)
// Folds the GROUP BY rows into groups and sorts them by count, then amount,
// both descending, keeping first-seen order among equals.
std::vector<PointGroup> fold_point_groups(const std::vector<PointReasonRow>& rows);

Task<std::string> admin_points_overview_json(AppState& state);
Task<std::string> admin_points_users_json(AppState& state, std::int64_t page, std::int64_t page_size,
                                          const std::optional<std::string>& search);
// user_id 0 or none: no user filter; reason already trimmed, none when blank.
Task<std::string> admin_point_logs_json(AppState& state, std::int64_t page, std::int64_t page_size,
                                        std::optional<std::int64_t> user_id, const std::optional<std::string>& reason);

struct AdjustPointsIn {
    std::int64_t user_id = 0;
    std::int64_t amount = 0;
    std::optional<std::string> note;
};
// The body as the route reads it: 422 with the first issue, in the order
// user_id, amount, note.
AdjustPointsIn parse_adjust_points_body(const PyValue& body);

// Balance change and ledger row in one transaction (400/404 refusals as the
// route answers them).
Task<std::string> admin_adjust_points_json(AppState& state, const AdjustPointsIn& in);

}  // namespace pagelark::services::admin
