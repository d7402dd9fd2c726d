#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console_signal.hpp"

namespace pagelark::platform {
namespace {

// A signal handler can only reach file-scope state; this pipe is the whole of it.
int g_pipe[2] = {-1, -1};

void on_sigint(int) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
}

}  // namespace

bool listen_for_ctrl_c() {
    if (g_pipe[0] < 0 && ::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    // One-shot: the handler resets to the default before it runs.
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0;
}

void wait_for_ctrl_c() {
    char byte = 0;
    while (::read(g_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace pagelark::platform
