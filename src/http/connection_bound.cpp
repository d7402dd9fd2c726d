#include "http/connection_bound.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace pagelark::http {

ConnectionLimits connection_limits(std::uint64_t open_files, std::uint64_t total_setting,
                                   std::uint64_t per_address_setting) {
    const std::uint64_t reserve = std::max<std::uint64_t>(512, open_files / 5);
    std::uint64_t total = open_files > 2 * reserve ? open_files - reserve : open_files / 2;
    total = std::clamp<std::uint64_t>(total, 16, 32768);
    if (total_setting > 0) total = std::min(total_setting, open_files);
    std::uint64_t per_address = std::clamp<std::uint64_t>(total / 4, 1, 256);
    if (per_address_setting > 0) per_address = std::min(per_address_setting, total);
    return {static_cast<std::size_t>(total), static_cast<std::size_t>(per_address)};
}

std::uint64_t raise_open_file_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        // An unlimited hard limit still stops at the kernel's own (nr_open).
        raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(lim.rlim_cur);
}

using Stage = ConnectionBound::Stage;

namespace {

// The order in which stages give way: 0 first; -1 never.
int shed_class(Stage s) {
    switch (s) {
        case Stage::closing:
            return 0;
        case Stage::idle:
            return 1;
        case Stage::head:
            return 2;
        case Stage::body:
            return 3;
        default:
            return -1;
    }
}
constexpr int kClasses = 4;

std::int64_t ticks(ConnectionBound::Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

// Whether an address may hold a connection that can give way, kept by the
// connections themselves: one that becomes able to sets it, after a load
// that finds it set nearly always, so that the connections of one address
// on many threads share its line unwritten; a shed clears it before it
// looks at the address's connections, and sets it again when it saw more
// that could give way than the one it took. A shed passes over an address
// where it is clear without looking at its connections. Only a hint; what
// a shed takes it checks on the connection itself. Its loads and stores
// and the connections' changes of stage are sequentially consistent, so a
// connection the shed's look missed sees it clear and sets it.
struct ConnectionBound::Hint {
    std::atomic<bool> any{false};
    void raise() noexcept {
        if (!any.load(std::memory_order_seq_cst)) any.store(true, std::memory_order_seq_cst);
    }
};

struct ConnectionBound::Entry {
    std::uint64_t id = 0;
    std::atomic<Stage> stage{Stage::head};
    std::atomic<std::int64_t> mark{0};
    // Its address's hint; changed only under the lock, by the connection's
    // own thread (a move to its client's address).
    std::shared_ptr<Hint> hint;
    std::shared_ptr<std::atomic<std::int64_t>> extra;
    bool proxy = false;  // admitted from a trusted proxy; set once, before it is shared
    Address* address = nullptr;  // under the lock; none once out of the table
};

struct ConnectionBound::Address {
    std::string key;
    bool proxy = false;
    std::shared_ptr<Hint> hint = std::make_shared<Hint>();
    std::map<std::uint64_t, std::shared_ptr<Entry>> conns;  // by id: in the order they came
};

bool ConnectionBound::MoreHeld::operator()(const Address* a, const Address* b) const {
    return a->conns.size() != b->conns.size() ? a->conns.size() > b->conns.size() : a->key < b->key;
}

std::uint64_t ConnectionBound::Ticket::id() const noexcept { return e_ ? e_->id : 0; }

bool ConnectionBound::Ticket::via_proxy() const noexcept { return e_ && e_->proxy; }

bool ConnectionBound::Ticket::set_stage(Stage stage) noexcept {
    // Only the stages that can give way are ordered by their mark.
    return change(stage, shed_class(stage) >= 0 ? ticks(Clock::now()) : 0);
}

bool ConnectionBound::Ticket::set_stage(Stage stage, Clock::time_point mark) noexcept {
    return change(stage, ticks(mark));
}

bool ConnectionBound::Ticket::change(Stage stage, std::int64_t mark) noexcept {
    if (!e_) return true;
    Stage was = e_->stage.load(std::memory_order_acquire);
    if (was == Stage::shed) return false;
    const bool gives_way = shed_class(stage) >= 0;
    // Before the stage, so that a shed that sees the stage sees its mark.
    if (gives_way) e_->mark.store(mark, std::memory_order_relaxed);
    do {
        if (was == Stage::shed) return false;
        if (was == stage) return true;
    } while (!e_->stage.compare_exchange_weak(was, stage, std::memory_order_seq_cst));
    if (gives_way) e_->hint->raise();
    return true;
}

void ConnectionBound::Ticket::add_descriptor(int n) noexcept {
    if (e_) e_->extra->fetch_add(n, std::memory_order_relaxed);
}

ConnectionBound::ConnectionBound(ConnectionLimits limits) : limits_(limits) {
    limits_.total = std::max<std::size_t>(limits_.total, 1);
    limits_.per_address = std::clamp<std::size_t>(limits_.per_address, 1, limits_.total);
}

ConnectionBound::~ConnectionBound() = default;

ConnectionBound::Address& ConnectionBound::address_of(std::string_view address, bool proxy) {
    std::string key(address);
    if (proxy) key += " (proxy)";
    auto it = addresses_.find(key);
    if (it == addresses_.end()) {
        it = addresses_.emplace(key, Address{}).first;
        it->second.key = it->first;
        it->second.proxy = proxy;
    }
    return it->second;
}

void ConnectionBound::file(const std::shared_ptr<Entry>& e, Address& a) {
    e->address = &a;
    e->hint = a.hint;
    if (shed_class(e->stage.load(std::memory_order_seq_cst)) >= 0) a.hint->raise();
    most_.erase(&a);
    a.conns.emplace(e->id, e);
    most_.insert(&a);
}

void ConnectionBound::unfile(Entry& e) {
    Address& a = *e.address;
    e.address = nullptr;
    most_.erase(&a);
    a.conns.erase(e.id);
    if (a.conns.empty()) {
        const std::string key = a.key;
        addresses_.erase(key);
    } else {
        most_.insert(&a);
    }
}

std::optional<ConnectionBound::Shed> ConnectionBound::shed_from(Address& a) {
    // A pick that the connection's own change overtakes is looked for again.
    for (int tries = 0; tries < 8; ++tries) {
        // Cleared first: a connection that becomes able to give way after
        // the look below passed it sets it again.
        a.hint->any.store(false, std::memory_order_seq_cst);
        std::shared_ptr<Entry> best[kClasses];
        Stage seen[kClasses]{};
        std::int64_t marks[kClasses]{};
        std::size_t able = 0;
        for (const auto& [id, e] : a.conns) {
            const Stage s = e->stage.load(std::memory_order_seq_cst);
            const int c = shed_class(s);
            if (c < 0) continue;
            ++able;
            const std::int64_t m = e->mark.load(std::memory_order_relaxed);
            if (!best[c] || m < marks[c]) {
                best[c] = e;
                seen[c] = s;
                marks[c] = m;
            }
        }
        int c = 0;
        while (c < kClasses && !best[c]) ++c;
        if (c == kClasses) return std::nullopt;
        Entry& e = *best[c];
        Stage was = seen[c];
        // Fails when the connection has just changed what it does: look again.
        if (!e.stage.compare_exchange_strong(was, Stage::shed, std::memory_order_acq_rel)) {
            a.hint->raise();
            continue;
        }
        if (able > 1) a.hint->raise();
        Shed shed{e.id, a.key, a.conns.size(), seen[c]};
        unfile(e);
        --open_;
        return shed;
    }
    return std::nullopt;
}

std::optional<ConnectionBound::Shed> ConnectionBound::shed_from_most() {
    for (Address* a : most_) {
        if (!a->hint->any.load(std::memory_order_seq_cst)) continue;
        if (auto shed = shed_from(*a)) return shed;
    }
    return std::nullopt;
}

bool ConnectionBound::full() const {
    const std::int64_t extra = std::max<std::int64_t>(0, extra_->load(std::memory_order_relaxed));
    return open_ + static_cast<std::size_t>(extra) >= limits_.total;
}

ConnectionBound::Admission ConnectionBound::admit(std::string_view address, bool proxy) {
    Admission out;
    Address& a = address_of(address, proxy);
    if (!proxy && a.conns.size() >= limits_.per_address) {
        out.cause = Cause::address;
        out.shed = shed_from(a);
        if (!out.shed) return out;
    } else if (full()) {
        out.cause = Cause::total;
        out.shed = shed_from_most();
        if (!out.shed) {
            if (a.conns.empty()) addresses_.erase(std::string(a.key));
            return out;
        }
    }
    // A shed of the address's last connection took the address out with it.
    Address& mine = address_of(address, proxy);
    auto e = std::make_shared<Entry>();
    e->id = next_id_++;
    e->extra = extra_;
    e->proxy = proxy;
    e->mark.store(ticks(Clock::now()), std::memory_order_relaxed);
    file(e, mine);
    ++open_;
    out.ticket = Ticket(std::move(e));
    return out;
}

std::optional<ConnectionBound::Shed> ConnectionBound::move_to(const Ticket& ticket, std::string_view address) {
    if (!ticket.e_ || !ticket.e_->address) return std::nullopt;
    auto e = ticket.e_;
    if (!e->address->proxy && e->address->key == address) return std::nullopt;
    unfile(*e);
    Address& a = address_of(address, false);
    file(e, a);
    if (a.conns.size() <= limits_.per_address) return std::nullopt;
    return shed_from(a);
}

std::optional<ConnectionBound::Shed> ConnectionBound::shed_one() { return shed_from_most(); }

void ConnectionBound::remove(const Ticket& ticket) {
    if (!ticket.e_) return;
    Entry& e = *ticket.e_;
    if (!e.address) return;  // shed: out of the table already
    unfile(e);
    e.stage.store(Stage::shed, std::memory_order_release);
    --open_;
}

std::size_t ConnectionBound::open_of(std::string_view address) const {
    auto it = addresses_.find(address);
    return it == addresses_.end() ? 0 : it->second.conns.size();
}

}  // namespace pagelark::http
