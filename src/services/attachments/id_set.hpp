#pragma once
// A set of note ids with a fixed open-addressing table. Its iteration order
// (slot order) is what the usage report shows, so the probe sequence and the
// growth rule must stay exactly as they are.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace pagelark::services {

class IdSet {
public:
    IdSet() = default;
    // An empty set with `slots` slots (a power of two, at least 8).
    static IdSet with_slots(std::size_t slots);

    void insert(std::int64_t id);
    void merge(const IdSet& other);

    // The ids in slot order.
    std::vector<std::int64_t> ids() const;
    std::size_t size() const noexcept { return used_; }
    std::size_t slot_count() const noexcept { return slots_.size(); }
    template <class F>
    void for_each(F&& f) const {
        for (const auto& s : slots_)
            if (s) f(*s);
    }

private:
    void store(std::int64_t id, bool grow);
    void rebuild(std::size_t min_exclusive);

    std::vector<std::optional<std::int64_t>> slots_;
    std::size_t used_ = 0;
};

}  // namespace pagelark::services
