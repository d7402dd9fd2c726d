#include "http/connection_bound.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace pagelark::http {

ConnectionLimits connection_limits(std::uint64_t open_files, std::uint64_t total_setting,
                                   std::uint64_t per_address_setting) {
    const std::uint64_t reserve = std::max<std::uint64_t>(512, open_files / 5);
    std::uint64_t total = open_files > 2 * reserve ? open_files - reserve : open_files / 2;
    total = std::clamp<std::uint64_t>(total, 16, 32768);
    if (total_setting > 0) total = total_setting;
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

bool unfinished(Stage s) { return s == Stage::waiting || s == Stage::body; }

}  // namespace

// An address's connections that wait or read a body, kept by the
// connections themselves as their stage changes: a shed passes over an
// address whose count is zero without looking at its connections. Only a
// hint; what a shed takes it checks on the connection itself.
struct ConnectionBound::Unfinished {
    std::atomic<std::int64_t> n{0};
};

struct ConnectionBound::Entry {
    std::uint64_t id = 0;
    std::atomic<Stage> stage{Stage::waiting};
    std::shared_ptr<Unfinished> unfinished;  // its address's, for its life
    Address* address = nullptr;              // under the lock; none once out of the table
};

struct ConnectionBound::Address {
    std::string key;
    std::shared_ptr<Unfinished> unfinished = std::make_shared<Unfinished>();
    std::map<std::uint64_t, std::shared_ptr<Entry>> conns;  // by id: in the order they came
};

bool ConnectionBound::MoreHeld::operator()(const Address* a, const Address* b) const {
    return a->conns.size() != b->conns.size() ? a->conns.size() > b->conns.size() : a->key < b->key;
}

std::uint64_t ConnectionBound::Ticket::id() const noexcept { return e_ ? e_->id : 0; }

bool ConnectionBound::Ticket::set_stage(Stage stage) noexcept {
    if (!e_) return true;
    Stage was = e_->stage.load(std::memory_order_acquire);
    do {
        if (was == Stage::shed) return false;
        if (was == stage) return true;
    } while (!e_->stage.compare_exchange_weak(was, stage, std::memory_order_acq_rel));
    const int change = int(unfinished(stage)) - int(unfinished(was));
    if (change != 0) e_->unfinished->n.fetch_add(change, std::memory_order_relaxed);
    return true;
}

ConnectionBound::ConnectionBound(ConnectionLimits limits) : limits_(limits) {
    limits_.total = std::max<std::size_t>(limits_.total, 1);
    limits_.per_address = std::clamp<std::size_t>(limits_.per_address, 1, limits_.total);
}

ConnectionBound::~ConnectionBound() = default;

ConnectionBound::Address& ConnectionBound::address_of(std::string_view key) {
    auto it = addresses_.find(key);
    if (it == addresses_.end()) {
        it = addresses_.emplace(std::string(key), Address{}).first;
        it->second.key = it->first;
    }
    return it->second;
}

void ConnectionBound::take_out(Entry& e) {
    Address& a = *e.address;
    const std::uint64_t id = e.id;
    e.address = nullptr;
    most_.erase(&a);
    a.conns.erase(id);
    --open_;
    if (a.conns.empty()) {
        const std::string key = a.key;
        addresses_.erase(key);
    } else {
        most_.insert(&a);
    }
}

std::optional<ConnectionBound::Shed> ConnectionBound::shed_from(Address& a) {
    for (const auto& [id, e] : a.conns) {
        Stage was = e->stage.load(std::memory_order_acquire);
        while (unfinished(was)) {
            // Fails when the connection has just become served: it stays.
            if (!e->stage.compare_exchange_weak(was, Stage::shed, std::memory_order_acq_rel)) continue;
            e->unfinished->n.fetch_sub(1, std::memory_order_relaxed);
            Shed shed{id, a.key, a.conns.size(), was};
            take_out(*e);
            return shed;
        }
    }
    return std::nullopt;
}

std::optional<ConnectionBound::Shed> ConnectionBound::shed_from_most() {
    for (Address* a : most_) {
        if (a->unfinished->n.load(std::memory_order_relaxed) <= 0) continue;
        if (auto shed = shed_from(*a)) return shed;
    }
    return std::nullopt;
}

ConnectionBound::Admission ConnectionBound::admit(std::string_view address) {
    Admission out;
    Address& a = address_of(address);
    if (a.conns.size() >= limits_.per_address) {
        out.cause = Cause::address;
        out.shed = shed_from(a);
        if (!out.shed) return out;
    } else if (open_ >= limits_.total) {
        out.cause = Cause::total;
        out.shed = shed_from_most();
        if (!out.shed) {
            if (a.conns.empty()) addresses_.erase(std::string(address));
            return out;
        }
    }
    // A shed of the address's last connection took the address out with it.
    Address& mine = address_of(address);
    auto e = std::make_shared<Entry>();
    e->id = next_id_++;
    e->unfinished = mine.unfinished;
    e->address = &mine;
    e->unfinished->n.fetch_add(1, std::memory_order_relaxed);
    most_.erase(&mine);
    mine.conns.emplace(e->id, e);
    most_.insert(&mine);
    ++open_;
    out.ticket = Ticket(std::move(e));
    return out;
}

std::optional<ConnectionBound::Shed> ConnectionBound::shed_one() { return shed_from_most(); }

void ConnectionBound::remove(const Ticket& ticket) {
    if (!ticket.e_) return;
    Entry& e = *ticket.e_;
    if (unfinished(e.stage.exchange(Stage::shed, std::memory_order_acq_rel)))
        e.unfinished->n.fetch_sub(1, std::memory_order_relaxed);
    if (e.address) take_out(e);
}

std::size_t ConnectionBound::open_of(std::string_view address) const {
    auto it = addresses_.find(address);
    return it == addresses_.end() ? 0 : it->second.conns.size();
}

}  // namespace pagelark::http
