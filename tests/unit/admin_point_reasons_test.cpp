// Labels, groups and the folding of point reason codes.
#include <gtest/gtest.h>

#include "services/admin/admin_points.hpp"

namespace pagelark::services::admin {
namespace {

TEST(PointReasons, Labels) {
    const std::pair<const char*, const char*> cases[] = {
        {"signup", "注册赠送"},
        {"template_featured", "模板被收录精选"},
        {"activity:12", "话题活动参与"},
        {"activity:", "activity:"},
        {"book_done:7", "读完一本书"},
        {"vocab_checkin:2024-05-01", "记单词打卡"},
        {"vocab_checkin:today", "vocab_checkin:today"},
        {"like_m10", "分享获赞破 10"},
        {"save_m5", "分享被保存破 5"},
        {"follower_m100", "粉丝数破 100"},
        {"like_m", "like_m"},
        {"like_mx", "like_mx"},
        {"mystery", "mystery"},
    };
    for (const auto& [reason, label] : cases) EXPECT_EQ(point_reason_label(reason), label) << reason;
}

TEST(PointReasons, GroupsFoldAndSortStably) {
    EXPECT_EQ(point_reason_group("like_mx"), "like_milestone");
    EXPECT_EQ(point_reason_group("activity:"), "activity");
    EXPECT_EQ(point_reason_group_label("like_milestone"), "分享获赞里程碑");
    EXPECT_EQ(point_reason_group_label("odd"), "odd");

    auto groups = fold_point_groups({
        {"odd_a", 2, 5},
        {"activity:12", 1, 10},
        {"like_m10", 2, 1},
        {"activity:15", 2, 20},
        {"odd_b", 2, 5},
        {"like_m50", 1, 3},
        {"signup", 1, 100},
    });
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> got;
    for (const auto& g : groups) got.emplace_back(g.reason, g.count, g.amount);
    const std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> want = {
        {"activity", 3, 30}, {"like_milestone", 3, 4}, {"odd_a", 2, 5}, {"odd_b", 2, 5}, {"signup", 1, 100}};
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pagelark::services::admin
