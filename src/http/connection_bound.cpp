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

ConnectionBound::ConnectionBound(ConnectionLimits limits) : limits_(limits) {
    limits_.total = std::max<std::size_t>(limits_.total, 1);
    limits_.per_address = std::clamp<std::size_t>(limits_.per_address, 1, limits_.total);
}

ConnectionBound::Address& ConnectionBound::address_of(std::string_view key) {
    auto it = addresses_.find(key);
    if (it == addresses_.end()) {
        it = addresses_.emplace(std::string(key), Address{}).first;
        it->second.key = it->first;
    }
    return it->second;
}

void ConnectionBound::unlist(Address& a) {
    if (!a.sheddable.empty()) most_.erase(&a);
}

void ConnectionBound::settle(Address& a) {
    if (!a.sheddable.empty()) {
        most_.insert(&a);
    } else if (a.count == 0) {
        addresses_.erase(a.key);
    }
}

void ConnectionBound::enter(Id id, Conn& c) {
    ++c.address->count;
    c.since = next_since_++;
    if (c.stage != Stage::served) c.address->sheddable.emplace(c.stage, c.since, id);
}

void ConnectionBound::leave(Id id, const Conn& c) {
    --c.address->count;
    if (c.stage != Stage::served) c.address->sheddable.erase(Rank{c.stage, c.since, id});
}

ConnectionBound::Shed ConnectionBound::take(const Rank& rank) {
    const Id id = std::get<2>(rank);
    auto it = conns_.find(id);
    Address& a = *it->second.address;
    Shed shed{id, a.key, a.count, it->second.stage};
    unlist(a);
    leave(id, it->second);
    conns_.erase(it);
    settle(a);
    return shed;
}

ConnectionBound::Admission ConnectionBound::admit(std::string_view address) {
    Admission out;
    Address& a = address_of(address);
    if (a.count >= limits_.per_address) {
        out.cause = Cause::address;
        if (a.sheddable.empty()) return out;
        out.shed = take(*a.sheddable.begin());
    } else if (conns_.size() >= limits_.total) {
        out.cause = Cause::total;
        if (most_.empty()) {
            settle(a);
            return out;
        }
        out.shed = take(*(*most_.begin())->sheddable.begin());
    }
    // `a` is still there: it is the newcomer's, and a shed of its own left
    // it at its bound less one.
    Address& mine = address_of(address);
    const Id id = next_id_++;
    Conn& c = conns_.emplace(id, Conn{&mine, Stage::waiting, 0}).first->second;
    unlist(mine);
    enter(id, c);
    settle(mine);
    out.id = id;
    return out;
}

bool ConnectionBound::set_stage(Id id, Stage stage) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return false;
    if (it->second.stage == stage) return true;
    Conn& c = it->second;
    Address& a = *c.address;
    unlist(a);
    leave(id, c);
    c.stage = stage;
    enter(id, c);
    settle(a);
    return true;
}

bool ConnectionBound::set_stage(Id id, Stage stage, std::string_view address) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return false;
    Conn& c = it->second;
    if (c.address->key == address) return set_stage(id, stage);
    Address& from = *c.address;
    unlist(from);
    leave(id, c);
    settle(from);
    Address& to = address_of(address);
    unlist(to);
    c.address = &to;
    c.stage = stage;
    enter(id, c);
    settle(to);
    return true;
}

std::optional<ConnectionBound::Shed> ConnectionBound::shed_one() {
    if (most_.empty()) return std::nullopt;
    return take(*(*most_.begin())->sheddable.begin());
}

void ConnectionBound::remove(Id id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Address& a = *it->second.address;
    unlist(a);
    leave(id, it->second);
    conns_.erase(it);
    settle(a);
}

std::size_t ConnectionBound::open_of(std::string_view address) const {
    auto it = addresses_.find(address);
    return it == addresses_.end() ? 0 : it->second.count;
}

}  // namespace pagelark::http
