#pragma once
// The channels that stay open under a sign-in (co-editing sockets, answer
// streams), filed by user and login session, so that a route of this
// process that revokes a sign-in ends them at once; their periodic checks
// remain for changes made elsewhere.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "services/accounts/access_session.hpp"

namespace pagelark::services {

class SignedInChannels {
public:
    // Ends one channel. Called at most once, without the registry's lock,
    // from the revoking request: it must neither block nor suspend.
    using Cut = std::function<void()>;

    // Takes its channel out of the registry when reset or destroyed.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration() { reset(); }
        void reset();

    private:
        friend class SignedInChannels;
        Registration(SignedInChannels* owner, CallerId user, std::uint64_t id) : owner_(owner), user_(user), id_(id) {}
        SignedInChannels* owner_ = nullptr;
        CallerId user_;
        std::uint64_t id_ = 0;
    };

    SignedInChannels() = default;
    SignedInChannels(const SignedInChannels&) = delete;
    SignedInChannels& operator=(const SignedInChannels&) = delete;

    // `what` names the channel in the log line of its cut.
    [[nodiscard]] Registration add(const AuthUser& who, std::string what, Cut cut);

    // Rises with every revocation: a channel whose sign-in was checked
    // before a revocation and that was filed after it checks again.
    std::uint64_t revocations() const { return revocations_.load(); }

    // Each ends the channels it names and gives how many; `reason` goes to
    // the log. A password change or an account deletion ends all of the
    // caller's (an administrator's reset all of another user's); a session
    // revocation those of that login session; revoking the other sessions
    // those opened under any session but `keep` (the request's own, as its
    // AuthUser has it; every session when none), while channels opened with
    // a token that names no session stay.
    std::size_t cut_user(UserId user, std::string_view reason);
    std::size_t cut_user(CallerId caller, std::string_view reason);
    std::size_t cut_session(CallerId caller, LoginSessionId session, std::string_view reason);
    std::size_t cut_other_sessions(CallerId caller, std::optional<LoginSessionId> keep, std::string_view reason);

    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t id = 0;
        std::optional<LoginSessionId> session;
        std::string what;
        Cut cut;
    };

    // By the user's number, the key of by_user_.
    std::size_t cut_where(std::int64_t user, const std::function<bool(const Entry&)>& pick, std::string_view reason);
    void remove(CallerId user, std::uint64_t id);

    mutable std::mutex mutex_;
    std::unordered_map<std::int64_t, std::vector<Entry>> by_user_;
    std::uint64_t next_id_ = 1;
    std::atomic<std::uint64_t> revocations_{0};
};

}  // namespace pagelark::services
