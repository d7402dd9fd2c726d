#include "core/detached_work.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/log_throttle.hpp"

namespace pagelark {

Runtime::Runtime() : detached_(std::make_shared<DetachedWork>(*this)) {}

struct DetachedWork::Shared {
    using Clock = std::chrono::steady_clock;
    Shared(std::size_t t, std::size_t p, Clock::duration e) : total(t), per_owner(p), every(e), failures(e) {}
    const std::size_t total;
    const std::size_t per_owner;
    const Clock::duration every;
    mutable std::mutex mu;
    // Only owners with a task running: at most `total` entries.
    std::map<OwnerKey, std::size_t> running;
    std::size_t all = 0;
    std::uint64_t dropped = 0;
    // Server jobs running, by name: the few the code names.
    std::map<std::string, std::size_t, std::less<>> jobs;
    // Drops of each kind since its last line: the few kinds the code names.
    struct Kind {
        Clock::time_point written{};
        std::uint64_t held = 0;
        bool timer = false;  // armed to write what is held
    };
    std::map<std::string, Kind, std::less<>> kinds;
    // What tasks threw: a line a minute for each kind of work.
    LogThrottle failures;
    std::uint64_t failed = 0;

    struct Line {
        std::uint64_t count = 0;
        std::uint64_t since_start = 0;
    };
    // Counts a drop of `what`: the line when one is due now, else the wait
    // for a timer to write it, when none is armed yet. While a timer is
    // armed it alone writes the interval's line, though it run late: a drop
    // that wrote one too would split the count over two lines.
    std::variant<std::monostate, Line, Clock::duration> drop(std::string_view what, Clock::time_point now) {
        std::lock_guard lock(mu);
        ++dropped;
        auto it = kinds.find(what);
        if (it == kinds.end()) it = kinds.emplace(std::string(what), Kind{}).first;
        Kind& k = it->second;
        ++k.held;
        if (k.timer) return std::monostate{};
        if (k.written == Clock::time_point{} || now - k.written >= every) {
            k.written = now;
            return Line{std::exchange(k.held, 0), dropped};
        }
        k.timer = true;
        return k.written + every - now;
    }
    // The timer's turn: what `what` held since its last line.
    std::optional<Line> due(std::string_view what, Clock::time_point now) {
        std::lock_guard lock(mu);
        auto it = kinds.find(what);
        if (it == kinds.end()) return std::nullopt;
        Kind& k = it->second;
        k.timer = false;
        if (k.held == 0) return std::nullopt;
        k.written = now;
        return Line{std::exchange(k.held, 0), dropped};
    }
    void say(std::string_view what, const Line& line) const {
        log::get("pagelark_backend::detached_work")
            .warn("dropped {} {} since the last such line: work nobody awaits is bounded to {} running, {} per owner "
                  "({} dropped since the start)",
                  line.count, what, total, per_owner, line.since_start);
    }

    bool take(const OwnerKey& owner) {
        std::lock_guard lock(mu);
        if (all >= total) return false;
        auto [it, fresh] = running.try_emplace(owner, 0);
        if (it->second >= per_owner) return false;
        ++it->second;
        ++all;
        return true;
    }
    void give_back(const OwnerKey& owner) noexcept {
        std::lock_guard lock(mu);
        auto it = running.find(owner);
        if (it != running.end() && --it->second == 0) running.erase(it);
        --all;
    }
    void job_begins(std::string_view job) {
        std::lock_guard lock(mu);
        ++jobs.try_emplace(std::string(job), 0).first->second;
    }
    void failure(std::string_view kind, const char* what) noexcept {
        try {
            {
                std::lock_guard lock(mu);
                ++failed;
            }
            const auto lines = failures.admit("detached work failed", kind);
            if (!lines) return;
            log::get("pagelark_backend::detached_work")
                .error("{} failed: {} ({} such failures since the last such line)", kind, what, lines.lines);
        } catch (...) {
        }
    }
    void job_ends(std::string_view job) noexcept {
        std::lock_guard lock(mu);
        auto it = jobs.find(job);
        if (it != jobs.end() && --it->second == 0) jobs.erase(it);
    }
};

DetachedWork::DetachedWork(Runtime& rt, std::size_t total, std::size_t per_owner,
                           std::chrono::steady_clock::duration line_every)
    : rt_(rt), sh_(std::make_shared<Shared>(total, per_owner, line_every)) {}

DetachedWork::~DetachedWork() = default;

bool DetachedWork::start_as(const DetachedBound& bound, OwnerKey owner, std::string_view job, Task<void> task) {
    const auto* shared = std::get_if<SharedBound>(&bound);
    if (shared && !sh_->take(owner)) {
        const std::string_view what = shared->what.view();  // a literal: it outlives the timer
        auto out = sh_->drop(what, Shared::Clock::now());
        if (const auto* line = std::get_if<Shared::Line>(&out)) {
            sh_->say(what, *line);
        } else if (const auto* wait = std::get_if<Shared::Clock::duration>(&out)) {
            // The count is written once the interval is over, whether or not
            // the flood goes on to drop more.
            rt_.post_after(*wait, [sh = sh_, what] {
                if (auto line = sh->due(what, Shared::Clock::now())) sh->say(what, *line);
            });
        }
        return false;
    }
    std::shared_ptr<OwnerGate> gate;
    std::string_view kind = job;
    if (const auto* own = std::get_if<OwnBound>(&bound)) {
        if (own->gate && !own->gate->take(owner)) return false;
        gate = own->gate;
        if (kind.empty()) kind = own->why.view();
    } else if (kind.empty()) {
        kind = shared->what.view();
    }
    if (!job.empty()) sh_->job_begins(job);
    OwnerKey kept = owner;
    rt_.spawn(run_counted(sh_, std::move(kept), shared != nullptr, std::move(gate), job, kind, std::move(task)),
              std::move(owner));
    return true;
}

std::size_t DetachedWork::running() const {
    std::lock_guard lock(sh_->mu);
    return sh_->all;
}

std::size_t DetachedWork::running(const OwnerKey& owner) const {
    std::lock_guard lock(sh_->mu);
    auto it = sh_->running.find(owner);
    return it == sh_->running.end() ? 0 : it->second;
}

std::uint64_t DetachedWork::dropped() const {
    std::lock_guard lock(sh_->mu);
    return sh_->dropped;
}

std::size_t DetachedWork::running(const ServerJob& job) const {
    std::lock_guard lock(sh_->mu);
    auto it = sh_->jobs.find(job.name().view());
    return it == sh_->jobs.end() ? 0 : it->second;
}

OwnerKey DetachedWork::ownerless() const {
    try {
        if (const auto lines = sh_->failures.admit("ownerless start", ""))
            log::get("pagelark_backend::detached_work")
                .warn("work started from a task without an owner is charged to the server ({} such starts since "
                      "the last such line)",
                      lines.lines);
    } catch (...) {
    }
    return OwnerKey::server();
}

std::uint64_t DetachedWork::failed() const {
    std::lock_guard lock(sh_->mu);
    return sh_->failed;
}

// Runs the work and gives its place back however it ends; what the work
// throws is said under its kind. `job` and `kind` are literals: they outlive
// the task.
Task<void> DetachedWork::run_counted(std::shared_ptr<Shared> sh, OwnerKey owner, bool shared,
                                     std::shared_ptr<OwnerGate> gate, std::string_view job, std::string_view kind,
                                     Task<void> work) {
    struct Place {
        DetachedWork::Shared& sh;
        const OwnerKey& owner;
        bool shared;
        OwnerGate* gate;
        std::string_view job;
        ~Place() {
            if (shared) sh.give_back(owner);
            if (gate) gate->give_back(owner);
            if (!job.empty()) sh.job_ends(job);
        }
    } place{*sh, owner, shared, gate.get(), job};
    try {
        co_await std::move(work);
    } catch (const std::exception& e) {
        sh->failure(kind, e.what());
    } catch (...) {
        sh->failure(kind, "not a std::exception");
    }
}

}  // namespace pagelark
