/*
 * Lines up the writes of a note and records which writes are under way. Places takes a note's turn
 * by joining its queue, which counts the write, and then acquiring the queue's one-slot semaphore;
 * held_ stays sorted by id, which the lookups and take() rely on. Running and Open each enter a
 * write into a map for as long as they live, so that it can be found by transaction or by owner.
 * mutex_ guards those two maps and is not held across a wait.
 */
#include "services/notes/note_write_queue.hpp"

#include <algorithm>

namespace pagelark::services {

NoteWriteQueues::QueueRef NoteWriteQueues::join(NoteId note) { return queues_.take(note.value); }

void NoteWriteQueues::leave(QueueRef& queue) { queue.reset(); }

std::size_t NoteWriteQueues::writes_of(NoteId note) const { return queues_.holds(note.value); }

std::size_t NoteWriteQueues::size() const { return queues_.size(); }

NoteWriteQueues::Running::Running(NoteWriteQueues& queues, const void* tx, Places& places, WriteOf write)
    : queues_(queues), tx_(tx) {
    std::lock_guard lock(queues_.mutex_);
    // Filled by position, in RunningWrite's member order; owner_locked is left out and stays false
    // until owner_locked() sets it.
    queues_.running_[tx_] =
        RunningWrite{&places, write.owner, write.read, write.stamps, write.hold, write.seen, write.content};
}

NoteWriteQueues::Running::~Running() {
    std::lock_guard lock(queues_.mutex_);
    queues_.running_.erase(tx_);
}

std::optional<NoteWriteQueues::RunningWrite> NoteWriteQueues::running_of(const void* tx) const {
    std::lock_guard lock(mutex_);
    auto it = running_.find(tx);
    if (it == running_.end()) return std::nullopt;
    return it->second;
}

void NoteWriteQueues::owner_locked(const void* tx) {
    std::lock_guard lock(mutex_);
    if (auto it = running_.find(tx); it != running_.end()) it->second.owner_locked = true;
}

NoteWriteQueues::Open::Open(NoteWriteQueues& queues, AnyUserId owner, Runtime::Clock::time_point began)
    : queues_(queues), owner_(user_number(owner)), began_(began) {
    std::lock_guard lock(queues_.mutex_);
    queues_.open_[owner_].insert(began_);
}

NoteWriteQueues::Open::~Open() {
    std::lock_guard lock(queues_.mutex_);
    auto it = queues_.open_.find(owner_);
    if (it == queues_.open_.end()) return;
    // Erased through the iterator: two writes of this owner may have begun at the same instant,
    // and erasing by value would drop both.
    it->second.erase(it->second.find(began_));
    // oldest_open() reads the first element unchecked, so an empty set must not stay in the map.
    if (it->second.empty()) queues_.open_.erase(it);
}

std::optional<Runtime::Clock::time_point> NoteWriteQueues::oldest_open(AnyUserId owner) const {
    std::lock_guard lock(mutex_);
    auto it = open_.find(user_number(owner));
    if (it == open_.end()) return std::nullopt;
    return *it->second.begin();
}

NoteWriteQueues::Places::~Places() {
    while (!held_.empty()) {
        give_back(held_.back());
        held_.pop_back();
    }
}

void NoteWriteQueues::Places::give_back(Held& held) {
    // The lease goes first, while the reference still keeps the queue and its semaphore.
    held.lease.release();
    leave(held.queue);
}

bool NoteWriteQueues::Places::holds(NoteId note) const {
    auto it = std::lower_bound(held_.begin(), held_.end(), note, [](const Held& h, NoteId id) { return h.id < id; });
    return it != held_.end() && it->id == note;
}

void NoteWriteQueues::Places::insert(Held held) {
    auto it = std::lower_bound(held_.begin(), held_.end(), held.id, [](const Held& h, NoteId id) { return h.id < id; });
    held_.insert(it, std::move(held));
}

NoteWriteQueues::Longest NoteWriteQueues::Places::longest_missing(const std::vector<NoteId>& notes) const {
    Longest out;
    for (auto id : notes) {
        if (holds(id)) continue;
        auto writes = queues_.writes_of(id);
        // Note 0 means none chosen yet, so the first missing note is named even with no writes
        // queued; a tie keeps the earlier one. Missing 3, 5 and 8 with 1, 4 and 4 writes give 5.
        if (writes > out.writes || out.note.value == 0) out = {id, writes};
    }
    return out;
}

bool NoteWriteQueues::Places::try_take(const std::vector<NoteId>& notes) {
    bool all = true;
    for (auto id : notes) {
        if (holds(id)) continue;
        Held h{id, queues_.join(id), {}};
        h.lease = h.queue->turn.try_acquire();
        if (h.lease) {
            insert(std::move(h));
        } else {
            leave(h.queue);
            // The loop goes on past a busy place, so after false the write still holds those that
            // were free.
            all = false;
        }
    }
    return all;
}

Task<bool> NoteWriteQueues::Places::take(Runtime& rt, const std::vector<NoteId>& notes,
                                         Runtime::Clock::time_point until, Longest& longest) {
    std::vector<NoteId> wanted;
    for (auto id : notes)
        if (!holds(id)) wanted.push_back(id);
    if (wanted.empty()) co_return true;
    // Waiting while holding a place above the one waited for could wait on a
    // write that waits for this one: those go back and are taken in order.
    const NoteId lowest = wanted.front();
    // Holding 2, 5 and 9 and missing 4 and 7, it gives back 9 and 5, keeps 2, then takes 4, 5, 7
    // and 9.
    while (!held_.empty() && held_.back().id > lowest) {
        wanted.push_back(held_.back().id);
        give_back(held_.back());
        held_.pop_back();
    }
    std::sort(wanted.begin(), wanted.end());
    for (auto id : wanted) {
        Held h{id, queues_.join(id), {}};
        h.lease = h.queue->turn.try_acquire();
        if (!h.lease) {
            const auto now = Runtime::Clock::now();
            if (now < until) h.lease = co_await h.queue->turn.acquire_for(rt, until - now);
        }
        if (!h.lease) {
            // Counted before leaving, so this write is included. Places taken so far stay held,
            // but those given back above and not yet retaken are lost.
            longest = {id, queues_.writes_of(id)};
            leave(h.queue);
            co_return false;
        }
        // Appending keeps held_ sorted: what was still held lies below the lowest wanted id, and
        // wanted is in order.
        held_.push_back(std::move(h));
    }
    co_return true;
}

}  // namespace pagelark::services
