#pragma once
// The batch operations this process is carrying out right now. A batch that
// commits a few notes at a time leaves its journal entry "running" between
// them; one that is not here was left so by a run that stopped (a process
// that died, a run cut off by an error), and the resume may carry it on.
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "core/ids.hpp"

namespace pagelark::services {

class LiveBatches {
public:
    bool contains(BatchOperationId batch) const {
        std::lock_guard lock(m_);
        return ids_.contains(batch.value);
    }

    // Holds an entry for as long as it lives: from before its header commits
    // until its run ends, however it ends.
    class Entry {
    public:
        Entry() = default;
        Entry(LiveBatches& set, BatchOperationId batch) : set_(&set), id_(batch.value) {
            std::lock_guard lock(set.m_);
            set.ids_.insert(batch.value);
        }
        Entry(Entry&& other) noexcept : set_(other.set_), id_(other.id_) { other.set_ = nullptr; }
        Entry& operator=(Entry&& other) noexcept {
            if (this != &other) {
                release();
                set_ = other.set_;
                id_ = other.id_;
                other.set_ = nullptr;
            }
            return *this;
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { release(); }

        bool held() const noexcept { return set_ != nullptr; }

        void release() noexcept {
            if (!set_) return;
            std::lock_guard lock(set_->m_);
            set_->ids_.erase(id_);
            set_ = nullptr;
        }

    private:
        friend class LiveBatches;
        struct Adopt {};
        Entry(LiveBatches& set, std::int64_t id, Adopt) : set_(&set), id_(id) {}
        LiveBatches* set_ = nullptr;
        std::int64_t id_ = 0;
    };

    // The batch made live, unless it is already (then an entry that holds
    // nothing): of two that take up one entry at once, one gets it.
    Entry enter(BatchOperationId batch) {
        std::lock_guard lock(m_);
        if (!ids_.insert(batch.value).second) return Entry();
        return Entry(*this, batch.value, Entry::Adopt{});
    }

private:
    mutable std::mutex m_;
    std::unordered_set<std::int64_t> ids_;
};

}  // namespace pagelark::services
