#pragma once
// Whose share of a shared bound a task's work is charged to: the signed-in
// user of the request it serves (from the first read of the check of its
// token), else the client's address, as a caller signing in or as any other
// caller without a sign-in; the server's own work (no request behind it) is
// one owner of its own. A request's outermost
// task names its owner (Task::set_owner) and every task it awaits in turn
// reads the same one (`co_await current_owner()`), so a bound deep below a
// handler knows whom it serves without a parameter on every call between.
// Light header.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pagelark {

struct OwnerKey {
    // SignIn: a request to a sign-in route, by its client's address; the
    // bounds may keep such callers apart from other callers without a sign-in.
    enum class Kind : std::uint8_t { Server, User, Address, SignIn };
    Kind kind = Kind::Server;
    std::int64_t user = 0;
    std::string address;  // address_share_key() of the client's address

    static OwnerKey server() { return {}; }
    static OwnerKey of_user(std::int64_t id) { return {Kind::User, id, {}}; }
    static OwnerKey of_address(std::string key) { return {Kind::Address, 0, std::move(key)}; }
    static OwnerKey signing_in(std::string key) { return {Kind::SignIn, 0, std::move(key)}; }
    auto operator<=>(const OwnerKey&) const = default;
};

// Of one request's statements: since when the database has given them no
// answer (a statement that met its read time-out or lost its connection,
// the earliest such start), none while it answers. The statements after
// such a one share what is left of that one read time-out, so a database
// that hangs costs a request its read time-out once, not once a statement.
class DbAnswers {
public:
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> unanswered_since() const {
        const auto v = since_.load();
        if (v == kNone) return std::nullopt;
        return Clock::time_point(Clock::duration(v));
    }
    void no_answer(Clock::time_point began) {
        const auto at = began.time_since_epoch().count();
        auto now = since_.load();
        while ((now == kNone || at < now) && !since_.compare_exchange_weak(now, at)) {
        }
    }
    void answered() { since_.store(kNone); }

    // What the request's statements have waited for connections in a row
    // (each wait following the last one's end sooner than they waited in
    // all), so that their waits together end within one wait's bound, not
    // one each: what is left of it at `now`. A session that lives on, its
    // statements apart, starts anew at each.
    Clock::duration wait_left(Clock::duration bound, Clock::time_point now) {
        std::lock_guard lock(waits_mu_);
        if (now - last_wait_end_ >= std::min(bound, waited_)) waited_ = Clock::duration::zero();
        return std::max(bound - waited_, Clock::duration::zero());
    }
    void waited(Clock::duration d, Clock::time_point end) {
        std::lock_guard lock(waits_mu_);
        waited_ += d;
        last_wait_end_ = end;
    }

private:
    static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::min();
    std::atomic<Clock::rep> since_{kNone};
    std::mutex waits_mu_;
    Clock::duration waited_{};
    Clock::time_point last_wait_end_{};
};

// Read when the work asks, so an owner may change as its request goes on
// (a client address until the request's token names a user, that user after).
class WorkOwner {
public:
    virtual OwnerKey owner_key() const = 0;
    // The database's answers to a request's statements; none for work that
    // is not a request's own (each statement then has its whole read time-out).
    virtual DbAnswers* db_answers() const { return nullptr; }

protected:
    ~WorkOwner() = default;
};

// An owner kept by value, for work that outlives the request it serves.
class HeldOwner final : public WorkOwner {
public:
    explicit HeldOwner(OwnerKey key) : key_(std::move(key)) {}
    OwnerKey owner_key() const override { return key_; }

private:
    OwnerKey key_;
};

}  // namespace pagelark
