#pragma once
// How requests without a sign-in go while signed-in ones compete for the
// server's request handling. While a signed-in request is in flight, and for
// a while after the last one ends, callers without a sign-in together go at
// a stated rate (a short burst aside); each waits for its turn, and one
// whose turn has not come within the longest wait is refused after that
// wait. With no signed-in work about they go at once, as on an idle server.
// Signed-in requests never wait here.
//
// The rate is a bucket of the fair queue's units (core/fair_share.hpp): a
// quarter second's turns and the one due now, each held from when it fell
// due for the time the rate takes for them all, so a burst of them goes at
// once and no more than the rate over any longer stretch. Waiting for a
// unit is the fair queue's, with callers without a sign-in together its one
// owner: first come, first served. Light header: no Asio.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/runtime.hpp"
#include "core/task.hpp"

namespace pagelark {
class Event;
}  // namespace pagelark

namespace pagelark::http {

struct AnonymousSettings {
    // Requests a second for all callers without a sign-in together while
    // signed-in ones compete; 0: never held.
    std::uint64_t rate = 1000;
    // Competition lasts this long after the last signed-in request ends: a
    // signed-in user's next request is rarely at once.
    std::chrono::milliseconds window = std::chrono::seconds(5);
    // The longest wait for a turn; past it the request is refused.
    std::chrono::milliseconds max_wait = std::chrono::seconds(5);
    // At most one refusal line this often; the count of those held back is
    // written when the interval ends.
    std::chrono::milliseconds line_every = std::chrono::minutes(1);
};

class AnonymousAdmission {
public:
    using Clock = std::chrono::steady_clock;

    explicit AnonymousAdmission(AnonymousSettings settings);
    ~AnonymousAdmission();
    AnonymousAdmission(const AnonymousAdmission&) = delete;
    AnonymousAdmission& operator=(const AnonymousAdmission&) = delete;

    // A signed-in request while it is served: its end starts the window.
    class SignedIn {
    public:
        SignedIn() = default;
        SignedIn(SignedIn&& o) noexcept : a_(std::exchange(o.a_, nullptr)) {}
        SignedIn& operator=(SignedIn&& o) noexcept {
            if (this != &o) {
                end();
                a_ = std::exchange(o.a_, nullptr);
            }
            return *this;
        }
        ~SignedIn() { end(); }
        // Ends it (at most once); the destructor does the same.
        void end(Clock::time_point now = Clock::now());

    private:
        friend class AnonymousAdmission;
        explicit SignedIn(AnonymousAdmission* a) : a_(a) {}
        AnonymousAdmission* a_ = nullptr;
    };

    SignedIn signed_in(Clock::time_point now);

    // What a request without a sign-in was given: its turn (after a wait,
    // or at once), or, refused, to answer that the server is busy.
    struct Turn {
        bool refused = false;
        // It waited in the queue: no turn was free when it came.
        bool waited = false;
        // Refused: the refusals a line of this one stands for (itself and
        // those since the last line, one a minute), or 0 for no line.
        std::uint64_t line = 0;
        // Refused and held back from a line: when set, the caller arms a
        // timer for then that writes what held_line() gives (none armed yet).
        std::optional<Clock::duration> line_after{};
    };
    // Whether a request without a sign-in takes a turn at `now` (signed-in
    // work competes and a rate is set); without one it goes at once.
    bool holds(Clock::time_point now) const;
    // co_await a.take(rt, gone): the turn of a request without a sign-in,
    // within the longest wait; a wait that `gone` ends is neither a turn nor
    // a refusal.
    Task<Turn> take(Runtime& rt, const Event* gone = nullptr);

    // The refusals held back since the last line, now written (0: none);
    // it outlives the admission, for a timer that fires after it.
    using HeldLine = std::function<std::uint64_t(Clock::time_point)>;
    HeldLine held_line() const;

    const AnonymousSettings& settings() const { return settings_; }

    // Whether signed-in work competes at `now` (tests, the log).
    bool competing(Clock::time_point now) const;
    // Requests waiting for a turn (tests).
    std::size_t waiting() const;

private:
    bool competing_locked(Clock::time_point now) const;
    void signed_in_ended(Clock::time_point now);
    // A refusal at `now`, counted for its line.
    void refuse(Turn& turn, Clock::time_point now);

    const AnonymousSettings settings_;
    // How long a turn holds its unit of the bucket.
    const Clock::duration hold_;
    struct Turns;
    std::shared_ptr<Turns> turns_;
    mutable std::mutex mu_;
    std::uint64_t signed_in_ = 0;
    std::optional<Clock::time_point> last_signed_in_;
    // The refusal lines' counts, shared with a timer that writes them.
    struct Lines {
        std::mutex mu;
        std::uint64_t held = 0;
        std::optional<Clock::time_point> written;
        bool armed = false;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

}  // namespace pagelark::http
