#include "services/attachments/id_set.hpp"

namespace pagelark::services {
namespace {

std::size_t table_size_above(std::size_t min_exclusive) {
    std::size_t n = 8;
    while (n <= min_exclusive) n <<= 1;
    return n;
}

}  // namespace

IdSet IdSet::with_slots(std::size_t slots) {
    IdSet s;
    s.slots_.assign(slots, std::nullopt);
    return s;
}

void IdSet::insert(std::int64_t id) { store(id, true); }

void IdSet::store(std::int64_t id, bool grow) {
    if (slots_.empty()) slots_.assign(8, std::nullopt);
    const std::uint64_t mask = slots_.size() - 1;
    std::uint64_t perturb = static_cast<std::uint64_t>(id);
    std::uint64_t i = static_cast<std::uint64_t>(id) & mask;
    while (true) {
        std::uint64_t last = i + 9 <= mask ? i + 9 : i;
        for (std::uint64_t j = i; j <= last; ++j) {
            auto& slot = slots_[j];
            if (!slot) {
                slot = id;
                ++used_;
                if (grow && used_ * 5 >= mask * 3) rebuild(used_ * 4);
                return;
            }
            if (*slot == id) return;
        }
        perturb >>= 5;
        i = (i * 5 + perturb + 1) & mask;
    }
}

void IdSet::rebuild(std::size_t min_exclusive) {
    auto old = std::move(slots_);
    slots_.assign(table_size_above(min_exclusive), std::nullopt);
    used_ = 0;
    for (const auto& s : old)
        if (s) store(*s, false);
}

void IdSet::merge(const IdSet& other) {
    std::size_t a = other.used_, c = used_;
    std::size_t mask = slots_.empty() ? 0 : slots_.size() - 1;
    if ((a + c) * 5 >= mask * 3) rebuild(2 * (a + c));
    for (const auto& s : other.slots_)
        if (s) store(*s, true);
}

std::vector<std::int64_t> IdSet::ids() const {
    std::vector<std::int64_t> out;
    out.reserve(used_);
    for_each([&](std::int64_t id) { out.push_back(id); });
    return out;
}

}  // namespace pagelark::services
