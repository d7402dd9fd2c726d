#pragma once
// Writes of one note take turns in the order they came. A write takes its
// note's place before its transaction begins, so one that waits holds no
// database connection and no row lock, and a second's turn of a note is one
// transaction instead of every waiter racing for the row. A write of several
// notes takes its places in id order and never waits while it holds a place
// above the one it waits for, so two such writes cannot wait for each other.
// Light header: no Asio.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "core/ids.hpp"
#include "core/keyed_map.hpp"
#include "core/runtime.hpp"
#include "core/semaphore.hpp"
#include "core/task.hpp"

namespace pagelark::db {
class NoteWriteHold;
}  // namespace pagelark::db

namespace pagelark::services {

struct NoteWriteSeen;

class NoteWriteQueues {
    // Held by the holder and the waiters: their number is the note's writes.
    struct Queue {
        Queue() : turn(1) {}
        Semaphore turn;
    };
    using QueueRef = KeyedMap<std::int64_t, Queue>::Ref;

public:
    NoteWriteQueues() = default;
    NoteWriteQueues(const NoteWriteQueues&) = delete;
    NoteWriteQueues& operator=(const NoteWriteQueues&) = delete;

    // The longest queue among some notes.
    struct Longest {
        NoteId note;
        std::size_t writes = 0;
    };

    // The places one write holds, in id order; given back when dropped.
    class Places {
    public:
        explicit Places(NoteWriteQueues& queues) : queues_(queues) {}
        Places(const Places&) = delete;
        Places& operator=(const Places&) = delete;
        ~Places();

        bool holds(NoteId note) const;
        std::size_t size() const { return held_.size(); }
        // Of the listed notes (sorted, unique) whose places this write lacks,
        // the one with the most writes queued.
        Longest longest_missing(const std::vector<NoteId>& notes) const;
        // Takes the missing places of `notes` (sorted, unique), each in its
        // note's arrival order. The places held above the lowest missing one
        // are given back first and taken again in order. False once `until`
        // has passed; `longest` is then the queue it waited in.
        Task<bool> take(Runtime& rt, const std::vector<NoteId>& notes, Runtime::Clock::time_point until,
                        Longest& longest);
        // Takes the missing places that are free now, without waiting; true
        // when it then holds them all.
        bool try_take(const std::vector<NoteId>& notes);

    private:
        struct Held {
            NoteId id;
            QueueRef queue;
            SemaphoreLease lease;
        };
        void insert(Held held);
        void give_back(Held& held);
        NoteWriteQueues& queues_;
        std::vector<Held> held_;  // by id
    };

    // While a write's body runs, its places and whose notes it writes are
    // found by its transaction.
    struct WriteOf {
        AnyUserId owner;  // whose notes it writes
        bool read = true;  // whether it reads the rows it locks
        bool stamps = true;  // whether it moves their stamps (updated_at)
        db::NoteWriteHold* hold = nullptr;  // the notes its statements may write
        NoteWriteSeen* seen = nullptr;  // its notes as it locked and made them
        bool content = true;  // whether the rows it reads hold their text
    };
    struct RunningWrite {
        Places* places = nullptr;
        AnyUserId owner;
        bool read = true;
        bool stamps = true;
        db::NoteWriteHold* hold = nullptr;
        NoteWriteSeen* seen = nullptr;
        bool content = true;
        bool owner_locked = false;  // its owner's users row locked, for the notes it makes
    };
    class Running {
    public:
        Running(NoteWriteQueues& queues, const void* tx, Places& places, WriteOf write);
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;
        ~Running();

    private:
        NoteWriteQueues& queues_;
        const void* tx_;
    };
    // Copied out: the entry may go once the lock is let go, the write it names cannot.
    std::optional<RunningWrite> running_of(const void* tx) const;
    void owner_locked(const void* tx);

    // A write's transaction while it is open, by when it came to hold its
    // rows (before any stamp it sets) on the steady clock, under the user whose notes it
    // writes: what it stamps is seen only once it commits, maybe seconds
    // later, so a sync cursor must stay before the oldest of them
    // (note_cursor_time).
    class Open {
    public:
        Open(NoteWriteQueues& queues, AnyUserId owner, Runtime::Clock::time_point began);
        Open(const Open&) = delete;
        Open& operator=(const Open&) = delete;
        ~Open();

    private:
        NoteWriteQueues& queues_;
        std::int64_t owner_;
        Runtime::Clock::time_point began_;
    };
    // When the oldest open write of the user's notes began; none when none is open.
    std::optional<Runtime::Clock::time_point> oldest_open(AnyUserId owner) const;

    // Notes with a queue (tests: none is left behind).
    std::size_t size() const;

private:
    QueueRef join(NoteId note);
    static void leave(QueueRef& queue);
    std::size_t writes_of(NoteId note) const;

    KeyedMap<std::int64_t, Queue> queues_;
    mutable std::mutex mutex_;  // of running_ and open_
    std::unordered_map<const void*, RunningWrite> running_;
    std::unordered_map<std::int64_t, std::multiset<Runtime::Clock::time_point>> open_;  // by owner
};

}  // namespace pagelark::services
