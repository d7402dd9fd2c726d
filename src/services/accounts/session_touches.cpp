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
// Between tries while the database fails.
constexpr auto kFirstPause = 200ms;
constexpr auto kLongestPause = 30s;
// How often the stop looks whether the writer is done.
constexpr auto kSettleLook = 20ms;

}  // namespace

bool SessionTouches::add(const std::string& sid_hash, Steady::time_point at) {
    std::lock_guard lock(m_);
    auto [it, fresh] = pending_.try_emplace(sid_hash, at);
    if (!fresh) it->second = std::max(it->second, at);
    if (running_) return false;
    running_ = true;
    return true;
}

SessionTouches::Pending SessionTouches::take() {
    std::lock_guard lock(m_);
    Pending out(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    return out;
}

void SessionTouches::put_back(Pending rows) {
    std::lock_guard lock(m_);
    for (auto& [hash, at] : rows) pending_.try_emplace(std::move(hash), at);
}

bool SessionTouches::end_run() {
    std::lock_guard lock(m_);
    if (!pending_.empty()) return false;
    running_ = false;
    return true;
}

std::size_t SessionTouches::pending() const {
    std::lock_guard lock(m_);
    return pending_.size();
}

bool SessionTouches::settled() const {
    std::lock_guard lock(m_);
    return !running_;
}

Task<void> write_session_touches(Runtime& rt, db::Pool pool, std::shared_ptr<SessionTouches> touches) {
    auto pause = std::chrono::duration_cast<Runtime::Clock::duration>(kFirstPause);
    for (;;) {
        auto rows = touches->take();
        if (rows.empty()) {
            if (touches->end_run()) co_return;
            continue;
        }
        // Each session gets the instant of its touch: those of one whole
        // second ago share a statement.
        const auto now = SessionTouches::Steady::now();
        std::map<std::int64_t, std::vector<std::size_t>> by_age;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - rows[i].second).count();
            by_age[std::max<std::int64_t>(age, 0)].push_back(i);
        }
        SessionTouches::Pending left;
        std::string failure;
        for (const auto& [age, group] : by_age) {
            for (std::size_t i = 0; i < group.size(); i += kRows) {
                const std::size_t end = std::min(group.size(), i + kRows);
                if (!failure.empty()) {
                    for (std::size_t k = i; k < end; ++k) left.push_back(std::move(rows[group[k]]));
                    continue;
                }
                db::Params params;
                params.reserve(end - i + 1);
                params.emplace_back(age);
                for (std::size_t k = i; k < end; ++k) params.emplace_back(rows[group[k]].first);
                try {
                    co_await pool.execute("UPDATE login_sessions SET last_active_at = NOW() - INTERVAL ? SECOND "
                                          "WHERE sid_hash IN (" +
                                              db::placeholders(end - i) + ")",
                                          std::move(params));
                } catch (const std::exception& e) {
                    failure = e.what();
                    for (std::size_t k = i; k < end; ++k) left.push_back(std::move(rows[group[k]]));
                }
            }
        }
        if (failure.empty()) {
            pause = kFirstPause;
            continue;
        }
        log::get("pagelark_backend::services::accounts")
            .warn("{} session touches not written yet, tried again in {} ms: {}", left.size(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(pause).count(), failure);
        touches->put_back(std::move(left));
        co_await rt.sleep(pause);
        pause = std::min<Runtime::Clock::duration>(pause * 2, kLongestPause);
    }
}

Task<bool> settle_session_touches(Runtime& rt, std::shared_ptr<SessionTouches> touches,
                                  std::chrono::milliseconds bound) {
    const auto until = Runtime::Clock::now() + bound;
    while (!touches->settled()) {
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
