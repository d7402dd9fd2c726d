#pragma once
// The end of a child process as an event that coroutines wait on.
#include <memory>

#include "core/event.hpp"
#include "core/runtime.hpp"
#include "core/task.hpp"
#include "platform/child_process.hpp"

namespace pagelark::platform {

class ChildExit {
public:
    // Takes the child's one exit callback.
    explicit ChildExit(const std::shared_ptr<ChildProcess>& child);

    // Set once the child has ended; wait on it with a limit to probe
    // something else meanwhile.
    Event& ended() noexcept;
    // How the child ended; meaningful once ended() is set.
    ExitStatus status() const;
    // Resumes on the I/O thread it left once the child has ended.
    Task<ExitStatus> wait(Runtime& rt);

private:
    struct State;
    std::shared_ptr<State> s_;
};

}  // namespace pagelark::platform
