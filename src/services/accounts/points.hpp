#pragma once
// The point-log vocabulary: the display label of every stored reason, and the
// invite codes users hand to friends.
#include <string>
#include <string_view>

namespace pagelark::services {

// Upper-case letters without I and O, digits 2 to 9: 32 characters.
inline constexpr std::string_view kInviteCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// "注册赠送", "分享获赞破 100", ...; an unknown reason is shown as it is.
std::string point_reason_label(std::string_view reason);

// Eight characters drawn uniformly from kInviteCodeAlphabet.
std::string generate_invite_code();

}  // namespace pagelark::services
