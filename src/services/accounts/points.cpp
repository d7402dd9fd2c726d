#include "services/accounts/points.hpp"

#include <array>
#include <regex>
#include <utility>

#include "services/accounts/crypto.hpp"

namespace pagelark::services {
namespace {

struct PatternLabel {
    std::regex re;
    std::string_view label;
};

// ECMAScript \d matches ASCII digits only, as the reasons are written.
const std::array<PatternLabel, 3>& point_reason_labels() {
    static const std::array<PatternLabel, 3> table{{
        {std::regex(R"(^activity:(\d+)$)"), "话题活动参与"},
        {std::regex(R"(^book_done:(\d+)$)"), "读完一本书"},
        {std::regex(R"(^vocab_checkin:(\d{4}-\d{2}-\d{2})$)"), "记单词打卡"},
    }};
    return table;
}

const std::regex& milestone_reason_re() {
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
    for (const auto& [key, label] : fixed) {
        if (reason == key) return std::string(label);
    }
    const std::string text(reason);
    for (const auto& row : point_reason_labels()) {
        if (std::regex_match(text, row.re)) return std::string(row.label);
    }
    std::smatch m;
    if (std::regex_match(text, m, milestone_reason_re())) {
        std::string kind = m[1].str();
        std::string prefix = kind == "like" ? "分享获赞破 " : kind == "save" ? "分享被保存破 " : "粉丝数破 ";
        return prefix + m[2].str();
    }
    return text;
}

std::string generate_invite_code() {
    std::string out;
    out.reserve(8);
    // 256 is a multiple of 32, so the low five bits of a random byte are uniform.
    for (unsigned char b : random_bytes(8)) out += kInviteCodeAlphabet[b & 31u];
    return out;
}

}  // namespace pagelark::services
