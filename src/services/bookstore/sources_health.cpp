/*
 * Runs one search per source and writes each verdict back to the user's rows. check_book_sources
 * gathers the rows, builds a profile for each and lets run_slots start the detached run_probe
 * tasks, which settle their slots on a shared board. Rows, profiles, slots and probes share one
 * index: the enabled sources come first, the switched-off candidates for revival after them. The
 * database is written only once run_slots has returned, one row after another.
 */
#include "services/bookstore/sources_health.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "core/detached_work.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "db/pool.hpp"
#include "services/bookstore/slot_board.hpp"
#include "services/bookstore/fetcher.hpp"
#include "services/bookstore/sources.hpp"
#include "services/request_waits.hpp"
#include "state.hpp"

namespace pagelark::services::bookstore {

namespace {

using Steady = std::chrono::steady_clock;

// Used for the enabled sources and again as the limit of the revival query, so a check without ids
// can add up to 200 candidates to the enabled rows.
constexpr std::int64_t kBatch = 200;
constexpr std::size_t kConcurrency = 16;
// If all of 200 probes ran into this limit, they would take 13 rounds of 16, about 156 s.
constexpr std::chrono::seconds kProbeTimeout{12};

// A default Probe reads as success, so a slot filled without a finished search must carry a
// failure, as timed_out below does.
struct Probe {
    std::optional<FailureClass> failure;  // none: success
};

using Board = SlotBoard<Probe>;

// Detached: it may outlive the request that started it, so it holds the state.
Task<void> run_probe(std::shared_ptr<AppState> state, std::shared_ptr<Board> board, std::size_t slot,
                     std::shared_ptr<SourceProfile> profile) {
    Probe p;
    try {
        auto r = co_await search_one_source(*state, profile, "我的");
        if (auto* f = std::get_if<SourceFailure>(&r)) p.failure = classify_source_failure(*f);
    } catch (const std::exception&) {
        // Turning the exception into a verdict lets the settle below still happen; otherwise the
        // slot would stay open until its deadline.
        p.failure = FailureClass{"error", "抓取失败"};
    }
    // May come after the check has stopped waiting; the shared pointer keeps the board alive until
    // then.
    board->settle(slot, std::move(p));
}

}  // namespace

Task<HealthCheckOut> check_book_sources(std::shared_ptr<AppState> shared, CallerId caller, HealthCheckIn in,
                                        const Event* gone) {
    AppState& state = *shared;
    const std::vector<std::int64_t>& id_list = in.source_ids;
    auto enabled = co_await load_searchable_sources(state, caller, id_list, kBatch, true);
    std::vector<BookSourceRow> work = enabled;
    std::size_t checked = enabled.size();
    // Candidates are sought only when the caller named no ids. `checked` is taken before they are
    // added: 10 enabled sources and 3 candidates that all pass give checked 10 and ok 13.
    if (id_list.empty()) {
        auto rows = co_await state.pool.fetch_all<BookSourceRow>(
            book_source_select("user_id = ? AND enabled = 0 AND supported = 1 AND auto_disabled = 1 "
                               "ORDER BY updated_at ASC, id ASC LIMIT ?"),
            caller, kBatch);
        work.insert(work.end(), rows.begin(), rows.end());
    }
    std::vector<std::shared_ptr<SourceProfile>> profiles;
    for (const auto& row : work) profiles.push_back(parse_source_profile(row.json, caller, row.url));
    if (client_has_gone(gone)) throw client_gone_error();

    // At most 16 probes at once; each one's 12 s start when it gets its turn.
    auto board = std::make_shared<Board>(work.size());
    // Has to be set before a probe starts, because the search gets the stop only through its
    // profile.
    for (auto& profile : profiles) profile->stop = board->stop();
    // Fetched once up front, since `start` is a plain lambda and cannot await.
    const auto probe_one =
        co_await state.detached_work.starter(OwnBound{"16 probes at once, of the batch's sources: run_slots below"});
    auto start = [&](std::size_t i) -> std::optional<Steady::time_point> {
        const auto end = Steady::now() + kProbeTimeout;
        probe_one(run_probe(shared, board, i, profiles[i]));
        return end;
    };
    auto timed_out = [](std::size_t) { return Probe{FailureClass{"timeout", "请求超时"}}; };
    // Probes cut short for a client that has gone say nothing of the sources.
    std::vector<Probe> probes = co_await run_slots(state.runtime, *board, kConcurrency, start, timed_out, gone);

    // The reply reads exactly these seven keys; a new verdict needs an entry here and a field in
    // HealthCheckOut.
    std::map<std::string, std::int64_t> counts = {{"ok", 0},      {"blocked403", 0}, {"dead", 0}, {"stale", 0},
                                                  {"timeout", 0}, {"flaky", 0},      {"error", 0}};
    std::int64_t disabled = 0, revived = 0;
    std::vector<HealthResultOut> results;
    for (std::size_t i = 0; i < work.size(); ++i) {
        const auto& row = work[i];
        bool is_candidate = i >= checked;
        const auto& probe = probes[i];
        if (!probe.failure) {
            ++counts["ok"];
            if (is_candidate) {
                // Revived only while it is still off by the system.
                auto r = co_await state.pool.execute(
                    "UPDATE book_sources SET fail_streak = 0, health = 'ok', last_error = NULL, last_ok_at = ?, "
                    "enabled = 1, auto_disabled = 0, updated_at = NOW() WHERE id = ? AND enabled = 0 AND auto_disabled = 1",
                    now_cst_secs(state.clock), row.id);
                if (r.rows_affected > 0) {
                    ++revived;
                } else {
                    // The row no longer matched the update's conditions, so its switches are left
                    // alone and only the success is recorded.
                    co_await record_source_success(state, BookSourceId{row.id});
                }
            } else {
                co_await record_source_success(state, BookSourceId{row.id});
            }
            results.push_back({row.id, row.name, true, "ok", std::nullopt});
            continue;
        }
        const auto& [verdict, message] = *probe.failure;
        ++counts[verdict];
        std::optional<std::string> reason;
        // Only these three verdicts bring a reason for switching off, and only for a row that was
        // enabled; timeout, flaky and error pass none.
        if ((verdict == "dead" || verdict == "stale" || verdict == "blocked403") && row.enabled)
            reason = "体检停用（" + message + "）";
        bool off = co_await record_source_failure(state, row, verdict, message,
                                                  reason ? std::optional<std::string_view>(*reason) : std::nullopt);
        // `off` tells whether the call switched the source off; if not, the reply repeats the
        // enabled state loaded at the start.
        if (off) ++disabled;
        std::string error(utf8::take_chars(reason ? *reason : message, 255));
        results.push_back({row.id, row.name, off ? false : row.enabled, verdict, std::move(error)});
    }
    co_return HealthCheckOut{static_cast<std::int64_t>(checked),
                             disabled,
                             revived,
                             counts["ok"],
                             counts["blocked403"],
                             counts["dead"],
                             counts["stale"],
                             counts["timeout"],
                             counts["flaky"],
                             counts["error"],
                             std::move(results)};
}

}  // namespace pagelark::services::bookstore
