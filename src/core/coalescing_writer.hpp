#pragma once
// A writer shared by every caller: work waits by key (a key's later entry
// joins its pending one), one server job writes it until none waits, and
// what it could not write goes back (unless newer came for its key) to be
// tried again after a pause that grows from 0.2 s to 30 s after each failure.
// Callers add work, which wakes the job; the job is made here from the key
// and never handed out, so a caller's own work cannot run as the server's.
// Light header: no Asio.
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/server_job.hpp"
#include "core/task.hpp"

namespace pagelark {

class Runtime;

// The one job's turn and its back-off, whatever it writes.
class WriterTurn {
public:
    static constexpr std::chrono::milliseconds kFirstPause{200};
    static constexpr std::chrono::milliseconds kLongestPause{30'000};
    // One pass over what waits: true when all it took was written, else the
    // job sleeps `pause` before the next.
    using Pass = std::function<Task<bool>(std::chrono::milliseconds pause)>;
    // Whether anything waits: read as the job ends, under the turn's lock.
    using Waits = std::function<bool()>;

    WriterTurn(Runtime& rt, const ServerJobKey& jobs, WorkName job, Pass pass, Waits waits);
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;
    ~WriterTurn();

    // Starts the job unless it runs; a running one looks again before it
    // ends.
    void wake();
    // No job runs, so nothing taken is still being written.
    bool settled() const;

private:
    struct Shared;
    static Task<void> run(std::shared_ptr<Shared> sh);
    std::shared_ptr<Shared> sh_;  // also held by the running job
};

template <class Key, class Value, class Hash = std::hash<Key>>
class CoalescingWriter {
public:
    using Batch = std::vector<std::pair<Key, Value>>;
    // What a write could not do, and why (said in the line).
    struct Left {
        Batch rows;
        std::string failure;
    };
    // Writes what was taken; a throw leaves all of it.
    using Write = std::function<Task<Left>(const Batch& rows)>;
    // Said before the pause that follows a write that left some.
    using Line = std::function<void(const Left& left, std::chrono::milliseconds pause)>;
    // A key's later entry into its pending one (by default it replaces it).
    using Join = std::function<void(Value& pending, Value&& later)>;

    CoalescingWriter(Runtime& rt, const ServerJobKey& jobs, WorkName job, Write write, Line line, Join join = {})
        : store_(std::make_shared<Store>(std::move(write), std::move(line), std::move(join))),
          turn_(rt, jobs, job, [st = store_](std::chrono::milliseconds pause) { return pass(st, pause); },
                [st = store_] { return st->waiting() > 0; }) {}

    void add(Key key, Value value) {
        store_->add(std::move(key), std::move(value));
        turn_.wake();
    }
    // Waiting, beside what is being written.
    std::size_t pending() const { return store_->waiting(); }
    bool settled() const { return turn_.settled(); }

private:
    struct Store {
        Store(Write w, Line l, Join j) : write(std::move(w)), line(std::move(l)), join(std::move(j)) {}
        void add(Key key, Value value) {
            std::lock_guard lock(m);
            auto [it, fresh] = waiting_rows.try_emplace(std::move(key), std::move(value));
            if (fresh) return;
            if (join) {
                join(it->second, std::move(value));
            } else {
                it->second = std::move(value);
            }
        }
        Batch take() {
            std::lock_guard lock(m);
            Batch out(std::make_move_iterator(waiting_rows.begin()), std::make_move_iterator(waiting_rows.end()));
            waiting_rows.clear();
            return out;
        }
        // A key added meanwhile keeps its newer entry.
        void put_back(Batch rows) {
            std::lock_guard lock(m);
            for (auto& [key, value] : rows) waiting_rows.try_emplace(std::move(key), std::move(value));
        }
        std::size_t waiting() const {
            std::lock_guard lock(m);
            return waiting_rows.size();
        }

        const Write write;
        const Line line;
        const Join join;
        mutable std::mutex m;
        std::unordered_map<Key, Value, Hash> waiting_rows;
    };

    static Task<bool> pass(std::shared_ptr<Store> st, std::chrono::milliseconds pause) {
        Batch rows = st->take();
        if (rows.empty()) co_return true;
        Left left;
        try {
            left = co_await st->write(rows);
        } catch (const std::exception& e) {
            left = Left{std::move(rows), e.what()};
        }
        if (left.rows.empty()) co_return true;
        if (st->line) st->line(left, pause);
        st->put_back(std::move(left.rows));
        co_return false;
    }

    std::shared_ptr<Store> store_;
    WriterTurn turn_;
};

}  // namespace pagelark
