#pragma once
// One six-digit note-lock password per user, kept as a bcrypt hash in
// user_note_locks. Every comparison with the stored hash counts against the
// user's "notelock:u:" window, so the password cannot be guessed through
// any of the routes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.hpp"
#include "core/record_fields.hpp"
#include "core/task.hpp"
#include "state_fwd.hpp"

namespace pagelark::services {

// Exactly six ASCII digits.
bool is_six_digit_pin(std::string_view text) noexcept;

struct NoteLockSetIn {
    std::string password;
    std::optional<std::string> old_password;
};
PAGELARK_RECORD(NoteLockSetIn, password, old_password)

struct NoteLockVerifyIn {
    std::string password;
};
PAGELARK_RECORD(NoteLockVerifyIn, password)

Task<bool> note_lock_enabled(Process& state, CallerId caller);
// Sets or changes the password (the change needs the current one).
Task<void> set_note_lock(Process& state, CallerId caller, NoteLockSetIn in);
Task<void> verify_note_lock(Process& state, CallerId caller, NoteLockVerifyIn in);
Task<void> disable_note_lock(Process& state, CallerId caller, NoteLockVerifyIn in);

}  // namespace pagelark::services
