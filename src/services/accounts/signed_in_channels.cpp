/*
 * Holds a mutex-guarded table from user number to open channels and closes those a revocation
 * picks. add files an entry and returns a Registration, whose reset or destruction calls remove.
 * The cut methods differ only in their predicate: cut_where takes the entries out under the lock
 * and runs their cuts after releasing it. A Registration keeps a plain pointer to its registry, so
 * the registry must outlive it.
 */
#include "services/accounts/signed_in_channels.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/log.hpp"

namespace pagelark::services {
namespace {

spdlog::logger& logger() { return log::get("pagelark_backend::services::sign_in"); }

}  // namespace

// Nulling the source's owner leaves one Registration responsible for the entry, so the moved-from
// one removes nothing when destroyed.
SignedInChannels::Registration::Registration(Registration&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), user_(other.user_), id_(other.id_) {}

SignedInChannels::Registration& SignedInChannels::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        // The entry held so far is withdrawn first; overwriting the fields would leave it in the
        // table with nobody to remove it.
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        user_ = other.user_;
        id_ = other.id_;
    }
    return *this;
}

void SignedInChannels::Registration::reset() {
    if (auto* owner = std::exchange(owner_, nullptr)) owner->remove(user_, id_);
}

SignedInChannels::Registration SignedInChannels::add(const AuthUser& who, std::string what, Cut cut) {
    std::lock_guard lock(mutex_);
    auto id = next_id_++;
    by_user_[who.user.id].push_back(Entry{id, who.session_id, std::move(what), std::move(cut)});
    return Registration(this, who.caller(), id);
}

void SignedInChannels::remove(CallerId user, std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = by_user_.find(user.value);
    // Finding nothing is normal: a cut may already have taken the entry before its Registration
    // ends.
    if (it == by_user_.end()) return;
    std::erase_if(it->second, [id](const Entry& e) { return e.id == id; });
    if (it->second.empty()) by_user_.erase(it);
}

std::size_t SignedInChannels::cut_where(std::int64_t user, const std::function<bool(const Entry&)>& pick,
                                        std::string_view reason) {
    // Picked entries are moved out so that their cuts run without mutex_, which is not recursive:
    // a cut that resets its Registration locks it again in remove. A cut may also run after its
    // Registration was reset on another thread, so what it captures must stay valid without it.
    std::vector<Entry> taken;
    {
        std::lock_guard lock(mutex_);
        // Raised under the lock that add takes, so a channel filed after
        // this cut sees the raise.
        revocations_.fetch_add(1);
        auto it = by_user_.find(user);
        if (it != by_user_.end()) {
            auto& entries = it->second;
            // Kept entries go to the front in filing order: with ids 1, 2, 3 and 2 picked, the
            // order becomes 1, 3, 2 and split points at 2.
            auto split = std::stable_partition(entries.begin(), entries.end(),
                                               [&](const Entry& e) { return !pick(e); });
            std::move(split, entries.end(), std::back_inserter(taken));
            entries.erase(split, entries.end());
            if (entries.empty()) by_user_.erase(it);
        }
    }
    for (auto& e : taken) {
        if (e.session)
            logger().info("closing {} of user {} (login session {}): {}", e.what, user, e.session->value, reason);
        else
            logger().info("closing {} of user {} (no login session): {}", e.what, user, reason);
        if (e.cut) e.cut();
    }
    return taken.size();
}

std::size_t SignedInChannels::cut_user(UserId user, std::string_view reason) {
    return cut_where(
        user.value, [](const Entry&) { return true; }, reason);
}

std::size_t SignedInChannels::cut_user(CallerId caller, std::string_view reason) {
    return cut_where(
        caller.value, [](const Entry&) { return true; }, reason);
}

std::size_t SignedInChannels::cut_session(CallerId caller, LoginSessionId session, std::string_view reason) {
    return cut_where(
        caller.value, [session](const Entry& e) { return e.session && e.session->value == session.value; }, reason);
}

std::size_t SignedInChannels::cut_other_sessions(CallerId caller, std::optional<LoginSessionId> keep,
                                                 std::string_view reason) {
    return cut_where(
        caller.value, [keep](const Entry& e) { return e.session && !(keep && e.session->value == keep->value); },
        reason);
}

std::size_t SignedInChannels::size() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& [user, entries] : by_user_) n += entries.size();
    return n;
}

}  // namespace pagelark::services
