// The registry of channels open under a sign-in: which channels each kind
// of revocation ends, that each is ended once, and the count of revocations
// that a channel filed late compares against.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "services/accounts/signed_in_channels.hpp"

namespace pagelark::services {
namespace {

// Without a session id, both session_id and sid keep their defaults, which stands for a sign-in
// that has no session.
AuthUser signed_in(std::int64_t user_id, std::optional<std::int64_t> session_id) {
    AuthUser who;
    who.user.id = user_id;
    if (session_id) who.session_id = LoginSessionId{*session_id};
    if (session_id) who.sid = "sid-" + std::to_string(*session_id);
    return who;
}

class SignedInChannelsTest : public ::testing::Test {
protected:
    // Files a channel that counts its cuts under `name`.
    void open(const std::string& name, std::int64_t user_id, std::optional<std::int64_t> session_id) {
        // The callback copies the name because it runs long after the reference parameter is gone.
        // The returned registration must be kept: destroying it takes the channel out of the
        // registry.
        regs_[name] = channels_.add(signed_in(user_id, session_id), name, [this, name] { ++cuts_[name]; });
    }
    std::vector<std::string> cut_so_far() const {
        std::vector<std::string> out;
        for (const auto& [name, n] : cuts_) {
            // EXPECT and not ASSERT, because ASSERT returns void and this function returns a
            // value.
            EXPECT_EQ(n, 1) << name << " cut more than once";
            out.push_back(name);
        }
        return out;
    }

    // Declared before regs_, so it is destroyed after the registrations, which still reach into
    // the registry when they end.
    SignedInChannels channels_;
    std::map<std::string, SignedInChannels::Registration> regs_;
    std::map<std::string, int> cuts_;
};

TEST_F(SignedInChannelsTest, EachRevocationEndsTheChannelsItNames) {
    // The names in cut must be in sorted order, because cut_so_far reads them from a std::map.
    struct Case {
        const char* name;
        std::function<std::size_t(SignedInChannels&)> revoke;
        std::vector<std::string> cut;
    } cases[] = {
        {"all of the user's",
         [](SignedInChannels& c) { return c.cut_user(UserId{1}, "password reset"); },
         {"no session", "session 10", "session 10 again", "session 11"}},
        {"all of the caller's",
         [](SignedInChannels& c) { return c.cut_user(CallerId{1}, "password changed"); },
         {"no session", "session 10", "session 10 again", "session 11"}},
        {"one session",
         [](SignedInChannels& c) { return c.cut_session(CallerId{1}, LoginSessionId{10}, "session revoked"); },
         {"session 10", "session 10 again"}},
        {"another user's session of the same id",
         [](SignedInChannels& c) { return c.cut_session(CallerId{2}, LoginSessionId{10}, "session revoked"); },
         {}},
        {"the sessions other than 10",
         [](SignedInChannels& c) {
             return c.cut_other_sessions(CallerId{1}, LoginSessionId{10}, "other sessions revoked");
         },
         {"session 11"}},
        {"every session, from a request without one",
         [](SignedInChannels& c) { return c.cut_other_sessions(CallerId{1}, std::nullopt, "other sessions revoked"); },
         {"session 10", "session 10 again", "session 11"}},
        {"a user without channels", [](SignedInChannels& c) { return c.cut_user(UserId{3}, "account deleted"); }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops what the previous round left, such as the "other user" channel, so the registry
        // holds exactly the five channels opened below.
        regs_.clear();
        cuts_.clear();
        open("no session", 1, std::nullopt);
        open("session 10", 1, 10);
        open("session 10 again", 1, 10);
        open("session 11", 1, 11);
        open("other user", 2, 12);
        // The registry and its counter live through the whole loop, so the count is compared with
        // its value before the call.
        auto before = channels_.revocations();
        EXPECT_EQ(c.revoke(channels_), c.cut.size());
        EXPECT_EQ(cut_so_far(), c.cut);
        // The count rises by one even in the rounds that cut nothing.
        EXPECT_EQ(channels_.revocations(), before + 1);
        // A cut channel has left the registry: a second revocation does not
        // reach it again, and its registration's end is harmless.
        EXPECT_EQ(channels_.size(), 5 - c.cut.size());
        // Ends the channels of user 1 that the first revocation spared, which leaves only the one
        // of user 2 for the size check below.
        channels_.cut_user(UserId{1}, "again");
        for (const auto& name : c.cut) regs_.erase(name);
        EXPECT_EQ(channels_.size(), 1u);
    }
}

TEST_F(SignedInChannelsTest, AnEndedChannelIsNoLongerCut) {
    open("kept", 1, 10);
    open("ended", 1, 10);
    // Erasing the registration ends the channel without running its callback, so "ended" must not
    // show up among the cuts.
    regs_.erase("ended");
    auto moved = std::move(regs_.at("kept"));
    regs_.erase("kept");  // a moved-from registration files nothing
    EXPECT_EQ(channels_.size(), 1u);
    EXPECT_EQ(channels_.cut_session(CallerId{1}, LoginSessionId{10}, "session revoked"), 1u);
    EXPECT_EQ(cut_so_far(), std::vector<std::string>{"kept"});
    // The cut already took the channel out, so ending its registration afterwards must not disturb
    // the registry.
    moved.reset();
    EXPECT_EQ(channels_.size(), 0u);
}

}  // namespace
}  // namespace pagelark::services
