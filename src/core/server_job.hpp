#pragma once
// The server's own jobs (sweepers, schedulers, supervisors, loops, writers
// shared by every caller), which run as the server's owner whoever's task
// starts them. A job is made only from the key the server makes once at
// start-up (main.cpp) and hands to what makes its jobs: the pool, the
// process's state, the loops it starts. Code on a request's path is not
// given the key, nor a job: a job is not copied out of what keeps it, and a
// writer shared by every caller hands out only its wake
// (core/coalescing_writer.hpp). A request starts work charged to its task's
// owner (core/detached_work.hpp).
#include <cstddef>
#include <string_view>
#include <type_traits>

namespace pagelark {

// A name of work as the code spells it: a literal, so that it outlives
// every task and timer that keeps it (a name built at run time fails to
// compile).
class WorkName {
public:
    template <std::size_t N>
    consteval WorkName(const char (&text)[N]) : text_(text, N - 1) {}
    constexpr std::string_view view() const { return text_; }

private:
    std::string_view text_;
};

class ServerJobKey;

// One of the server's own jobs, by name: kept where it was made, never
// copied (a holder lends it only to its own starts).
class ServerJob {
public:
    ServerJob(const ServerJob&) = delete;
    ServerJob& operator=(const ServerJob&) = delete;
    constexpr WorkName name() const { return name_; }

private:
    friend class ServerJobKey;
    constexpr explicit ServerJob(WorkName name) : name_(name) {}
    WorkName name_;
};

// The right to name the server's jobs. Copies are handed down from the one
// made at start-up; holders keep the jobs it made, not the key.
class ServerJobKey {
public:
    // The process's key: called once where the server starts (and by the
    // tests' and benches' own start-ups).
    static ServerJobKey at_start_up() { return ServerJobKey(); }
    constexpr ServerJob job(WorkName name) const { return ServerJob(name); }

private:
    ServerJobKey() = default;
};

// A job is made from the key alone: neither a name nor braces make one.
static_assert(!std::is_constructible_v<ServerJob, WorkName>);
static_assert(!std::is_constructible_v<ServerJob, const char (&)[4]>);
static_assert(!std::is_default_constructible_v<ServerJob>);
static_assert(!std::is_default_constructible_v<ServerJobKey>);
// Nor is one copied or moved out of its holder.
static_assert(!std::is_copy_constructible_v<ServerJob> && !std::is_move_constructible_v<ServerJob>);

}  // namespace pagelark
