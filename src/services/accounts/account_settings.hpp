#pragma once
// The accounts area's settings (sign-in, invitations, the admin's name).
#include <cstdint>
#include <string>

namespace pagelark {

struct AccountSettings {
    std::int64_t token_expire_days = 30;
    std::int64_t invite_reward_inviter_points = 200;
    std::int64_t invite_reward_invitee_points = 100;
    // The user who may use the admin routes.
    std::string admin_username = "qorvandel";
    // The desktop build: a password-less local session from this machine.
    bool ridizizo_desktop = false;
};

}  // namespace pagelark
