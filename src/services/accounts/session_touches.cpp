/*
 * Writes the newest activity instant of each touched session to login_sessions in batches, and
 * lets the stop wait for that work. The writer inside SessionTouches hands a batch to
 * write_touches, which answers the rows it could not write and the error text, and the warning
 * lambda reports them. Two touches of one session merge to the later instant, whichever was added
 * first. settle_session_touches writes nothing itself: it polls the writer's state until it is
 * settled or the bound has passed.
 */
#include "services/accounts/session_touches.hpp"

#include <algorithm>
#include <exception>
#include <map>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "db/sql_text.hpp"

namespace pagelark::services {
namespace {

using namespace std::chrono_literals;

// Sessions written by one statement.
constexpr std::size_t kRows = 500;
// How often the stop looks whether the writer is done.
constexpr auto kSettleLook = 20ms;

using Writer = CoalescingWriter<std::string, SessionTouches::Steady::time_point>;

// Each session gets the instant of its touch: those of one whole second ago
// share a statement.
Task<Writer::Left> write_touches(db::Pool pool, const Writer::Batch& rows) {
    // A steady instant has no calendar date, so only its age is sent, and the database subtracts
    // that from its own NOW().
    const auto now = SessionTouches::Steady::now();
    std::map<std::int64_t, std::vector<std::size_t>> by_age;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - rows[i].second).count();
        // A touch 2.7 s old joins group 2; a negative age becomes 0, so no session is stamped
        // ahead of NOW().
        by_age[std::max<std::int64_t>(age, 0)].push_back(i);
    }
    Writer::Left left;
    for (const auto& [age, group] : by_age) {
        for (std::size_t i = 0; i < group.size(); i += kRows) {
            const std::size_t end = std::min(group.size(), i + kRows);
            // Once a failure is held, later chunks go back untried, in this age group and the
            // following ones; chunks already written stay written.
            if (!left.failure.empty()) {
                for (std::size_t k = i; k < end; ++k) left.rows.push_back(rows[group[k]]);
                continue;
            }
            db::Params params;
            params.reserve(end - i + 1);
            // The age goes first because the INTERVAL placeholder precedes those of the IN list.
            params.emplace_back(age);
            for (std::size_t k = i; k < end; ++k) params.emplace_back(rows[group[k]].first);
            try {
                co_await pool.execute("UPDATE login_sessions SET last_active_at = NOW() - INTERVAL ? SECOND "
                                      "WHERE sid_hash IN (" +
                                          db::placeholders(end - i) + ")",
                                      std::move(params));
            } catch (const std::exception& e) {
                left.failure = e.what();
                for (std::size_t k = i; k < end; ++k) left.rows.push_back(rows[group[k]]);
            }
        }
    }
    co_return left;
}

}  // namespace

SessionTouches::SessionTouches(Runtime& rt, db::Pool pool, const ServerJobKey& jobs)
    : writer_(
          rt, jobs, "session touch writer",
          [pool = std::move(pool)](const Writer::Batch& rows) { return write_touches(pool, rows); },
          [](const Writer::Left& left, std::chrono::milliseconds pause) {
              log::get("pagelark_backend::services::accounts")
                  .warn("{} session touches not written yet, tried again in {} ms: {}", left.rows.size(),
                        pause.count(), left.failure);
          },
          [](Steady::time_point& pending, Steady::time_point&& later) { pending = std::max(pending, later); }) {}

// The shared pointer is taken by value, so the coroutine keeps the touches alive across its
// sleeps.
Task<bool> settle_session_touches(Runtime& rt, std::shared_ptr<SessionTouches> touches,
                                  std::chrono::milliseconds bound) {
    const auto until = Runtime::Clock::now() + bound;
    while (!touches->settled()) {
        // Checked after settled(), so even a zero bound answers true when nothing is owed.
        if (Runtime::Clock::now() >= until) {
            log::get("pagelark_backend::services::accounts")
                .warn("session touches not all written within {} ms of the stop ({} waiting beside those "
                      "being written)",
                      bound.count(), touches->pending());
            co_return false;
        }
        co_await rt.sleep(kSettleLook);
    }
    co_return true;
}

}  // namespace pagelark::services
