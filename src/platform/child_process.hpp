#pragma once
// Child processes held in a kill-on-close job: every process of the job dies
// when the job is terminated or when this server process ends, however it
// ends. A child is created held (it does not run its program yet) and only
// runs once it has been put into the job.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace pagelark::platform {

struct ChildSpec {
    std::string program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    // Set on top of the inherited environment, in order.
    std::vector<std::pair<std::string, std::string>> extra_env;
    // Descriptors that take the place of the output and error pipes (the
    // child gets its own duplicates); -1 keeps the pipe.
    int stdout_fd = -1;
    int stderr_fd = -1;
    // SIGKILL for the child when this server process ends. Off for work
    // that must be able to outlive a crash of the server.
    bool die_with_parent = true;
};

// How a child ended: an exit code, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
};

// "exit code: 1", "exit code: 0x80000000", "signal: 9 (SIGKILL)".
std::string describe_exit(const ExitStatus& status);

class ChildProcess;

class ChildJob : public std::enable_shared_from_this<ChildJob> {
public:
    // Starts the job's guard; the error text names what failed.
    static std::variant<std::shared_ptr<ChildJob>, std::string> create();
    ~ChildJob();
    ChildJob(const ChildJob&) = delete;
    ChildJob& operator=(const ChildJob&) = delete;

    // Registers the held child's process group with the job, then lets the
    // child run its program. Fails when the child is already gone or its
    // program cannot be run (the child has then ended).
    std::optional<std::string> assign_and_resume(ChildProcess& child);
    // Kills every process of every group in the job.
    void terminate();

private:
    friend class ChildProcess;
    ChildJob() = default;
    void forget(pid_t pgid);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
public:
    // Creates the child held, in a process group of its own, with standard
    // input on /dev/null and output and error on pipes. The error text is
    // the system's. A thread of its own reaps the child once it ends.
    static std::variant<std::shared_ptr<ChildProcess>, std::string> start(const ChildSpec& launch);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // Read ends of the child's output pipes; taken once (the caller owns them).
    int take_stdout() noexcept { return std::exchange(out_fd_, -1); }
    int take_stderr() noexcept { return std::exchange(err_fd_, -1); }

    // The exit status once the child has ended, without waiting.
    std::optional<ExitStatus> try_exit() const;
    // The same, waiting at most `limit` for the child to end. Blocking: for
    // the blocking pool, never an I/O thread.
    std::optional<ExitStatus> wait_exit_for(std::chrono::milliseconds limit) const;
    // Calls fn (on the reaper thread, or at once when already ended) with
    // the exit status. One callback at a time.
    void on_exit(std::function<void(ExitStatus)> fn);
    // Kills the child's whole process group.
    void kill_group() noexcept;
    // Lets a held child run its program outside any job. Fails like
    // ChildJob::assign_and_resume.
    std::optional<std::string> resume_unjobbed();

private:
    friend class ChildJob;
    ChildProcess() = default;
    std::optional<std::string> release();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    int go_fd_ = -1;     // writing one byte lets the held child run
    int exec_fd_ = -1;   // reports the exec error, or closes on success
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace pagelark::platform
